#pragma once

// A J1939 node of the lab's own on a kernel J1939 socket, shared by the
// J1939 suite, the fault matrix and the soak.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <linux/can.h>
#include <linux/can/j1939.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisolt::lab {

using namespace std::chrono_literals;

constexpr uint32_t DM1 = 65226, DM2 = 65227, ADDRESS_CLAIMED = 60928, ENGINE_TEMPERATURE = 65262;

inline std::vector<uint8_t> bytes_of(uint64_t value, size_t count) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

inline std::vector<uint8_t> counting_bytes(uint8_t first, size_t count) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(first + i));
  return out;
}

inline sockaddr_can j1939_address(uint64_t name, uint32_t pgn, uint8_t address, int ifindex = 0) {
  sockaddr_can a{};
  a.can_family = AF_CAN;
  a.can_ifindex = ifindex;
  a.can_addr.j1939.name = name;
  a.can_addr.j1939.pgn = pgn;
  a.can_addr.j1939.addr = address;
  return a;
}

[[noreturn]] inline void fail_(const std::string& doing) {
  throw std::runtime_error(doing + ": " + std::strerror(errno));
}

// One J1939 node of our own: claims its address with its NAME, then answers
// every Request it receives for a parameter group in its table, to the
// global address. A talkative node listens to every Request on the bus (not
// only those for itself and the global address) and sends an engine
// temperature frame with every answer.
class J1939Node {
 public:
  J1939Node(std::string interface, uint64_t name, uint8_t address, std::map<uint32_t, std::vector<uint8_t>> table,
            bool talkative)
      : interface_(std::move(interface)),
        name_(name),
        address_(address),
        table_(std::move(table)),
        talkative_(talkative) {
    table_[ADDRESS_CLAIMED] = bytes_of(name_, 8);
    fd_ = ::socket(AF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, CAN_J1939);
    if (fd_ < 0) fail_("node socket");
    const int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) fail_("node SO_BROADCAST");
    // The kernel answers this option with the flag's value (1), not 0.
    if (talkative_ && ::setsockopt(fd_, SOL_CAN_J1939, SO_J1939_PROMISC, &on, sizeof on) < 0)
      fail_("node SO_J1939_PROMISC");
    const sockaddr_can bound =
        j1939_address(name_, J1939_NO_PGN, address_, static_cast<int>(::if_nametoindex(interface_.c_str())));
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) fail_("node bind");
    claim();
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~J1939Node() {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
    ::close(fd_);
  }

  int answers() const { return answers_; }

 private:
  void claim() {
    const auto data = bytes_of(name_, 8);
    const sockaddr_can to = j1939_address(J1939_NO_NAME, J1939_PGN_ADDRESS_CLAIMED, J1939_NO_ADDR);
    if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 8)
      fail_("node address claim");
  }

  void send(uint32_t pgn, const std::vector<uint8_t>& data) {
    const sockaddr_can to = j1939_address(J1939_NO_NAME, pgn, J1939_NO_ADDR);
    // Right after the claim the kernel may not have our address yet.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(data.size()))
        return;
      if (errno != EADDRNOTAVAIL && errno != EAGAIN && errno != EBUSY) break;
      std::this_thread::sleep_for(10ms);
    }
    std::fprintf(stderr, "node %02X: sending PGN %u failed: %s\n", address_, pgn, std::strerror(errno));
  }

  void serve() {
    std::vector<uint8_t> buffer(2048);
    for (;;) {
      pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) continue;
      if (waits[1].revents != 0) return;
      sockaddr_can from{};
      iovec part{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
      if (n != 3 || from.can_addr.j1939.pgn != J1939_PGN_REQUEST) continue;
      const uint32_t requested = buffer[0] | (buffer[1] << 8) | (buffer[2] << 16);
      const auto it = table_.find(requested);
      if (it == table_.end()) continue;
      if (talkative_) send(ENGINE_TEMPERATURE, counting_bytes(0x40, 8));
      send(requested, it->second);
      ++answers_;
    }
  }

  std::string interface_;
  uint64_t name_;
  uint8_t address_;
  std::map<uint32_t, std::vector<uint8_t>> table_;
  bool talkative_;
  int fd_ = -1;
  int stop_ = -1;
  std::atomic<int> answers_{0};
  std::thread thread_;
};

}  // namespace brisolt::lab
