#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "host_link/protocol/json_line.hpp"

namespace brisolt::host_link {

using Operation = std::function<Reply(const Request&)>;

inline constexpr std::array<std::string_view, 20> ACTION_NAMES = {
    "status",         "scan_ble",         "connect_ble",    "start_notify",  "stop_notify",       "write_ble",
    "disconnect_ble", "list_serial",      "connect_serial", "write_serial",  "disconnect_serial", "list_can",
    "connect_can",    "disconnect_can",   "connect_isotp",  "request_isotp", "disconnect_isotp",  "connect_j1939",
    "request_j1939",  "disconnect_j1939",
};

// Maps each of the twenty action names to an operation. A name whose channel
// has not registered an operation answers "not allowlisted", as does any
// name outside the table.
class ActionTable {
 public:
  // Throws std::logic_error for a name outside ACTION_NAMES.
  void set(std::string_view name, Operation operation);
  // Runs the named action; throws with NOT_ALLOWLISTED when there is none.
  Reply run(std::string_view name, const Request& request) const;
  bool has(std::string_view name) const;

 private:
  static size_t index_of(std::string_view name);
  std::array<Operation, ACTION_NAMES.size()> operations_{};
};

}  // namespace brisolt::host_link
