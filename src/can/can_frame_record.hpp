#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <linux/can.h>

#include "can/can_frame_event.hpp"

namespace brisolt::can {

// Byte counts of the kernel's frame records on a raw CAN socket.
inline constexpr size_t CLASSIC_RECORD_SIZE = CAN_MTU;  // struct can_frame, 16
inline constexpr size_t FD_RECORD_SIZE = CANFD_MTU;     // struct canfd_frame, 72

// One frame record as the kernel delivers it (machine byte order), told
// apart by its size alone: 16 bytes a classic frame, 72 bytes a CAN FD
// frame, anything else nothing. The identifier is masked to 29 bits for an
// extended frame and 11 bits otherwise; the FD flags are read only from FD
// records; the payload is cut to the length byte and never runs past the
// record's payload field. The event's data points into `record`.
std::optional<can::CanFrameEvent> decode_can_record(std::span<const uint8_t> record);

}  // namespace brisolt::can
