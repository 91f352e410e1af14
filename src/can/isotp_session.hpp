#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "can/can_policy.hpp"
#include "can/can_support.hpp"
#include "can/socket_api.hpp"
#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/channel.hpp"
#include "host_link/protocol/json_line.hpp"
#include "host_link/protocol/os_identity.hpp"

namespace brisolt::can {

inline constexpr std::string_view ISOTP_FD_LENGTH_REFUSED = "ISO-TP CAN FD transmit data length is unsupported.";
inline constexpr std::string_view ISOTP_CLASSIC_REFUSED =
    "Classic ISO-TP requires an 8-byte link layer without bit-rate switching.";
inline constexpr std::string_view ISOTP_RECEIVE_LABEL = "ISO-TP receive ID";
inline constexpr std::string_view ISOTP_TRANSMIT_LABEL = "ISO-TP transmit ID";
inline constexpr std::string_view ISOTP_IDS_MUST_DIFFER = "ISO-TP receive and transmit identifiers must differ.";
inline constexpr std::string_view ISOTP_REQUEST_BOUND = "ISO-TP diagnostic request is empty or exceeds 4095 bytes.";
inline constexpr std::string_view ISOTP_SERVICE_REFUSED =
    "ISO-TP diagnostic service is not on the read-only allowlist.";
inline constexpr std::string_view ISOTP_TIMED_OUT = "Linux ISO-TP diagnostic response timed out.";
inline constexpr std::string_view ISOTP_PEER_CLOSED = "Linux ISO-TP peer closed without a diagnostic response.";

// The largest diagnostic message sent or returned, in bytes.
inline constexpr size_t ISOTP_MESSAGE_LIMIT = 4095;

// How long closing the session lets a transfer still running end by itself
// before the kernel is made to abandon it.
inline constexpr std::chrono::milliseconds ISOTP_CLOSE_GRACE{250};

inline constexpr double ISOTP_DEFAULT_TIMEOUT = 2.5;
inline constexpr double ISOTP_MIN_TIMEOUT = 0.1;
inline constexpr double ISOTP_MAX_TIMEOUT = 10.0;

// The request field `key` as a CAN identifier: converted as an integer (a
// missing field fails the conversion), refused with "<label> is outside the
// selected CAN identifier range." below 0 or above 0x7FF (0x1FFFFFFF when
// `extended`), and returned with the kernel's extended-frame flag (bit 31)
// set when `extended`.
uint32_t _bounded_can_identifier(const host_link::Request& request, std::string_view key, bool extended,
                                 std::string_view label);

// The kernel's ISO-TP link-layer options record for a CAN FD link layer:
// frame size CANFD_MTU, the transmit data length, CANFD_BRS when bit-rate
// switching is on.
std::array<uint8_t, 3> isotp_fd_link_layer(uint8_t tx_data_length, bool bit_rate_switch);

// One diagnostic conversation over a kernel ISO-TP socket bound to a fixed
// pair of CAN identifiers. Only the request thread calls the actions.
class IsotpSession final : public host_link::Channel {
 public:
  // `supported` (ISO-TP support unless given) is asked afresh on every connect.
  explicit IsotpSession(SocketApi& api, SupportTest supported = nullptr);
  IsotpSession(const IsotpSession&) = delete;
  IsotpSession& operator=(const IsotpSession&) = delete;

  // Adds connect_isotp, request_isotp and disconnect_isotp.
  void register_actions(host_link::ActionTable& table) override;
  // "isotp": its availability on `os`, the mode and the CAN FD lengths.
  void report_status(host_link::Reply& status, const host_link::OsIdentity& os) const override;
  void close() noexcept override;

  host_link::Reply connect_isotp(const host_link::Request& request);
  host_link::Reply request_isotp(const host_link::Request& request);
  host_link::Reply disconnect_isotp(const host_link::Request& request);

  bool connected() const { return static_cast<bool>(isotp_socket_); }

 private:
  SocketApi& api_;
  SupportTest supported_;
  OwnedSocket isotp_socket_;
  int timeout_ms_ = 0;  // the session's time-out, for the wait before sending
};

}  // namespace brisolt::can
