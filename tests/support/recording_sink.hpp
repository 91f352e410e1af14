#pragma once

// A line sink that keeps what the channels write, for the unit tests of every
// channel: the lines (each with its line feed), how many lines each write
// carried, whether anything came after a point the test sealed. It can hold
// a writer inside its write, as a host that does not read does, until
// released or stopped, and can fail every write, as a closed output does.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host_link/protocol/base64.hpp"
#include "host_link/transport/line_sink.hpp"

namespace brisolt::testing {

class RecordingSink final : public host_link::LineSink {
 public:
  void write_line(std::string_view lines) override {
    std::lock_guard lock(mutex_);
    keep(lines);
  }
  bool write_line(std::string_view lines, const host_link::StopSignal& stop) override {
    std::unique_lock lock(mutex_);
    ++writers_waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_ || stop.raised(); });
    --writers_waiting_;
    if (stop.raised()) return false;
    keep(lines);
    return true;
  }
  void stop(host_link::StopSignal& stop) override {
    std::lock_guard lock(mutex_);
    stop.raise();
    changed_.notify_all();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> wait_for_lines(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
    return lines_;
  }
  std::vector<size_t> lines_per_write() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  // The bytes of all data events of `channel` so far, in order. Every line
  // must be such an event of at most 4096 bytes; anything else throws.
  std::vector<uint8_t> event_bytes(std::string_view channel = "serial") {
    std::lock_guard lock(mutex_);
    return bytes_of(lines_, channel);
  }
  // Waits until those events carry at least `count` bytes; returns them all.
  std::vector<uint8_t> wait_for_bytes(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                      std::string_view channel = "serial") {
    std::unique_lock lock(mutex_);
    std::vector<uint8_t> bytes;
    changed_.wait_for(lock, timeout, [&] {
      bytes = bytes_of(lines_, channel);
      return bytes.size() >= count;
    });
    return bytes;
  }

  // Holds every later write with a stop signal until release() or its stop.
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  bool wait_for_held_writer(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return writers_waiting_ > 0; });
  }

  // From now on any line counts as late.
  void seal() {
    std::lock_guard lock(mutex_);
    sealed_ = true;
  }
  bool late() {
    std::lock_guard lock(mutex_);
    return late_;
  }
  // Makes every later write fail as a closed output does.
  void fail_writes() {
    std::lock_guard lock(mutex_);
    failing_ = true;
  }

 private:
  void keep(std::string_view lines) {
    if (sealed_) late_ = true;
    if (failing_) throw std::runtime_error("Writing to the host failed: Broken pipe.");
    size_t count = 0;
    while (!lines.empty()) {
      const auto end = lines.find('\n');
      if (end == std::string_view::npos) throw std::logic_error("a line without its line feed");
      lines_.emplace_back(lines.substr(0, end + 1));
      lines.remove_prefix(end + 1);
      ++count;
    }
    writes_.push_back(count);
    changed_.notify_all();
  }

  static std::vector<uint8_t> bytes_of(const std::vector<std::string>& lines, std::string_view channel) {
    const std::string prefix = R"({"event":"data","channel":")" + std::string(channel) + R"(","data":")";
    constexpr std::string_view suffix = "\"}\n";
    std::vector<uint8_t> all;
    for (const auto& line : lines) {
      const std::string_view view(line);
      if (view.substr(0, prefix.size()) != prefix || view.size() < prefix.size() + suffix.size() ||
          view.substr(view.size() - suffix.size()) != suffix)
        throw std::logic_error("not a " + std::string(channel) + " data event: " + line);
      const auto bytes =
          host_link::decode_base64_strict(view.substr(prefix.size(), view.size() - prefix.size() - suffix.size()));
      if (bytes.empty() || bytes.size() > 4096) throw std::logic_error("event size out of bounds: " + line);
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return all;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<size_t> writes_;
  int writers_waiting_ = 0;
  bool hold_ = false;
  bool sealed_ = false;
  bool late_ = false;
  bool failing_ = false;
};

}  // namespace brisolt::testing
