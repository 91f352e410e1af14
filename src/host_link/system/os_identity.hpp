#pragma once

#include "host_link/protocol/os_identity.hpp"

namespace brisolt::host_link {

// The running system's identity, read afresh on every call: uname on POSIX
// (os_identity_posix.cpp), RtlGetVersion on Windows (os_identity_win32.cpp).
OsIdentity os_identity();

}  // namespace brisolt::host_link
