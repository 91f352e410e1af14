// The lab soak: one bridge with every channel open and busy at once for
// minutes, driven as the host drives it. A writer thread sends requests on
// their schedules (one of each kind outstanding at most), one reader thread
// checks every output line, and the main thread samples the bridge's memory,
// descriptors and threads each minute.
//
//   CAN monitor   cangen at 1000 frames/s with a counter payload
//   serial        the runner streams a byte cycle in; write_serial out
//   ISO-TP        a request every 100 ms to the lab ECU
//   J1939         a request every second to two lab nodes
//   BLE           the peripheral's notification stream at 50/s
//   status        every 10 ms
//
// Runs only when BRISOLT_SOAK_MINUTES is set in the guest (scripts/soak);
// BRISOLT_SOAK_BRIDGE names the bridge to soak (the sanitizer build).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <net/if.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>

#include "ble_stack.hpp"
#include "bridge_process.hpp"
#include "can_monitor_lab.hpp"
#include "host_link/protocol/base64.hpp"
#include "host_link/protocol/event_lines.hpp"
#include "isotp_ecu.hpp"
#include "j1939_node.hpp"
#include "lab_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisolt::lab::BackgroundProcess;
using brisolt::lab::BleStack;
using brisolt::lab::Bytes;
using brisolt::lab::cangen_line;
using brisolt::lab::J1939Node;
using brisolt::lab::LabControl;
using brisolt::testing::BridgeProcess;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string MONITOR_BUS = "soakmon0";  // vcan: cangen -> CAN monitor
const std::string ISOTP_BUS = "soaktp0";     // vcan: bridge <-> ECU
const std::string J1939_BUS = "soakj0";      // vcan: bridge <-> two nodes
constexpr uint8_t NODE_A = 0x80, NODE_B = 0x90, TESTER = 0xF9;
constexpr uint64_t NAME_A = 0x8000A1B2C3D40011ULL, NAME_B = 0x8000A1B2C3D40012ULL;
constexpr size_t SERIAL_CHUNK = 256;  // bytes per write_serial
constexpr size_t CYCLE = 251;         // bytes of the runner's incoming cycle
constexpr int BLE_RATE = 50;
constexpr int CAN_RATE = 1000;

using brisolt::lab::base64;

// Byte `offset` of what the bridge writes to the adapter: every value, the
// line-end and flow-control bytes included, in a long aperiodic sequence.
uint8_t outgoing_byte(uint64_t offset) {
  const uint64_t x = offset * 0x9E3779B97F4A7C15ULL;
  return static_cast<uint8_t>((x >> 29) ^ offset);
}

std::string outgoing_bytes(uint64_t offset, size_t count) {
  std::string out(count, '\0');
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>(outgoing_byte(offset + i));
  return out;
}

// The runner's incoming cycle: every byte value among its 251.
std::string incoming_cycle() {
  std::string cycle(CYCLE, '\0');
  for (size_t i = 0; i < CYCLE; ++i) cycle[i] = static_cast<char>((i * 97 + 13) % 256);
  return cycle;
}

json j1939_record(uint64_t name, uint32_t pgn, uint8_t address, const std::vector<uint8_t>& data) {
  return {{"interface", J1939_BUS},
          {"name", std::to_string(name)},
          {"pgn", pgn},
          {"sourceAddress", address},
          {"data", base64(data)}};
}

const std::vector<uint8_t> DM1_A = brisolt::lab::counting_bytes(0xA0, 20);
const std::vector<uint8_t> DM1_B = brisolt::lab::counting_bytes(0xB0, 20);
const std::vector<uint8_t> DM2_A = brisolt::lab::counting_bytes(0x10, 8);   // one frame
const std::vector<uint8_t> DM2_B = brisolt::lab::counting_bytes(0x20, 10);  // transport protocol

uint64_t interface_counter(const std::string& interface, const std::string& name) {
  const auto text = brisolt::lab::read_trimmed("/sys/class/net/" + interface + "/statistics/" + name);
  return text ? std::strtoull(text->c_str(), nullptr, 10) : 0;
}

// The process state letter from /proc/<pid>/stat ('Z' once it has ended), or
// nothing when the process is gone.
std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  const auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return std::nullopt;
  return text[paren + 2];
}

// Descriptors and threads as the lowest of a few looks: a thread that the
// bridge starts for one request and ends right after is not a leak.
brisolt::lab::ProcessCounts settled_counts(pid_t pid) {
  auto counts = brisolt::lab::process_counts(pid);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(25ms);
    const auto again = brisolt::lab::process_counts(pid);
    counts.fds = std::min(counts.fds, again.fds);
    counts.sockets = std::min(counts.sockets, again.sockets);
    counts.threads = std::min(counts.threads, again.threads);
  }
  return counts;
}

