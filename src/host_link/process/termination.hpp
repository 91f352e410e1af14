#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "host_link/process/stop_signal.hpp"

namespace brisolt::host_link {

// Ending the bridge from outside. On POSIX systems SIGTERM, SIGINT and
// SIGHUP, on Windows the console's control events (Ctrl-C, Ctrl-Break, the
// console closed), ask the bridge to shut down as it does at the end of its
// input: the request loop is left, every channel is released in the usual
// order, and the process then ends the way it was asked to (by the same
// signal, default action restored). The request in progress is cut short.

// Raised on the first request to end. Every wait of the request thread (the
// host's input, a response the host does not read, a channel's wait on its
// device) and every writer of lines watches it: once it is raised, waits
// give up and no new line is begun. Never raised in unit tests.
const StopSignal& shutdown_requested();

// Raises shutdown_requested() and runs the wakers.
void request_shutdown() noexcept;

// For waits on a condition variable: while the object lives, a request to
// end wakes every wait on `changed` (whose predicate is checked under
// `mutex`), so that waits that watch shutdown_requested() see it at once.
//
// request_shutdown() takes the list of wakers' lock and then each waker's
// `mutex`; making or destroying a waker takes the list's lock. So while a
// waker's `mutex` is held (or a lock taken under one), nothing may call
// request_shutdown(), make or end anything that holds a waker (an event
// relay, the BlueZ session), or wait for a thread that may do either (a
// writer that finds the host gone calls request_shutdown()). Such a thing
// is let go once the lock is released.
class ShutdownWaker {
 public:
  ShutdownWaker(std::mutex& mutex, std::condition_variable& changed);
  ~ShutdownWaker();
  ShutdownWaker(const ShutdownWaker&) = delete;
  ShutdownWaker& operator=(const ShutdownWaker&) = delete;

  // On the thread that takes the request.
  void wake() noexcept;

 private:
  std::mutex& mutex_;
  std::condition_variable& changed_;
};

// What a wait that gave up for the shutdown throws. No line reports it: the
// writer begins no new line once shutdown is requested.
class ShutdownInProgress : public std::runtime_error {
 public:
  ShutdownInProgress() : std::runtime_error("Cut short: the bridge is shutting down.") {}
};

// Throws ShutdownInProgress once shutdown is requested.
inline void give_up_if_shutting_down() {
  if (shutdown_requested().raised()) throw ShutdownInProgress();
}

// Once the first request to end has come, the shutdown has `limit` to
// release the channels; a second request, or the limit passing, ends the
// process at once. A request that the process was started to ignore (a
// signal set to SIG_IGN by the parent, as nohup does) stays ignored.
inline constexpr std::chrono::milliseconds SHUTDOWN_LIMIT{900};

// Starts taking requests to end. On POSIX it must run before any other
// thread starts, so that every thread inherits the blocked signals and only
// the taker's thread receives them.
void listen_for_termination(std::chrono::milliseconds limit = SHUTDOWN_LIMIT);

// After the shutdown's close: ends the process the way it was asked to end.
// Returns when no request to end has come.
void end_if_terminated();

}  // namespace brisolt::host_link
