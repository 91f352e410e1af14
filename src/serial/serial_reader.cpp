/*
 * Each pass makes one port read into at most one event line, and its result tells the thread
 * whether to go on.
 */
#include "serial/serial_reader.hpp"

#include <array>
#include <cstdint>

#include "host_link/protocol/event_lines.hpp"

namespace brisolt::serial {

SerialReader::SerialReader(SerialPort& port, host_link::LineSink& out)
    : port_(port), thread_(out, [this](const host_link::StopSignal& stop, const host_link::ReaderThread::Emit& emit) {
        return pass(stop, emit);
      }) {}

bool SerialReader::pass(const host_link::StopSignal& stop, const host_link::ReaderThread::Emit& emit) {
  std::array<uint8_t, CHUNK> bytes;
  const auto got = port_.read(bytes, stop);
  if (!got) return false;
  // Nothing read is no failure: the thread goes on unless a stop was raised.
  if (*got == 0) return !stop.raised();
  host_link::encode_data_event(line_, "serial", std::span<const uint8_t>(bytes.data(), *got));
  return emit(line_);
}

}  // namespace brisolt::serial
