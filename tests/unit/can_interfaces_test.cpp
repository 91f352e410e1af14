/*
 * Follows the discovery of CAN interfaces from the bottom up: parsing a type text, reading it from
 * an interface's folder, keeping the names of type 280, and building the JSON answer of list_can.
 * A fixture folder stands in for the sysfs root, so the expected values depend on the files in it.
 * The lower tests pass the interface list directly, while the channel test gets it from a fake
 * socket layer through a registered action.
 */
#include "can/can_interfaces.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_can_sockets.hpp"
#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/json_line.hpp"
#include "host_link/protocol/request_line.hpp"

namespace {

using namespace brisolt::can;
using brisolt::can::testing::FakeCanSockets;
using brisolt::host_link::encode_line;

// BRISOLT_TEST_DATA_DIR must be defined by the build. Each interface with a type has a folder here
// holding a file named "type".
const std::filesystem::path FIXTURE = std::filesystem::path(BRISOLT_TEST_DATA_DIR) / "sysfs_net";

struct TypeTextCase {
  const char* label;
  std::string text;
  // Empty when the text is not an integer. That differs from -1, which parses well and is merely
  // not the CAN type.
  std::optional<long long> type;
};

void PrintTo(const TypeTextCase& c, std::ostream* os) { *os << c.label; }

class InterfaceTypeText : public ::testing::TestWithParam<TypeTextCase> {};

TEST_P(InterfaceTypeText, IsReadAsDecimalInteger) { EXPECT_EQ(parse_interface_type(GetParam().text), GetParam().type); }

// ASCII white space is trimmed at both ends and one sign is accepted, but nothing may stand
// between or after the digits. The 27-digit text does not fit a long long and gives no value
// rather than a clamped one. Splitting "28\0" from "0" keeps the octal escape from taking the last
// digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, InterfaceTypeText,
    ::testing::Values(TypeTextCase{"can", "280\n", 280}, TypeTextCase{"ethernet", "1\n", 1},
                      TypeTextCase{"no_line_feed", "280", 280}, TypeTextCase{"surrounding_space", " \t280 \r\n\n", 280},
                      TypeTextCase{"leading_zero", "0280\n", 280}, TypeTextCase{"signed", "+280\n", 280},
                      TypeTextCase{"negative", "-1\n", -1}, TypeTextCase{"empty", "", std::nullopt},
                      TypeTextCase{"only_space", " \n", std::nullopt}, TypeTextCase{"letter_o", "28O\n", std::nullopt},
                      TypeTextCase{"inner_blank", "2 80\n", std::nullopt}, TypeTextCase{"hex", "0x118\n", std::nullopt},
                      TypeTextCase{"fraction", "280.0\n", std::nullopt}, TypeTextCase{"sign_only", "+\n", std::nullopt},
                      TypeTextCase{"fullwidth_digits", "\xef\xbc\x92\xef\xbc\x98\xef\xbc\x90", std::nullopt},
                      TypeTextCase{"non_ascii_space",
                                   "\xc2\xa0"
                                   "280",
                                   std::nullopt},
                      TypeTextCase{"nul_inside",
                                   std::string("28\0"
                                               "0",
                                               4),
                                   std::nullopt},
                      TypeTextCase{"beyond_64_bits", "280280280280280280280280280", std::nullopt}),
    [](const ::testing::TestParamInfo<TypeTextCase>& info) { return std::string(info.param.label); });

TEST(InterfaceTypeFile, IsReadFromTheInterfaceFolder) {
  EXPECT_EQ(read_interface_type(FIXTURE, "can0"), 280);
  EXPECT_EQ(read_interface_type(FIXTURE, "spaced"), 280);
  EXPECT_EQ(read_interface_type(FIXTURE, "eth0"), 1);
  EXPECT_EQ(read_interface_type(FIXTURE, "notype"), std::nullopt);    // folder without a type file
  EXPECT_EQ(read_interface_type(FIXTURE, "vanished"), std::nullopt);  // no folder at all
  EXPECT_EQ(read_interface_type(FIXTURE, "junk"), std::nullopt);
  // The path runs through a regular file, so opening it fails; that too must give no value and not
  // an exception.
  EXPECT_EQ(read_interface_type(FIXTURE / "can0", "type"), std::nullopt);  // a file where a folder should be
}