enum Kind { STATUS, ISOTP, J1939, SERIAL_WRITE, FINAL, KINDS };
const char* const KIND_NAMES[KINDS] = {"status", "isotp", "j1939", "serial", "final"};

struct Latency {
  size_t count = 0;
  double total_ms = 0, max_ms = 0;
  void add(double ms) {
    ++count;
    total_ms += ms;
    max_ms = std::max(max_ms, ms);
  }
};

// A request on the wire and what its answer must be.
struct Pending {
  Kind kind;
  Clock::time_point sent;
  std::string request;                                   // its line, shortened
  std::function<std::string(const json& result)> check;  // "" when right, else what is wrong
};

struct Row {
  double minute;
  size_t rss_kb, hwm_kb;
  brisolt::lab::ProcessCounts counts;
  size_t lines, can_frames, serial_in, serial_out, ble, answered;
};

class SoakLab : public ::testing::Test {
 protected:
  void SetUp() override {
    BRISOLT_LAB_ONLY();
    const char* minutes = std::getenv("BRISOLT_SOAK_MINUTES");
    if (minutes == nullptr || std::strtod(minutes, nullptr) <= 0)
      GTEST_SKIP() << "a soak runs when BRISOLT_SOAK_MINUTES is set (scripts/soak)";
    BRISOLT_LAB_NEEDS_BLUETOOTH();  // the BLE stream is one of the channels
    minutes_ = std::strtod(minutes, nullptr);
    const char* bridge = std::getenv("BRISOLT_SOAK_BRIDGE");
    bridge_binary_ = bridge != nullptr && *bridge != '\0' ? bridge : brisolt::lab::BRIDGE_BINARY;
    brisolt::lab::must_run({"modprobe", "-a", "can-raw", "can-isotp", "can-j1939", "vcan"});
    // The J1939 bus stays once made: deleting a device that J1939 sockets
    // used waits on references the stack keeps.
    std::vector<std::string> commands;
    for (const auto& bus : {MONITOR_BUS, ISOTP_BUS, J1939_BUS}) {
      if (::if_nametoindex(bus.c_str()) == 0) commands.push_back("link add dev " + bus + " type vcan");
      commands.push_back("link set " + bus + " mtu 16");
      commands.push_back("link set " + bus + " up");
    }
    brisolt::lab::ip_batch(commands);
  }

  // --- the reader's bookkeeping, under mutex_ ---
  void fail(const std::string& what) {
    std::lock_guard lock(mutex_);
    failed_lines_++;
    if (failures_.size() < 20) failures_.push_back(what);
  }

  std::string send(Kind kind, json request, std::function<std::string(const json&)> check) {
    const std::string id = std::string(KIND_NAMES[kind]) + "-" + std::to_string(++next_id_);
    request["id"] = id;
    {
      std::lock_guard lock(mutex_);
      pending_[id] = Pending{kind, Clock::now(), request.dump().substr(0, 160), std::move(check)};
      outstanding_[kind] = true;
      ++sent_[kind];
    }
    bridge_->send(request.dump());
    return id;
  }

