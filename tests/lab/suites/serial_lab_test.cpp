// The serial channel against a real kernel USB serial driver: qemu's
// emulated FTDI adapter, whose other side the lab runner holds on the host.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "bridge_process.hpp"
#include "host_link/protocol/base64.hpp"
#include "lab_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisolt::lab::LabControl;
using brisolt::lab::read_trimmed;
using brisolt::testing::BridgeProcess;
using ordered = nlohmann::ordered_json;

using Adapter = brisolt::lab::UsbSerialAdapter;
using brisolt::lab::base64;

// Building a std::string from a null pointer is undefined, hence the check; an unset variable
// gives an empty string, which the listing test then compares like any other.
std::string expected_serial_number() {
  const char* serial = std::getenv("BRISOLT_LAB_USB_SERIAL");
  return serial != nullptr ? serial : "";
}

// Deterministic bytes covering every value, the flow-control and line-end
// bytes included, so that any cooking by the terminal layer shows.
std::string pattern(size_t size, uint32_t seed) {
  // The same size and seed give the same bytes again, so nothing here may depend on time or
  // outside state.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Every third byte is its own index modulo 256, e.g. index 300 gives 44. As 3 and 256 share no
    // factor, indices 0 to 765 reach all 256 values, so only patterns of 766 bytes or more are
    // sure to hold each one. The rest take the generator's top byte, because the low bits of such
    // a generator repeat after short periods.
    bytes[i] = static_cast<char>(i % 3 == 0 ? i % 256 : seed >> 24);
  }
  return bytes;
}

class SerialLab : public ::testing::Test {
 protected:
  void SetUp() override {
    BRISOLT_LAB_ONLY();
    control_ = std::make_unique<LabControl>();
    control_->plug_adapter();
    // The device node appears some time after the plug, so this polls; the predicate stores what
    // it finds, and the tests dereference adapter_ without checking it again.
    ASSERT_TRUE(
        brisolt::lab::wait_until([&] { return (adapter_ = brisolt::lab::find_usb_serial_adapter()).has_value(); }, 20s))
        << "the emulated USB serial adapter did not appear";
    control_->drain();
  }

  void TearDown() override {
    // GoogleTest calls this even when SetUp skipped or failed, so control_ may be null. Plugging
    // in again restores the adapter for whatever follows a test that removed it.
    if (control_) control_->plug_adapter();
  }

  // The device path goes in without JSON escaping, so it must hold no quote or backslash.
  std::string connect_line(int id) const {
    return R"({"id":)" + std::to_string(id) + R"(,"action":"connect_serial","port":")" + adapter_->device +
           R"(","baudrate":115200})";
  }

  void connect(BridgeProcess& bridge) {
    // The answer is compared as text, so key order and spacing count too, and a missing answer
    // fails as well.
    EXPECT_EQ(bridge.request(connect_line(1)), R"({"id":1,"ok":true,"result":{"connected":true,"port":")" +
                                                   adapter_->device + R"(","baudrate":115200}})");
  }

  // Bytes of serial "data" events until `size` have come or `limit` passes;
  // any other line fails the test.
  static std::string collect_data(BridgeProcess& bridge, size_t size, std::chrono::milliseconds limit) {
    std::string received;
    // Events already set aside go first; reading new lines before them would put the bytes out of
    // order.
    for (const auto& line : bridge.take_events()) append_event(line, received);
    // The deadline is fixed once and each read gets only what is left of it, so a slow trickle of
    // events cannot stretch the wait. The result may be shorter than `size`, or longer, since the
    // last event is appended whole.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received.size() < size) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const auto line = bridge.read_line(left);
      if (!line) break;
      append_event(*line, received);
    }
    return received;
  }

  // ASSERT macros need a void function, hence the output parameter. A failure returns from here
  // only: the test is marked failed, while the loop in collect_data goes on.
  static void append_event(const std::string& line, std::string& received) {
    const auto event = ordered::parse(line);
    ASSERT_EQ(event.size(), 3u) << line;
    ASSERT_EQ(event.begin().key(), "event") << line;
    ASSERT_EQ(event["event"], "data") << line;
    ASSERT_EQ(event["channel"], "serial") << line;
    const auto bytes = brisolt::host_link::decode_base64_strict(event["data"].get<std::string>());
    ASSERT_FALSE(bytes.empty()) << line;
    received.append(bytes.begin(), bytes.end());
  }

  std::unique_ptr<LabControl> control_;
  std::optional<Adapter> adapter_;
};

