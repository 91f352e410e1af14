/*
 * Records CAN frames from one raw socket, read either when the caller asks or by a thread as they
 * arrive. Both ways empty the socket through receive_waiting. The thread moves its frames into a
 * list under the mutex and signals the condition variable, while without a thread wait_for_frames
 * polls the socket itself. The other reading calls are loops over wait_for_frames, which gives its
 * frames away, so none is returned twice. The destructor must stop and join the thread before it
 * closes the descriptors that the thread polls.
 */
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

void append(std::vector<CanBusObserver::Frame>& to, std::vector<CanBusObserver::Frame>&& more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

CanBusObserver::CanBusObserver(const std::string& interface, Reading reading) {
  const int on = 1;
  // 16 MiB. SO_RCVBUFFORCE may go past the system's rmem_max but needs CAP_NET_ADMIN; without it
  // the constructor throws.
  const int room = 16 << 20;
  fd_ = open_raw_can(interface, 0,
                     {{SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on},
                      {SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room},
                      {SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on}});
  if (reading == Reading::when_asked) return;
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  }
  thread_ = std::thread([this] { read_as_they_come(); });
}

CanBusObserver::~CanBusObserver() {
  // Joinable only in as_they_come mode, the one mode in which stop_ is open.
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
  }
  ::close(fd_);
}

std::vector<CanBusObserver::Frame> CanBusObserver::receive_waiting() {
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
    // An empty socket answers EAGAIN, which is the normal way out; any other error ends the drain
    // too.
    if (n < 0) return read;
    // The size tells the kinds apart: 16 bytes for a classic frame, 72 for CAN FD.
    if (n != CAN_MTU && n != CANFD_MTU) continue;
    Frame seen{frame.can_id, n == CANFD_MTU,
               frame.flags,  std::vector<uint8_t>(frame.data, frame.data + frame.len),
               {},           std::chrono::steady_clock::now()};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
        std::memcpy(&seen.at, CMSG_DATA(c), sizeof seen.at);
    read.push_back(std::move(seen));
  }
}

void CanBusObserver::read_as_they_come() {
  const sched_param realtime{50};
  ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realtime);
  for (;;) {
    pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop goes before frames: those still in the socket are left there.
    if (waits[1].revents != 0) return;
    auto read = receive_waiting();
    if (read.empty()) continue;
    {
      // Locked only for the move, so a caller is not held up while the socket is read.
      std::lock_guard lock(mutex_);
      append(frames_, std::move(read));
    }
    arrived_.notify_all();
  }
}

std::vector<CanBusObserver::Frame> CanBusObserver::wait_for_frames(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return {};
    return receive_waiting();
  }
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, limit, [&] { return !frames_.empty(); });
  return std::exchange(frames_, {});
}

std::vector<CanBusObserver::Frame> CanBusObserver::frames(std::chrono::milliseconds quiet) {
  std::vector<Frame> seen = wait_for_frames(std::chrono::milliseconds(0));
  const auto end = std::chrono::steady_clock::now() + LONGEST_LOOK;
  for (;;) {
    // Each batch starts the quiet time anew: with 300 ms, batches at 0, 200 and 450 ms end the
    // look at about 750 ms.
    auto more = wait_for_frames(quiet);
    if (more.empty()) return seen;
    append(seen, std::move(more));
    if (std::chrono::steady_clock::now() >= end) return seen;
  }
}

std::vector<CanBusObserver::Frame> CanBusObserver::frames_during(std::chrono::milliseconds span) {
  std::vector<Frame> seen = wait_for_frames(std::chrono::milliseconds(0));
  const auto end = std::chrono::steady_clock::now() + span;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms counts as nothing left, and poll never gets a
    // negative, endless timeout.
    if (left.count() <= 0) return seen;
    append(seen, wait_for_frames(left));
  }
}

void CanBusObserver::clear() { wait_for_frames(std::chrono::milliseconds(0)); }

}  // namespace brisolt::lab
