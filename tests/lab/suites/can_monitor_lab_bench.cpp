// Lab benchmark of the passive CAN monitor, printing its figures:
// - the bridge (its output read by this process, as the host reads it) and
//   `candump -L` into a file, listening side by side on one vcan while
//   cangen sends at rising rates: frames delivered by each, and the highest
//   rate at which each loses nothing; then the same across the two
//   controller cards (cangen on can1, the listeners on can0);
// - the time from a "disconnect_can" request to its response while the bus
//   is busy;
// - at saturation (cangen with no gap on a vcan), the frames per second the
//   bridge delivers and the processor time it spends per 10 000 frames,
//   kept as properties of the test report so that the figures of two
//   machines can be set side by side (compare_figures.py).
// Nothing here is asserted against a time: the figures are for reading.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include "bridge_process.hpp"
#include "can_buses.hpp"
#include "can_monitor_lab.hpp"
#include "lab_support.hpp"

namespace {

using namespace std::chrono_literals;
using brisolt::lab::BackgroundProcess;
using brisolt::lab::scratch_path;
using brisolt::testing::BridgeProcess;
using Clock = std::chrono::steady_clock;

const char* const BENCH_IF = "monb0";

class CanMonitorBench : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!brisolt::lab::in_lab_guest()) return;
    brisolt::lab::must_run({"modprobe", "-a", "can-raw", "vcan"});
  }
  void SetUp() override {
    BRISOLT_LAB_ONLY();
    std::vector<std::string> commands;
    if (::if_nametoindex(BENCH_IF) != 0) commands.push_back(std::string("link del dev ") + BENCH_IF);
    commands.push_back(std::string("link add dev ") + BENCH_IF + " type vcan");
    commands.push_back(std::string("link set ") + BENCH_IF + " mtu 16");
    commands.push_back(std::string("link set ") + BENCH_IF + " up");
    brisolt::lab::ip_batch(commands);
  }
  void TearDown() override {
    if (brisolt::lab::in_lab_guest() && ::if_nametoindex(BENCH_IF) != 0)
      brisolt::lab::ip_batch({std::string("link del dev ") + BENCH_IF}, false);
  }

  static std::string connect_request(int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"action":"connect_can","interface":")" + BENCH_IF + R"("})";
  }
};

// One bridge listening as the host does: every line read and checked.
struct Listener {
  Listener(std::string name, const std::string& binary)
      : name(std::move(name)), bridge(std::make_unique<BridgeProcess>(binary)) {}

  std::string name;
  std::unique_ptr<BridgeProcess> bridge;
  size_t frames = 0;
  bool in_order = true;
  std::optional<uint64_t> last;
  double best = 0;        // highest rate without loss
  double first_loss = 0;  // lowest rate with a loss (0: none)

  // Reads what is there; true when a line came.
  bool take(std::chrono::milliseconds wait) {
    const auto line = bridge->read_line(wait);
    if (!line) return false;
    ++frames;
    // The payloads count up: with losses they may skip, never go back.
    const auto counter = brisolt::lab::cangen_counter(*line);
    if (!counter || (last && *counter <= *last)) in_order = false;
    last = counter;
    return true;
  }
};

// The highest rates without loss, and the lowest with one, of one bus.
struct RateFigures {
  double bridge_best = 0, bridge_first_loss = 0;
  double candump_best = 0, candump_first_loss = 0;
  bool in_order = true;
};

