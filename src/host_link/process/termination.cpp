#include "host_link/process/termination.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace brisolt::host_link {

namespace {

// Kept for the whole life of the process: a request may come while static
// objects are being destroyed.
struct ShutdownState {
  StopSignal requested;
  std::mutex mutex;
  std::vector<ShutdownWaker*> wakers;
};

ShutdownState& state() {
  static ShutdownState* const shared = new ShutdownState();
  return *shared;
}

}  // namespace

const StopSignal& shutdown_requested() { return state().requested; }

void request_shutdown() noexcept {
  ShutdownState& shared = state();
  std::lock_guard lock(shared.mutex);
  shared.requested.raise();
  for (auto* waker : shared.wakers) waker->wake();
}

ShutdownWaker::ShutdownWaker(std::mutex& mutex, std::condition_variable& changed) : mutex_(mutex), changed_(changed) {
  ShutdownState& shared = state();
  std::lock_guard lock(shared.mutex);
  shared.wakers.push_back(this);
}

ShutdownWaker::~ShutdownWaker() {
  ShutdownState& shared = state();
  std::lock_guard lock(shared.mutex);
  shared.wakers.erase(std::remove(shared.wakers.begin(), shared.wakers.end(), this), shared.wakers.end());
}

void ShutdownWaker::wake() noexcept {
  { std::lock_guard lock(mutex_); }  // a waiter between its check and its wait sees the request
  changed_.notify_all();
}

}  // namespace brisolt::host_link
