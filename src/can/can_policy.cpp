#include "can/can_policy.hpp"

#include <algorithm>

#include "can/can_support.hpp"

namespace brisolt::can {

using host_link::Reply;

bool isotp_service_allowed(uint8_t first_byte) {
  const auto& services = ISOTP_READ_ONLY_SERVICES;
  return std::find(services.begin(), services.end(), first_byte) != services.end();
}

bool j1939_pgn_allowed(int64_t pgn) {
  const auto& pgns = J1939_READ_PGNS;
  return std::find(pgns.begin(), pgns.end(), pgn) != pgns.end();
}

void report_socketcan_status(Reply& status, const host_link::OsIdentity& os) {
  Reply block = Reply::object();
  block["available"] = can_supported_on(os.name);
  block["mode"] = MONITOR_MODE;
  status["socketcan"] = std::move(block);
}

void report_isotp_status(Reply& status, const host_link::OsIdentity& os) {
  Reply block = Reply::object();
  block["available"] = isotp_supported_on(os.name);
  block["mode"] = ISOTP_MODE;
  // The two CAN FD members are constant: they are reported even when "available" is false.
  block["canFdLinkLayerConfiguration"] = true;
  block["canFdDataLengths"] = CANFD_DATA_LENGTHS;
  status["isotp"] = std::move(block);
}

void report_j1939_status(Reply& status, const host_link::OsIdentity& os) {
  Reply block = Reply::object();
  block["available"] = j1939_supported_on(os.name);
  block["mode"] = J1939_MODE;
  block["allowedPgns"] = J1939_READ_PGNS;
  status["j1939"] = std::move(block);
}

Reply list_can_without_support() {
  Reply result;
  result["interfaces"] = Reply::array();
  result["available"] = false;
  result["reason"] = CAN_UNAVAILABLE_REASON;
  return result;
}

}  // namespace brisolt::can
