// The support tests on Linux: the CAN channels are there exactly when the
// system is Linux, as the build's socket layer knows them.

#include "can/can_support.hpp"

#include <gtest/gtest.h>

#include "host_link/system/os_identity.hpp"

namespace brisolt::can {
namespace {

TEST(Support, TestsDependOnTheOperatingSystemName) {
  EXPECT_TRUE(can_supported_on("linux"));
  EXPECT_TRUE(isotp_supported_on("linux"));
  EXPECT_TRUE(j1939_supported_on("linux"));
  for (const char* os : {"darwin", "windows", "Linux", ""}) {
    EXPECT_FALSE(can_supported_on(os)) << os;
    EXPECT_FALSE(isotp_supported_on(os)) << os;
    EXPECT_FALSE(j1939_supported_on(os)) << os;
  }
  EXPECT_EQ(host_link::os_identity().name, "linux");
}

}  // namespace
}  // namespace brisolt::can
