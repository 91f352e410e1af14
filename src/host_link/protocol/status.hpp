#pragma once

#include <optional>
#include <span>
#include <string>

#include "host_link/protocol/channel.hpp"
#include "host_link/protocol/json_line.hpp"
#include "host_link/protocol/os_identity.hpp"

namespace brisolt::host_link {

// Short text naming the program's version and its compiler.
std::string runtime_version();

// The "status" result: the operating system, the runtime's version, then the
// block of each channel in the order given.
Reply status_report(const OsIdentity& os, std::span<const Channel* const> channels);

// The block of a channel whose support is settled at start-up:
// {"available":<no error>,"error":<the error or null>}.
Reply support_block(const std::optional<std::string>& import_error);

}  // namespace brisolt::host_link
