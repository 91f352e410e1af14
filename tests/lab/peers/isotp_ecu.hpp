#pragma once

// The ISO-TP end of the lab's diagnostic bus: a small ECU with a kernel
// ISO-TP socket that answers requests from a fixed table on a thread of
// its own. Shared by the ISO-TP suite, the fault matrix and the soak.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <linux/can.h>
#include <linux/can/isotp.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lab_support.hpp"

namespace brisolt::lab {

using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

// `prefix` followed by deterministic bytes, `size` in all.
inline Bytes pattern(size_t size, Bytes prefix, uint8_t seed = 0) {
  Bytes bytes = std::move(prefix);
  for (size_t i = bytes.size(); i < size; ++i) bytes.push_back(static_cast<uint8_t>(i * 31 + seed));
  bytes.resize(size);
  return bytes;
}

struct LinkLayer {
  bool fd = false;
  uint8_t tx_dl = 8;
  bool bit_rate_switch = false;
};

// A kernel ISO-TP socket bound to `rx_id`/`tx_id` (with CAN_EFF_FLAG for
// 29-bit identifiers).
inline int open_isotp(const std::string& interface, uint32_t rx_id, uint32_t tx_id, LinkLayer link = {},
                      std::optional<can_isotp_fc_options> flow_control = std::nullopt) {
  const int fd = ::socket(PF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, CAN_ISOTP);
  if (fd < 0) throw std::runtime_error(std::string("ISO-TP socket: ") + std::strerror(errno));
  if (link.fd) {
    can_isotp_ll_options ll{};
    ll.mtu = CANFD_MTU;
    ll.tx_dl = link.tx_dl;
    ll.tx_flags = link.bit_rate_switch ? CANFD_BRS : 0;
    set_option(fd, SOL_CAN_ISOTP, CAN_ISOTP_LL_OPTS, &ll, sizeof ll);
  }
  if (flow_control) set_option(fd, SOL_CAN_ISOTP, CAN_ISOTP_RECV_FC, &*flow_control, sizeof *flow_control);
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
  address.can_addr.tp.rx_id = rx_id;
  address.can_addr.tp.tx_id = tx_id;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("ISO-TP bind: ") + std::strerror(error));
  }
  return fd;
}

struct Answer {
  Bytes data;
  std::chrono::milliseconds delay{0};
};

// The ECU's table. Unknown requests and TesterPresent with the
// suppress-answer bit (3E 80) get no answer. With a `vin`, the vehicle
// information request 09 02 is answered as a vehicle answers it: 49 02,
// one data item (01) and the 17 characters, a multi-frame answer of 20
// bytes; without one, with 100 bytes of pattern after 49 02 01.
inline std::optional<Answer> ecu_answer(const Bytes& request, uint8_t tag, const std::string& vin = "") {
  const auto is = [&](Bytes head) { return request == head; };
  if (is({0x01, 0x0C})) return Answer{pattern(7, {0x41, 0x0C})};
  if (is({0x09, 0x02}) && !vin.empty()) {
    Bytes answer{0x49, 0x02, 0x01};
    answer.insert(answer.end(), vin.begin(), vin.end());
    return Answer{answer};
  }
  if (is({0x09, 0x02})) return Answer{pattern(100, {0x49, 0x02, 0x01})};
  if (is({0x22, 0xF1, 0x90})) return Answer{pattern(4095, {0x62, 0xF1, 0x90})};
  if (is({0x19, 0x02, 0xFF})) return Answer{pattern(5000, {0x59, 0x02, 0xFF})};
  if (is({0x3E, 0x00})) return Answer{{0x7E, 0x00}};
  if (is({0x22, 0xF1, 0x8C})) return Answer{{0x62, 0xF1, 0x8C, tag}};
  if (is({0x22, 0xF1, 0x91})) return Answer{{0x62, 0xF1, 0x91, 0x01, 0x02}, 700ms};
  // 22 AA ...: a long request, answered with its length.
  if (request.size() >= 2 && request[0] == 0x22 && request[1] == 0xAA) {
    const auto n = static_cast<uint32_t>(request.size());
    return Answer{{0x62, 0xAA, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}};
  }
  return std::nullopt;
}

class Ecu {
 public:
  // Listens on `request_id`, answers on `answer_id`; with a `vin`, answers
  // 09 02 with it (see ecu_answer).
  Ecu(const std::string& interface, uint32_t request_id, uint32_t answer_id, LinkLayer link = {},
      std::optional<can_isotp_fc_options> flow_control = std::nullopt, uint8_t tag = 0xA1, std::string vin = "")
      : socket_(open_isotp(interface, request_id, answer_id, link, flow_control)),
        stop_(::eventfd(0, EFD_CLOEXEC)),
        tag_(tag),
        vin_(std::move(vin)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Ecu() {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(socket_);
    ::close(stop_);
  }
  Ecu(const Ecu&) = delete;
  Ecu& operator=(const Ecu&) = delete;

  std::vector<Bytes> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  bool wait_answered(size_t count, std::chrono::milliseconds limit) {
    return wait_until([&] { return answered() >= count; }, limit);
  }

 private:
  // False when told to stop during the wait.
  bool wait(std::chrono::milliseconds limit, bool for_request) {
    pollfd fds[2] = {{stop_, POLLIN, 0}, {socket_, POLLIN, 0}};
    const int n = ::poll(fds, for_request ? 2 : 1, static_cast<int>(limit.count()));
    return n >= 0 && !(fds[0].revents & POLLIN);
  }

  void serve() {
    Bytes buffer(8192);
    while (wait(-1ms, true)) {
      const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) continue;  // a reception error of the kernel: wait for the next
      const Bytes request(buffer.begin(), buffer.begin() + n);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const auto answer = ecu_answer(request, tag_, vin_);
      if (!answer) continue;
      if (answer->delay.count() > 0 && !wait(answer->delay, false)) return;
      if (::send(socket_, answer->data.data(), answer->data.size(), 0) == static_cast<ssize_t>(answer->data.size())) {
        std::lock_guard lock(mutex_);
        ++answered_;
      }
    }
  }

  int socket_;
  int stop_;
  uint8_t tag_;
  std::string vin_;
  std::mutex mutex_;
  std::vector<Bytes> requests_;
  size_t answered_ = 0;
  std::thread thread_;
};

}  // namespace brisolt::lab
