#pragma once

// Every frame on a CAN interface as a raw socket of the test's own receives
// it: what the bridge put on the bus (the ISO-TP and J1939 suites look at
// its frames) and what the kernel handed to the sockets on an interface
// (the CAN monitor suite counts them beside the bridge's lines). A thread
// reads each frame as it arrives and keeps it with the kernel's time of its
// reception and the time it was read, until the test takes it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace brisolt::lab {

class CanBusObserver {
 public:
  struct Frame {
    uint32_t id = 0;  // with the flag bits
    bool fd = false;
    uint8_t flags = 0;
    std::vector<uint8_t> data;
    timespec at{};                           // when the kernel took it from the bus (CLOCK_REALTIME)
    std::chrono::steady_clock::time_point seen;  // when the observer read it
  };

  // A `realtime` observer reads at a real-time priority, ahead of the bridge
  // and the peers, so that the time it read a frame is close to the frame's
  // time on the bus.
  enum class Priority { normal, realtime };

  // CAN FD frames included; room in the socket for every frame of the
  // longest exchanges.
  explicit CanBusObserver(const std::string& interface, Priority priority = Priority::normal);
  ~CanBusObserver();
  CanBusObserver(const CanBusObserver&) = delete;
  CanBusObserver& operator=(const CanBusObserver&) = delete;

  // The frames read so far and those that follow until the bus has been
  // quiet for `quiet` (30 s at most, however busy the bus); taken.
  std::vector<Frame> frames(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  // The frames read so far and those within `span` from now, however busy
  // the bus; taken.
  std::vector<Frame> frames_during(std::chrono::milliseconds span);
  // Forgets the frames read so far.
  void clear();

 private:
  void read_frames(Priority priority);

  int fd_ = -1;
  int stop_ = -1;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Frame> frames_;
  uint64_t received_ = 0;  // every frame ever read, for telling that more came
  std::thread thread_;
};

}  // namespace brisolt::lab
