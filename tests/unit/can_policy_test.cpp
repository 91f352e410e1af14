// The CAN channels' allowlists: which first bytes an ISO-TP request may
// carry and which parameter groups a J1939 Request may ask for.

#include "can/can_policy.hpp"

#include <cstdint>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brisolt::can {
namespace {

using ::testing::ElementsAre;

TEST(IsotpServices, ExactlyTheEightReadOnlyServicesPass) {
  std::vector<int> passing;
  for (int byte = 0; byte <= 0xFF; ++byte)
    if (isotp_service_allowed(static_cast<uint8_t>(byte))) passing.push_back(byte);
  EXPECT_THAT(passing, ElementsAre(0x01, 0x03, 0x07, 0x09, 0x0A, 0x19, 0x22, 0x3E));
}

// Every 18-bit parameter group number, and the values just outside them.
TEST(J1939Groups, ExactlyAddressClaimedDm1AndDm2Pass) {
  std::vector<int64_t> passing;
  for (int64_t pgn = -1; pgn <= 0x40000; ++pgn)
    if (j1939_pgn_allowed(pgn)) passing.push_back(pgn);
  EXPECT_THAT(passing, ElementsAre(60928, 65226, 65227));
  EXPECT_FALSE(j1939_pgn_allowed(int64_t{60928} + (int64_t{1} << 32)));
}

}  // namespace
}  // namespace brisolt::can
