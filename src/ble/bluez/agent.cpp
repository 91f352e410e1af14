/*
 * Registers the bridge's pairing agent with BlueZ and answers the calls BlueZ makes on it. The
 * mutex guards the device being paired and the BlueZ owner registered with, but is not held during
 * bus calls, since answer() needs it too and may run on the bus's thread.
 */
#include "ble/bluez/agent.hpp"

namespace brisolt::ble::bluez {

namespace {

sdbus::Error refusal(const char* why) { return sdbus::Error("org.bluez.Error.Rejected", why); }

}  // namespace

void PairingAgent::register_for(const std::string& device, const std::string& owner) {
  {
    std::lock_guard lock(mutex_);
    device_ = device;
    // The device is already switched at this point; a restarted BlueZ has a new unique name and
    // gets a new registration.
    if (!owner.empty() && owner_ == owner) return;
  }
  try {
    bus_.call("/org/bluez", AGENT_MANAGER, "RegisterAgent",
              {sdbus::ObjectPath(AGENT_PATH), std::string("NoInputNoOutput")}, QUICK_CALL);
  } catch (const sdbus::Error& error) {
    // An agent that BlueZ already has counts as registered.
    if (error.getName() != "org.bluez.Error.AlreadyExists") throw;
  }
  std::lock_guard lock(mutex_);
  owner_ = owner;
}

void PairingAgent::unregister(const std::string& owner) noexcept {
  {
    std::lock_guard lock(mutex_);
    device_.clear();
    // A registration with an earlier BlueZ is only forgotten, not withdrawn from the present one.
    const bool ours = !owner_.empty() && owner_ == owner;
    owner_.clear();
    if (!ours) return;
  }
  try {
    tidy_up(bus_, "/org/bluez", AGENT_MANAGER, "UnregisterAgent", {sdbus::ObjectPath(AGENT_PATH)});
  } catch (const std::exception&) {
    // BlueZ drops it with our connection anyway.
  }
}

bool PairingAgent::registered_with(const std::string& owner) {
  std::lock_guard lock(mutex_);
  return !owner.empty() && owner_ == owner;
}

void PairingAgent::answer(const std::string& method, const std::string& device) {
  if (method == "Release" || method == "Cancel" || method == "DisplayPasskey") return;
  if (method == "RequestPinCode" || method == "RequestPasskey") throw refusal("The bridge has no way to enter a code.");
  std::lock_guard lock(mutex_);
  // Between pairings device_ is empty, so every request that gets here is refused.
  if (device_.empty() || device != device_) throw refusal("Not a device this bridge is pairing with.");
}

}  // namespace brisolt::ble::bluez
