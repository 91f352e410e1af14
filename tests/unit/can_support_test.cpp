// The support tests on Linux: the CAN channels are there exactly when the
// system is Linux, as the build's socket layer knows them.

#include <gtest/gtest.h>

#include "host_link/support.hpp"

namespace brisolt::host_link {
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
  EXPECT_EQ(os_identity().name, "linux");
}

}  // namespace
}  // namespace brisolt::host_link
