/*
 * Implements the stop request on an eventfd, so that one raise sets the flag and also wakes a
 * poll().
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/eventfd.h>
#include <unistd.h>

#include "host_link/process/stop_signal.hpp"

namespace brisolt::host_link {

StopSignal::StopSignal() {
  handle_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (handle_ < 0)
    throw std::runtime_error(std::string("A stop signal could not be created: ") + std::strerror(errno) + ".");
}

StopSignal::~StopSignal() { ::close(handle_); }

void StopSignal::raise() noexcept {
  // Set before the write, so a thread woken by the descriptor already finds raised() true.
  raised_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  // Only an interrupted write is repeated; a full counter gives EAGAIN and is readable anyway.
  while (::write(handle_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace brisolt::host_link
