/*
 * Turns one raw kernel frame record into an event without copying the payload. The record's size
 * is judged first, because it decides both the payload room and whether a flags byte is read; the
 * identifier word is then split into flags and number.
 */
#include "can/can_frame_record.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace brisolt::can {

static_assert(CLASSIC_RECORD_SIZE == 16 && FD_RECORD_SIZE == 72);
// Both structs keep these fields at the same offsets, so the decoder reads either kind through
// can_frame's offsets.
static_assert(offsetof(can_frame, can_id) == 0 && offsetof(canfd_frame, can_id) == 0);
static_assert(offsetof(can_frame, len) == 4 && offsetof(canfd_frame, len) == 4);
static_assert(offsetof(canfd_frame, flags) == 5);
static_assert(offsetof(can_frame, data) == 8 && offsetof(canfd_frame, data) == 8);

std::optional<CanFrameEvent> decode_can_record(std::span<const uint8_t> record) {
  bool fd = false;
  size_t payload_room = 0;
  if (record.size() == CLASSIC_RECORD_SIZE) {
    payload_room = CAN_MAX_DLEN;
  } else if (record.size() == FD_RECORD_SIZE) {
    fd = true;
    payload_room = CANFD_MAX_DLEN;
  } else {
    return std::nullopt;
  }

  uint32_t word = 0;
  std::memcpy(&word, record.data() + offsetof(can_frame, can_id), sizeof word);
  CanFrameEvent frame;
  frame.extended = (word & CAN_EFF_FLAG) != 0;
  frame.remote = (word & CAN_RTR_FLAG) != 0;
  frame.error = (word & CAN_ERR_FLAG) != 0;
  // For example, 0x80000123 has the extended flag set and gives id 0x123.
  frame.id = word & (frame.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
  frame.fd = fd;
  if (fd) {
    const uint8_t flags = record[offsetof(canfd_frame, flags)];
    frame.bit_rate_switch = (flags & CANFD_BRS) != 0;
    frame.error_state_indicator = (flags & CANFD_ESI) != 0;
  }
  // A classic record whose length byte says 12 yields 8 bytes.
  const size_t length = std::min<size_t>(record[offsetof(can_frame, len)], payload_room);
  frame.data = record.subspan(offsetof(can_frame, data), length);
  return frame;
}

}  // namespace brisolt::can
