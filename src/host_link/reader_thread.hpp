#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include "host_link/line_sink.hpp"
#include "host_link/stop_signal.hpp"

namespace brisolt::host_link {

// The waiting half of a channel reader: a thread that sleeps in poll() on
// the channel's descriptor and a stop signal, and hands every wake-up to the
// channel's handler. An idle reader costs no wake-ups. stop() raises the
// signal through the line sink, so a reader waiting on a host that does not
// read gives up at once, then joins: no line of the reader follows it.
class ReaderThread {
 public:
  // Runs on the thread each time `fd` reports one of `events` (or an error
  // or hang-up); returns false to end the thread. The handler writes its
  // lines with `emit`, which returns false once the reader is being stopped
  // (the handler should then return false). Exceptions end the thread too.
  using Emit = std::function<bool(std::string_view lines)>;
  using Handler = std::function<bool(short revents, const Emit& emit)>;

  // Starts the thread. Throws std::runtime_error when it cannot.
  ReaderThread(int fd, short events, LineSink& out, Handler handler);
  ~ReaderThread();
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;

  // Stops and joins the thread; the descriptor must stay open until then.
  void stop();
  // True once the thread has ended by itself or been stopped.
  bool ended() const;

 private:
  void run();

  int fd_;
  short events_;
  LineSink& out_;
  Handler handler_;
  StopSignal stop_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace brisolt::host_link
