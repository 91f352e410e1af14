// One request line through the whole answer: parse, dispatch into the action
// table with the channels on their fakes (BLE, serial, CAN monitor, ISO-TP
// and J1939 connects), encode. Every input gets exactly
// one line that parses back as JSON, is 7-bit ASCII, has its keys in order,
// and echoes the request's id when the line was an object with one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ble/ble_channel.hpp"
#include "can/can_monitor.hpp"
#include "fake_ble_platform.hpp"
#include "can/isotp_session.hpp"
#include "can/j1939_session.hpp"
#include "fake_can_sockets.hpp"
#include "fake_serial_platform.hpp"
#include "host_link/action_table.hpp"
#include "host_link/line_sink.hpp"
#include "host_link/json_text.hpp"
#include "host_link/request_line.hpp"
#include "host_link/status.hpp"
#include "serial/serial_channel.hpp"

namespace {

using namespace brisolt;

class NullSink final : public host_link::LineSink {
 public:
  void write_line(std::string_view) override {}
  bool write_line(std::string_view, const host_link::StopSignal& stop) override { return !stop.raised(); }
  void stop(host_link::StopSignal& stop) override { stop.raise(); }
};

std::unique_ptr<ble::BlePlatform> make_ble() {
  auto platform = std::make_unique<ble::FakeBlePlatform>();
  ble::AdvertisedDevice device;
  device.handle = {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", "AA:BB:CC:DD:EE:FF"};
  device.name = "Adapter\xc3\xa9";
  device.manufacturer_ids = {89};
  platform->devices.push_back(device);
  return platform;
}

struct Bridge {
  NullSink sink;
  can::testing::FakeCanSockets sockets;
  ble::BleChannel ble{std::nullopt, sink, make_ble()};
  serial::SerialChannel serial{std::nullopt, sink, std::make_unique<serial::FakeSerialPlatform>()};
  can::CanMonitor can_monitor{sockets, sink};
  can::IsotpSession isotp{sockets};
  can::J1939Session j1939{sockets};
  host_link::ActionTable table;
  Bridge() {
    table.set("status", [this](const host_link::Request&) {
      const host_link::Channel* channels[] = {&ble, &serial, &can_monitor, &isotp, &j1939};
      return host_link::status_report(host_link::OsIdentity{"linux", "fuzz"}, channels);
    });
    ble.register_actions(table);
    serial.register_actions(table);
    can_monitor.register_actions(table);
    isotp.register_actions(table);
    j1939.register_actions(table);
    // A request on a session waits for an answer for up to ten seconds,
    // which no fake peer gives here; their checks have unit tests.
    table.set("request_isotp", {});
    table.set("request_j1939", {});
  }
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridge bridge;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));  // the loop hands over one line at a time

  const std::string answer = host_link::answer_line(line, bridge.table);
  check(!answer.empty() && answer.back() == '\n' && answer.find('\n') == answer.size() - 1);
  for (char c : answer) check(static_cast<unsigned char>(c) < 0x80);

  // An echoed id may hold a lone surrogate escape, which only the bridge's
  // own parser reads back; the order of the keys is checked with the id set
  // aside.
  const std::string_view answer_text(answer.data(), answer.size() - 1);
  const auto id_text = host_link::raw_member(answer_text, "id");
  check(id_text.has_value() && answer_text.substr(0, 6) == R"({"id":)");
  const std::string without_id =
      R"({"id":null)" + std::string(answer_text.substr(6 + id_text->size()));
  const auto reply = nlohmann::ordered_json::parse(without_id);
  check(reply.is_object() && reply.size() == 3);
  auto key = reply.begin();
  check(key.key() == "id");
  ++key;
  check(key.key() == "ok");
  const bool ok = key->get<bool>();
  ++key;
  check(key.key() == (ok ? "result" : "error"));
  if (!ok) {
    const auto& error = *key;
    check(error.size() == 2 && error.begin().key() == "code" && error["message"].is_string());
  }

  // The id comes back as the same value the host sent. Where a general
  // parser reads the line, the bridge's parser must read it the same way;
  // beyond it (numbers past the double range, lone surrogate escapes, a
  // byte-order mark) the bridge's own reading decides. A NUL byte ends the
  // text for the general parser, so the comparison skips such lines.
  std::string_view text = line;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  nlohmann::json request;
  if (!host_link::nested_deeper_than(text, host_link::REQUEST_NESTING_LIMIT)) {
    bool general = false;
    try {
      request = nlohmann::json::parse(text);
      general = true;
    } catch (const nlohmann::json::exception&) {
    }
    if (general && text.find('\0') == std::string_view::npos) {
      check(host_link::parse_json_text(text) == request);
    } else {
      // Beyond the general parser, or a line holding a NUL byte (which the
      // general parser takes for the end of the text and the bridge refuses).
      try {
        request = host_link::parse_json_text(text);
      } catch (const host_link::JsonSyntaxError&) {
        request = nullptr;
      }
    }
  }
  const auto echoed = host_link::parse_json_text(answer_text)["id"];
  if (request.is_object() && request.contains("id")) {
    check(echoed == request["id"]);
  } else {
    check(echoed.is_null());
  }
  return 0;
}
