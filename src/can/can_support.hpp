#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace brisolt::host_link {

struct OsIdentity {
  std::string name;     // lower case: "linux" on Linux
  std::string release;  // kernel release on Linux
};

// Read afresh on every call.
OsIdentity os_identity();

// Support tests: read the operating system's name afresh, open no socket.
bool can_supported();
bool isotp_supported();
bool j1939_supported();

// How a channel asks whether its kind of support is there: one of the tests
// above unless a test gives its own.
using SupportTest = std::function<bool()>;

// The same tests for a given (lower-cased) operating-system name.
bool can_supported_on(std::string_view os_name);
bool isotp_supported_on(std::string_view os_name);
bool j1939_supported_on(std::string_view os_name);

}  // namespace brisolt::host_link