TEST_F(SerialLab, ListSerialShowsTheAdapterAsSysfsReportsIt) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  const auto line = bridge.request(R"({"id":1,"action":"list_serial"})");
  ASSERT_TRUE(line);
  const auto answer = ordered::parse(*line);
  ASSERT_EQ(answer["ok"], true) << *line;
  std::vector<ordered> matches;
  for (const auto& port : answer["result"]["ports"]) {
    // The ordered JSON type keeps keys as they came, so this checks their order as well, for each
    // listed port and not just the adapter.
    std::vector<std::string> keys;
    for (const auto& item : port.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"device", "name", "description", "hwid", "vid", "pid", "serialNumber",
                                              "manufacturer", "product"}))
        << port.dump();
    if (port["device"] == adapter_->device) matches.push_back(port);
  }
  ASSERT_EQ(matches.size(), 1u) << *line;
  const auto& port = matches.front();
  const auto sysfs = [&](const char* attribute) { return read_trimmed(adapter_->usb_dir / attribute).value_or("?"); };
  // Sysfs gives the ids as bare hex digits, so "0403" must be read in base 16 to match the number
  // 1027 in the answer.
  EXPECT_EQ(port["vid"], std::stoi(sysfs("idVendor"), nullptr, 16));
  EXPECT_EQ(port["pid"], std::stoi(sysfs("idProduct"), nullptr, 16));
  EXPECT_EQ(port["vid"], 0x0403);  // the FTDI identity qemu gives its adapter
  EXPECT_EQ(port["pid"], 0x6001);
  EXPECT_EQ(port["serialNumber"], expected_serial_number());
  EXPECT_EQ(port["serialNumber"], sysfs("serial"));
  EXPECT_EQ(port["manufacturer"], sysfs("manufacturer"));
  EXPECT_EQ(port["product"], sysfs("product"));
  EXPECT_TRUE(port["name"].is_string() && !port["name"].get<std::string>().empty()) << port.dump();
}

TEST_F(SerialLab, BytesCrossBothWaysCompleteAndInOrder) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  connect(bridge);

  // Bridge to host: writes of the largest, a middling and the smallest size.
  std::string sent;
  int id = 10;
  for (const size_t size : {4096u, 1000u, 1u}) {
    const std::string chunk = pattern(size, static_cast<uint32_t>(size));
    // `written` counts decoded bytes: the first chunk is 5464 Base64 characters but must be
    // reported as 4096.
    EXPECT_EQ(bridge.request(R"({"id":)" + std::to_string(id) + R"(,"action":"write_serial","data":")" + base64(chunk) +
                             R"("})"),
              R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{"written":)" + std::to_string(size) + "}}");
    sent += chunk;
    ++id;
  }
  const std::string arrived = control_->expect_from_guest(sent.size(), 20s);
  EXPECT_EQ(arrived.size(), sent.size());
  // Comparing inside EXPECT_TRUE keeps thousands of binary bytes out of the failure output.
  EXPECT_TRUE(arrived == sent) << "the host received different bytes";

  // Host to bridge: several bursts, streamed back as data events.
  const std::string incoming = pattern(20000, 7);
  for (size_t offset = 0; offset < incoming.size(); offset += 4000)
    control_->send_to_guest(incoming.substr(offset, 4000));
  // Events need not line up with the 4000-byte bursts; only the joined bytes are compared.
  const std::string streamed = collect_data(bridge, incoming.size(), 30s);
  EXPECT_EQ(streamed.size(), incoming.size());
  EXPECT_TRUE(streamed == incoming) << "the bridge streamed different bytes";

  EXPECT_EQ(bridge.request(R"({"id":20,"action":"disconnect_serial"})"),
            R"({"id":20,"ok":true,"result":{"disconnected":true}})");
  EXPECT_EQ(bridge.read_line(300ms), std::nullopt) << "a line followed the disconnect";
  EXPECT_TRUE(bridge.take_events().empty());
}

