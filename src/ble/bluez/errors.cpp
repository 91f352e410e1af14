/*
 * Translates D-Bus errors into the host's classified failures. fail_call picks a family word from
 * the error's name, puts the original name and message into the text, and ends in fail, which
 * throws. It tests the families in order, and the first match decides.
 */
#include "ble/bluez/errors.hpp"

#include "host_link/protocol/failure.hpp"

namespace brisolt::ble::bluez {

void fail(const std::string& message, const std::string& family) {
  throw host_link::ClassifiedFailure(message, family);
}

// Three names count because the bus and the client library report an unanswered call differently.
bool timed_out(const sdbus::Error& error) {
  const std::string& name = error.getName();
  return name == "org.freedesktop.DBus.Error.Timeout" || name == "org.freedesktop.DBus.Error.NoReply" ||
         name == "org.freedesktop.DBus.Error.TimedOut";
}

void fail_call(const std::string& doing, const sdbus::Error& error, bool bluez_present) {
  const std::string& name = error.getName();
  const std::string detail = " (" + name + ": " + error.getMessage() + ").";
  // Tested first so that a missing BlueZ outranks the error's own name: with bluez_present false,
  // even a NotReady error reads "not available".
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      !bluez_present) {
    fail("BLE " + doing + " failed: BlueZ is not available on the system bus" + detail, "not available");
  }
  if (name == "org.freedesktop.DBus.Error.AccessDenied" || name == "org.bluez.Error.NotAuthorized" ||
      name == "org.freedesktop.DBus.Error.AuthFailed" ||
      name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") {
    fail("BLE " + doing + " failed: permission denied by the system bus or BlueZ" + detail, "permission");
  }
  if (name == "org.bluez.Error.NotReady") {
    fail("BLE " + doing + " failed: the Bluetooth adapter is powered off or not ready" + detail, "powered off");
  }
  if (name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownMethod" ||
      name == "org.bluez.Error.DoesNotExist") {
    fail("BLE " + doing + " failed: the device or attribute was not found" + detail, "not found");
  }
  if (timed_out(error)) {
    fail("BLE " + doing + " failed: timeout waiting for BlueZ" + detail, "timeout");
  }
  // An error outside the families passes its own name and message on as the family, so the
  // classification still has the system's text to go by.
  fail("BLE " + doing + " failed" + detail, name + " " + error.getMessage());
}

}  // namespace brisolt::ble::bluez
