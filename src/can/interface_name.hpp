#pragma once

#include <cstddef>
#include <string_view>

namespace brisolt::can {

inline constexpr std::string_view INTERFACE_NAME_REQUIRED = "A bounded SocketCAN interface name is required.";

// Longest interface name accepted, in characters (Unicode code points).
inline constexpr size_t INTERFACE_NAME_LIMIT = 64;

// The interface-name rule applied to the host's choice of interface before
// any CAN socket is opened: not empty, at most 64 characters, and once every
// "-" and "_" is removed, a non-empty rest made only of Unicode letters and
// digits. Text that is not valid UTF-8 fails.
bool interface_name_passes(std::string_view name);

// Throws std::runtime_error with INTERFACE_NAME_REQUIRED when the name fails.
void require_interface_name(std::string_view name);

}  // namespace brisolt::can
