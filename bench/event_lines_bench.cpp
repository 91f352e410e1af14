// Cost of turning one event into a line and handing it to the host's pipe.

#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "can/can_frame_event.hpp"
#include "drained_pipe.hpp"
#include "host_link/protocol/event_lines.hpp"
#include "host_link/protocol/json_line.hpp"
#include "host_link/transport/fd_line_writer.hpp"

namespace {

using brisolt::bench::DrainedPipe;
using namespace brisolt::host_link;
using brisolt::can::CanFrameEvent;
using brisolt::can::encode_can_frame_event;

// The event's data is a view of the payload, as the record decoder's is of its record, so the
// caller's vector must outlive the returned frame. Passing a temporary would leave it dangling.
CanFrameEvent sample_frame(const std::vector<uint8_t>& payload, bool fd) {
  CanFrameEvent frame;
  frame.id = 0x18DAF110;
  frame.extended = true;
  frame.fd = fd;
  frame.bit_rate_switch = fd;
  frame.data = payload;
  return frame;
}

void BM_EncodeCanFrameEvent(benchmark::State& state) {
  const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xA5);
  // A classic CAN frame holds at most 8 bytes, so the argument 8 gives a classic frame and 64 an
  // FD one with bit rate switching.
  const auto frame = sample_frame(payload, state.range(0) > 8);
  // Kept outside the loop so that its capacity can be reused and the timing isn't dominated by
  // allocation.
  std::string line;
  for (auto _ : state) {
    encode_can_frame_event(line, frame);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeCanFrameEvent)->Arg(8)->Arg(64);

void BM_EncodeSerialDataEvent(benchmark::State& state) {
  const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
  std::string line;
  for (auto _ : state) {
    encode_data_event(line, "serial", payload);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Counts payload bytes, not line length: 16 bytes count as 16, though their Base64 text takes 24
  // characters.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeSerialDataEvent)->Arg(16)->Arg(4096);

// The general JSON encoder for the same CAN event, for comparison.
void BM_EncodeCanFrameEventGeneral(benchmark::State& state) {
  for (auto _ : state) {
    // The object tree is built anew in each iteration, so its allocations are part of the measured
    // cost.
    Reply frame = Reply::object();
    frame["id"] = 0x18DAF110;
    frame["extended"] = true;
    frame["remote"] = false;
    frame["error"] = false;
    frame["fd"] = false;
    frame["bitRateSwitch"] = false;
    frame["errorStateIndicator"] = false;
    // Already Base64 text, so unlike the dedicated encoder's time, this one leaves out encoding
    // the payload.
    frame["data"] = "paWlpaWlpaU=";
    Reply line = Reply::object();
    line["event"] = "can_frame";
    line["channel"] = "can";
    line["frame"] = std::move(frame);
    auto text = encode_line(line);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeCanFrameEventGeneral);

void BM_WriteCanFrameEventToPipe(benchmark::State& state) {
  // Asks for a 1 MiB pipe, so that writes wait less often for the draining thread. Declared before
  // the writer, it is destroyed after it, and the descriptor stays open for the writer's whole
  // life.
  DrainedPipe pipe(1 << 20);
  FdLineWriter writer(pipe.write_fd());
  const std::vector<uint8_t> payload(8, 0xA5);
  const auto frame = sample_frame(payload, false);
  std::string line;
  for (auto _ : state) {
    encode_can_frame_event(line, frame);
    writer.write_line(line);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time, because CPU time would miss any wait on a full pipe.
BENCHMARK(BM_WriteCanFrameEventToPipe)->UseRealTime();

void BM_WriteSerialDataEventToPipe(benchmark::State& state) {
  DrainedPipe pipe(1 << 20);
  FdLineWriter writer(pipe.write_fd());
  const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
  std::string line;
  for (auto _ : state) {
    encode_data_event(line, "serial", payload);
    writer.write_line(line);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteSerialDataEventToPipe)->Arg(16)->Arg(4096)->UseRealTime();

}  // namespace
