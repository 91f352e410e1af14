#pragma once

#include <string>

#include "host_link/transport/line_sink.hpp"
#include "host_link/transport/reader_thread.hpp"
#include "serial/serial_platform.hpp"

namespace brisolt::serial {

// Turns every batch of bytes the port receives into one serial "data" event
// (at most 4096 bytes each, in the order of the line), on a thread of its
// own that waits on the port and a stop signal together, so bytes leave as
// soon as they arrive and stop() takes effect at once, even while the host
// is not reading. A port that is gone (hang-up, unplugged adapter) or an
// output that cannot be written ends the thread silently.
class SerialReader {
 public:
  static constexpr size_t CHUNK = 4096;

  // Starts the thread. Throws std::runtime_error when it cannot.
  SerialReader(SerialPort& port, host_link::LineSink& out);

  // Stops the thread and joins it: no event is written after this returns.
  // The port must outlive this call.
  void stop() { thread_.stop(); }

 private:
  bool pass(const host_link::StopSignal& stop, const host_link::ReaderThread::Emit& emit);

  SerialPort& port_;
  std::string line_;                // reused: a steady stream allocates nothing
  host_link::ReaderThread thread_;  // last: it starts once the rest is ready
};

}  // namespace brisolt::serial
