#pragma once

#include <string>

namespace brisolt::host_link {

// The operating system as the status report names it. The protocol only
// carries it; the system reads it (system/os_identity.hpp).
struct OsIdentity {
  std::string name;     // lower case: "linux" on Linux
  std::string release;  // kernel release on Linux
};

}  // namespace brisolt::host_link
