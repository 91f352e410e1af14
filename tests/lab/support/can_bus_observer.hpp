#pragma once

// Every frame on a CAN interface as a raw socket of the test's own receives
// it: what the bridge put on the bus (the ISO-TP and J1939 suites look at
// its frames) and what the kernel handed to the sockets on an interface
// (the CAN monitor suite counts them beside the bridge's lines). Each frame
// comes with the kernel's time of its reception and the time it was read.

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
    timespec at{};                               // when the kernel took it from the bus (CLOCK_REALTIME)
    std::chrono::steady_clock::time_point seen;  // when the observer read it
  };

  // When the frames are read. `when_asked`: they wait in the socket until
  // the test asks for them, so that the observer takes no processor time
  // from the bridge and the peers meanwhile. `as_they_come`: a thread reads
  // each one as it arrives, at a real-time priority, ahead of the bridge
  // and the peers, so that the time it was read is close to its time on
  // the bus.
  enum class Reading { when_asked, as_they_come };

  // CAN FD frames included; room in the socket for every frame of the
  // longest exchanges (4095 bytes each way take 586 frames) and of a flood
  // of several thousand.
  explicit CanBusObserver(const std::string& interface, Reading reading = Reading::when_asked);
  ~CanBusObserver();
  CanBusObserver(const CanBusObserver&) = delete;
  CanBusObserver& operator=(const CanBusObserver&) = delete;

  // The frames so far and those that follow until the bus has been quiet
  // for `quiet` (30 s at most, however busy the bus); taken.
  std::vector<Frame> frames(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  // The frames so far and those within `span` from now, however busy the
  // bus; taken.
  std::vector<Frame> frames_during(std::chrono::milliseconds span);
  // Forgets the frames so far.
  void clear();

 private:
  // Every frame waiting in the socket, without waiting for more.
  std::vector<Frame> receive_waiting();
  // The frames read within `limit`, nothing when none came.
  std::vector<Frame> wait_for_frames(std::chrono::milliseconds limit);
  void read_as_they_come();

  int fd_ = -1;
  int stop_ = -1;  // for the reading thread
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Frame> frames_;  // read by the thread, not yet taken
  std::thread thread_;
};

}  // namespace brisolt::lab
