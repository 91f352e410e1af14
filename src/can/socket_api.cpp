#include "can/socket_api.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "host_link/failure.hpp"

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

// close(fd), with a timer that signals this thread 20 ms after the close
// begins and every 100 ms after that until it has returned.
//
// The kernel releases a socket when the last reference to its file goes,
// and for a close by a user thread that release runs as task work on this
// same thread, on its way back to user space from close (or from the
// signal delivery that the timer causes: the task work runs first, while
// the signal is still pending). A release waiting interruptibly (the
// kernel's ISO-TP release waits for a running transfer in
// wait_event_interruptible, with no time-out) sees the pending signal,
// stops waiting and tears the socket down: its state machines are forced
// idle and its timers cancelled, so nothing more of the transfer is sent.
// The handler does nothing. The timer repeats in case a signal lands before
// the close has begun. Deleting the timer ends the signals: one already
// sent is delivered on the way back from timer_delete, still to this
// thread, which is then in no other system call.
int interrupted_close(int fd) {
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
  const itimerspec schedule{{0, 100'000'000}, {0, 20'000'000}};  // every 100 ms, first after 20 ms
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
    // A socket that can take data has nothing running that its release
    // would wait for (ISO-TP reports its transmitter idle as writable).
    pollfd socket{fd, POLLOUT, 0};
    const int ready = ::poll(&socket, 1, static_cast<int>(grace.count()));
    if (ready > 0 && (socket.revents & POLLOUT) != 0) return ::close(fd);
    return interrupted_close(fd);
  }
  unsigned if_nametoindex(const char* name) override { return ::if_nametoindex(name); }
  std::string if_indextoname(unsigned index) override {
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(index, name) != nullptr ? std::string(name) : std::string();
  }
};

}  // namespace

SocketApi& system_socket_api() {
  static SystemSocketApi api;
  return api;
}

void fail_system(std::string_view doing, int error) {
  const std::string system_text = std::strerror(error);
  throw host_link::ClassifiedFailure(std::string(doing) + " failed: " + system_text + ".", system_text);
}

}  // namespace brisolt::can
