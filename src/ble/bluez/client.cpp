#include "ble/bluez/client.hpp"

#include <algorithm>
#include <utility>

#include "ble/bluez/adapter.hpp"
#include "ble/bluez/errors.hpp"

namespace brisolt::ble::bluez {

namespace {

std::chrono::microseconds remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::microseconds(1000));
}

// An AcquireNotify refused because the link or BlueZ has gone, which
// StartNotify would meet as well. BlueZ answers "Failed: Not connected" for
// a characteristic whose device has no link now.
bool lost_with_link(const sdbus::Error& error) {
  const std::string& name = error.getName();
  return name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         name == "org.freedesktop.DBus.Error.Disconnected" || name == "org.freedesktop.DBus.Error.UnknownObject" ||
         name == "org.bluez.Error.NotConnected" ||
         (name == "org.bluez.Error.Failed" && error.getMessage() == "Not connected");
}

}  // namespace

BluezClient::BluezClient(std::shared_ptr<Session> session, ConnectTarget target, std::chrono::milliseconds timeout,
                         bool pair)
    : session_(std::move(session)), target_(std::move(target)), timeout_(timeout), pair_(pair) {}

BluezClient::~BluezClient() {
  if (link_) session_->detach(link_);
}

void BluezClient::connect() {
  const auto deadline = Clock::now() + timeout_;
  const auto objects = session_->managed_objects("connect");
  const std::string adapter = choose_adapter(objects);
  const std::string path = locate(objects, adapter, deadline);

  link_ = std::make_shared<LinkState>();
  link_->device_path = path;
  session_->attach(link_);
  Device device(*session_, path);
  try {
    establish(device, deadline);
  } catch (...) {
    // Whatever failed, the attempt is given up in BlueZ too, and the link
    // never counts as connected.
    session_->with_link(*link_, [](LinkState& l) { return l.established = false; });
    device.cancel(pairing_);
    pairing_ = false;
    throw;
  }
}

void BluezClient::establish(Device& device, Clock::time_point deadline) {
  const std::string doing = "connect to " + target_name();
  const bool paired = device.flag("Paired", "connect").value_or(false);
  if (pair_ && !paired) {
    try {
      session_->agent().register_for(device.path(), session_->owner());
    } catch (const sdbus::Error& error) {
      session_->fail_call("pairing agent registration", error);
    }
  }
  try {
    if (pair_ && !paired) {
      pairing_ = true;
      device.pair(remaining(deadline));
      pairing_ = false;
    }
    // Pairing over LE leaves the link up. Connect() on a link that is up
    // would go on to the device's classic side, if it has one.
    if (!device.flag("Connected", "connect").value_or(false)) device.connect(remaining(deadline));
  } catch (const sdbus::Error& error) {
    if (timed_out(error) || Clock::now() >= deadline) connect_timeout();
    session_->fail_call(doing, error);
  }

  const bool resolved_now = device.flag("ServicesResolved", "connect").value_or(false);
  const bool resolved = resolved_now || (session_->wait(deadline, [&] {
                          return link_->services_resolved || link_->dropped();
                        }) && session_->with_link(*link_, [](LinkState& l) { return l.services_resolved; }));
  if (!session_->bluez_present()) {
    fail("BLE connect to " + target_name() + " failed: BlueZ is not available on the system bus.", "not available");
  }
  // Connected only when no Connected false has come since the last true:
  // a link that went down meanwhile is not one.
  const bool up = session_->with_link(*link_, [&](LinkState& l) {
    if (l.last_connected == false || !resolved) return false;
    l.established = true;
    l.services_resolved = true;
    return true;
  });
  if (up) return;
  // Down before the time ran out, or after the services were known; a link
  // that never came up within the time-out is a time-out.
  const bool went_down = session_->with_link(*link_, [](LinkState& l) { return l.last_connected == false; });
  if (went_down && (resolved || Clock::now() < deadline)) {
    fail("BLE connect to " + target_name() + " failed: the device dropped the link before its services were known.",
         "dropped");
  }
  connect_timeout();
}

bool BluezClient::is_connected() {
  return link_ && session_->bluez_present() && session_->with_link(*link_, [](LinkState& l) { return l.established; });
}

std::vector<ServiceInfo> BluezClient::services() {
  return gatt_.read(session_->managed_objects("service discovery"), link_ ? link_->device_path : "");
}

