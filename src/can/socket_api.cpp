#include "can/socket_api.hpp"

#include <cstring>

#include <net/if.h>
#include <unistd.h>

#include "host_link/failure.hpp"

namespace brisolt::can {

namespace {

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