// The indexes rise with the position, and the filter test below expects the surviving names in
// this same order.
std::vector<NetworkInterface> fixture_interfaces() {
  return {{1, "lo"},   {2, "eth0"}, {3, "can0"},  {4, "notype"}, {5, "junk"},    {6, "empty"},
          {7, "wide"}, {8, "huge"}, {9, "vcan0"}, {10, "gone"},  {11, "spaced"}, {12, "signed"}};
}

// Four of the twelve entries survive, at indexes 3, 9, 11 and 12. An unreadable type drops only
// its own entry and does not stop the listing.
TEST(ListCan, KeepsOnlyType280InTheGivenOrder) {
  EXPECT_EQ(can_interface_names(fixture_interfaces(), FIXTURE),
            (std::vector<std::string>{"can0", "vcan0", "spaced", "signed"}));
}

TEST(ListCan, SkipsEmptyAndOverlongNamesWithoutReadingThem) {
  // A 65-character name is skipped even if a type file could be found for it.
  const std::string long_name(65, 'c');
  // 65 characters is one more than the longest name the interface name rule accepts.
  EXPECT_TRUE(can_interface_names({{1, ""}, {2, long_name}}, FIXTURE).empty());
}

TEST(ListCan, ResultWithSupport) {
  const auto result = list_can_result(true, {{2, "eth0"}, {3, "can0"}, {9, "vcan0"}}, FIXTURE);
  // The comparison is on the encoded text, so the order of the keys and the closing line feed are
  // part of what is checked.
  EXPECT_EQ(encode_line(result), R"({"interfaces":[{"id":"can0","name":"can0","transport":"socketcan"},)"
                                 R"({"id":"vcan0","name":"vcan0","transport":"socketcan"}],"available":true})"
                                 "\n");
}

TEST(ListCan, ResultWithSupportAndNoCanInterface) {
  // Support and presence are separate: a supported system with no CAN interface is still available
  // and gives no reason.
  EXPECT_EQ(encode_line(list_can_result(true, {{1, "lo"}}, FIXTURE)), "{\"interfaces\":[],\"available\":true}\n");
}

// The channel asks the socket layer for the interfaces and the support
// check it was given, and reads the types under its sysfs root.
TEST(ListCan, TheChannelListsWhatItsSocketLayerHasWhenItsCheckSaysSupported) {
  FakeCanSockets sockets;
  // vcan0 is written before can0 here, yet can0 comes first in the answer, which agrees with both
  // index and name order.
  sockets.interfaces = {{"eth0", 2}, {"vcan0", 9}, {"can0", 3}};
  bool supported = true;
  // The check captures the flag by reference, so the change further down reaches a channel that is
  // already registered. A channel that stored the first result would fail the second request.
  CanInterfaces channel(
      sockets, [&] { return supported; }, FIXTURE);
  brisolt::host_link::ActionTable table;
  channel.register_actions(table);
  const auto list = [&] { return brisolt::host_link::answer_line(R"({"id":1,"action":"list_can"})", table); };
  EXPECT_EQ(list(), R"({"id":1,"ok":true,"result":{"interfaces":[{"id":"can0","name":"can0","transport":"socketcan"},)"
                    R"({"id":"vcan0","name":"vcan0","transport":"socketcan"}],"available":true}})"
                    "\n");
  // The fake still has its interfaces, but without support the list must be empty and a reason is
  // added.
  supported = false;
  EXPECT_EQ(list(), R"({"id":1,"ok":true,"result":{"interfaces":[],"available":false,)"
                    R"("reason":"SocketCAN is available only on Linux."}})"
                    "\n");
}

TEST(ListCan, ResultWithoutSupport) {
  // can0 has type 280 in the fixture and would be listed with support, so the empty list comes
  // from the flag alone.
  EXPECT_EQ(encode_line(list_can_result(false, {{3, "can0"}}, FIXTURE)),
            R"({"interfaces":[],"available":false,"reason":"SocketCAN is available only on Linux."})"
            "\n");
}

}  // namespace