void BluezClient::start_notify(const std::string& uuid, NotificationCallback callback) {
  const std::string path = characteristic_path(uuid);
  auto shared = std::make_shared<NotificationCallback>(std::move(callback));
  // A callback taken out of the link is let go here, after the session's lock.
  const auto replaced =
      session_->with_link(*link_, [&](LinkState& l) { return std::exchange(l.notify[path], shared); });
  try {
    // The watch before the subscription, so that its first value is seen.
    auto watch = session_->bus().watch_values(path);
    std::swap(watches_[path], watch);  // one it replaces goes here, outside the session's lock
    Characteristic(session_->bus(), path).start_notify();
  } catch (const sdbus::Error& error) {
    const auto ended = session_->with_link(*link_, [&](LinkState& l) { return l.notify.extract(path); });
    watches_.erase(path);
    session_->fail_call("notification subscription", error);
  }
}

std::optional<NotificationSocket> BluezClient::acquire_notify(const std::string& uuid) {
  const std::string path = characteristic_path(uuid);
  try {
    const AcquiredSocket socket = Characteristic(session_->bus(), path).acquire_notify();
    // An answer without a socket is one more refusal.
    if (socket.fd >= 0) return NotificationSocket{socket.fd, socket.mtu};
  } catch (const sdbus::Error& error) {
    if (lost_with_link(error) || !is_connected()) session_->fail_call("notification subscription", error);
  }
  return std::nullopt;
}

void BluezClient::stop_notify(const std::string& uuid) {
  const std::string path = characteristic_path(uuid);
  const auto ended = session_->with_link(*link_, [&](LinkState& l) { return l.notify.extract(path); });
  const auto watch = watches_.extract(path);  // let go after the answer, failed or not
  try {
    Characteristic(session_->bus(), path).stop_notify();
  } catch (const sdbus::Error& error) {
    session_->fail_call("notification unsubscription", error);
  }
}

void BluezClient::write(const std::string& uuid, std::span<const uint8_t> bytes, bool with_response) {
  const std::string path = characteristic_path(uuid);
  try {
    Characteristic(session_->bus(), path).write_value(bytes, with_response);
  } catch (const sdbus::Error& error) {
    session_->fail_call("write", error);
  }
}

void BluezClient::disconnect(bool await_link) {
  if (!link_) return;
  auto link = std::move(link_);
  const bool was_up = session_->with_link(*link, [](LinkState& l) { return l.established; });
  session_->detach(link);  // no callback of this link runs from here on
  watches_.clear();
  if (pair_) session_->agent().unregister(session_->owner());
  // A link that never came up was cancelled by its connect; one that BlueZ
  // reported down, or a BlueZ that left the bus, leaves nothing to drop.
  if (!was_up || !session_->bluez_present()) return;
  Device device(*session_, link->device_path);
  try {
    // BlueZ answers once the link is down, which takes the peer's time.
    if (await_link) {
      device.disconnect(QUICK_CALL);
    } else {
      device.request_disconnect();
    }
  } catch (const sdbus::Error& error) {
    // A device BlueZ has already forgotten or dropped is not connected.
    if (error.getName() == "org.freedesktop.DBus.Error.UnknownObject" ||
        error.getName() == "org.bluez.Error.NotConnected")
      return;
    session_->fail_call("disconnect", error);
  }
}

std::string BluezClient::target_name() const {
  return target_.address.empty() && target_.device ? target_.device->key : target_.address;
}

void BluezClient::connect_timeout() {
  fail("BLE connect to " + target_name() + " failed: timeout after " + seconds_text(timeout_) + " seconds.", "timeout");
}

// The device object to connect: the one discovery reported while BlueZ
// still knows it, else one with the target's address; when BlueZ knows
// none, a discovery listens for it until the deadline.
std::string BluezClient::locate(const ManagedObjects& objects, const std::string& adapter, Clock::time_point deadline) {
  if (target_.device) {
    const auto found = objects.find(target_.device->key);
    if (found != objects.end() && interface_of(found->second, DEVICE) != nullptr) return target_.device->key;
  }
  if (target_.address.empty()) fail("BLE device " + target_name() + " was not found.", "not found");
  const auto known = [&](DeviceCache& devices) { return devices.path_of(adapter, target_.address); };
  if (auto path = session_->with_devices(known); !path.empty()) return path;

  Adapter listener(*session_, adapter);
  listener.start_discovery("discovery for connect");
  const std::string path = session_->wait_for_device(adapter, target_.address, deadline);
  listener.stop_discovery();
  if (!session_->bluez_present()) {
    fail("BLE connect to " + target_name() + " failed: BlueZ is not available on the system bus.", "not available");
  }
  if (path.empty()) {
    fail("BLE device " + target_name() + " was not found within " + seconds_text(timeout_) + " seconds.", "not found");
  }
  return path;
}

std::string BluezClient::characteristic_path(const std::string& uuid) {
  if (gatt_.empty()) services();
  std::string path = gatt_.characteristic_path(uuid);
  if (path.empty()) fail("BLE characteristic " + uuid + " was not found on the device.", "not found");
  return path;
}

}  // namespace brisolt::ble::bluez