// cangen on `sender` at rising rates; the bridge and candump listen on
// `listener` (the same interface on a vcan, the other card on the
// controllers). A card's transmit queue refuses frames when it is full:
// there cangen waits for room (-p) instead of giving up.
RateFigures rising_rates(const std::string& sender, const std::string& listener, bool controller) {
  constexpr size_t FRAMES = 5000;
  RateFigures figures;
  std::vector<Listener> listeners;
  listeners.emplace_back("bridge", brisolt::lab::BRIDGE_BINARY);
  const std::string connect = R"({"id":1,"action":"connect_can","interface":")" + listener + R"("})";
  for (auto& l : listeners) EXPECT_TRUE(l.bridge->request(connect));
  // cangen's shortest gap, with ever larger bursts, then no gap at all.
  const std::vector<std::pair<std::string, std::string>> loads = {
      {"0.02", "1"}, {"0.02", "2"}, {"0.02", "4"}, {"0.02", "8"}, {"0.02", "16"}, {"0.02", "32"}, {"0", "1"}};
  for (const auto& [gap, burst] : loads) {
    const std::string candump_log = scratch_path("bench_candump.log");
    BackgroundProcess candump({"candump", "-L", listener}, candump_log);
    std::this_thread::sleep_for(300ms);  // candump binds its socket
    for (auto& l : listeners) l.frames = 0, l.last.reset();

    std::vector<std::string> cangen_args = {"taskset",
                                            "-c",
                                            "0",
                                            "cangen",
                                            sender,
                                            "-g",
                                            gap,
                                            "-c",
                                            burst,
                                            "-I",
                                            "42A",
                                            "-L",
                                            "8",
                                            "-D",
                                            "i",
                                            "-n",
                                            std::to_string(FRAMES)};
    if (controller) cangen_args.insert(cangen_args.end(), {"-p", "100"});
    const auto start = Clock::now();
    BackgroundProcess cangen(cangen_args, scratch_path("bench_cangen.log"));
    std::optional<Clock::time_point> sent;
    auto last_line = Clock::now();
    for (;;) {
      bool any = false;
      for (auto& l : listeners)
        while (l.take(listeners.size() == 1 ? 20ms : 1ms)) any = true;
      if (!sent && !cangen.running()) sent = Clock::now();
      if (any) last_line = Clock::now();
      if (sent && Clock::now() - std::max(last_line, *sent) > 500ms) break;
    }
    const double rate = FRAMES / std::chrono::duration<double>(*sent - start).count();
    std::this_thread::sleep_for(100ms);
    candump.end();
    const size_t candump_frames = brisolt::lab::count_lines(candump_log);
    if (candump_frames == FRAMES) {
      figures.candump_best = std::max(figures.candump_best, rate);
    } else if (figures.candump_first_loss == 0 || rate < figures.candump_first_loss) {
      figures.candump_first_loss = rate;
    }
    std::printf("[ figures  ] %s -> %s, cangen -g %-4s -c %-2s %6.0f frames/s:", sender.c_str(), listener.c_str(),
                gap.c_str(), burst.c_str(), rate);
    for (auto& l : listeners) {
      if (l.frames == FRAMES) {
        l.best = std::max(l.best, rate);
      } else if (l.first_loss == 0 || rate < l.first_loss) {
        l.first_loss = rate;
      }
      std::printf(" %s %zu%s,", l.name.c_str(), l.frames, l.in_order ? "" : " (OUT OF ORDER)");
    }
    std::printf(" candump -L %zu (of %zu)\n", candump_frames, FRAMES);
    std::fflush(stdout);
  }
  figures.bridge_best = listeners[0].best;
  figures.bridge_first_loss = listeners[0].first_loss;
  for (const auto& l : listeners) {
    EXPECT_TRUE(l.in_order) << l.name;
    figures.in_order = figures.in_order && l.in_order;
  }
  return figures;
}

TEST_F(CanMonitorBench, BridgeAndCandumpSideBySideAtRisingRates) {
  struct Bus {
    std::string label, sender, listener;
    bool controller;
  };
  std::vector<Bus> buses = {{"vcan", BENCH_IF, BENCH_IF, false}};
  if (brisolt::lab::reset_controllers())
    buses.push_back({"controllers", brisolt::lab::CONTROLLER_B, brisolt::lab::CONTROLLER_A, true});
  std::vector<RateFigures> figures;
  for (const auto& bus : buses) figures.push_back(rising_rates(bus.sender, bus.listener, bus.controller));

  for (size_t i = 0; i < buses.size(); ++i) {
    const auto& f = figures[i];
    std::printf(
        "[ figures  ] %-11s highest lossless rate: candump -L %.0f frames/s, bridge %.0f frames/s (ratio %.2f);"
        " lowest rate with a loss (0: none): candump -L %.0f, bridge %.0f\n",
        buses[i].label.c_str(), f.candump_best, f.bridge_best,
        f.candump_best > 0 ? f.bridge_best / f.candump_best : 0.0, f.candump_first_loss, f.bridge_first_loss);
    const std::string prefix = buses[i].controller ? "controllers_" : "";
    RecordProperty(prefix + "bridge_lossless_fps", std::to_string(static_cast<long>(f.bridge_best)));
    RecordProperty(prefix + "candump_lossless_fps", std::to_string(static_cast<long>(f.candump_best)));
  }
  if (buses.size() > 1)
    std::printf(
        "[ figures  ] at %ld bit/s a classic 8-byte frame takes 111 to 135 bit times on a real bus (about 4 000"
        " frames/s at most); qemu's CAN bus has no bit timing, so the cards run as fast as the emulation"
        " does\n",
        brisolt::lab::LAB_BITRATE);
}

