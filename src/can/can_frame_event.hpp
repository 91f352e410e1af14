#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace brisolt::can {

// One CAN frame as the monitor reports it.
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

// {"event":"can_frame","channel":"can","frame":{...}}\n, encoded directly
// into a caller-owned buffer: the reader reuses one, so a steady stream
// allocates nothing.
void encode_can_frame_event(std::string& out, const CanFrameEvent& frame);

}  // namespace brisolt::can
