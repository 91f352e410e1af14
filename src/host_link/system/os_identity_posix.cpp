#include <sys/utsname.h>

#include "host_link/protocol/ascii.hpp"
#include "host_link/protocol/failure.hpp"
#include "host_link/system/os_identity.hpp"

namespace brisolt::host_link {

OsIdentity os_identity() {
  OsIdentity id;
  utsname names{};
  if (::uname(&names) == 0) {
    id.name = names.sysname;
    id.release = names.release;
  }
  id.name = ascii_lower(id.name);
  return id;
}

}  // namespace brisolt::host_link
