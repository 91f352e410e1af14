/*
 * Two compile-time lists: CAN FD data lengths, ascending from 8, and J1939 PGNs.
 */
#pragma once

#include <array>
#include <cstdint>

namespace brisolt::host_link {

inline constexpr std::array<int, 8> CANFD_DATA_LENGTHS = {8, 12, 16, 20, 24, 32, 48, 64};
inline constexpr std::array<int, 3> J1939_READ_PGNS = {60928, 65226, 65227};

}  // namespace brisolt::host_link
