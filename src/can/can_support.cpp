#include "can/can_support.hpp"

#include "host_link/system/os_identity.hpp"

// What the build's socket layer defines decides the CAN tests.
#if __has_include(<sys/socket.h>)
#include <sys/socket.h>
#endif
#if __has_include(<linux/can.h>)
#include <linux/can.h>
#endif

namespace brisolt::can {

bool can_supported_on(std::string_view os_name) {
#ifdef AF_CAN
  // The match is exact, so "Linux" with a capital fails.
  return os_name == "linux";
#else
  (void)os_name;
  return false;
#endif
}

// ISO-TP needs its own macro and everything plain CAN needs.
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

bool can_supported() { return can_supported_on(host_link::os_identity().name); }
bool isotp_supported() { return isotp_supported_on(host_link::os_identity().name); }
bool j1939_supported() { return j1939_supported_on(host_link::os_identity().name); }

}  // namespace brisolt::can
