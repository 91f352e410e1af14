#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "host_link/transport/host_stdio.hpp"

namespace brisolt::host_link {

// The host's output on POSIX systems (host_stdio.hpp): writes lines to a
// file descriptor. One writer at a time holds the turn and
// hands its lines to the kernel; there is no user-space buffer to flush.
// The descriptor is used without blocking: a writer waits in poll() for room
// and, on a background thread, for its stop signal.
class FdLineWriter final : public HostOutput {
 public:
  // `fd` should be non-blocking (see make_output_nonblocking); a blocking
  // descriptor works but cannot be given up on mid-write.
  explicit FdLineWriter(int fd) : fd_(fd) {}

  void write_line(std::string_view lines) override;
  bool write_line(std::string_view lines, const StopSignal& stop) override;
  void stop(StopSignal& stop) override;
  // Hands over what a given-up writer left, within FINISH_GRACE.
  void finish() noexcept override;

  // Once input has ended (`input_fd` hung up), a write that makes no
  // progress for `grace` fails instead of waiting for ever, and so does
  // every write after it and every writer waiting for its turn: a host that
  // closed our input and reads nothing is gone (host_stdio.hpp). `when_gone`,
  // if given, runs once then, on the writer's thread.
  void give_up_when_input_hangs_up(int input_fd, std::chrono::milliseconds grace,
                                   std::function<void()> when_gone = {});

  // Hands over what a given-up writer left of a begun line, waiting at most
  // `within` for the host to make room. True when nothing is left over.
  bool flush_pending(std::chrono::milliseconds within);

 private:
  enum class Outcome { written, stopped };
  Outcome write_all(std::string_view lines, const StopSignal* stop);
  Outcome send(std::string_view& data, const StopSignal* stop);
  bool take_turn(std::unique_lock<std::mutex>& lock, const StopSignal* stop);
  void release_turn();
  // How long a writer waiting for room may wait in poll() now; -1 without
  // a limit. Declares the host gone (and throws) once the grace has passed.
  int room_wait_limit();
  void note_input_gone();
  [[noreturn]] void declare_host_gone();

  int fd_;
  int input_fd_ = -1;
  std::chrono::milliseconds grace_{0};
  std::function<void()> when_gone_;
  std::mutex mutex_;
  std::condition_variable turn_free_;
  bool busy_ = false;
  bool host_gone_ = false;  // latched: every writer fails from then on
  std::string pending_;     // the rest of a begun line whose writer gave up
  // Kept by the turn's holder: when its write began or the host last took
  // bytes, whichever is later, and when the host's input was seen to end.
  std::chrono::steady_clock::time_point progress_at_{};
  bool input_gone_ = false;
  std::chrono::steady_clock::time_point input_gone_at_{};
};

// Gives standard output a non-blocking file description of its own where it
// is a pipe or a terminal (reopened through /proc, so the host's end is not
// touched) and sets O_NONBLOCK on a socket. Regular files stay as they are.
// Returns the descriptor to write to.
int make_output_nonblocking(int fd);

}  // namespace brisolt::host_link
