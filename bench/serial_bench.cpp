// The serial reader on a pseudo-terminal: how soon a byte from the adapter
// side comes out as a "data" event line, and how many bytes per second the
// reader turns into events. Event lines go through the real line writer into
// a pipe, as they go to the host.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "host_link/transport/fd_line_writer.hpp"
#include "serial/serial_channel.hpp"

namespace {

using brisolt::host_link::Request;
using Clock = std::chrono::steady_clock;

// A connected channel: pty master as the adapter, a pipe as the host's input.
struct Rig {
  Rig() {
    char name[256];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    host_in = fds[0];
    host_out = fds[1];
    writer = std::make_unique<brisolt::host_link::FdLineWriter>(host_out);
    channel = std::make_unique<brisolt::serial::SerialChannel>(std::nullopt, *writer);
    channel->connect_serial(Request{{"port", name}, {"baudrate", 921600}});
  }
  ~Rig() {
    channel.reset();
    for (int fd : {master, slave, host_in, host_out}) ::close(fd);
  }

  // Reads host lines until one ends; returns the data bytes that line carried.
  size_t next_event() {
    for (;;) {
      const auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        const size_t text = nl - PREFIX_SIZE - 2;  // base64 between the prefix and "}
        size_t bytes = text / 4 * 3;
        if (text >= 1 && pending[nl - 3] == '=') --bytes;
        if (text >= 2 && pending[nl - 4] == '=') --bytes;
        pending.erase(0, nl + 1);
        return bytes;
      }
      char chunk[65536];
      const ssize_t n = ::read(host_in, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("host pipe closed");
      pending.append(chunk, static_cast<size_t>(n));
    }
  }

  static constexpr size_t PREFIX_SIZE = sizeof(R"({"event":"data","channel":"serial","data":")") - 1;
  int master = -1, slave = -1, host_in = -1, host_out = -1;
  std::unique_ptr<brisolt::host_link::FdLineWriter> writer;
  std::unique_ptr<brisolt::serial::SerialChannel> channel;
  std::string pending;
};

void BM_SerialByteToEventLatency(benchmark::State& state) {
  Rig rig;
  std::vector<double> micros;
  micros.reserve(100000);
  const uint8_t byte = 0x5a;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (::write(rig.master, &byte, 1) != 1) state.SkipWithError("write to master failed");
    if (rig.next_event() != 1) state.SkipWithError("event did not carry one byte");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_SerialByteToEventLatency)->UseRealTime()->MinTime(2.0);

void BM_SerialReaderThroughput(benchmark::State& state) {
  Rig rig;
  const size_t per_iteration = 1 << 20;
  const size_t block = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> bytes(block);
  for (size_t i = 0; i < block; ++i) bytes[i] = static_cast<uint8_t>(i);
  size_t events = 0;
  for (auto _ : state) {
    std::thread adapter([&] {
      for (size_t sent = 0; sent < per_iteration;) {
        const ssize_t n = ::write(rig.master, bytes.data(), std::min(block, per_iteration - sent));
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    });
    for (size_t got = 0; got < per_iteration; ++events) got += rig.next_event();
    adapter.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
  state.counters["bytes_per_event"] =
      static_cast<double>(state.iterations() * per_iteration) / static_cast<double>(std::max<size_t>(events, 1));
}
BENCHMARK(BM_SerialReaderThroughput)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace
