#pragma once

#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/channel.hpp"

namespace brisolt::can {

// The CAN channels of a system without SocketCAN: the same nine actions,
// each answering as the Linux channels answer when their support test fails
// (no interfaces; every connect refused with its channel's text; no session
// to request on; every disconnect succeeds), and the same "status" members.
class CanUnavailable final : public host_link::Channel {
 public:
  void register_actions(host_link::ActionTable& table) override;
  void report_status(host_link::Reply& status, const host_link::OsIdentity& os) const override;
  void close() noexcept override {}
};

}  // namespace brisolt::can
