#include "ble/notification_reader.hpp"

#include <stdexcept>

namespace brisolt::ble {

// The Windows Runtime hands no notification socket over: its notifications
// all come through callbacks.
std::unique_ptr<NotificationReader> read_notifications(NotificationSocket, host_link::LineSink&) {
  throw std::runtime_error("BLE notification sockets are not used on Windows.");
}

}  // namespace brisolt::ble
