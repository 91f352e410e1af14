#include "can/socket_api.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>

#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "host_link/protocol/failure.hpp"

namespace brisolt::can {

namespace {

// The signal that cuts a waiting release short. Only a timer of the closing
// thread sends it, to that thread alone, while the close runs.
int release_signal() { return SIGRTMIN + 4; }

void on_release_signal(int) {}

// Installed once, on first use. SA_RESTART: should the signal ever meet
// another system call of the thread, a call that can be restarted is.
bool release_signal_ready() {
  static const bool ready = [] {
    struct sigaction action {};
    action.sa_handler = &on_release_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(release_signal(), &action, nullptr) == 0;
  }();
  return ready;
}

// The first signal of a close comes no sooner than this after it begins.
constexpr std::chrono::milliseconds FIRST_SIGNAL_AFTER{20};
constexpr long SIGNAL_INTERVAL_NS = 100'000'000;

// close(fd), with a timer that signals this thread `first` after the close
// begins and every 100 ms after that until it has returned.
//
// The kernel releases a socket when the last reference to its file goes,
// and for a close by a user thread that release runs as task work on this
// same thread, on its way back to user space from close (or from the
// signal delivery that the timer causes: the task work runs first, while
// the signal is still pending). A release waiting interruptibly sees the
// pending signal, stops waiting and tears the socket down. The kernel's
// ISO-TP release waits for a running transfer in wait_event_interruptible,
// with no time-out; interrupted, it forces its state machines idle and
// cancels its timers, so nothing more of the transfer is sent. The kernel's
// J1939 release waits the same way until no frame of the socket awaits its
// echo (only the stack's own 10 s echo time-out ends that wait on a bus
// where nothing acknowledges); interrupted, it cancels the socket's
// sessions and drops what it had queued. Either way the socket's address
// is given back as in an ordinary release.
// The handler does nothing. The timer repeats in case a signal lands before
// the close has begun. Deleting the timer ends the signals: one already
// sent is delivered on the way back from timer_delete, still to this
// thread, which is then in no other system call.
int interrupted_close(int fd, std::chrono::milliseconds first) {
  if (!release_signal_ready()) return ::close(fd);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = release_signal();
  event._sigev_un._tid = ::gettid();  // sigev_notify_thread_id, which this C library does not name
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return ::close(fd);
  // The signal must reach this thread whatever its mask.
  sigset_t only{};
  sigset_t previous{};
  sigemptyset(&only);
  sigaddset(&only, release_signal());
  const bool unblocked = ::pthread_sigmask(SIG_UNBLOCK, &only, &previous) == 0;
  const auto first_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(first).count();
  const timespec first_signal{static_cast<time_t>(first_ns / 1'000'000'000),
                              static_cast<long>(first_ns % 1'000'000'000)};
  const itimerspec schedule{{0, SIGNAL_INTERVAL_NS}, first_signal};
  ::timer_settime(timer, 0, &schedule, nullptr);
  const int result = ::close(fd);
  const int error = errno;
  ::timer_delete(timer);
  if (unblocked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return result;
}

class SystemSocketApi final : public SocketApi {
 public:
  int socket(int domain, int type, int protocol) override { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }
  int setsockopt(int fd, int level, int name, const void* value, socklen_t size) override {
    return ::setsockopt(fd, level, name, value, size);
  }
  int getsockopt(int fd, int level, int name, void* value, socklen_t* size) override {
    return ::getsockopt(fd, level, name, value, size);
  }
  int bind(int fd, const sockaddr* address, socklen_t size) override { return ::bind(fd, address, size); }
  ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* to, socklen_t to_size) override {
    return ::sendto(fd, data, size, flags, to, to_size);
  }
  ssize_t recvmsg(int fd, msghdr* message, int flags) override { return ::recvmsg(fd, message, flags); }
  int recvmmsg(int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout) override {
    return ::recvmmsg(fd, messages, count, flags, timeout);
  }
  int close(int fd) override { return ::close(fd); }
  int close_bounded(int fd, std::chrono::milliseconds grace) override {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + grace;
    // A socket that cannot take data is still sending (ISO-TP reports its
    // transmitter idle as writable): the grace is its time to finish.
    pollfd socket{fd, POLLOUT, 0};
    ::poll(&socket, 1, static_cast<int>(grace.count()));
    // A writable socket's release may still wait (J1939 waits for the echo
    // of its last frame): it gets what is left of the grace. A release with
    // nothing to wait for ends before the first signal.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    return interrupted_close(fd, std::max(left, FIRST_SIGNAL_AFTER));
  }
  unsigned if_nametoindex(const char* name) override { return ::if_nametoindex(name); }
  std::string if_indextoname(unsigned index) override {
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(index, name) != nullptr ? std::string(name) : std::string();
  }
  std::vector<NetworkInterface> if_nameindex() override {
    std::vector<NetworkInterface> found;
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return found;
    for (const struct if_nameindex* entry = list; entry->if_index != 0 || entry->if_name != nullptr; ++entry) {
      found.push_back({entry->if_index, entry->if_name != nullptr ? entry->if_name : ""});
    }
    ::if_freenameindex(list);
    std::stable_sort(found.begin(), found.end(),
                     [](const NetworkInterface& a, const NetworkInterface& b) { return a.index < b.index; });
    return found;
  }
};

}  // namespace

SocketApi& system_socket_api() {
  static SystemSocketApi api;
  return api;
}

timeval socket_time_out(double seconds) {
  const auto micros = std::max<long long>(1, static_cast<long long>(std::ceil(seconds * 1e6)));
  return timeval{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
}

void fail_system(std::string_view doing, int error) {
  const std::string system_text = std::strerror(error);
  throw host_link::ClassifiedFailure(std::string(doing) + " failed: " + system_text + ".", system_text);
}

}  // namespace brisolt::can
