// The CAN actions of a system without SocketCAN: each answers as the Linux
// channels do when their support test fails, with the same texts and codes.

#include "can/can_unavailable.hpp"

#include <string>

#include <gtest/gtest.h>

#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/request_line.hpp"

namespace brisolt::can {
namespace {

// Both are whole protocol lines. The answer includes its line feed and is compared byte for byte,
// so key order matters.
struct CanCase {
  const char* request;
  const char* answer;
};

// The table is declared after the channel and so is destroyed before it, which keeps registered
// actions from outliving the object they may call.
class CanUnavailableTest : public ::testing::TestWithParam<CanCase> {
 protected:
  CanUnavailableTest() { channel_.register_actions(table_); }
  CanUnavailable channel_;
  host_link::ActionTable table_;
};

TEST_P(CanUnavailableTest, AnswersAsASystemWithoutSocketCan) {
  // Going through answer_line also covers the lookup of the action, the echoed id and the mapping
  // of a failure to its code, which direct calls would miss.
  EXPECT_EQ(host_link::answer_line(GetParam().request, table_), GetParam().answer);
}

// The actions fall into three groups. list_can succeeds with an empty list and a reason, the
// connects and requests fail with the code of their channel, and the disconnects succeed because
// there is nothing to close. The J1939 request asks for 65226, a group on the allowlist, so its
// refusal is due to the missing session and not to the policy. Tests are named by position from
// zero, so case3 is the request with id 4.
INSTANTIATE_TEST_SUITE_P(
    EveryCanAction, CanUnavailableTest,
    ::testing::Values(
        CanCase{
            R"({"id":1,"action":"list_can"})",
            R"({"id":1,"ok":true,"result":{"interfaces":[],"available":false,"reason":"SocketCAN is available only on Linux."}})"
            "\n"},
        CanCase{
            R"({"id":2,"action":"connect_can","interface":"can0"})",
            R"({"id":2,"ok":false,"error":{"code":"SOCKETCAN_UNAVAILABLE","message":"SocketCAN passive observation is available only on Linux."}})"
            "\n"},
        CanCase{R"({"id":3,"action":"disconnect_can"})", R"({"id":3,"ok":true,"result":{"disconnected":true}})"
                                                         "\n"},
        CanCase{
            R"({"id":4,"action":"connect_isotp","interface":"can0","rxId":2024,"txId":2016})",
            R"({"id":4,"ok":false,"error":{"code":"NATIVE_IO_ERROR","message":"Linux kernel ISO-TP sockets are unavailable."}})"
            "\n"},
        CanCase{
            R"({"id":5,"action":"request_isotp","data":"AQA="})",
            R"({"id":5,"ok":false,"error":{"code":"NATIVE_IO_ERROR","message":"No Linux ISO-TP diagnostic session is connected."}})"
            "\n"},
        CanCase{R"({"id":6,"action":"disconnect_isotp"})", R"({"id":6,"ok":true,"result":{"disconnected":true}})"
                                                           "\n"},
        CanCase{
            R"({"id":7,"action":"connect_j1939","interface":"can0","sourceAddress":249})",
            R"({"id":7,"ok":false,"error":{"code":"J1939_UNAVAILABLE","message":"Linux kernel J1939 datagram sockets are unavailable."}})"
            "\n"},
        CanCase{
            R"({"id":8,"action":"request_j1939","requestedPgn":65226})",
            R"({"id":8,"ok":false,"error":{"code":"J1939_UNAVAILABLE","message":"No Linux J1939 diagnostic session is connected."}})"
            "\n"},
        CanCase{R"({"id":9,"action":"disconnect_j1939"})", R"({"id":9,"ok":true,"result":{"disconnected":true}})"
                                                           "\n"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Availability and policy are reported separately: all three channels say false but still give
// their mode, and the allowed groups and FD data lengths stay in the status for the host to read.
TEST(CanUnavailable, ReportsTheThreeChannelsUnavailableWithTheirPolicies) {
  host_link::Reply status = host_link::Reply::object();
  // The identity is passed in, so a Windows status can be checked on any system. Neither its name
  // nor its version appears in the result.
  CanUnavailable().report_status(status, host_link::OsIdentity{"windows", "10.0.19045"});
  EXPECT_EQ(status.dump(),
            R"({"socketcan":{"available":false,"mode":"passive_read_only"},)"
            R"("isotp":{"available":false,"mode":"exact-address-read-only","canFdLinkLayerConfiguration":true,)"
            R"("canFdDataLengths":[8,12,16,20,24,32,48,64]},"j1939":{"available":false,)"
            R"("mode":"allowlisted-request-only","allowedPgns":[60928,65226,65227]}})");
}

}  // namespace
}  // namespace brisolt::can