TEST_F(SerialLab, UnplugMidStreamEndsTheReaderQuietly) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  connect(bridge);
  // The runner streams a cycle of bytes; the adapter goes while they flow.
  const std::string cycle = pattern(251, 5);
  control_->stream_to_guest(cycle);
  std::string arrived = collect_data(bridge, 4000, 20s);
  ASSERT_GE(arrived.size(), 4000u) << "the stream did not start";
  // The count is an upper bound only, as bytes still on their way are lost with the adapter.
  const size_t streamed = control_->unplug_adapter();
  ASSERT_TRUE(brisolt::lab::wait_until([&] { return !fs::exists(adapter_->device); }, 20s));

  // Whatever arrived is the start of the stream, in order, and only data
  // events came: the reader ended without a word.
  for (;;) {
    // SIZE_MAX is never reached, so each pass runs until its time is up or no line comes; an empty
    // pass means the stream is over.
    const std::string more = collect_data(bridge, SIZE_MAX, 1500ms);
    if (more.empty()) break;
    arrived += more;
  }
  EXPECT_LE(arrived.size(), streamed);
  std::string expected;
  while (expected.size() < arrived.size()) expected += cycle;
  // Whole cycles are cut to length: for 4100 bytes, 17 cycles make 4267, then the tail goes. A gap
  // shows as a shift against the cycle unless it is a multiple of 251 bytes.
  expected.resize(arrived.size());
  EXPECT_TRUE(arrived == expected) << "bytes lost or reordered before the unplug";

  // A later write reports the system's failure; disconnect still answers.
  const auto write = bridge.request(R"({"id":30,"action":"write_serial","data":"AAEC"})");
  ASSERT_TRUE(write);
  const auto failure = ordered::parse(*write);
  EXPECT_EQ(failure["id"], 30);
  EXPECT_EQ(failure["ok"], false) << *write;
  const std::string message = failure["error"]["message"].get<std::string>();
  RecordProperty("write_failure_after_unplug", message);
  bool system_text = false;
  // Any of the three errors is accepted, so the test does not depend on which one the kernel
  // returns for a removed device.
  for (const int error : {EIO, ENODEV, ENXIO}) system_text |= message.find(std::strerror(error)) != std::string::npos;
  EXPECT_TRUE(system_text) << *write;
  EXPECT_EQ(bridge.request(R"({"id":31,"action":"disconnect_serial"})"),
            R"({"id":31,"ok":true,"result":{"disconnected":true}})");

  // The bridge keeps serving, and ends normally.
  const auto listed = bridge.request(R"({"id":32,"action":"list_serial"})");
  ASSERT_TRUE(listed);
  // The closing quote ends the match, so a path ending in ttyUSB1 is not found inside ttyUSB10.
  EXPECT_EQ(listed->find(adapter_->device + "\""), std::string::npos) << *listed;
  // Disconnecting again with the port already closed must give the same answer.
  EXPECT_EQ(bridge.request(R"({"id":33,"action":"disconnect_serial"})"),
            R"({"id":33,"ok":true,"result":{"disconnected":true}})");
  EXPECT_TRUE(bridge.take_events().empty());
  bridge.close_stdin();
  const auto status = bridge.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

}  // namespace
