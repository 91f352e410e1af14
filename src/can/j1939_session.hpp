#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/socket.h>
#if __has_include(<linux/can/j1939.h>)
#include <linux/can/j1939.h>
#endif

#include "can/can_policy.hpp"
#include "can/can_support.hpp"
#include "can/socket_api.hpp"
#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/channel.hpp"
#include "host_link/protocol/json_line.hpp"
#include "host_link/protocol/os_identity.hpp"

namespace brisolt::can {

inline constexpr std::string_view J1939_PGN_REFUSED = "J1939 PGN is not on the read-only request allowlist.";
inline constexpr std::string_view J1939_NULL_TARGET = "J1939 null address cannot be used as a request target.";
inline constexpr std::string_view J1939_TARGET_IS_SOURCE =
    "J1939 request target must differ from the tester source address.";
inline constexpr std::string_view J1939_SEND_INCOMPLETE = "Linux J1939 request was not transmitted completely.";
inline constexpr std::string_view J1939_RANGE_SUFFIX = " is outside the approved J1939 address range.";
inline constexpr std::string_view J1939_SOURCE_LABEL = "J1939 tester source address";
inline constexpr std::string_view J1939_TARGET_LABEL = "J1939 target address";

// The kernel's J1939 values: no NAME, no parameter-group filter, the null
// (idle) address, the global address and the Request PGN.
#if __has_include(<linux/can/j1939.h>)
inline constexpr uint64_t J1939_NO_NAME_VALUE = J1939_NO_NAME;
inline constexpr uint32_t J1939_NO_PGN_VALUE = J1939_NO_PGN;
inline constexpr int64_t J1939_NULL_ADDRESS = J1939_IDLE_ADDR;
inline constexpr int64_t J1939_GLOBAL_ADDRESS = J1939_NO_ADDR;
inline constexpr uint32_t J1939_REQUEST_PGN = J1939_PGN_REQUEST;
#else
inline constexpr uint64_t J1939_NO_NAME_VALUE = 0;
inline constexpr uint32_t J1939_NO_PGN_VALUE = 0x40000;
inline constexpr int64_t J1939_NULL_ADDRESS = 254;
inline constexpr int64_t J1939_GLOBAL_ADDRESS = 255;
inline constexpr uint32_t J1939_REQUEST_PGN = 0xEA00;
#endif
inline constexpr int64_t J1939_LAST_NODE_ADDRESS = 253;

// Bounds of the request settings.
inline constexpr double J1939_DEFAULT_TIMEOUT = 1.5;
inline constexpr double J1939_MIN_TIMEOUT = 0.1;
inline constexpr double J1939_MAX_TIMEOUT = 10.0;
inline constexpr int64_t J1939_DEFAULT_RESPONSES = 64;
inline constexpr int64_t J1939_MAX_RESPONSES = 256;
inline constexpr int64_t J1939_DEFAULT_PAYLOAD = 4096;
inline constexpr int64_t J1939_MIN_PAYLOAD = 8;
inline constexpr int64_t J1939_MAX_PAYLOAD = 65535;
// No single receive waits longer than this.
inline constexpr double J1939_RECEIVE_SLICE = 0.25;
// Datagrams that arrived before a Request and are dropped before sending it.
inline constexpr int J1939_DISCARD_LIMIT = 4096;
// How long closing the session lets the kernel wait for the echo of the
// session's last frame before its release is cut short. On a bus that
// carries frames the echo is back long before (a request collects for at
// least J1939_MIN_TIMEOUT after its send); where no node acknowledges, it
// never comes, and the kernel would wait for its own echo time-out (10 s).
inline constexpr std::chrono::milliseconds J1939_CLOSE_GRACE{250};

// The address field `key` of `request` as an integer (without a fallback the
// field is required), 0..255 with `allow_global`, 0..253 without; outside
// that range it fails with `label` + " is outside the approved J1939
// address range."
int64_t _bounded_j1939_address(const host_link::Request& request, std::string_view key, std::string_view label,
                               bool allow_global, std::optional<int64_t> fallback = std::nullopt);

// "requestedPgn" of `request` (required), refused unless allowlisted.
int64_t allowlisted_j1939_pgn(const host_link::Request& request);

// One received datagram and what recvmsg told about its sender.
struct J1939Datagram {
  std::span<const uint8_t> data;  // as received, already cut to the payload bound
  bool reassembled = false;       // longer than one frame (over 8 bytes, or cut)
  bool sender_complete = false;   // the sender address came back whole (AF_CAN, full J1939 part)
  std::string interface;          // from the sender's interface index; "" when the index names none
  uint64_t name = 0;
  uint32_t pgn = 0;
  uint8_t address = 0;
};

// The response record for a datagram, or nothing when the collection skips
// it: no data, incomplete sender information, another parameter group, or
// (with a target other than 255) another sender. The kernel hands answers
// it reassembled from a transport-protocol session over with interface
// index 0; as the socket is bound to one interface, such an answer carries
// `session_interface`.
std::optional<host_link::Reply> j1939_response_record(const J1939Datagram& datagram, int64_t requested_pgn,
                                                      int64_t target_address, std::string_view session_interface);

// The J1939 request session: one kernel J1939 datagram socket bound as a
// tester at a fixed source address. Only the request thread calls it.
class J1939Session final : public host_link::Channel {
 public:
  // `supported` (J1939 support unless given) is asked afresh on every connect.
  explicit J1939Session(SocketApi& api, SupportTest supported = nullptr);
  ~J1939Session();
  J1939Session(const J1939Session&) = delete;
  J1939Session& operator=(const J1939Session&) = delete;

