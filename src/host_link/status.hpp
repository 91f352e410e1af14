#pragma once

#include <optional>
#include <string>

#include "host_link/json_line.hpp"
#include "host_link/support.hpp"

namespace brisolt::host_link {

// Settled once at start-up; none means the support is usable.
struct StartupState {
  std::optional<std::string> ble_import_error;
  std::optional<std::string> serial_import_error;
};

// Short text naming the program's version and its compiler.
std::string runtime_version();

// The "status" result for the given start-up state and operating system.
Reply status_report(const StartupState& startup, const OsIdentity& os);

}  // namespace brisolt::host_link
