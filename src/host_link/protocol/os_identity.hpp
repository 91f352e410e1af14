#pragma once

#include <string>

namespace brisolt::host_link {

struct OsIdentity {
  std::string name;     // lower case: "linux" on Linux
  std::string release;  // kernel release on Linux
};

// Read afresh on every call.
OsIdentity os_identity();

}  // namespace brisolt::host_link
