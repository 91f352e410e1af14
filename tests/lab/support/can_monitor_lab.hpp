#pragma once

// Shared by the CAN monitor lab tests and its lab benchmark: files that
// programs run in the background (cangen, candump) write, and the lines of
// cangen's counting frames.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "can/can_frame_event.hpp"
#include "host_link/protocol/base64.hpp"
#include "lab_support.hpp"

namespace brisolt::lab {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline size_t count_lines(const std::string& path) {
  const auto text = read_file(path);
  size_t n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

// The line for frame `counter` of `cangen -I 42A -L 8 -D i`: its payload is
// the counter as eight little-endian bytes.
inline std::string cangen_line(uint64_t counter) {
  uint8_t payload[8];
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<uint8_t>(counter >> (8 * i));
  can::CanFrameEvent frame;
  frame.id = 0x42A;
  frame.data = payload;
  std::string line;
  can::encode_can_frame_event(line, frame);
  line.pop_back();
  return line;
}

// The counter `cangen -D i` puts in an 8-byte payload (little-endian), read
// back from a "can_frame" line; nothing for another payload.
inline std::optional<uint64_t> cangen_counter(const std::string& line) {
  const auto start = line.find(R"("data":")");
  if (start == std::string::npos) return std::nullopt;
  const auto end = line.find('"', start + 8);
  if (end == std::string::npos) return std::nullopt;
  std::vector<uint8_t> bytes;
  try {
    bytes = host_link::decode_base64_strict(std::string_view(line).substr(start + 8, end - start - 8));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (bytes.size() != 8) return std::nullopt;
  uint64_t counter = 0;
  for (int i = 7; i >= 0; --i) counter = counter << 8 | bytes[static_cast<size_t>(i)];
  return counter;
}

}  // namespace brisolt::lab
