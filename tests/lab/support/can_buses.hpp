#pragma once

// The CAN buses the CAN suites run their main cases on, as a table for
// value-parameterized tests: a vcan, where the bridge and its peers share
// one interface, and the two emulated SJA1000 controller cards on one qemu
// CAN bus (can0 and can1, driven by kvaser_pci), where the bridge sits on
// one card and its peers on the other. The real driver brings what vcan
// has not: a bit rate, a transmit queue (ENOBUFS when it is full), a bus
// state, and the echo of sent frames by the driver once they are out.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/can.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lab_support.hpp"

namespace brisolt::lab {

struct CanBus {
  std::string label;        // test name suffix
  std::string near;         // the bridge's interface
  std::string far;          // its peers' interface (the same one on vcan)
  bool controller = false;  // two controller cards with a real driver
};

inline std::ostream& operator<<(std::ostream& out, const CanBus& bus) {
  return out << bus.label << " (bridge on " << bus.near << ", peers on " << bus.far << ")";
}

// The cards the runner gives the guest, in the kernel's naming.
inline const char* const CONTROLLER_A = "can0";
inline const char* const CONTROLLER_B = "can1";
constexpr long LAB_BITRATE = 500000;

inline bool controllers_present() { return ::if_nametoindex(CONTROLLER_A) != 0 && ::if_nametoindex(CONTROLLER_B) != 0; }

// The table of a suite: its own vcan, then the two cards.
inline std::vector<CanBus> can_buses(const std::string& vcan) {
  return {{"vcan", vcan, vcan, false}, {"controllers", CONTROLLER_A, CONTROLLER_B, true}};
}

inline std::string bus_test_name(const ::testing::TestParamInfo<CanBus>& info) { return info.param.label; }

// The ip commands that set `interface` down, give a controller `bitrate`
// (a vcan has none) and set it up again.
inline std::vector<std::string> restart_commands(const CanBus& bus, const std::string& interface, long bitrate) {
  std::vector<std::string> commands = {"link set " + interface + " down"};
  if (bus.controller) commands.push_back("link set " + interface + " type can bitrate " + std::to_string(bitrate));
  commands.push_back("link set " + interface + " up");
  return commands;
}

// Both cards down, at the lab's bit rate, up: every test starts from there.
// False when the guest has no cards (the test then skips).
inline bool reset_controllers() {
  if (!controllers_present()) return false;
  const CanBus bus{"controllers", CONTROLLER_A, CONTROLLER_B, true};
  auto commands = restart_commands(bus, CONTROLLER_A, LAB_BITRATE);
  for (const auto& command : restart_commands(bus, CONTROLLER_B, LAB_BITRATE)) commands.push_back(command);
  ip_batch(commands);
  return true;
}

#define BRISOLT_NEEDS_BUS(bus)                                              \
  do {                                                                      \
    if ((bus).controller && !::brisolt::lab::reset_controllers())           \
      GTEST_SKIP() << "the guest has no CAN controller cards (can0, can1)"; \
  } while (0)

// A raw CAN socket on `interface` that sends 8-byte frames (id 0x42A, the
// payload a little-endian counter) as fast as it can, without blocking,
// until stopped. Frames the kernel refuses (ENOBUFS: the interface's
// transmit queue is full) are counted and not sent again; the counter
// goes on only with accepted frames, so accepted frames carry 0, 1, 2, ...
class CanFlood {
 public:
  CanFlood(const std::string& interface, uint64_t frames = UINT64_MAX) : limit_(frames) {
    fd_ = open_raw_can(interface, SOCK_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~CanFlood() {
    stop();
    ::close(fd_);
  }
  CanFlood(const CanFlood&) = delete;
  CanFlood& operator=(const CanFlood&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool finished() const { return done_; }
  uint64_t accepted() const { return accepted_; }
  uint64_t refused() const { return refused_; }  // ENOBUFS answers
  uint64_t other_errors() const { return other_; }

 private:
  void run() {
    can_frame frame{};
    frame.can_id = 0x42A;
    frame.len = 8;
    while (!stopping_ && accepted_ < limit_) {
      const uint64_t counter = accepted_;
      std::memcpy(frame.data, &counter, 8);
      if (::write(fd_, &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame)) {
        ++accepted_;
      } else if (errno == ENOBUFS) {
        ++refused_;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd_, POLLOUT, 0};
        ::poll(&ready, 1, 10);
      } else {
        ++other_;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    done_ = true;
  }

  int fd_ = -1;
  uint64_t limit_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> other_{0};
  std::thread thread_;
};

// A transmit queue that takes no more frames. On a card, every interrupt of
// its SJA1000 is masked (the interrupt-enable register, through the card's
// I/O ports), so the driver never hears that a frame went out, as when no
// node acknowledges it: the frame in the controller stays pending and the
// queue (10 frames per priority band of pfifo_fast) fills. fill() then fills
// every band with raw frames (id 0x42A) until the kernel refuses one with
// ENOBUFS. A vcan has no queue: it takes every frame and nothing is masked.
// Without fill(), the frame that goes into the controller is never echoed
// to the kernel, as on a bus where no node acknowledges it.
// Destroying the object unmasks the interrupts and restarts the interface
// (down and up, on a vcan as well): the controller does not report a
// transmission that ended while it was masked, so only a restart frees the
// queue.
class TransmitStall {
 public:
  explicit TransmitStall(const CanBus& bus) : bus_(bus), interface_(bus.near) {
    if (!bus.controller) return;
    // BAR 1 of the card holds the controller's registers (one channel); the
    // kernel gives its I/O ports as a file, on every architecture.
    const std::string registers = "/sys/class/net/" + interface_ + "/device/resource1";
    registers_ = ::open(registers.c_str(), O_RDWR | O_CLOEXEC);
    if (registers_ < 0) throw std::runtime_error(registers + ": " + std::strerror(errno));
    const unsigned char none = 0;
    if (::pread(registers_, &saved_, 1, INTERRUPT_ENABLE) != 1 ||
        ::pwrite(registers_, &none, 1, INTERRUPT_ENABLE) != 1) {
      const int error = errno;
      ::close(registers_);
      throw std::runtime_error(registers + " (interrupt enable): " + std::strerror(error));
    }
  }
  ~TransmitStall() {
    if (registers_ >= 0) {
      (void)!::pwrite(registers_, &saved_, 1, INTERRUPT_ENABLE);
      ::close(registers_);
    }
    ip_batch(restart_commands(bus_, interface_, LAB_BITRATE));
  }
  TransmitStall(const TransmitStall&) = delete;
  TransmitStall& operator=(const TransmitStall&) = delete;

  // Sends raw frames at three priorities (one per pfifo_fast band), each
  // until the first ENOBUFS or 40 frames; the number of frames accepted.
  size_t fill() {
    size_t accepted = 0;
    for (const int priority : {6, 0, 2}) {
      const int fd = open_raw_can(interface_, SOCK_NONBLOCK, {{SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority}});
      can_frame frame{};
      frame.can_id = 0x42A;
      frame.len = 1;
      for (int i = 0; i < 40; ++i) {
        frame.data[0] = static_cast<uint8_t>(i);
        if (::write(fd, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) break;
        ++accepted;
      }
      ::close(fd);
    }
    return accepted;
  }

 private:
  static constexpr off_t INTERRUPT_ENABLE = 4;  // SJA1000 register in PeliCAN mode
  CanBus bus_;
  std::string interface_;
  int registers_ = -1;
  unsigned char saved_ = 0;
};

}  // namespace brisolt::lab
