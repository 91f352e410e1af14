#pragma once

#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/json_line.hpp"
#include "host_link/protocol/os_identity.hpp"

namespace brisolt::host_link {

// The one shape of every channel the bridge owns. The request thread alone
// calls these.
class Channel {
 public:
  virtual ~Channel() = default;

  // Adds the channel's actions to the table.
  virtual void register_actions(ActionTable& table) = 0;

  // Adds the channel's members to the "status" result, in report order.
  virtual void report_status(Reply& status, const OsIdentity& os) const = 0;

  // The shutdown's release: what the channel's disconnect does, without a
  // request. Never fails and never waits on a host that has stopped reading.
  virtual void close() noexcept = 0;
};

}  // namespace brisolt::host_link
