#pragma once

#include <atomic>

namespace brisolt::host_link {

// A one-shot stop request for a background thread: an eventfd that poll()
// can wait on beside the thread's own descriptors, and a flag for waits that
// are not in poll(). Once raised it stays raised.
class StopSignal {
 public:
  // Throws std::runtime_error when no eventfd can be had.
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise() noexcept;
  bool raised() const noexcept { return raised_.load(std::memory_order_acquire); }
  // Readable (POLLIN) once raised.
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> raised_{false};
};

}  // namespace brisolt::host_link