  // Adds connect_j1939, request_j1939 and disconnect_j1939.
  void register_actions(host_link::ActionTable& table) override;
  // "j1939": its availability on `os`, the mode and the allowed groups.
  void report_status(host_link::Reply& status, const host_link::OsIdentity& os) const override;
  void close() noexcept override;

  host_link::Reply connect_j1939(const host_link::Request& request);
  host_link::Reply request_j1939(const host_link::Request& request);
  host_link::Reply disconnect_j1939(const host_link::Request& request);

  bool connected() const { return static_cast<bool>(j1939_socket_); }

 private:
  // A request_j1939's checked fields.
  struct RequestFields {
    int64_t pgn = 0;
    int64_t target = 0;
    double time_out = 0;
    int64_t maximum_responses = 0;
    int64_t maximum_payload = 0;
  };
  RequestFields request_fields(const host_link::Request& request) const;
  // Sends the Request of `fields.pgn` to `fields.target`; the bytes sent.
  ssize_t send_request(int fd, const RequestFields& fields);
  // The answers to it, until the time-out or the response bound.
  host_link::Reply collect_responses(int fd, const RequestFields& fields, std::span<uint8_t> buffer);
  // One datagram waiting on the socket with its sender, none when none waits.
  std::optional<J1939Datagram> receive_datagram(int fd, std::span<uint8_t> buffer);
  // Takes every datagram already waiting off the socket (at most
  // J1939_DISCARD_LIMIT, so a flooded bus cannot hold the request). A
  // receive failure fails the request with the system's text.
  void discard_waiting(int fd, std::span<uint8_t> buffer);
  void set_time_out(int fd, int option, double seconds, std::string_view doing);

  SocketApi& api_;
  SupportTest supported_;
  OwnedSocket j1939_socket_;
  std::optional<std::string> j1939_interface_;
  std::optional<int64_t> j1939_source_address_;
  unsigned interface_index_ = 0;
  // The bound the next Request's send runs under: the session time-out
  // until the first collection, then the length of the last collection's
  // last wait (at most J1939_RECEIVE_SLICE, as little as 1 µs when that wait
  // ended at the deadline). The send is the one wait of a request that does
  // not watch the shutdown request, so after a collection it is kept as
  // short as the waits that do. `send_bound_held_` is what SO_SNDTIMEO
  // holds, so that the option is written only when the bound changes.
  double next_send_bound_ = 0;
  double send_bound_held_ = 0;
};

}  // namespace brisolt::can
