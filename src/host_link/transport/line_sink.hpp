#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "host_link/process/stop_signal.hpp"

namespace brisolt::host_link {

// Where whole protocol lines go. `lines` holds one or more complete lines,
// each ending in a line feed; they are written whole, in order, and never
// interleaved with another caller's lines. Callers may be on any thread.
class LineSink {
 public:
  virtual ~LineSink() = default;

  // For the request thread: waits as long as the host takes to read.
  // Throws std::runtime_error when the output cannot be written, and
  // ShutdownInProgress (writing nothing more) once the bridge is asked to end.
  virtual void write_line(std::string_view lines) = 0;

  // For background threads (channel readers, BLE events): the same, but
  // gives up as soon as `stop` is raised, also while waiting for its turn or
  // for a host that does not read, and once the bridge is asked to end
  // (see termination.hpp). Returns false when it gave up: the lines
  // not yet handed over are dropped, except that a line already begun is
  // completed by the next writer, so the output never holds a broken line.
  // Throws std::runtime_error when the output cannot be written.
  //
  // Both forms fail, wherever they wait (for their turn or for room), once
  // the host has closed the bridge's input and read nothing for the grace
  // the sink was given: such a host is gone, and every writer is let go.
  virtual bool write_line(std::string_view lines, const StopSignal& stop) = 0;

  // Raises `stop` and wakes every writer waiting for its turn, so that the
  // one it belongs to gives up at once.
  virtual void stop(StopSignal& stop) = 0;
};

// Writes lines to a file descriptor. One writer at a time holds the turn and
// hands its lines to the kernel; there is no user-space buffer to flush.
// The descriptor is used without blocking: a writer waits in poll() for room
// and, on a background thread, for its stop signal.
class FdLineWriter final : public LineSink {
 public:
  // `fd` should be non-blocking (see make_output_nonblocking); a blocking
  // descriptor works but cannot be given up on mid-write.
  explicit FdLineWriter(int fd) : fd_(fd) {}

  void write_line(std::string_view lines) override;
  bool write_line(std::string_view lines, const StopSignal& stop) override;
  void stop(StopSignal& stop) override;

  // Once input has ended (`input_fd` hung up), a write that makes no
  // progress for `grace` fails instead of waiting for ever, and so does
  // every write after it and every writer waiting for its turn: a host that
  // closed our input and reads nothing is gone. The grace counts from the
  // later of the end of input and the host's last read. `when_gone`, if
  // given, runs once then, on the writer's thread.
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
  std::string host_gone_text() const;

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