  // A request from the main thread once the writer has stopped; its answer
  // (checked by the reader like any other), or nothing within `limit`.
  std::optional<json> call(json request, std::chrono::milliseconds limit = 30s) {
    const std::string id = send(FINAL, std::move(request), [](const json&) { return std::string(); });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return answers_.count(id) > 0; })) return std::nullopt;
    return answers_[id];
  }

  void read_lines() {
    while (!stop_reader_) {
      const auto line = bridge_->read_line(200ms);
      if (!line) {
        const auto state = process_state(bridge_->pid());
        if (!state || *state == 'Z') {
          fail("the bridge ended during the soak");
          bridge_gone_ = true;
          changed_.notify_all();
          return;
        }
        continue;
      }
      check_line(*line);
    }
  }

  void check_line(const std::string& line) {
    const auto now = Clock::now();
    ++lines_;
    for (const char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
        fail("a line with a byte outside printable ASCII: " + line.substr(0, 300));
        return;
      }
    }
    if (line.rfind(R"({"event":"can_frame")", 0) == 0) {
      const auto counter = brisolt::lab::cangen_counter(line);
      if (!can_open_ || !counter || line != cangen_line(*counter)) {
        fail((can_open_ ? "a garbled CAN frame line: " : "a CAN frame after disconnect_can: ") + line.substr(0, 300));
        return;
      }
      if (last_counter_ && *counter <= *last_counter_) {
        fail("CAN frame " + std::to_string(*counter) + " after " + std::to_string(*last_counter_) +
             " (duplicated or reordered)");
      } else if (last_counter_) {
        can_gaps_ += *counter - *last_counter_ - 1;
      }
      last_counter_ = counter;
      ++can_frames_;
      return;
    }
    json message;
    try {
      message = json::parse(line);
    } catch (const std::exception&) {
      fail("a line that is not JSON: " + line.substr(0, 300));
      return;
    }
    if (!message.is_object() || message.empty()) {
      fail("not an object: " + line.substr(0, 300));
      return;
    }
    if (line.rfind(R"({"event":)", 0) == 0) {
      check_event(message, line);
      return;
    }
    check_answer(message, line, now);
  }

  // The shape of a data event of `channel`, keys in their order.
  static bool data_event(const std::string& line, const std::string& channel) {
    const std::string head = R"({"event":"data","channel":")" + channel + R"(","data":")";
    return line.size() > head.size() + 2 && line.rfind(head, 0) == 0 && line.compare(line.size() - 2, 2, "\"}") == 0;
  }

  void check_event(const json& event, const std::string& line) {
    if (data_event(line, "serial") && serial_open_) {
      Bytes bytes;
      try {
        bytes = brisolt::host_link::decode_base64_strict(event["data"].get<std::string>());
      } catch (const std::exception&) {
        fail("serial data that is not Base64: " + line.substr(0, 300));
        return;
      }
      if (bytes.empty()) fail("an empty serial data event");
      for (const uint8_t b : bytes) {
        if (b != static_cast<uint8_t>(cycle_[serial_in_ % CYCLE]) && serial_in_wrong_++ == 0)
          fail("serial byte " + std::to_string(serial_in_) + " is not the runner's (lost or reordered bytes)");
        ++serial_in_;
      }
      return;
    }
    if (data_event(line, "ble") && ble_open_) {
      const auto n = brisolt::lab::decode_notification(line);
      if (!n) {
        fail("a BLE data event that is no notification of the stream: " + line.substr(0, 300));
        return;
      }
      if (last_sequence_ && n->sequence <= *last_sequence_) {
        fail("notification " + std::to_string(n->sequence) + " after " + std::to_string(*last_sequence_) +
             " (duplicated or reordered)");
      } else if (last_sequence_) {
        ble_gaps_ += n->sequence - *last_sequence_ - 1;
      } else {
        first_sequence_ = n->sequence;
      }
      last_sequence_ = n->sequence;
      ++ble_;
      return;
    }
    fail("an unexpected event: " + line.substr(0, 300));
  }

  void check_answer(const json& answer, const std::string& line, Clock::time_point now) {
    if (!answer.contains("id") || !answer["id"].is_string()) {
      fail("an answer to no request that was sent: " + line.substr(0, 300));
      return;
    }
    const std::string id = answer["id"];
    std::unique_lock lock(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) {
      lock.unlock();
      fail("an answer to no pending request (unknown or answered twice): " + line.substr(0, 300));
      return;
    }
    Pending pending = std::move(found->second);
    pending_.erase(found);
    outstanding_[pending.kind] = false;
    const double took_ms = std::chrono::duration<double, std::milli>(now - pending.sent).count();
    latency_[pending.kind].add(took_ms);
    if (pending.kind != FINAL && took_ms > slowest_ms_) {
      slowest_ms_ = took_ms;
      slowest_ = pending.request;
      slowest_at_ = now;
    }
    if (pending.kind == FINAL) answers_[id] = answer;
    lock.unlock();
    changed_.notify_all();
    ++answered_;
    const std::string head = R"({"id":)" + json(id).dump() + R"(,"ok":true,"result":)";
    if (answer.size() != 3 || line.rfind(head, 0) != 0 || !answer.contains("result")) {
      fail("a failed or malformed answer: " + line.substr(0, 400));
      return;
    }
    const std::string wrong = pending.check(answer["result"]);
    if (!wrong.empty()) fail(std::string(KIND_NAMES[pending.kind]) + " answer " + wrong + ": " + line.substr(0, 400));
  }

  // --- the writer ---
  void write_requests(Clock::time_point end) {
    struct Schedule {
      Kind kind;
      std::chrono::milliseconds period;
      Clock::time_point due;
    };
    const auto begun = Clock::now();
    std::vector<Schedule> schedules = {
        {STATUS, 10ms, begun}, {ISOTP, 100ms, begun}, {J1939, 1000ms, begun}, {SERIAL_WRITE, 50ms, begun}};
    size_t isotp_turn = 0, j1939_turn = 0;
    std::unique_lock lock(mutex_);
    while (!bridge_gone_) {
      const auto now = Clock::now();
      if (now >= end) break;
      auto next = end;
      for (auto& s : schedules) {
        if (outstanding_[s.kind]) continue;  // it is sent once the previous is answered
        if (now < s.due) {
          next = std::min(next, s.due);
          continue;
        }
        // Slots that passed while the previous request waited.
        while (s.due + s.period <= now) {
          s.due += s.period;
          ++missed_[s.kind];
        }
        s.due += s.period;
        next = std::min(next, s.due);
        lock.unlock();
        send_next(s.kind, isotp_turn, j1939_turn);
        lock.lock();
      }
      changed_.wait_until(lock, next);
    }
  }

  void send_next(Kind kind, size_t& isotp_turn, size_t& j1939_turn) {
    switch (kind) {
      case STATUS:
        send(STATUS, {{"action", "status"}},
             [this](const json& result) { return result == status_ ? "" : "differs from the first status"; });
        break;
      case ISOTP: {
        // Mostly single frames and a 100-byte answer; a 4095-byte one every tenth.
        static const std::vector<Bytes> requests = {{0x01, 0x0C}, {0x09, 0x02},      {0x3E, 0x00}, {0x22, 0xF1, 0x8C},
                                                    {0x01, 0x0C}, {0x09, 0x02},      {0x3E, 0x00}, {0x22, 0xF1, 0x8C},
                                                    {0x01, 0x0C}, {0x22, 0xF1, 0x90}};
        const Bytes& request = requests[isotp_turn++ % requests.size()];
        const Bytes expected = brisolt::lab::ecu_answer(request, 0xA1)->data;
        send(ISOTP, {{"action", "request_isotp"}, {"data", base64(request)}}, [expected](const json& result) {
          if (!result.contains("data") || !result["data"].is_string()) return std::string("has no data");
          const Bytes got = brisolt::host_link::decode_base64_strict(result["data"].get<std::string>());
          if (got != expected)
            return "carries " + std::to_string(got.size()) + " bytes other than the ECU's " +
                   std::to_string(expected.size());
          if (result["bytes"] != expected.size()) return std::string("counts other bytes");
          return std::string();
        });
        if (expected.size() > 7) ++isotp_multi_frame_;
        break;
      }
      case J1939: {
        // Each request ends once its nodes have answered (maximumResponses);
        // the longest collection there is keeps a guest stalled for seconds
        // by its host from ending one early.
        json request = {{"action", "request_j1939"}, {"timeoutSeconds", 10}};
        json expected;
        switch (j1939_turn++ % 4) {
          case 0:
            request.update({{"requestedPgn", brisolt::lab::DM1}, {"maximumResponses", 2}});
            expected = {j1939_record(NAME_A, brisolt::lab::DM1, NODE_A, DM1_A),
                        j1939_record(NAME_B, brisolt::lab::DM1, NODE_B, DM1_B)};
            break;
          case 1:
            request.update({{"requestedPgn", brisolt::lab::DM2}, {"targetAddress", NODE_A}, {"maximumResponses", 1}});
            expected = {j1939_record(NAME_A, brisolt::lab::DM2, NODE_A, DM2_A)};
            break;
          case 2:
            request.update({{"requestedPgn", brisolt::lab::DM2}, {"targetAddress", NODE_B}, {"maximumResponses", 1}});
            expected = {j1939_record(NAME_B, brisolt::lab::DM2, NODE_B, DM2_B)};
            break;
          default:
            request.update({{"requestedPgn", brisolt::lab::ADDRESS_CLAIMED}, {"maximumResponses", 2}});
            expected = {j1939_record(NAME_A, brisolt::lab::ADDRESS_CLAIMED, NODE_A, brisolt::lab::bytes_of(NAME_A, 8)),
                        j1939_record(NAME_B, brisolt::lab::ADDRESS_CLAIMED, NODE_B, brisolt::lab::bytes_of(NAME_B, 8))};
        }
        send(J1939, request, [expected](const json& result) {
          if (!result.contains("responses") || !result["responses"].is_array()) return std::string("has no responses");
          auto records = result["responses"];
          std::sort(records.begin(), records.end(),
                    [](const json& a, const json& b) { return a["sourceAddress"] < b["sourceAddress"]; });
          if (records != expected) return "has responses other than the nodes' " + expected.dump();
          if (result["responseCount"] != expected.size()) return std::string("counts other responses");
          return std::string();
        });
        break;
      }
      case SERIAL_WRITE: {
        const std::string chunk = outgoing_bytes(serial_written_, SERIAL_CHUNK);
        serial_written_ += SERIAL_CHUNK;
        send(SERIAL_WRITE, {{"action", "write_serial"}, {"data", base64(chunk)}}, [](const json& result) {
          return result == json{{"written", SERIAL_CHUNK}} ? "" : "reports another count";
        });
        break;
      }
      default:
        break;
    }
  }

  // What the runner received from the adapter since the last look, checked
  // against what the bridge was asked to write.
  void collect_outgoing(LabControl& control, std::chrono::milliseconds wait) {
    const uint64_t written = serial_written_;
    if (written <= serial_out_) return;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(written - serial_out_, 1 << 20));
    const std::string got = control.expect_from_guest(want, wait);
    for (const char c : got) {
      if (static_cast<uint8_t>(c) != outgoing_byte(serial_out_) && serial_out_wrong_++ == 0)
        fail("byte " + std::to_string(serial_out_) + " the runner received is not the one written");
      ++serial_out_;
    }
  }

  Row sample(double minute) {
    const pid_t pid = bridge_->pid();
    return Row{minute,
               brisolt::lab::process_memory_kb(pid, "VmRSS"),
               brisolt::lab::process_memory_kb(pid, "VmHWM"),
               settled_counts(pid),
               lines_.load(),
               can_frames_.load(),
               static_cast<size_t>(serial_in_.load()),
               static_cast<size_t>(serial_out_.load()),
               ble_.load(),
               answered_.load()};
  }

  static void print_row(const Row& r) {
    std::printf("[ soak     ] %6.1f %9zu %9zu %5zu %7zu %7zu %10zu %10zu %10zu %9zu %8zu %9zu\n", r.minute, r.rss_kb,
                r.hwm_kb, r.counts.fds, r.counts.sockets, r.counts.threads, r.lines, r.can_frames, r.serial_in,
                r.serial_out, r.ble, r.answered);
    std::fflush(stdout);
  }
  static void print_header() {
    std::printf("[ soak     ] %6s %9s %9s %5s %7s %7s %10s %10s %10s %9s %8s %9s\n", "minute", "VmRSS kB", "VmHWM kB",
                "fds", "sockets", "threads", "lines", "CAN frames", "serial in", "serial out", "BLE", "answers");
  }

  double minutes_ = 0;
  std::string bridge_binary_;
  std::unique_ptr<BridgeProcess> bridge_;
  json status_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, json> answers_;
  bool outstanding_[KINDS] = {};
  size_t sent_[KINDS] = {};
  size_t missed_[KINDS] = {};
  Latency latency_[KINDS];
  double slowest_ms_ = 0;  // the longest wait for an answer, the request and when its answer came
  std::string slowest_;
  Clock::time_point slowest_at_;
  std::vector<std::string> failures_;
  size_t failed_lines_ = 0;
  std::atomic<size_t> next_id_{0};

  std::atomic<bool> stop_reader_{false}, bridge_gone_{false};
  std::atomic<bool> can_open_{true}, serial_open_{true}, ble_open_{true};
  std::atomic<size_t> lines_{0}, answered_{0}, can_frames_{0}, ble_{0};
  std::atomic<uint64_t> serial_in_{0}, serial_out_{0}, serial_written_{0};
  size_t serial_in_wrong_ = 0, serial_out_wrong_ = 0, isotp_multi_frame_ = 0;
  std::optional<uint64_t> last_counter_;
  uint64_t can_gaps_ = 0;
  std::optional<uint32_t> last_sequence_, first_sequence_;
  uint64_t ble_gaps_ = 0;
  const std::string cycle_ = incoming_cycle();
};

