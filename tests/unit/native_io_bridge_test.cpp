// The bridge as a whole: every action in the table, the capability report
// built from the channels' blocks, and a shutdown that releases everything.

#include "native_io_bridge.hpp"

#include <string>

#include <gtest/gtest.h>

#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/status.hpp"
#include "recording_sink.hpp"

namespace brisolt {
namespace {

using brisolt::testing::RecordingSink;
using host_link::OsIdentity;
using host_link::Reply;

// Walks the shared list of names, so an action added there without a handler in register_actions
// fails here by name, before a request for it is refused at run time.
TEST(NativeIoBridge, FillsEveryActionOfTheTable) {
  RecordingSink sink;
  NativeIoBridge bridge(StartupState{}, sink);
  host_link::ActionTable table;
  bridge.register_actions(table);
  for (const auto name : host_link::ACTION_NAMES) EXPECT_TRUE(table.has(name)) << name;
}

TEST(NativeIoBridge, StatusReportsEachChannelInOrder) {
  RecordingSink sink;
  StartupState startup;
  startup.ble_import_error = "BLE support is not installed.";
  const NativeIoBridge bridge(startup, sink);
  // The comparison is on dumped text, so the order of channels and of fields inside them counts
  // too. The system identity is passed in, which keeps the result independent of the machine
  // running the test; only the runtime version is read live.
  EXPECT_EQ(bridge.status(OsIdentity{"linux", "6.1.0"}).dump(),
            R"({"platform":"linux","platformRelease":"6.1.0","runtimeVersion":")" + host_link::runtime_version() +
                R"(","ble":{"available":false,"error":"BLE support is not installed."},)"
                R"("serial":{"available":true,"error":null},"socketcan":{"available":true,"mode":"passive_read_only"},)"
                R"("isotp":{"available":true,"mode":"exact-address-read-only","canFdLinkLayerConfiguration":true,)"
                R"("canFdDataLengths":[8,12,16,20,24,32,48,64]},"j1939":{"available":true,)"
                R"("mode":"allowlisted-request-only","allowedPgns":[60928,65226,65227]}})");

  StartupState no_serial;
  no_serial.serial_import_error = "Serial support needs libudev.";
  const Reply other = NativeIoBridge(no_serial, sink).status(OsIdentity{"darwin", "23.0"});
  EXPECT_EQ(other["serial"]["available"], false);
  EXPECT_EQ(other["serial"]["error"], "Serial support needs libudev.");
  // An unavailable channel still has its block: the data lengths and the mode below are reported
  // on darwin as well, so availability must be read from the flag, not from missing fields.
  for (const char* channel : {"socketcan", "isotp", "j1939"}) EXPECT_EQ(other[channel]["available"], false);
  EXPECT_EQ(other["isotp"]["canFdDataLengths"].size(), 8u);
  EXPECT_EQ(other["j1939"]["mode"], "allowlisted-request-only");
}

// The second close must find nothing left to do, and neither call may send an event line when no
// channel was opened.
TEST(NativeIoBridge, CloseWithNothingOpenWritesNothingAndCanRepeat) {
  RecordingSink sink;
  NativeIoBridge bridge(StartupState{}, sink);
  bridge.close();
  bridge.close();
  EXPECT_TRUE(sink.lines().empty());
}

}  // namespace
}  // namespace brisolt
