// The bridge's BLE notification stream against bleak's, in one run on one
// peripheral and one link: short rounds that alternate between the two
// clients at every rate, so that both see the same guest, the same stack and
// the same load. Figures, never limits.
//
// The bridge reads a notification through BlueZ's notification socket
// (AcquireNotify) when BlueZ grants it, and as a D-Bus signal (StartNotify)
// otherwise. BlueZ grants the socket only while no other client has
// StartNotify on the characteristic, so each path is measured in a phase of
// its own: in the socket phase nobody else is subscribed during the
// bridge's rounds; in the D-Bus phase ble_notify_holder.py holds StartNotify
// while the bridge subscribes, which leaves it the D-Bus path, and lets go
// before the values flow (BlueZ sends each value's signal once for every
// client that holds StartNotify, so a hold kept would double them). bleak
// always takes its own path (StartNotify), alone too. Which path the bridge
// took is BlueZ's word (the characteristic's NotifyAcquired), checked every
// round.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ble_stack.hpp"
#include "bridge_process.hpp"
#include "lab_support.hpp"

namespace {

namespace fs = std::filesystem;
using brisolt::lab::BleStack;
using brisolt::lab::Bluez;
using brisolt::lab::decode_notification;
using brisolt::lab::MEASUREMENT;
using brisolt::lab::monotonic_ns;
using brisolt::testing::BridgeProcess;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Rounds of each client per rate, alternating: bridge, bleak, bridge, bleak.
constexpr int PAIRS = 2;
constexpr auto ROUND = 1500ms;
// At the highest rate, a round is as many values as this: the D-Bus
// clients take them several times slower than they come.
constexpr size_t TOP_ROUND_VALUES = 4000;
// After the stream's planned end, a round ends once this long passed with no value.
constexpr auto QUIET = 1500ms;
const std::vector<int> LADDER = {125, 250, 500, 1000};
// What is asked while finding what the link carries.
constexpr int PROBE_RATE = 30000;
constexpr auto PROBE_LENGTH = 500ms;

const std::string BLEAK_SCRIPT = brisolt::lab::PEERS_DIR + "/ble_bleak_client.py";
const std::string HOLDER_SCRIPT = brisolt::lab::PEERS_DIR + "/ble_notify_holder.py";

enum class Path { socket, dbus };
const char* name_of(Path path) { return path == Path::socket ? "socket" : "D-Bus"; }
const char* key_of(Path path) { return path == Path::socket ? "socket" : "dbus"; }

// A process's processor time (user and system, all its threads, those that
// ended too): the sum that /proc/<pid>/stat gives as utime+stime, in ns rather
// than in clock ticks. 0 once it is gone.
uint64_t cpu_ns(pid_t pid) {
  clockid_t clock{};
  timespec now{};
  if (pid <= 0 || ::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The first process whose command name is `comm`.
pid_t process_named(const std::string& comm) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (brisolt::lab::read_trimmed(entry.path() / "comm") == comm) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// A process busy on one of the guest's processors until destroyed.
class BusyLoop {
 public:
  BusyLoop() : pid_(brisolt::lab::spawn_program({"sh", "-c", "while :; do :; done"}, -1, -1, false)) {}
  ~BusyLoop() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  BusyLoop(const BusyLoop&) = delete;
  BusyLoop& operator=(const BusyLoop&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// One stream of the peripheral's: `rate` values a second for `length`.
struct Stream {
  int rate;
  std::chrono::milliseconds length;

  std::string seconds() const {
    std::ostringstream text;
    text << std::fixed << std::setprecision(3) << static_cast<double>(length.count()) / 1000;
    return text.str();
  }
  std::string command() const { return "stream " + std::to_string(rate) + " " + seconds(); }
  // As many as the peripheral sends: int(rate * seconds), in its arithmetic.
  size_t count() const { return static_cast<size_t>(static_cast<double>(rate) * std::stod(seconds())); }
};

// What one client made of one round.
struct Round {
  size_t sent = 0, events = 0, unique = 0, duplicates = 0, reordered = 0;
  std::vector<double> latency_ms;  // the peripheral's send to the client's read
  uint64_t client_ns = 0, bluetoothd_ns = 0, bus_ns = 0;
  uint64_t other_ns = 0;                   // the other client's, connected and not subscribed meanwhile
  double sent_rate = 0, arrival_rate = 0;  // per second, of what arrived
};

// The rounds of one client at one rate, pooled.
struct Pool {
  size_t rounds = 0, sent = 0, events = 0, lost = 0, duplicates = 0, reordered = 0;
  std::vector<double> latency_ms;
  uint64_t client_ns = 0, bluetoothd_ns = 0, bus_ns = 0, other_ns = 0;

  void add(Round round) {
    ++rounds;
    sent += round.sent;
    events += round.events;
    lost += round.sent > round.unique ? round.sent - round.unique : 0;
    duplicates += round.duplicates;
    reordered += round.reordered;
    latency_ms.insert(latency_ms.end(), round.latency_ms.begin(), round.latency_ms.end());
    client_ns += round.client_ns;
    bluetoothd_ns += round.bluetoothd_ns;
    bus_ns += round.bus_ns;
    other_ns += round.other_ns;
  }
  double percentile(double p) const {
    if (latency_ms.empty()) return 0;
    std::vector<double> sorted = latency_ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
  }
  double maximum() const { return latency_ms.empty() ? 0 : *std::max_element(latency_ms.begin(), latency_ms.end()); }
  // Processor time in ms per 1000 notifications that arrived.
  double per_thousand(uint64_t ns) const {
    return events > 0 ? static_cast<double>(ns) / 1e3 / static_cast<double>(events) : 0;
  }
};

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// Sequence numbers and latencies of one round's values, in the order read.
void count_values(Round& round, const std::vector<std::pair<uint32_t, double>>& values) {
  std::set<uint32_t> seen;
  std::optional<uint32_t> last;
  for (const auto& [sequence, latency] : values) {
    ++round.events;
    if (!seen.insert(sequence).second) ++round.duplicates;
    if (last && sequence <= *last) ++round.reordered;
    last = sequence;
    round.latency_ms.push_back(latency);
  }
  round.unique = seen.size();
}

// The peripheral's lines: whether a central is subscribed, and how many
// values its streams sent.
class PeripheralWatch {
 public:
  explicit PeripheralWatch(BridgeProcess& peripheral) : peripheral_(peripheral) {}

  // Until the peripheral's last word is `subscribed` (or not).
  void expect_subscribed(bool subscribed, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    take_ready();
    while (subscribed_ != subscribed) {
      if (!take_one(deadline))
        throw std::runtime_error(std::string("the peripheral never said ") +
                                 (subscribed ? "subscribed" : "unsubscribed"));
    }
  }
  // The count of the next "sent <n>".
  size_t sent(std::chrono::milliseconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    while (sent_.empty()) {
      if (!take_one(deadline)) throw std::runtime_error("the peripheral never said how many it sent");
    }
    const size_t n = sent_.front();
    sent_.erase(sent_.begin());
    return n;
  }
  // What is there to read now, without waiting.
  void take_ready() {
    while (take_one(Clock::now())) {
    }
  }

 private:
  bool take_one(Clock::time_point deadline) {
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 0ms);
    const auto line = peripheral_.read_line(left);
    if (!line) return false;
    if (*line == "subscribed") subscribed_ = true;
    if (*line == "unsubscribed") subscribed_ = false;
    if (line->rfind("sent ", 0) == 0) sent_.push_back(std::stoul(line->substr(5)));
    return true;
  }

  BridgeProcess& peripheral_;
  bool subscribed_ = false;
  std::vector<size_t> sent_;
};

// A perf recording of one process while it lives (BRISOLT_BLE_RATES_PERF),
// perf's own output in perf.log of the run folder. perf maps its file, which
// the run folder's 9p mount does not allow: it records in the guest's
// scratch space, and the file is moved to `output` at the end. perf starts
// slowly under emulation, so it starts with its events off and the
// recording begins once perf acknowledges "enable" on its control fifo.
class PerfRecord {
 public:
  PerfRecord(pid_t pid, std::string output)
      : output_(std::move(output)),
        scratch_(brisolt::lab::scratch_path(fs::path(output_).filename().string())),
        control_(scratch_ + ".ctl"),
        ack_(scratch_ + ".ack") {
    for (const auto& fifo : {control_, ack_}) {
      fs::remove(fifo);
      if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo + ": " + std::strerror(errno));
    }
    // Both ends held by us too, so that neither open waits for the other side.
    const int control = ::open(control_.c_str(), O_RDWR | O_CLOEXEC);
    const int ack = ::open(ack_.c_str(), O_RDWR | O_CLOEXEC);
    const std::string log = brisolt::lab::lab_log_dir() + "/perf.log";
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const auto close_all = [&] {
      for (const int fd : {control, ack, out})
        if (fd >= 0) ::close(fd);
    };
    if (control < 0 || ack < 0 || out < 0) {
      close_all();
      throw std::runtime_error("perf's fifos or log could not be opened");
    }
    try {
      pid_ = brisolt::lab::spawn_program(
          {"perf", "record", "-e", "cpu-clock", "-F", "999", "--call-graph", "dwarf,16384", "-D", "-1", "--control",
           "fifo:" + control_ + "," + ack_, "-p", std::to_string(pid), "-o", scratch_},
          -1, out, true);
      const std::string enable = "enable\n";
      if (::write(control, enable.data(), enable.size()) != static_cast<ssize_t>(enable.size()))
        throw std::runtime_error("perf's control fifo: " + std::string(std::strerror(errno)));
      pollfd answer{ack, POLLIN, 0};
      char text[16];
      if (::poll(&answer, 1, 60000) != 1 || ::read(ack, text, sizeof text) <= 0)
        throw std::runtime_error("perf did not start recording within 60 s");
    } catch (...) {
      close_all();
      end();
      throw;
    }
    close_all();
  }
  ~PerfRecord() { end(); }
  PerfRecord(const PerfRecord&) = delete;
  PerfRecord& operator=(const PerfRecord&) = delete;

 private:
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    std::error_code ec;
    fs::copy_file(scratch_, output_, fs::copy_options::overwrite_existing, ec);
    for (const auto& file : {scratch_, control_, ack_}) fs::remove(file, ec);
  }

  std::string output_, scratch_, control_, ack_;
  pid_t pid_ = -1;
};

class BleRatesLab : public brisolt::lab::BleStackSuite<BleRatesLab> {};

// The two clients on one link, and what their rounds need.
class Bench {
 public:
  explicit Bench(BleStack& stack) : stack_(stack), peripheral_(*stack.peripheral) {}

  void connect() {
    bridge_ = std::make_unique<BridgeProcess>(brisolt::lab::BRIDGE_BINARY);
    const auto connected = brisolt::lab::connect_when_heard(*bridge_, stack_.peripheral_address);
    if (connected["ok"] != true) throw std::runtime_error("connect_ble: " + connected.dump());
    adapter_ = stack_.central();
    const std::string device = Bluez::device_path(adapter_, stack_.peripheral_address);
    for (const auto& [path, interfaces] : Bluez().objects()) {
      const auto found = interfaces.find("org.bluez.GattCharacteristic1");
      if (found == interfaces.end() || std::string(path).rfind(device + "/", 0) != 0) continue;
      if (found->second.at("UUID").get<std::string>() == MEASUREMENT) characteristic_ = path;
    }
    if (characteristic_.empty()) throw std::runtime_error("BlueZ lists no measurement characteristic");
    // The link is up: bleak takes the device's object as it is, without a scan.
    bleak_ = std::make_unique<BridgeProcess>(
        BLEAK_SCRIPT, std::vector<std::string>{"BRISOLT_BLEAK_ADAPTER=" + adapter_,
                                               "BRISOLT_BLEAK_ADDRESS=" + stack_.peripheral_address,
                                               "BRISOLT_BLEAK_UUID=" + MEASUREMENT,
                                               "BRISOLT_BLEAK_DEVICE_PATH=" + device, "BRISOLT_BLEAK_NOTIFY=0"});
    const auto hello = bleak_->read_line(120s);
    if (hello != std::optional<std::string>("connected"))
      throw std::runtime_error("bleak: " + hello.value_or("(nothing)") + " " + bleak_->stderr_text());
    bus_pid_ = stack_.bus_pid;
    bluetoothd_pid_ = process_named("bluetoothd");
  }

  // Ends both clients' links and the holder, whatever state a failure left them in.
  void disconnect() {
    if (holder_) {
      holder_->close_stdin();
      holder_->wait(20s);
      holder_.reset();
    }
    if (bridge_) brisolt::lab::ble_call(*bridge_, {{"id", "end"}, {"action", "disconnect_ble"}});
    if (bleak_) {
      bleak_->send("quit");
      bleak_->wait(30s);
    }
    peripheral_.take_ready();
  }

  // The holder for the D-Bus phase, released until a bridge round asks it to hold.
  void start_holder() {
    holder_ =
        std::make_unique<BridgeProcess>(HOLDER_SCRIPT, std::vector<std::string>{}, BridgeProcess::Input::pipe,
                                        std::vector<std::string>{stack_.peripheral_address, MEASUREMENT, adapter_});
    expect_holder("holding ");
    peripheral_.expect_subscribed(true);
    holder_->send("release");
    expect_holder("released");
    peripheral_.expect_subscribed(false);
  }
  void end_holder() {
    holder_->close_stdin();
    holder_->wait(20s);
    holder_.reset();
  }

  // Processor time of the bridge and of bleak, in ms per second, while both
  // are connected and neither is subscribed: what each costs by the time
  // alone, which the figures per 1000 notifications hold too.
  std::pair<double, double> idle(std::chrono::milliseconds length) {
    const uint64_t bridge_from = cpu_ns(bridge_->pid()), bleak_from = cpu_ns(bleak_->pid());
    const auto from = Clock::now();
    std::this_thread::sleep_for(length);
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    return {static_cast<double>(cpu_ns(bridge_->pid()) - bridge_from) / 1e6 / seconds,
            static_cast<double>(cpu_ns(bleak_->pid()) - bleak_from) / 1e6 / seconds};
  }

  // One round of the bridge (subscribing beside the holder, when there is
  // one); also the path BlueZ says it took.
  std::pair<Round, Path> bridge_round(const Stream& stream, const std::string& perf_output = "") {
    if (holder_) {
      holder_->send("hold");
      expect_holder("holding ");
    }
    const json started = brisolt::lab::ble_call(
        *bridge_, {{"id", "start"}, {"action", "start_notify"}, {"characteristicUuid", MEASUREMENT}});
    if (started["ok"] != true) throw std::runtime_error("start_notify: " + started.dump());
    const Path path = notify_acquired() ? Path::socket : Path::dbus;
    if (holder_) {
      holder_->send("release");
      expect_holder("released");
    }
    peripheral_.expect_subscribed(true);

    std::unique_ptr<PerfRecord> perf;
    if (!perf_output.empty()) perf = std::make_unique<PerfRecord>(bridge_->pid(), perf_output);
    Round round;
    const auto marks = mark(bridge_->pid(), bleak_->pid());
    start(stream);
    const auto stream_end = Clock::now() + stream.length;
    const size_t planned = stream.count();
    const auto limit = stream_end + 60s;
    // Stamped as read, decoded after the round, so that the test's own work
    // takes as little as it can from the guest while the values flow.
    std::vector<std::pair<std::string, uint64_t>> lines;
    lines.reserve(planned);
    while (lines.size() < planned && Clock::now() < limit) {
      const auto wait =
          std::max(std::chrono::duration_cast<std::chrono::milliseconds>(stream_end - Clock::now()), 0ms) + QUIET;
      const auto line = bridge_->read_line(wait);
      if (!line) break;
      lines.emplace_back(*line, monotonic_ns());
    }
    close_marks(round, marks, bridge_->pid(), bleak_->pid());
    perf.reset();
    round.sent = peripheral_.sent();

    const json stopped = brisolt::lab::ble_call(
        *bridge_, {{"id", "stop"}, {"action", "stop_notify"}, {"characteristicUuid", MEASUREMENT}});
    if (stopped["ok"] != true) throw std::runtime_error("stop_notify: " + stopped.dump());
    // Values that came after the round's end, before the answer: late, not lost.
    for (auto& late : bridge_->take_events()) lines.emplace_back(std::move(late), monotonic_ns());
    peripheral_.expect_subscribed(false);

    std::vector<std::pair<uint32_t, double>> values;
    uint64_t first_sent = UINT64_MAX, last_sent = 0, first_read = UINT64_MAX, last_read = 0;
    for (const auto& [line, read_ns] : lines) {
      const auto n = decode_notification(line);
      if (!n) continue;
      values.emplace_back(n->sequence, static_cast<double>(read_ns - n->sent_ns) / 1e6);
      first_sent = std::min(first_sent, n->sent_ns);
      last_sent = std::max(last_sent, n->sent_ns);
      first_read = std::min(first_read, read_ns);
      last_read = std::max(last_read, read_ns);
    }
    count_values(round, values);
    if (round.unique > 1) {
      round.sent_rate = static_cast<double>(round.unique - 1) / (static_cast<double>(last_sent - first_sent) / 1e9);
      round.arrival_rate = static_cast<double>(round.events - 1) / (static_cast<double>(last_read - first_read) / 1e9);
    }
    return {round, path};
  }

  Round bleak_round(const Stream& stream) {
    bleak_->send("start");
    const auto notifying = bleak_->read_line(30s);
    if (notifying != std::optional<std::string>("notifying"))
      throw std::runtime_error("bleak start: " + notifying.value_or("(nothing)") + " " + bleak_->stderr_text());
    peripheral_.expect_subscribed(true);

    Round round;
    const auto marks = mark(bleak_->pid(), bridge_->pid());
    start(stream);
    bleak_->send("collect " + std::to_string(std::chrono::milliseconds(QUIET).count()) + " " +
                 std::to_string(stream.count()) + " " + std::to_string(stream.length.count()));
    const auto line = bleak_->read_line(stream.length + 90s);
    if (!line) throw std::runtime_error("bleak gave no summary: " + bleak_->stderr_text());
    const json summary = json::parse(*line);
    close_marks(round, marks, bleak_->pid(), bridge_->pid());
    // bleak's own time, taken where its wait ended (before it made the summary).
    round.client_ns = summary["cpuNs"].get<uint64_t>() - marks.client;
    round.sent = peripheral_.sent();

    bleak_->send("stop");
    const auto stopped = bleak_->read_line(30s);
    if (stopped != std::optional<std::string>("stopped"))
      throw std::runtime_error("bleak stop: " + stopped.value_or("(nothing)") + " " + bleak_->stderr_text());
    peripheral_.expect_subscribed(false);

    round.events = summary.value("events", size_t{0});
    round.unique = summary.value("unique", size_t{0});
    round.duplicates = summary.value("duplicates", size_t{0});
    round.reordered = summary.value("outOfOrder", size_t{0});
    for (const auto& latency : summary["latencies"]) round.latency_ms.push_back(latency.get<double>());
    return round;
  }

 private:
  struct Marks {
    uint64_t client, other, bluetoothd, bus;
  };
  Marks mark(pid_t client, pid_t other) {
    return {cpu_ns(client), cpu_ns(other), cpu_ns(bluetoothd_pid_), cpu_ns(bus_pid_)};
  }
  void close_marks(Round& round, const Marks& marks, pid_t client, pid_t other) {
    round.client_ns = cpu_ns(client) - marks.client;
    round.other_ns = cpu_ns(other) - marks.other;
    round.bluetoothd_ns = cpu_ns(bluetoothd_pid_) - marks.bluetoothd;
    round.bus_ns = cpu_ns(bus_pid_) - marks.bus;
  }
  void start(const Stream& stream) {
    peripheral_.take_ready();
    stack_.peripheral->send(stream.command());
  }

  void expect_holder(const std::string& start) {
    const auto said = holder_->read_line(30s);
    if (!said || said->rfind(start, 0) != 0)
      throw std::runtime_error("the holder: " + said.value_or("(nothing)") + " " + holder_->stderr_text());
  }

  bool notify_acquired() {
    auto connection = sdbus::createSystemBusConnection();
    return sdbus::createProxy(*connection, "org.bluez", characteristic_)
        ->getProperty("NotifyAcquired")
        .onInterface("org.bluez.GattCharacteristic1")
        .get<bool>();
  }

  BleStack& stack_;
  PeripheralWatch peripheral_;
  std::unique_ptr<BridgeProcess> bridge_, bleak_, holder_;
  std::string adapter_, characteristic_;
  pid_t bus_pid_ = -1, bluetoothd_pid_ = -1;
};

struct Cell {
  Pool bridge, bleak;
  size_t wrong_path = 0;  // bridge rounds that BlueZ put on the other path, left out
};

std::string fixed(double value, int decimals = 1) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

void print_table(const std::string& load, const std::map<Path, std::map<int, Cell>>& cells) {
  std::cout << "\nBLE notifications, bridge and bleak in alternating rounds of " << fixed(ROUND.count() / 1000.0)
            << " s (" << TOP_ROUND_VALUES << " values at the highest rate), " << PAIRS << " each per rate, " << load
            << " guest. Latency: the peripheral's send to the client's read, ms. cpu: ms of processor time per 1000"
            << " notifications; aside: the same while the other client's rounds streamed and this one was connected"
            << " but not subscribed; bluetoothd and the bus daemon: theirs in this client's rounds\n";
  std::cout << std::left << std::setw(7) << "path" << std::right << std::setw(7) << "rate"
            << "  " << std::left << std::setw(7) << "client" << std::right << std::setw(8) << "p50" << std::setw(9)
            << "p99" << std::setw(9) << "max" << std::setw(7) << "lost" << std::setw(6) << "dup" << std::setw(7)
            << "reord" << std::setw(8) << "cpu" << std::setw(8) << "aside" << std::setw(11) << "bluetoothd"
            << std::setw(8) << "bus"
            << "\n";
  for (const auto& [path, rates] : cells) {
    for (const auto& [rate, cell] : rates) {
      for (const auto& [name, pool, other] :
           {std::tuple{"bridge", &cell.bridge, &cell.bleak}, std::tuple{"bleak", &cell.bleak, &cell.bridge}}) {
        std::cout << std::left << std::setw(7) << name_of(path) << std::right << std::setw(7) << rate << "  "
                  << std::left << std::setw(7) << name << std::right << std::setw(8) << fixed(pool->percentile(0.5))
                  << std::setw(9) << fixed(pool->percentile(0.99)) << std::setw(9) << fixed(pool->maximum())
                  << std::setw(7) << pool->lost << std::setw(6) << pool->duplicates << std::setw(7) << pool->reordered
                  << std::setw(8) << fixed(pool->per_thousand(pool->client_ns)) << std::setw(8)
                  << fixed(other->per_thousand(other->other_ns)) << std::setw(11)
                  << fixed(pool->per_thousand(pool->bluetoothd_ns)) << std::setw(8)
                  << fixed(pool->per_thousand(pool->bus_ns)) << "\n";
      }
      const Pool& b = cell.bridge;
      const Pool& p = cell.bleak;
      std::cout << std::left << std::setw(7) << name_of(path) << std::right << std::setw(7) << rate << "  " << std::left
                << std::setw(7) << "ratio" << std::right << std::setw(8)
                << fixed(ratio(b.percentile(0.5), p.percentile(0.5)), 2) << std::setw(9)
                << fixed(ratio(b.percentile(0.99), p.percentile(0.99)), 2) << std::setw(9)
                << fixed(ratio(b.maximum(), p.maximum()), 2) << std::setw(20) << "" << std::setw(8)
                << fixed(ratio(b.per_thousand(b.client_ns), p.per_thousand(p.client_ns)), 2);
      if (cell.wrong_path > 0) std::cout << "   (" << cell.wrong_path << " bridge rounds on the other path left out)";
      std::cout << "\n";
    }
  }
  std::cout << std::flush;
}

// Figures, not limits. See the top of this file; tests/lab/README.md tells
// how long it takes.
TEST_F(BleRatesLab, BenchmarkNotificationRatesInterleavedWithBleak) {
  const char* perf_rate_text = std::getenv("BRISOLT_BLE_RATES_PERF");
  const int perf_rate = perf_rate_text ? std::atoi(perf_rate_text) : 0;
  const auto begun = Clock::now();
  Bench bench(stack_);
  try {
    bench.connect();
  } catch (const std::exception& e) {
    bench.disconnect();
    FAIL() << e.what();
  }

  std::string failure;
  std::optional<bool> socket_path;  // whether the bridge takes the socket when nobody else is subscribed
  for (const std::string load : {"quiet", "loaded"}) {
    std::unique_ptr<BusyLoop> busy;
    if (load == "loaded") busy = std::make_unique<BusyLoop>();
    const uint64_t busy_from = busy ? cpu_ns(busy->pid()) : 0;
    const auto load_begun = Clock::now();
    std::map<Path, std::map<int, Cell>> cells;
    try {
      const auto [bridge_idle, bleak_idle] = bench.idle(2s);
      std::cout << load << " guest, both connected and neither subscribed: processor time, ms per s: bridge "
                << fixed(bridge_idle, 2) << ", bleak " << fixed(bleak_idle, 2) << std::endl;
      RecordProperty(load + "_bridge_idle_cpu_us_per_s", static_cast<int>(1000 * bridge_idle));
      RecordProperty(load + "_bleak_idle_cpu_us_per_s", static_cast<int>(1000 * bleak_idle));
      // What the link carries: a high rate asked of the peripheral, with the
      // bridge on its own path, what arrived counted as it arrived.
      auto [probe, probe_path] = bench.bridge_round({PROBE_RATE, PROBE_LENGTH});
      if (!socket_path) {
        socket_path = probe_path == Path::socket;
        if (!*socket_path)
          std::cout << "the bridge took the D-Bus path with nobody else subscribed: no socket path to measure"
                    << std::endl;
      }
      const double carried = std::min(probe.sent_rate, probe.arrival_rate);
      const int highest = std::max(50, static_cast<int>(carried / 50) * 50);
      std::cout << load << " guest: asked " << PROBE_RATE << "/s for " << fixed(PROBE_LENGTH.count() / 1000.0, 1)
                << " s of the " << name_of(probe_path) << " path: " << probe.unique << " of " << probe.sent
                << " arrived, sent at " << static_cast<int>(probe.sent_rate) << "/s, read at "
                << static_cast<int>(probe.arrival_rate) << "/s: the link carries about " << highest << "/s"
                << std::endl;
      RecordProperty(load + "_link_carries_per_s", highest);
      std::vector<int> rates = LADDER;
      if (std::find(rates.begin(), rates.end(), highest) == rates.end()) rates.push_back(highest);
      std::sort(rates.begin(), rates.end());

      for (const Path path : {Path::socket, Path::dbus}) {
        if (path == Path::socket && !*socket_path) continue;
        const auto phase_begun = Clock::now();
        if (path == Path::dbus) bench.start_holder();
        for (const int rate : rates) {
          Cell& cell = cells[path][rate];
          const Stream stream{rate, rate == highest && rate > LADDER.back()
                                        ? std::chrono::milliseconds(1000 * TOP_ROUND_VALUES / static_cast<size_t>(rate))
                                        : ROUND};
          for (int pair = 0; pair < PAIRS; ++pair) {
            std::string perf_output;
            if (perf_rate == rate && load == "quiet")
              perf_output = brisolt::lab::lab_log_dir() + "/perf-bridge-" + key_of(path) + "-" + std::to_string(rate) +
                            "-" + std::to_string(pair) + ".data";
            auto [round, taken] = bench.bridge_round(stream, perf_output);
            if (taken == path) {
              cell.bridge.add(std::move(round));
            } else {
              ++cell.wrong_path;
            }
            cell.bleak.add(bench.bleak_round(stream));
          }
        }
        if (path == Path::dbus) bench.end_holder();
        std::cout << load << " guest, " << name_of(path)
                  << " phase: " << fixed(std::chrono::duration<double>(Clock::now() - phase_begun).count(), 0) << " s"
                  << std::endl;
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    print_table(load, cells);
    if (busy) {
      const double busy_share = static_cast<double>(cpu_ns(busy->pid()) - busy_from) /
                                std::chrono::duration<double, std::nano>(Clock::now() - load_begun).count();
      std::cout << "the busy process had " << fixed(100 * busy_share, 0) << "% of a processor" << std::endl;
    }
    for (const auto& [path, rates] : cells) {
      for (const auto& [rate, cell] : rates) {
        const std::string key = load + "_" + key_of(path) + "_" + std::to_string(rate) + "_";
        const Pool& b = cell.bridge;
        const Pool& p = cell.bleak;
        RecordProperty(key + "bridge_p50_us", static_cast<int>(1000 * b.percentile(0.5)));
        RecordProperty(key + "bridge_p99_us", static_cast<int>(1000 * b.percentile(0.99)));
        RecordProperty(key + "bleak_p50_us", static_cast<int>(1000 * p.percentile(0.5)));
        RecordProperty(key + "bleak_p99_us", static_cast<int>(1000 * p.percentile(0.99)));
        RecordProperty(key + "bridge_lost", static_cast<int>(b.lost));
        RecordProperty(key + "bleak_lost", static_cast<int>(p.lost));
        RecordProperty(key + "bridge_cpu_us_per_1000", static_cast<int>(1000 * b.per_thousand(b.client_ns)));
        RecordProperty(key + "bleak_cpu_us_per_1000", static_cast<int>(1000 * p.per_thousand(p.client_ns)));
        RecordProperty(key + "ratio_p50_permille",
                       static_cast<int>(1000 * ratio(b.percentile(0.5), p.percentile(0.5))));
        RecordProperty(key + "ratio_p99_permille",
                       static_cast<int>(1000 * ratio(b.percentile(0.99), p.percentile(0.99))));
        RecordProperty(key + "ratio_cpu_permille",
                       static_cast<int>(1000 * ratio(b.per_thousand(b.client_ns), p.per_thousand(p.client_ns))));
      }
    }
    if (!failure.empty()) break;
  }
  bench.disconnect();
  const double minutes = std::chrono::duration<double>(Clock::now() - begun).count() / 60;
  std::cout << "the benchmark took " << fixed(minutes, 1) << " min" << std::endl;
  RecordProperty("benchmark_seconds", static_cast<int>(minutes * 60));
  EXPECT_TRUE(failure.empty()) << failure;
}

}  // namespace
