#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brisolt::testing {

// Bytes in a sequence that repeats only every 253 bytes: a stream in which
// every lost, doubled or misplaced byte shows.
inline std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7) % 253);
  return bytes;
}

}  // namespace brisolt::testing