TEST_F(SoakLab, EveryChannelBusyAtOnce) {
  const auto soak = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes_ * 60));
  const int soak_seconds = static_cast<int>(std::ceil(minutes_ * 60));
  std::printf("[ soak     ] %s for %.1f min\n", bridge_binary_.c_str(), minutes_);

  // The far ends of every channel.
  BleStack stack;
  ASSERT_NO_THROW(stack.start());
  brisolt::lab::Ecu ecu(ISOTP_BUS, 0x7E0, 0x7E8);
  J1939Node node_a(J1939_BUS, NAME_A, NODE_A, {{brisolt::lab::DM1, DM1_A}, {brisolt::lab::DM2, DM2_A}}, false);
  J1939Node node_b(J1939_BUS, NAME_B, NODE_B, {{brisolt::lab::DM1, DM1_B}, {brisolt::lab::DM2, DM2_B}}, true);
  LabControl control;
  control.plug_adapter();
  std::optional<brisolt::lab::UsbSerialAdapter> adapter;
  ASSERT_TRUE(
      brisolt::lab::wait_until([&] { return (adapter = brisolt::lab::find_usb_serial_adapter()).has_value(); }, 20s))
      << "the emulated USB serial adapter did not appear";
  control.drain();

  bridge_ = std::make_unique<BridgeProcess>(bridge_binary_);
  BridgeProcess& bridge = *bridge_;
  const auto first_status = bridge.request(R"({"id":"first","action":"status"})", 60s);
  ASSERT_TRUE(first_status) << "no answer to the first status";
  status_ = json::parse(*first_status)["result"];
  ASSERT_TRUE(status_.is_object()) << *first_status;

  // The BLE link first: the scan and connect take seconds and block the rest.
  ASSERT_TRUE(brisolt::lab::scan_until_heard(bridge, stack.peripheral_address));
  const auto idle = settled_counts(bridge.pid());  // no channel open, the bus connection made
  const auto connected = brisolt::lab::ble_connect(bridge, stack.peripheral_address);
  ASSERT_EQ(connected["ok"], true) << connected;
  const auto notifying = brisolt::lab::ble_call(
      bridge, {{"id", "notify"}, {"action", "start_notify"}, {"characteristicUuid", brisolt::lab::MEASUREMENT}});
  ASSERT_EQ(notifying["ok"], true) << notifying;
  ASSERT_EQ(stack.peripheral_says(), "subscribed");

  const auto must_connect = [&](const json& request) {
    const auto line = bridge.request(request.dump(), 30s);
    ASSERT_TRUE(line) << "no answer to " << request;
    ASSERT_EQ(json::parse(*line)["ok"], true) << *line;
  };
  // The longest time-out there is: on a loaded host the whole guest can stall
  // for seconds, and an answer that comes after its request timed out is the
  // next request's answer, which would put every later answer one off.
  ASSERT_NO_FATAL_FAILURE(must_connect({{"id", "tp"},
                                        {"action", "connect_isotp"},
                                        {"interface", ISOTP_BUS},
                                        {"rxId", 0x7E8},
                                        {"txId", 0x7E0},
                                        {"timeoutSeconds", 10}}));
  ASSERT_NO_FATAL_FAILURE(
      must_connect({{"id", "j"}, {"action", "connect_j1939"}, {"interface", J1939_BUS}, {"sourceAddress", TESTER}}));
  ASSERT_NO_FATAL_FAILURE(
      must_connect({{"id", "ser"}, {"action", "connect_serial"}, {"port", adapter->device}, {"baudrate", 115200}}));
  ASSERT_NO_FATAL_FAILURE(
      must_connect({{"id", "can"}, {"action", "connect_can"}, {"interface", MONITOR_BUS}, {"fd", false}}));
  ASSERT_TRUE(bridge.take_events().empty()) << "events before any traffic";

  // Everything starts at once. cangen sends bursts of 10 frames every 10 ms
  // (a 1 ms gap is far longer under emulation), and stays on one processor:
  // a sender that moves between processors can have its frames delivered out
  // of order.
  std::thread reader([this] { read_lines(); });
  const uint64_t can_sent_before = interface_counter(MONITOR_BUS, "tx_packets");
  const auto begun = Clock::now();
  const auto cangen_log = brisolt::lab::scratch_path("soak_cangen.log");
  auto cangen =
      std::make_unique<BackgroundProcess>(std::vector<std::string>{"taskset", "-c", "0", "cangen", MONITOR_BUS, "-g",
                                                                   "10", "-c", "10", "-I", "42A", "-L", "8", "-D", "i"},
                                          cangen_log);
  control.stream_to_guest(cycle_);
  stack.peripheral->send("stream " + std::to_string(BLE_RATE) + " " + std::to_string(soak_seconds));
  std::thread writer([this, end = begun + soak] { write_requests(end); });

  // The first row once every kind of request has been answered a few times
  // (a worker the bridge starts on first use is no growth), then one a minute.
  std::vector<Row> rows;
  const auto wait_for = [&](Clock::time_point mark) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, mark, [&] { return bridge_gone_.load(); });
  };
  const auto minutes_since = [&] { return std::chrono::duration<double>(Clock::now() - begun).count() / 60; };
  wait_for(std::min(begun + 5s, begun + soak));
  print_header();
  rows.push_back(sample(minutes_since()));
  print_row(rows.back());
  for (int minute = 1; !bridge_gone_; ++minute) {
    const auto mark = std::min(begun + std::chrono::minutes(minute), begun + soak);
    wait_for(mark);
    if (bridge_gone_) break;
    try {
      collect_outgoing(control, 0ms);
    } catch (const std::exception& e) {
      fail(std::string("the runner: ") + e.what());
    }
    rows.push_back(sample(minutes_since()));
    print_row(rows.back());
    if (mark >= begun + soak) break;
  }
  writer.join();
  const double busy_s = std::chrono::duration<double>(Clock::now() - begun).count();

  // Wind down: every request answered, each stream ended and counted.
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return pending_.empty() || bridge_gone_; });
  }
  cangen->end();
  const uint64_t can_sent = interface_counter(MONITOR_BUS, "tx_packets") - can_sent_before;
  brisolt::lab::wait_until([&] { return can_frames_ >= can_sent || bridge_gone_; }, 10s);
  const std::string said = stack.peripheral_says(60s);  // "sent <n>" at the stream's end
  const size_t ble_sent = said.rfind("sent ", 0) == 0 ? std::stoul(said.substr(5)) : 0;
  brisolt::lab::wait_until([&] { return ble_ >= ble_sent || bridge_gone_; }, 10s);
  try {
    collect_outgoing(control, 20000ms);
  } catch (const std::exception& e) {
    fail(std::string("the runner: ") + e.what());
  }

  // Only removing the adapter ends the runner's stream, and qemu must first
  // have taken every byte, which it does only while the port is open: the
  // adapter goes while the bridge still reads, and the bridge's reader ends
  // quietly; what was on its way is lost.
  std::map<std::string, std::optional<json>> closing;
  size_t streamed = 0;
  try {
    streamed = control.unplug_adapter();
  } catch (const std::exception& e) {
    fail(std::string("the runner: ") + e.what());
  }
  brisolt::lab::wait_until([&] { return !fs::exists(adapter->device); }, 20s);
  for (uint64_t seen = serial_in_;;) {
    std::this_thread::sleep_for(1500ms);
    if (serial_in_ == seen) break;
    seen = serial_in_;
  }
  closing["disconnect_serial"] = call({{"action", "disconnect_serial"}});
  serial_open_ = false;
  try {
    control.plug_adapter();
  } catch (const std::exception& e) {
    fail(std::string("the runner: ") + e.what());
  }
  closing["disconnect_can"] = call({{"action", "disconnect_can"}});
  can_open_ = false;
  closing["disconnect_isotp"] = call({{"action", "disconnect_isotp"}});
  closing["disconnect_j1939"] = call({{"action", "disconnect_j1939"}});
  closing["stop_notify"] = call({{"action", "stop_notify"}, {"characteristicUuid", brisolt::lab::MEASUREMENT}});
  closing["disconnect_ble"] = call({{"action", "disconnect_ble"}});
  ble_open_ = false;
  // A last quiet moment: no line may follow the disconnects.
  const size_t lines_closed = lines_;
  std::this_thread::sleep_for(1s);
  stop_reader_ = true;
  reader.join();
  EXPECT_EQ(lines_.load(), lines_closed) << "lines after every channel was closed";
  for (const auto& [action, answer] : closing)
    EXPECT_TRUE(answer && (*answer)["ok"] == true) << action << ": " << (answer ? answer->dump() : "no answer");

  brisolt::lab::ProcessCounts after = settled_counts(bridge.pid());
  brisolt::lab::wait_until(
      [&] { return (after = settled_counts(bridge.pid())).fds == idle.fds && after.threads == idle.threads; }, 10s);
  const Row last = sample(busy_s / 60);

  // The bridge ends on end of input; its standard error is read as it ends
  // (a sanitizer report may be longer than the pipe holds).
  bridge.close_stdin();
  std::string errors;
  brisolt::lab::wait_until(
      [&] {
        errors = bridge.stderr_text();
        const auto state = process_state(bridge.pid());
        return !state || *state == 'Z';
      },
      120s);
  const auto exit_status = bridge.wait(10s);
  errors = bridge.stderr_text();
  const auto late_line = bridge.read_line(100ms);

  // Figures.
  const auto& first_row = rows.front();
  std::printf(
      "[ soak     ] after the disconnects: %zu fds (%zu sockets), %zu threads; idle before: %zu fds (%zu "
      "sockets), %zu threads\n",
      after.fds, after.sockets, after.threads, idle.fds, idle.sockets, idle.threads);
  std::printf("[ soak     ] busy for %.1f s; lines %zu\n", busy_s, lines_.load());
  std::printf("[ soak     ] CAN monitor: %zu frames of %lu sent (%.0f/s, aimed at %d/s), lost %lu (gaps %lu)\n",
              can_frames_.load(), static_cast<unsigned long>(can_sent), can_sent / busy_s, CAN_RATE,
              static_cast<unsigned long>(can_sent > can_frames_ ? can_sent - can_frames_ : 0),
              static_cast<unsigned long>(can_gaps_));
  std::printf("[ soak     ] serial in: %lu bytes in data events of %zu the runner streamed (%.0f B/s)\n",
              static_cast<unsigned long>(serial_in_.load()), streamed, serial_in_ / busy_s);
  std::printf("[ soak     ] serial out: %lu bytes written in %zu requests, %lu received by the runner (%.0f B/s)\n",
              static_cast<unsigned long>(serial_written_.load()), sent_[SERIAL_WRITE],
              static_cast<unsigned long>(serial_out_.load()), serial_out_ / busy_s);
  std::printf("[ soak     ] BLE: %zu notifications of %zu sent (%.1f/s, aimed at %d/s), lost %zu (gaps %lu)\n",
              ble_.load(), ble_sent, ble_ / busy_s, BLE_RATE, ble_sent > ble_ ? ble_sent - ble_ : 0,
              static_cast<unsigned long>(ble_gaps_));
  for (const Kind kind : {STATUS, ISOTP, J1939, SERIAL_WRITE}) {
    const auto& l = latency_[kind];
    std::printf(
        "[ soak     ] %-7s requests %6zu (slots missed while one waited: %zu), answer ms mean %.1f max %.1f%s\n",
        KIND_NAMES[kind], sent_[kind], missed_[kind], l.count ? l.total_ms / l.count : 0.0, l.max_ms,
        kind == ISOTP ? (" (" + std::to_string(isotp_multi_frame_) + " multi-frame)").c_str() : "");
  }
  std::printf("[ soak     ] slowest answer: %.1f ms, at minute %.2f, to %s\n", slowest_ms_,
              std::chrono::duration<double>(slowest_at_ - begun).count() / 60, slowest_.c_str());
  std::printf("[ soak     ] VmRSS %zu -> %zu kB, VmHWM %zu kB; bridge exit %s\n", first_row.rss_kb, last.rss_kb,
              last.hwm_kb, exit_status ? std::to_string(*exit_status).c_str() : "(killed)");
  std::fflush(stdout);
  RecordProperty("minutes", std::to_string(minutes_));
  RecordProperty("lines", static_cast<int>(lines_));
  RecordProperty("can_frames", static_cast<int>(can_frames_));
  RecordProperty("can_sent", static_cast<int>(can_sent));
  RecordProperty("serial_in_bytes", static_cast<int>(serial_in_));
  RecordProperty("serial_out_bytes", static_cast<int>(serial_out_));
  RecordProperty("ble_notifications", static_cast<int>(ble_));
  RecordProperty("ble_sent", static_cast<int>(ble_sent));
  for (const Kind kind : {STATUS, ISOTP, J1939, SERIAL_WRITE}) {
    RecordProperty(std::string(KIND_NAMES[kind]) + "_requests", static_cast<int>(sent_[kind]));
    RecordProperty(std::string(KIND_NAMES[kind]) + "_max_ms", static_cast<int>(latency_[kind].max_ms));
  }
  RecordProperty("vmrss_start_kb", static_cast<int>(first_row.rss_kb));
  RecordProperty("vmrss_end_kb", static_cast<int>(last.rss_kb));
  RecordProperty("vmhwm_kb", static_cast<int>(last.hwm_kb));
  RecordProperty("fds_start", static_cast<int>(first_row.counts.fds));
  RecordProperty("threads_start", static_cast<int>(first_row.counts.threads));

  // Verdicts.
  for (const auto& failure : failures_) ADD_FAILURE() << failure;
  EXPECT_EQ(failed_lines_, 0u) << "lines or answers that failed their checks (first ones above)";
  EXPECT_FALSE(bridge_gone_) << "the bridge ended during the soak";
  EXPECT_TRUE(pending_.empty()) << pending_.size() << " requests never answered, the first "
                                << (pending_.empty() ? "" : pending_.begin()->first);
  EXPECT_GT(can_frames_.load(), 0u);
  EXPECT_GT(ble_.load(), 0u);
  EXPECT_GT(serial_in_.load(), 0u);
  EXPECT_LE(serial_in_.load(), streamed) << "more bytes arrived than the runner streamed";
  EXPECT_EQ(serial_out_.load(), serial_written_.load()) << "bytes written that never reached the runner";
  EXPECT_GT(sent_[ISOTP], 0u);
  EXPECT_GT(sent_[J1939], 0u);
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_LE(rows[i].counts.fds, first_row.counts.fds) << "descriptors grew by minute " << rows[i].minute;
    EXPECT_LE(rows[i].counts.threads, first_row.counts.threads) << "threads grew by minute " << rows[i].minute;
  }
  EXPECT_EQ(after.fds, idle.fds) << "descriptors left after every channel closed";
  EXPECT_EQ(after.threads, idle.threads) << "threads left after every channel closed";
  EXPECT_EQ(late_line, std::nullopt) << "a line after the input ended";
  ASSERT_TRUE(exit_status) << "the bridge did not end on end of input";
  EXPECT_TRUE(WIFEXITED(*exit_status) && WEXITSTATUS(*exit_status) == 0) << "wait status " << *exit_status;
  for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"})
    EXPECT_EQ(errors.find(report), std::string::npos) << "standard error of the bridge:\n" << errors.substr(0, 20000);
  if (!errors.empty()) std::printf("[ soak     ] bridge standard error:\n%s\n", errors.substr(0, 4000).c_str());
}

}  // namespace
