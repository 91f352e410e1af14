#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "host_link/process/stop_signal.hpp"
#include "host_link/process/termination.hpp"
#include "host_link/transport/line_sink.hpp"

namespace brisolt::host_link {

// Event lines from a thread that must not wait on the host (a platform
// layer's own thread, which also answers the request thread's calls) to a
// thread of the relay's own, which writes them in order. Pushing waits only
// while `limit` bytes of lines are queued already, and then only until the
// relay is stopped or ends, or the bridge is asked to end.
class EventRelay {
 public:
  static constexpr size_t DEFAULT_LIMIT = size_t{1} << 20;

  // The writing thread starts with the first line pushed.
  explicit EventRelay(LineSink& out, size_t limit = DEFAULT_LIMIT);
  ~EventRelay();
  EventRelay(const EventRelay&) = delete;
  EventRelay& operator=(const EventRelay&) = delete;

  // Queues one or more whole lines. Returns false, queuing nothing, once the
  // relay is stopped or has ended (the host's output failed, or its thread
  // could not start).
  bool push(std::string lines);

  // Waits until every line pushed so far has been written, or the relay has
  // ended or been stopped, or the bridge is asked to end. The writing
  // thread gives up on a host that is gone (see LineSink), so this wait
  // ends too.
  void drain();

  // Stops the writing thread at once, also while it waits on a host that
  // does not read, and joins it: lines still queued are dropped, and no
  // line of the relay follows. Pushes from then on are refused.
  void stop();

 private:
  void run();

  LineSink& out_;
  const size_t limit_;
  StopSignal stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Wakes a push or drain waiting on changed_ when the bridge is asked to end.
  ShutdownWaker waker_{mutex_, changed_};
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;  // the thread holds a line taken from the queue
  bool ended_ = false;    // the thread has ended or was told to
  std::thread thread_;    // started by the first push; under mutex_
};

}  // namespace brisolt::host_link
