#pragma once

// A scripted handle for the Windows input reader: each ReadFile gives the
// next entry of the script, and the test sees how many reads were made.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host_link/transport/host_stdio_win32.hpp"

namespace brisolt::host_link::testing {

struct ScriptedRead {
  std::string bytes;   // what the read gives (none: a zero-byte read)
  uint32_t error = 0;  // ERROR_SUCCESS, or the error the read fails with
};

class ScriptedInputHandle final : public InputHandle {
 public:
  // What a read past the end of the script fails with (an application's
  // error code, which no system call returns).
  static constexpr uint32_t PAST_THE_SCRIPT = 0xE0000001;

  ScriptedInputHandle(Kind kind, std::vector<ScriptedRead> script, std::shared_ptr<std::atomic<size_t>> reads_made)
      : kind_(kind), script_(std::move(script)), reads_made_(std::move(reads_made)) {}

  Kind kind() override { return kind_; }

  Read read(char* buffer, size_t size) override {
    const size_t n = reads_made_->fetch_add(1);
    if (n >= script_.size()) return {0, PAST_THE_SCRIPT};
    const ScriptedRead& next = script_[n];
    const size_t count = std::min(size, next.bytes.size());
    next.bytes.copy(buffer, count);
    return {count, next.error};
  }

 private:
  Kind kind_;
  std::vector<ScriptedRead> script_;
  std::shared_ptr<std::atomic<size_t>> reads_made_;
};

}  // namespace brisolt::host_link::testing
