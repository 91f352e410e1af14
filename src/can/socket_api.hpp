#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

namespace brisolt::can {

struct NetworkInterface {
  unsigned index = 0;
  std::string name;
};

// The socket calls the CAN channels make (monitor, ISO-TP, J1939), behind a
// small interface so that the channel logic runs against a fake in the unit
// tests. Each call behaves as the system call of the same name: it returns
// what the system call returns and leaves errno set on failure.
class SocketApi {
 public:
  virtual ~SocketApi() = default;
  virtual int socket(int domain, int type, int protocol) = 0;
  virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t size) = 0;
  virtual int getsockopt(int fd, int level, int name, void* value, socklen_t* size) = 0;
  virtual int bind(int fd, const sockaddr* address, socklen_t size) = 0;
  virtual ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* to, socklen_t to_size) = 0;
  virtual ssize_t recvmsg(int fd, msghdr* message, int flags) = 0;
  virtual int recvmmsg(int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout) = 0;
  virtual int close(int fd) = 0;
  // Closes `fd` without letting the kernel's release of the socket hold the
  // caller for long: the release gets about `grace` in all to end by itself,
  // then it is cut short and the kernel abandons what it was sending. A
  // socket that cannot take data is first given the grace to become
  // writable (for ISO-TP: for a transfer still running to end; the kernel's
  // ISO-TP release waits for it without any time-out). A writable socket's
  // release may still wait (the kernel's J1939 release waits for the echo
  // of the last frame sent, and a J1939 socket is writable all along): it
  // gets what is left of the grace. Returns what close returns.
  virtual int close_bounded(int fd, std::chrono::milliseconds grace) = 0;
  // 0 when there is no interface of that name (errno set).
  virtual unsigned if_nametoindex(const char* name) = 0;
  virtual std::string if_indextoname(unsigned index) = 0;  // "" when unknown
  // The system's network interfaces in interface-index order (if_nameindex);
  // empty when the enumeration fails.
  virtual std::vector<NetworkInterface> if_nameindex() = 0;
};

// The machine's own sockets.
SocketApi& system_socket_api();

// How an OwnedSocket is closed: with close, or with close_bounded and the
// grace it gives a transfer still running.
struct BoundedClose {
  std::chrono::milliseconds grace;
};

// One open socket of a SocketApi, closed when destroyed.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  OwnedSocket(SocketApi& api, int fd) : api_(&api), fd_(fd) {}
  OwnedSocket(SocketApi& api, int fd, BoundedClose bounded)
      : api_(&api), fd_(fd), bounded_(true), grace_(bounded.grace) {}
  ~OwnedSocket() { reset(); }
  OwnedSocket(OwnedSocket&& other) noexcept
      : api_(other.api_), fd_(other.fd_), bounded_(other.bounded_), grace_(other.grace_) {
    other.fd_ = -1;
  }
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    if (this != &other) {
      reset();
      api_ = other.api_;
      fd_ = other.fd_;
      bounded_ = other.bounded_;
      grace_ = other.grace_;
      other.fd_ = -1;
    }
    return *this;
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  SocketApi& api() const { return *api_; }
  void reset() noexcept {
    if (fd_ >= 0) {
      if (bounded_)
        api_->close_bounded(fd_, grace_);
      else
        api_->close(fd_);
    }
    fd_ = -1;
  }

 private:
  SocketApi* api_ = nullptr;
  int fd_ = -1;
  bool bounded_ = false;
  std::chrono::milliseconds grace_{0};
};

// `seconds` as a socket time-out (SO_RCVTIMEO, SO_SNDTIMEO): rounded up to
// the microsecond and at least 1 µs. A zero timeval means no time-out at
// all, so what remains of a deadline must never round down to it. Rounding
// up also keeps a bound from coming out shorter than asked; a decimal whose
// double lies just above a whole microsecond comes out 1 µs longer (0.000123
// gives 124 µs).
timeval socket_time_out(double seconds);

// Throws a failure whose message is "<doing> failed: <system text>." and
// whose code is chosen by the system's text alone, so that an interface
// name quoted in `doing` never steers it.
[[noreturn]] void fail_system(std::string_view doing, int error);

}  // namespace brisolt::can
