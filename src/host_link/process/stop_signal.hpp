#pragma once

#include <atomic>

namespace brisolt::host_link {

// What a thread waits on beside its own descriptors or handles: a file
// descriptor for poll() on POSIX systems, an event handle for
// WaitForMultipleObjects() on Windows.
#if defined(_WIN32)
using WaitHandle = void*;
#else
using WaitHandle = int;
#endif

// A one-shot stop request for a background thread: a waitable object (an
// eventfd, or a manual-reset event on Windows) that the thread can wait on
// beside its own sources, and a flag for waits that are not on the object.
// Once raised it stays raised.
class StopSignal {
 public:
  // Throws std::runtime_error when the waitable object cannot be had.
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise() noexcept;
  bool raised() const noexcept { return raised_.load(std::memory_order_acquire); }
  // Signalled (readable, POLLIN, on POSIX) once raised.
  WaitHandle wait_handle() const noexcept { return handle_; }

 private:
  WaitHandle handle_{};
  std::atomic<bool> raised_{false};
};

}  // namespace brisolt::host_link
