// The support tests of the Windows build: its socket layer has no CAN
// protocol family, so no system name makes a CAN channel available.

#include <gtest/gtest.h>

#include "can/can_support.hpp"
#include "host_link/system/os_identity.hpp"

namespace brisolt::can {
namespace {

TEST(Support, AWindowsBuildHasNoCanWhateverTheSystemIsCalled) {
  for (const char* os : {"linux", "windows", ""}) {
    EXPECT_FALSE(can_supported_on(os)) << os;
    EXPECT_FALSE(isotp_supported_on(os)) << os;
    EXPECT_FALSE(j1939_supported_on(os)) << os;
  }
  EXPECT_EQ(host_link::os_identity().name, "windows");
  EXPECT_FALSE(can_supported());
}

}  // namespace
}  // namespace brisolt::can
