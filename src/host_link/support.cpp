/*
 * Tells which CAN features can be used. Each answer joins a compile-time test for a system header
 * macro with a run-time test of the OS name, and ISO-TP and J1939 build on the plain CAN answer.
 * No socket is opened, so true does not prove that the running kernel has the protocol.
 */
#include "host_link/support.hpp"

#include "host_link/failure.hpp"

#include <sys/socket.h>
#include <sys/utsname.h>
#if __has_include(<linux/can.h>)
#include <linux/can.h>
#endif

namespace brisolt::host_link {

OsIdentity os_identity() {
  OsIdentity id;
  utsname names{};
  if (::uname(&names) == 0) {
    id.name = names.sysname;
    id.release = names.release;
  }
  // uname() says "Linux", while can_supported_on compares with "linux".
  id.name = ascii_lower(id.name);
  return id;
}

bool can_supported_on(std::string_view os_name) {
#ifdef AF_CAN
  return os_name == "linux";
#else
  (void)os_name;
  return false;
#endif
}

bool isotp_supported_on(std::string_view os_name) {
#ifdef CAN_ISOTP
  return can_supported_on(os_name);
#else
  (void)os_name;
  return false;
#endif
}

bool j1939_supported_on(std::string_view os_name) {
#ifdef CAN_J1939
  return can_supported_on(os_name);
#else
  (void)os_name;
  return false;
#endif
}

bool can_supported() { return can_supported_on(os_identity().name); }
bool isotp_supported() { return isotp_supported_on(os_identity().name); }
bool j1939_supported() { return j1939_supported_on(os_identity().name); }

}  // namespace brisolt::host_link
