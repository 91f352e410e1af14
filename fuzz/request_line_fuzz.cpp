// One request line through the whole answer: parse, dispatch into the action
// table, encode. Every input gets exactly one line that parses back as JSON,
// is 7-bit ASCII, has its keys in order, and echoes the request's id when the
// line was an object with one.
//
// The channels run in one of two modes, chosen by BRISOLT_FUZZ_CHANNELS:
// - unset or "absent" (fast; what scripts/fuzz runs): platforms with nothing
//   behind them (absent_platforms.hpp). Every check of a request runs; a
//   serial or CAN open finds nothing, so no socket or reader thread is made
//   and no platform keeps a record of it.
// - "fakes": the unit tests' fakes, with socket pairs and reader threads
//   behind serial and CAN connects, so that the actions on an open port or
//   session are reached too, at a small fraction of the speed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "absent_platforms.hpp"
#include "ble/ble_channel.hpp"
#include "can/can_monitor.hpp"
#include "can/isotp_session.hpp"
#include "can/j1939_session.hpp"
#include "fake_ble_platform.hpp"
#include "fake_can_sockets.hpp"
#include "fake_serial_platform.hpp"
#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/json_text.hpp"
#include "host_link/protocol/request_line.hpp"
#include "host_link/protocol/status.hpp"
#include "host_link/transport/line_sink.hpp"
#include "serial/serial_channel.hpp"

namespace {

using namespace brisolt;

class NullSink final : public host_link::LineSink {
 public:
  void write_line(std::string_view) override {}
  bool write_line(std::string_view, const host_link::StopSignal& stop) override { return !stop.raised(); }
  void stop(host_link::StopSignal& stop) override { stop.raise(); }
};

std::unique_ptr<ble::BlePlatform> make_ble(bool fakes) {
  if (!fakes) return std::make_unique<fuzzing::AbsentBlePlatform>();
  auto platform = std::make_unique<ble::FakeBlePlatform>();
  ble::AdvertisedDevice device;
  device.handle = {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", "AA:BB:CC:DD:EE:FF"};
  device.name = "Adapter\xc3\xa9";
  device.manufacturer_ids = {89};
  platform->devices.push_back(device);
  return platform;
}

std::unique_ptr<serial::SerialPlatform> make_serial(bool fakes) {
  if (!fakes) return std::make_unique<fuzzing::AbsentSerialPlatform>();
  return std::make_unique<serial::FakeSerialPlatform>();
}

std::unique_ptr<can::SocketApi> make_sockets(bool fakes) {
  if (!fakes) return std::make_unique<fuzzing::AbsentCanSockets>();
  return std::make_unique<can::testing::FakeCanSockets>();
}

bool fakes_chosen() {
  const char* mode = std::getenv("BRISOLT_FUZZ_CHANNELS");
  const std::string_view chosen = mode == nullptr ? "absent" : mode;
  if (chosen != "absent" && chosen != "fakes") {
    std::fprintf(stderr, "BRISOLT_FUZZ_CHANNELS must be \"absent\" or \"fakes\"\n");
    std::exit(2);
  }
  return chosen == "fakes";
}

struct Bridge {
  const bool fakes = fakes_chosen();
  NullSink sink;
  std::unique_ptr<can::SocketApi> sockets = make_sockets(fakes);
  ble::BleChannel ble{std::nullopt, sink, make_ble(fakes)};
  serial::SerialChannel serial{std::nullopt, sink, make_serial(fakes)};
  can::CanMonitor can_monitor{*sockets, sink};
  can::IsotpSession isotp{*sockets};
  can::J1939Session j1939{*sockets};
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
    if (fakes) {
      // A request on a session waits for an answer for up to ten seconds,
      // which no fake peer gives here; their checks have unit tests. With
      // absent platforms no session opens, so they answer at once.
      table.set("request_isotp", {});
      table.set("request_j1939", {});
    }
  }
};

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// How an answer goes on after the id when the line is not valid JSON.
constexpr std::string_view NOT_JSON_ANSWER =
    R"(,"ok":false,"error":{"code":"NATIVE_IO_ERROR","message":"Request line is not valid JSON: )";

// Whether the bridge's reading of a line is what a general parser reads,
// taking integers past 64 bits, which the bridge keeps as written, as the
// nearest double.
bool reads_alike(const nlohmann::json& bridge, const nlohmann::json& general) {
  if (const auto digits = host_link::integer_digits(bridge))
    return general.is_number_float() && general.get<double>() == std::strtod(std::string(*digits).c_str(), nullptr);
  if (bridge.is_array()) {
    if (!general.is_array() || general.size() != bridge.size()) return false;
    for (size_t i = 0; i < bridge.size(); ++i)
      if (!reads_alike(bridge[i], general[i])) return false;
    return true;
  }
  if (bridge.is_object()) {
    if (!general.is_object() || general.size() != bridge.size()) return false;
    for (const auto& [key, member] : bridge.items()) {
      const auto found = general.find(key);
      if (found == general.end() || !reads_alike(member, *found)) return false;
    }
    return true;
  }
  return bridge == general;
}

