#pragma once

#include <memory>

#include "ble/ble_platform.hpp"
#include "host_link/transport/line_sink.hpp"

namespace brisolt::ble {

// Turns every value that a notification socket (BlueZ's AcquireNotify)
// receives into one BLE "data" event, in order, on a thread of its own that
// waits in poll() on the socket and its stop signals, as the serial and CAN
// readers do: the events are written to the host's output by the reader
// itself, with nothing between the socket and the line sink. Each wake-up
// takes what is ready (up to a batch) and writes its lines with one write.
// The layer closing its end (the link is gone) or a failed read ends the
// thread without a line.
class NotificationReader {
 public:
  // Stops the thread, then closes the socket: no event follows.
  virtual ~NotificationReader() = default;
  // Reads what waits in the socket, writes its events, and ends the thread:
  // every value that arrived before the call is written when it returns.
  // It waits for a host that reads slowly as the reader's writes do, and
  // no longer than until the bridge is asked to end.
  virtual void finish() = 0;
  // The layer closed its end, or reading the socket failed: the link is
  // gone for all the reader can tell.
  virtual bool lost() const = 0;
};

// Starts a reader that owns `socket`, which is closed here when the reader
// cannot start. Throws std::runtime_error then.
std::unique_ptr<NotificationReader> read_notifications(NotificationSocket socket, host_link::LineSink& out);

}  // namespace brisolt::ble
