#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "host_link/stop_signal.hpp"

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

  // For background threads (channel readers, BLE callbacks): the same, but
  // gives up as soon as `stop` is raised, also while waiting for its turn or
  // for a host that does not read, and once the bridge is asked to end
  // (see termination.hpp). Returns false when it gave up: the lines
  // not yet handed over are dropped, except that a line already begun is
  // completed by the next writer, so the output never holds a broken line.
  // Throws std::runtime_error when the output cannot be written.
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

  // Once input has ended (`input_fd` hung up), a request-thread write that
  // makes no progress for `grace` fails instead of waiting for ever: a host
  // that closed our input and reads nothing is gone.
  void give_up_when_input_hangs_up(int input_fd, std::chrono::milliseconds grace);

  // Hands over what a given-up writer left of a begun line, waiting at most
  // `within` for the host to make room. True when nothing is left over.
  bool flush_pending(std::chrono::milliseconds within);

 private:
  enum class Outcome { written, stopped };
  Outcome write_all(std::string_view lines, const StopSignal* stop);
  Outcome send(std::string_view& data, const StopSignal* stop);
  bool take_turn(std::unique_lock<std::mutex>& lock, const StopSignal* stop);
  void release_turn();

  int fd_;
  int input_fd_ = -1;
  std::chrono::milliseconds grace_{0};
  std::mutex mutex_;
  std::condition_variable turn_free_;
  bool busy_ = false;
  std::string pending_;  // the rest of a begun line whose writer gave up
};

// Gives standard output a non-blocking file description of its own where it
// is a pipe or a terminal (reopened through /proc, so the host's end is not
// touched) and sets O_NONBLOCK on a socket. Regular files stay as they are.
// Returns the descriptor to write to.
int make_output_nonblocking(int fd);

}  // namespace brisolt::host_link
