#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brisolt::host_link {

// Event lines are encoded directly into a caller-owned buffer: the readers
// reuse one buffer per thread, so a steady stream allocates nothing.

// {"event":"data","channel":"<channel>","data":"<base64>"}\n
void encode_data_event(std::string& out, std::string_view channel, std::span<const uint8_t> bytes);

struct CanFrameEvent {
  uint32_t id = 0;  // already masked to 11 or 29 bits
  bool extended = false;
  bool remote = false;
  bool error = false;
  bool fd = false;
  bool bit_rate_switch = false;
  bool error_state_indicator = false;
  std::span<const uint8_t> data;
};

// {"event":"can_frame","channel":"can","frame":{...}}\n
void encode_can_frame_event(std::string& out, const CanFrameEvent& frame);

}  // namespace brisolt::host_link
