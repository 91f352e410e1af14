#pragma once

// The serial tests' sink and byte pattern.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "recording_sink.hpp"

namespace brisolt::serial::testing {

using brisolt::testing::RecordingSink;

// Bytes 0..250 repeated: a stream whose every misplaced or lost byte shows.
inline std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  return bytes;
}

}  // namespace brisolt::serial::testing
