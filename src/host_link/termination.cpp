/*
 * Keeps the process-wide shutdown request: a signal that stays raised, and callbacks for waits
 * that do not watch it. One mutex guards the callback list.
 */
#include "host_link/termination.hpp"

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
  std::vector<const std::function<void()>*> wakers;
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
  // Raised before the wakers run, so that a woken thread finds the flag set.
  shared.requested.raise();
  // Called under the lock, so no waker is destroyed meanwhile; a callback must not create or
  // destroy a ShutdownWaker itself.
  for (const auto* wake : shared.wakers) (*wake)();
}

ShutdownWaker::ShutdownWaker(std::function<void()> wake) : wake_(std::move(wake)) {
  ShutdownState& shared = state();
  std::lock_guard lock(shared.mutex);
  shared.wakers.push_back(&wake_);
}

ShutdownWaker::~ShutdownWaker() {
  ShutdownState& shared = state();
  std::lock_guard lock(shared.mutex);
  shared.wakers.erase(std::remove(shared.wakers.begin(), shared.wakers.end(), &wake_), shared.wakers.end());
}

}  // namespace brisolt::host_link
