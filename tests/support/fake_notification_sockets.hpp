#pragma once

// The layer's side of the notification sockets a fake BLE client hands the
// channel (fake_ble_platform.hpp), as BlueZ's AcquireNotify does: one end
// of a SOCK_SEQPACKET socket pair goes to the channel, the other stays here
// for the test to write values into, one a packet. POSIX only.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ble/ble_platform.hpp"

namespace brisolt::ble {

class FakeNotificationSockets {
 public:
  FakeNotificationSockets() = default;
  ~FakeNotificationSockets() {
    for (const auto& [uuid, fd] : ends_) ::close(fd);
  }
  FakeNotificationSockets(const FakeNotificationSockets&) = delete;
  FakeNotificationSockets& operator=(const FakeNotificationSockets&) = delete;

  // For FakeLink::grant_socket: a socket for every UUID asked, of this MTU.
  // These ends must outlive the links that use it.
  std::function<std::optional<NotificationSocket>(const std::string&)> granter(size_t mtu = 185) {
    return [this, mtu](const std::string& uuid) -> std::optional<NotificationSocket> {
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error("socketpair failed");
      }
      close(uuid);
      std::lock_guard lock(mutex_);
      ends_[uuid] = ends[0];
      return NotificationSocket{ends[1], mtu};
    };
  }

  // One value as one packet.
  bool send(const std::string& uuid, const std::vector<uint8_t>& value) {
    std::lock_guard lock(mutex_);
    const auto found = ends_.find(uuid);
    return found != ends_.end() &&
           ::send(found->second, value.data(), value.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(value.size());
  }
  // The channel has closed its end.
  bool closed_by_channel(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    const auto found = ends_.find(uuid);
    if (found == ends_.end()) return false;
    pollfd end{found->second, POLLOUT, 0};
    return ::poll(&end, 1, 0) == 1 && (end.revents & POLLHUP) != 0;
  }
  // The layer closes its end (the link is gone).
  void close(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    if (const auto found = ends_.find(uuid); found != ends_.end()) {
      ::close(found->second);
      ends_.erase(found);
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> ends_;  // the layer's ends, by UUID as asked
};

}  // namespace brisolt::ble