TEST_F(CanMonitorBench, DisconnectResponseTimeOnABusyBus) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  BackgroundProcess cangen({"cangen", BENCH_IF, "-g", "0", "-I", "42A", "-L", "8", "-D", "i"},
                           scratch_path("bench_busy.log"));
  std::vector<double> millis;
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(bridge.request(connect_request(round * 2)));
    size_t seen = bridge.take_events().size();
    while (seen < 200) {
      const auto line = bridge.read_line(5s);
      ASSERT_TRUE(line) << "no traffic";
      ++seen;
    }
    const auto start = Clock::now();
    const auto answer = bridge.request(R"({"id":)" + std::to_string(round * 2 + 1) + R"(,"action":"disconnect_can"})");
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ASSERT_TRUE(answer);
    EXPECT_EQ(bridge.read_line(100ms), std::nullopt) << "an event followed the disconnect";
    bridge.take_events();
  }
  std::sort(millis.begin(), millis.end());
  std::printf(
      "[ figures  ] disconnect_can request to response on a busy bus: min %.2f ms, median %.2f ms, max %.2f ms\n",
      millis.front(), millis[millis.size() / 2], millis.back());
}

// The processor time a process has used so far (user and system), from
// /proc/<pid>/stat.
std::chrono::duration<double> cpu_time(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The fields after the command name, which may hold blanks and ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number)
    if (number >= 14) ticks += std::stol(field);  // utime, stime
  return std::chrono::duration<double>(static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

TEST_F(CanMonitorBench, SaturationFramesPerSecondAndProcessorTime) {
  BridgeProcess bridge(brisolt::lab::BRIDGE_BINARY);
  ASSERT_TRUE(bridge.request(connect_request(1)));
  BackgroundProcess cangen({"cangen", BENCH_IF, "-g", "0", "-I", "42A", "-L", "8", "-D", "i"},
                           scratch_path("bench_saturation.log"));
  // The flood settles first; then every line is read, as a host reads them,
  // over a fixed window.
  const auto settle_until = Clock::now() + 500ms;
  while (Clock::now() < settle_until) ASSERT_TRUE(bridge.read_line(5s)) << "no traffic";
  const auto cpu_before = cpu_time(bridge.pid());
  const auto start = Clock::now();
  size_t frames = 0;
  while (Clock::now() - start < 3s) {
    ASSERT_TRUE(bridge.read_line(5s)) << "the traffic stopped";
    ++frames;
  }
  const std::chrono::duration<double> window = Clock::now() - start;
  const auto cpu = cpu_time(bridge.pid()) - cpu_before;
  cangen.end();
  const double per_second = static_cast<double>(frames) / window.count();
  const double cpu_ms_per_10k = 1e3 * cpu.count() * 1e4 / static_cast<double>(frames);
  std::printf(
      "[ figures  ] saturation on a vcan: the bridge delivered %zu frames in %.2f s (%.0f frames/s), using"
      " %.0f ms of processor time per 10 000 frames\n",
      frames, window.count(), per_second, cpu_ms_per_10k);
  RecordProperty("saturation_fps", std::to_string(static_cast<long>(per_second)));
  RecordProperty("saturation_cpu_ms_per_10k_frames", std::to_string(static_cast<long>(cpu_ms_per_10k + 0.5)));
}

}  // namespace