// The shape of a response line, from a general parser's events: an object
// of "id", "ok" (a boolean), then "result" or "error", where an error is an
// object of "code" and a "message" text.
class ResponseShape final : public nlohmann::json::json_sax_t {
 public:
  bool complete() const { return done_ && members_ == 3 && (ok_ || error_members_ == 2); }

  bool null() override { return value(Kind::other); }
  bool boolean(bool b) override { return value(b ? Kind::yes : Kind::no); }
  bool number_integer(number_integer_t) override { return value(Kind::other); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::other); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::other); }
  bool string(string_t&) override { return value(Kind::text); }
  bool binary(binary_t&) override { return false; }
  bool start_object(size_t) override {
    if (depth_ > 0 && !value(Kind::object)) return false;
    in_error_ = depth_ == 1 && members_ == 3 && !ok_;
    ++depth_;
    return true;
  }
  bool end_object() override {
    in_error_ = false;
    done_ = --depth_ == 0;
    return true;
  }
  bool start_array(size_t) override {
    if (!value(Kind::other)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& key) override {
    if (depth_ == 1) {
      static const std::string expected[] = {"id", "ok"};
      if (members_ < 2) return key == expected[members_++];
      return members_++ == 2 && key == (ok_ ? "result" : "error");
    }
    if (in_error_) {
      static const std::string expected[] = {"code", "message"};
      return error_members_ < 2 && key == expected[error_members_++];
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { yes, no, text, object, other };

  // A value in the place the last key gave it.
  bool value(Kind kind) {
    if (depth_ == 0) return false;  // the response is an object
    if (depth_ == 1 && members_ == 2) {
      if (kind != Kind::yes && kind != Kind::no) return false;
      ok_ = kind == Kind::yes;
    }
    if (depth_ == 1 && members_ == 3 && !ok_ && kind != Kind::object) return false;
    if (in_error_ && error_members_ == 2 && kind != Kind::text) return false;
    return true;
  }

  size_t depth_ = 0;
  size_t members_ = 0;        // of the response object, so far
  size_t error_members_ = 0;  // of the error object, so far
  bool ok_ = false;
  bool in_error_ = false;  // directly inside the error object
  bool done_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridge bridge;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));  // the loop hands over one line at a time

  const std::string answer = host_link::answer_line(line, bridge.table);
  check(!answer.empty() && answer.back() == '\n' && answer.find('\n') == answer.size() - 1);
  for (char c : answer) check(static_cast<unsigned char>(c) < 0x80);

  // The answer has its keys in order: "id", "ok", then "result" or "error",
  // an error being a "code" and a "message" text. It is checked as a general
  // parser reads it, without building it, with the id set aside: an echoed
  // id may hold a lone surrogate escape, which only the bridge's own parser
  // reads back.
  const std::string_view answer_text(answer.data(), answer.size() - 1);
  const auto id_text = host_link::raw_member(answer_text, "id");
  check(id_text.has_value() && answer_text.substr(0, 6) == R"({"id":)");
  const std::string without_id = R"({"id":null)" + std::string(answer_text.substr(6 + id_text->size()));
  ResponseShape shape;
  check(nlohmann::json::sax_parse(without_id, &shape) && shape.complete());

  // The id comes back as the same value the host sent. Where a general
  // parser reads the line, the bridge's parser must read it the same way,
  // its integers past 64 bits (kept as written) taken as the doubles the
  // general parser makes of them; beyond it (numbers past the double range,
  // lone surrogate escapes) the bridge's own reading decides. The bridge
  // takes one byte-order mark before the text and refuses a second, which
  // the general parser would skip by itself; a NUL byte ends the text for
  // the general parser, and the bridge refuses it. Such lines are not
  // compared. A line that the answer calls not valid JSON is not read again
  // unless the general parser reads it.
  const bool refused = answer_text.substr(6 + id_text->size()).starts_with(NOT_JSON_ANSWER);
  std::string_view text = line;
  if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) text.remove_prefix(UTF8_BOM.size());
  nlohmann::json request;  // the bridge's reading; null when it refuses the line
  if (!host_link::nested_deeper_than(text, host_link::REQUEST_NESTING_LIMIT)) {
    const bool general = text.substr(0, UTF8_BOM.size()) != UTF8_BOM && text.find('\0') == std::string_view::npos &&
                         nlohmann::json::accept(text);
    if (general || !refused) {
      bool read = false;
      try {
        request = host_link::parse_json_text(text);
        read = true;
      } catch (const host_link::JsonSyntaxError&) {
      }
      check(read != refused);
      if (general) check(reads_alike(request, nlohmann::json::parse(text)));
    }
  }
  const auto echoed = host_link::parse_json_text(*id_text);
  if (request.is_object() && request.contains("id")) {
    check(echoed == request["id"]);
  } else {
    check(echoed.is_null());
  }
  return 0;
}
