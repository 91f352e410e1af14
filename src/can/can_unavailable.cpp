#include "can/can_unavailable.hpp"

#include "can/can_policy.hpp"
#include "host_link/protocol/failure.hpp"

namespace brisolt::can {

using host_link::refuse;
using host_link::Reply;
using host_link::Request;

namespace {

// Shared by the three disconnect actions; with no session to end, it succeeds however often it is
// called.
Reply disconnected(const Request&) {
  Reply result;
  result["disconnected"] = true;
  return result;
}

}  // namespace

void CanUnavailable::register_actions(host_link::ActionTable& table) {
  table.set("list_can", [](const Request&) { return list_can_without_support(); });
  // The return type is written out because the body has no return statement and would otherwise be
  // deduced as void.
  table.set("connect_can", [](const Request&) -> Reply { refuse(MONITOR_UNAVAILABLE); });
  table.set("disconnect_can", disconnected);
  table.set("connect_isotp", [](const Request&) -> Reply { refuse(ISOTP_UNAVAILABLE); });
  table.set("request_isotp", [](const Request&) -> Reply { refuse(ISOTP_NO_SESSION); });
  table.set("disconnect_isotp", disconnected);
  table.set("connect_j1939", [](const Request&) -> Reply { refuse(J1939_SOCKETS_UNAVAILABLE); });
  table.set("request_j1939", [](const Request&) -> Reply { refuse(J1939_NOT_CONNECTED); });
  table.set("disconnect_j1939", disconnected);
}

void CanUnavailable::report_status(Reply& status, const host_link::OsIdentity& os) const {
  // Availability is worked out from `os` by these calls, not fixed to false here.
  report_socketcan_status(status, os);
  report_isotp_status(status, os);
  report_j1939_status(status, os);
}

}  // namespace brisolt::can
