#pragma once

#include <mutex>
#include <string_view>

namespace brisolt::host_link {

// Where whole protocol lines go. Every implementation writes one line
// atomically with respect to other callers; callers may be on any thread.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // `line` is one complete line including its trailing line feed.
  // Throws std::runtime_error when the line cannot be written.
  virtual void write_line(std::string_view line) = 0;
};

// Writes lines to a file descriptor: one lock per line, the whole line handed
// to the kernel before the lock is released (no user-space buffer to flush).
class FdLineWriter final : public LineSink {
 public:
  explicit FdLineWriter(int fd) : fd_(fd) {}
  void write_line(std::string_view line) override;

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace brisolt::host_link
