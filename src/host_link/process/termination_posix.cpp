#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "host_link/process/termination.hpp"
#include "host_link/system/unjoined_thread.hpp"

namespace brisolt::host_link {

namespace {

std::atomic<int> first_signal{0};

// The signals that ask us to end, less those the parent told us to ignore.
sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, number);
  }
  return set;
}

// Ends the process by `number` with its default action, from any thread:
// the signal goes to the calling thread, which no longer blocks it.
[[noreturn]] void end_by(int number) {
  ::signal(number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
  ::_exit(128 + number);  // not reached: the default action of these signals ends the process
}

timespec until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
}

// The signals are blocked in every thread and taken here, synchronously:
// nothing runs in a signal handler.
void take_signals(sigset_t set, std::chrono::milliseconds limit) {
  int number = -1;
  while ((number = ::sigwaitinfo(&set, nullptr)) < 0) {
  }
  first_signal.store(number);
  request_shutdown();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const timespec left = until(deadline);
    const int second = ::sigtimedwait(&set, nullptr, &left);
    if (second > 0) end_by(second);
    if (second < 0 && errno == EINTR) continue;
    end_by(number);  // the shutdown took longer than its limit
  }
}

}  // namespace

void listen_for_termination(std::chrono::milliseconds limit) {
  const sigset_t set = termination_signals();
  if (::sigisemptyset(&set) || ::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  start_unjoined_thread([set, limit] { take_signals(set, limit); });
}

void end_if_terminated() {
  const int number = first_signal.load();
  if (number > 0) end_by(number);
}

}  // namespace brisolt::host_link
