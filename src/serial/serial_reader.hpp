#pragma once

#include <thread>

#include "host_link/line_sink.hpp"
#include "serial/serial_platform.hpp"

namespace brisolt::serial {

// Turns every batch of bytes the port receives into one serial "data" event
// (at most 4096 bytes each, in the order of the line), on a thread of its
// own. The thread sleeps in poll() on the port and a stop eventfd, so bytes
// leave as soon as they arrive and stop() takes effect at once. A port that
// is gone (hang-up, EIO, ENXIO) or an output that cannot be written ends the
// thread silently.
class SerialReader {
 public:
  static constexpr size_t CHUNK = 4096;

  // Starts the thread. Throws std::runtime_error when it cannot.
  SerialReader(SerialPort& port, host_link::LineSink& out);
  ~SerialReader();
  SerialReader(const SerialReader&) = delete;
  SerialReader& operator=(const SerialReader&) = delete;

  // Signals the thread and joins it: no event is written after this returns.
  // The port must outlive this call.
  void stop();

 private:
  void run();

  SerialPort& port_;
  host_link::LineSink& out_;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace brisolt::serial
