#include "serial/serial_reader.hpp"

#include <array>
#include <cstdint>

#include <poll.h>

#include "host_link/event_lines.hpp"

namespace brisolt::serial {

SerialReader::SerialReader(SerialPort& port, host_link::LineSink& out)
    : port_(port),
      thread_(port.poll_fd(), POLLIN, out,
              [this](short revents, const host_link::ReaderThread::Emit& emit) { return on_ready(revents, emit); }) {}

bool SerialReader::on_ready(short revents, const host_link::ReaderThread::Emit& emit) {
  std::array<uint8_t, CHUNK> bytes;
  const auto got = port_.read_available(bytes);
  if (!got) return false;
  if (*got == 0) return (revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
  host_link::encode_data_event(line_, "serial", std::span<const uint8_t>(bytes.data(), *got));
  return emit(line_);
}

}  // namespace brisolt::serial
