#include "host_link/transport/event_relay.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "host_link/process/termination.hpp"

namespace brisolt::host_link {

namespace {

// What the writing thread hands the sink at once, at most (a single longer
// line goes alone): many short event lines cost one write.
constexpr size_t BATCH_BYTES = 64 * 1024;

}  // namespace

EventRelay::EventRelay(LineSink& out, size_t limit) : out_(out), limit_(limit) {}

EventRelay::~EventRelay() { stop(); }

bool EventRelay::push(std::string lines) {
  const StopSignal& shutdown = shutdown_requested();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ended_ || shutdown.raised() || queued_bytes_ < limit_; });
  if (ended_ || shutdown.raised()) return false;
  if (!thread_.joinable()) {
    // A link that never notifies costs no thread.
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      ended_ = true;  // the events cannot be written; the request thread sees the link go on without them
      return false;
    }
  }
  queued_bytes_ += lines.size();
  queue_.push_back(std::move(lines));
  changed_.notify_all();
  return true;
}

void EventRelay::drain() {
  const StopSignal& shutdown = shutdown_requested();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ended_ || shutdown.raised() || (queue_.empty() && !writing_); });
}

void EventRelay::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    thread.swap(thread_);
  }
  changed_.notify_all();
  out_.stop(stop_);
  if (thread.joinable()) thread.join();
}

void EventRelay::run() {
  std::string batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      writing_ = false;
      changed_.notify_all();
      changed_.wait(lock, [&] { return ended_ || !queue_.empty(); });
      if (ended_) break;
      batch.clear();
      while (!queue_.empty() && (batch.empty() || batch.size() + queue_.front().size() <= BATCH_BYTES)) {
        batch += queue_.front();
        queued_bytes_ -= queue_.front().size();
        queue_.pop_front();
      }
      writing_ = true;
      changed_.notify_all();  // room for a waiting push
    }
    bool written = false;
    try {
      written = out_.write_line(batch, stop_);
    } catch (const std::exception&) {
      // The host's output failed; the request thread sees that on its next write.
    }
    if (!written) break;
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  writing_ = false;
  queue_.clear();
  queued_bytes_ = 0;
  changed_.notify_all();
}

}  // namespace brisolt::host_link
