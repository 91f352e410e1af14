#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include "host_link/process/stop_signal.hpp"
#include "host_link/transport/line_sink.hpp"

namespace brisolt::host_link {

// The waiting half of a channel reader: a thread that runs the channel's
// pass over and over, each pass sleeping on the channel's source and the
// thread's stop signal and handing what came to `emit`. An idle reader costs
// no wake-ups. stop() raises the signal through the line sink, so a reader
// waiting on a host that does not read gives up at once, then joins: no line
// of the reader follows it.
class ReaderThread {
 public:
  // Writes the pass's lines; returns false once the reader is being stopped
  // (the pass should then return false).
  using Emit = std::function<bool(std::string_view lines)>;
  // One wait and what follows it; returns false to end the thread.
  // Exceptions end the thread too.
  using Pass = std::function<bool(const StopSignal& stop, const Emit& emit)>;

  // Starts the thread. Throws std::runtime_error when it cannot.
  ReaderThread(LineSink& out, Pass pass);
  ~ReaderThread();
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;

  // Stops and joins the thread; what the pass waits on must stay open until then.
  void stop();
  // True once the thread has ended by itself or been stopped.
  bool ended() const;

  // POSIX: a pass that waits in poll() for `fd` to report one of `events`
  // (or an error or hang-up) and then calls `handler` with what poll() said.
  using FdHandler = std::function<bool(short revents, const Emit& emit)>;
  static Pass on_fd(int fd, short events, FdHandler handler);

 private:
  void run();

  LineSink& out_;
  Pass pass_;
  StopSignal stop_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace brisolt::host_link
