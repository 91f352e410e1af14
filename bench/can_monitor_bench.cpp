// The CAN monitor at full load:
// - the cost per frame of decoding the kernel's record, encoding its event
//   line and handing the lines to the host's pipe, which another thread
//   drains as the host does. Batch 1 is one write per line; larger batches
//   are the records one receive call takes when several are ready, written
//   with one write;
// - the time disconnect_can takes while the reader is busy.

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>

#include "can/can_frame_event.hpp"
#include "can/can_frame_record.hpp"
#include "can/can_monitor.hpp"
#include "drained_pipe.hpp"
#include "fake_can_sockets.hpp"
#include "host_link/process/stop_signal.hpp"
#include "host_link/transport/fd_line_writer.hpp"

namespace {

using brisolt::bench::DrainedPipe;
using namespace brisolt;

// `count` records as a busy bus gives them: extended ids, 8-byte payloads
// (or 64-byte FD payloads) that change from frame to frame.
std::vector<std::vector<uint8_t>> records(size_t count, bool fd) {
  std::vector<std::vector<uint8_t>> all;
  for (size_t n = 0; n < count; ++n) {
    canfd_frame frame{};
    frame.can_id = CAN_EFF_FLAG | (0x18DAF100 + static_cast<canid_t>(n % 16));
    frame.len = fd ? 64 : 8;
    frame.flags = fd ? CANFD_BRS | CANFD_FDF : 0;
    for (size_t i = 0; i < frame.len; ++i) frame.data[i] = static_cast<uint8_t>(n + i);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
    all.emplace_back(bytes, bytes + (fd ? CANFD_MTU : CAN_MTU));
  }
  return all;
}

void BM_CanFramesDecodeEncodeWrite(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  const bool fd = state.range(1) != 0;
  const auto input = records(batch, fd);
  DrainedPipe pipe;
  host_link::FdLineWriter writer(pipe.write_fd());
  host_link::StopSignal stop;
  std::string line, lines;
  for (auto _ : state) {
    lines.clear();
    for (const auto& record : input) {
      const auto frame = can::decode_can_record(record);
      can::encode_can_frame_event(line, *frame);
      lines.append(line);
    }
    if (!writer.write_line(lines, stop)) state.SkipWithError("writer stopped");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
  state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CanFramesDecodeEncodeWrite)
    ->ArgNames({"batch", "fd"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({64, 0})
    ->Args({1, 1})
    ->Args({64, 1})
    ->UseRealTime();

}  // namespace

// ---- disconnect while the bus is busy

namespace {

// The monitor on the fake socket layer (a local record socket per monitor),
// a thread feeding it records as fast as it takes them, lines into a pipe
// that another thread drains: the time disconnect_can takes to stop the
// reader and close the socket, so that its response can be written.
void BM_CanDisconnectOnBusyBus(benchmark::State& state) {
  DrainedPipe pipe;
  host_link::FdLineWriter writer(pipe.write_fd());
  can::testing::FakeCanSockets sockets;
  can::CanMonitor monitor(sockets, writer);
  const auto record = records(1, false).front();
  const host_link::Request connect{{"interface", "vcan0"}};
  for (auto _ : state) {
    state.PauseTiming();
    monitor.connect_can(connect);
    const int bus = sockets.bus();
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
      while (feeding && ::send(bus, record.data(), record.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the reader is busy
    state.ResumeTiming();
    monitor.disconnect_can(host_link::Request::object());
    state.PauseTiming();
    feeding = false;
    feeder.join();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CanDisconnectOnBusyBus)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
