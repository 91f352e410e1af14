#include "can_bus_observer.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <linux/can.h>
#include <linux/can/raw.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lab_support.hpp"

namespace brisolt::lab {

namespace {

// However busy the bus, frames() returns after this.
constexpr auto LONGEST_LOOK = std::chrono::seconds(30);

}  // namespace

CanBusObserver::CanBusObserver(const std::string& interface, Priority priority) {
  const int on = 1;
  // Room for every frame of the longest exchanges, should the thread be
  // held up (4095 bytes each way take 586 frames).
  const int room = 16 << 20;
  fd_ = open_raw_can(interface, 0,
                     {{SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on},
                      {SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room},
                      {SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on}});
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  }
  thread_ = std::thread([this, priority] { read_frames(priority); });
}

CanBusObserver::~CanBusObserver() {
  const uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(stop_);
  ::close(fd_);
}

void CanBusObserver::read_frames(Priority priority) {
  if (priority == Priority::realtime) {
    const sched_param realtime{50};
    ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realtime);
  }
  for (;;) {
    pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    // Every frame waiting, each stamped as it is read.
    std::vector<Frame> read;
    for (;;) {
      canfd_frame frame{};
      iovec buffer{&frame, sizeof frame};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr message{};
      message.msg_iov = &buffer;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
      if (n < 0) break;
      if (n != CAN_MTU && n != CANFD_MTU) continue;
      Frame seen{frame.can_id, n == CANFD_MTU, frame.flags, std::vector<uint8_t>(frame.data, frame.data + frame.len),
                 {}, std::chrono::steady_clock::now()};
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
          std::memcpy(&seen.at, CMSG_DATA(c), sizeof seen.at);
      read.push_back(std::move(seen));
    }
    if (read.empty()) continue;
    {
      std::lock_guard lock(mutex_);
      for (auto& frame : read) frames_.push_back(std::move(frame));
      received_ += read.size();
    }
    arrived_.notify_all();
  }
}

std::vector<CanBusObserver::Frame> CanBusObserver::frames(std::chrono::milliseconds quiet) {
  std::unique_lock lock(mutex_);
  const auto end = std::chrono::steady_clock::now() + LONGEST_LOOK;
  for (;;) {
    const uint64_t before = received_;
    const bool more = arrived_.wait_for(lock, quiet, [&] { return received_ != before; });
    if (!more || std::chrono::steady_clock::now() >= end) break;
  }
  return std::exchange(frames_, {});
}

std::vector<CanBusObserver::Frame> CanBusObserver::frames_during(std::chrono::milliseconds span) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, span, [] { return false; });
  return std::exchange(frames_, {});
}

void CanBusObserver::clear() {
  std::lock_guard lock(mutex_);
  frames_.clear();
}

}  // namespace brisolt::lab
