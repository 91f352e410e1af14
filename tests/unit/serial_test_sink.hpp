#pragma once

// A line sink that keeps what the serial reader writes, for the serial tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host_link/base64.hpp"
#include "host_link/line_sink.hpp"

namespace brisolt::serial::testing {

class RecordingSink final : public host_link::LineSink {
 public:
  void write_line(std::string_view line) override {
    std::lock_guard lock(mutex_);
    if (sealed_) late_ = true;
    if (failing_) throw std::runtime_error("Writing to the host failed: Broken pipe.");
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  bool write_line(std::string_view line, const host_link::StopSignal& stop) override {
    if (stop.raised()) return false;
    write_line(line);
    return true;
  }
  void stop(host_link::StopSignal& stop) override { stop.raise(); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The bytes of all serial data events so far, in order. Every line must be
  // a serial data event of at most 4096 bytes; anything else throws.
  std::vector<uint8_t> event_bytes() {
    std::lock_guard lock(mutex_);
    return bytes_of(lines_);
  }

  // Waits until the events carry at least `count` bytes; returns them all.
  std::vector<uint8_t> wait_for_bytes(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    std::vector<uint8_t> bytes;
    changed_.wait_for(lock, timeout, [&] {
      bytes = bytes_of(lines_);
      return bytes.size() >= count;
    });
    return bytes;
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

  static constexpr std::string_view PREFIX = R"({"event":"data","channel":"serial","data":")";
  static constexpr std::string_view SUFFIX = "\"}\n";

 private:
  static std::vector<uint8_t> bytes_of(const std::vector<std::string>& lines) {
    std::vector<uint8_t> all;
    for (const auto& line : lines) {
      const std::string_view view(line);
      if (view.substr(0, PREFIX.size()) != PREFIX || view.size() < PREFIX.size() + SUFFIX.size() ||
          view.substr(view.size() - SUFFIX.size()) != SUFFIX)
        throw std::logic_error("not a serial data event: " + line);
      const auto bytes =
          host_link::decode_base64_strict(view.substr(PREFIX.size(), view.size() - PREFIX.size() - SUFFIX.size()));
      if (bytes.empty() || bytes.size() > 4096) throw std::logic_error("event size out of bounds: " + line);
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return all;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool sealed_ = false;
  bool late_ = false;
  bool failing_ = false;
};

// Bytes 0..250 repeated: a stream whose every misplaced or lost byte shows.
inline std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  return bytes;
}

}  // namespace brisolt::serial::testing
