#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "host_link/protocol/json_line.hpp"
#include "host_link/protocol/os_identity.hpp"

namespace brisolt::can {

// What the CAN channels answer and report on every system, whether or not
// it has SocketCAN.

inline constexpr std::string_view CAN_UNAVAILABLE_REASON = "SocketCAN is available only on Linux.";
inline constexpr std::string_view MONITOR_UNAVAILABLE = "SocketCAN passive observation is available only on Linux.";
inline constexpr std::string_view MONITOR_MODE = "passive_read_only";

inline constexpr std::string_view ISOTP_UNAVAILABLE = "Linux kernel ISO-TP sockets are unavailable.";
inline constexpr std::string_view ISOTP_NO_SESSION = "No Linux ISO-TP diagnostic session is connected.";
inline constexpr std::string_view ISOTP_MODE = "exact-address-read-only";
// The CAN FD transmit data lengths a session may use.
inline constexpr std::array<int, 8> CANFD_DATA_LENGTHS = {8, 12, 16, 20, 24, 32, 48, 64};
// First bytes of the read-only diagnostic services a request may carry:
// OBD current data, stored, pending and permanent trouble codes, vehicle
// information; UDS ReadDTCInformation, ReadDataByIdentifier, TesterPresent.
inline constexpr std::array<uint8_t, 8> ISOTP_READ_ONLY_SERVICES = {0x01, 0x03, 0x07, 0x09, 0x0A, 0x19, 0x22, 0x3E};

inline constexpr std::string_view J1939_SOCKETS_UNAVAILABLE = "Linux kernel J1939 datagram sockets are unavailable.";
inline constexpr std::string_view J1939_NOT_CONNECTED = "No Linux J1939 diagnostic session is connected.";
inline constexpr std::string_view J1939_MODE = "allowlisted-request-only";
// The parameter groups a Request may ask for: Address Claimed, DM1, DM2.
inline constexpr std::array<int, 3> J1939_READ_PGNS = {60928, 65226, 65227};

// Whether an ISO-TP request whose first byte is `first_byte` may be sent.
bool isotp_service_allowed(uint8_t first_byte);
// Whether a J1939 Request may ask for the parameter group `pgn`.
bool j1939_pgn_allowed(int64_t pgn);

// The "status" members of the three CAN channels for the system `os`.
void report_socketcan_status(host_link::Reply& status, const host_link::OsIdentity& os);
void report_isotp_status(host_link::Reply& status, const host_link::OsIdentity& os);
void report_j1939_status(host_link::Reply& status, const host_link::OsIdentity& os);

// The "list_can" answer of a system without CAN support.
host_link::Reply list_can_without_support();

}  // namespace brisolt::can
