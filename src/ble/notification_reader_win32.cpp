#include "ble/notification_reader.hpp"

namespace brisolt::ble {

namespace {

// The Windows Runtime hands over no notification socket: its notifications
// all come through callbacks. Were one handed over, nothing here could read
// it, and the link would count as lost.
class UnreadSocket final : public NotificationReader {
 public:
  void finish() override {}
  bool lost() const override { return true; }
};

}  // namespace

std::unique_ptr<NotificationReader> read_notifications(NotificationSocket, host_link::LineSink&) {
  return std::make_unique<UnreadSocket>();
}

}  // namespace brisolt::ble
