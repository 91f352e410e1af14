/*
 * Keeps one shared picture of BlueZ, its devices and the attached link, which bus signals update
 * and requests read or wait on. Signals enter on the bus's thread through the BusWatcher methods;
 * those from BlueZ itself count only when their sender matches owner_. Handlers change the state
 * under mutex_ and wake waiters through changed_. Signals reach a link from attach() until
 * detach() or a replacement.
 */
#include "ble/bluez/session.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "ble/bluez/errors.hpp"

namespace brisolt::ble::bluez {

Session::Session(std::unique_ptr<Bus> bus) : bus_(std::move(bus)), agent_(*bus_) {
  bus_->watch(*this);
  bus_->export_agent(AGENT_PATH, agent_);
  // No lock is needed before start(), as no handler runs yet. The watch is already in place, so an
  // owner change after this answer still arrives as a signal.
  owner_ = bus_->bluez_owner();
  bus_->start();
}

// By member order agent_ would be destroyed before bus_, while the bus's thread could still call
// it.
Session::~Session() {
  // The bus's thread ends before what its handlers use.
  bus_.reset();
}

bool Session::broken() {
  std::lock_guard lock(mutex_);
  return broken_;
}

bool Session::bluez_present() {
  std::lock_guard lock(mutex_);
  return !owner_.empty();
}

std::string Session::owner() {
  std::lock_guard lock(mutex_);
  return owner_;
}

// Must be called without mutex_ held: bluez_present() locks it, and it is not recursive.
void Session::fail_call(const std::string& doing, const sdbus::Error& error) {
  bluez::fail_call(doing, error, bluez_present());
}

ManagedObjects Session::managed_objects(const std::string& doing) {
  ManagedObjects objects;
  try {
    objects = bus_->managed_objects(QUICK_CALL);
  } catch (const sdbus::Error& error) {
    fail_call(doing, error);
  }
  with_devices([&](DeviceCache& devices) { devices.remember(objects); });
  return objects;
}

// In each of these, what the link lets go is declared before the lock, so
// that it is destroyed after the lock is released (see Callbacks).

void Session::attach(std::shared_ptr<LinkState> link) {
  std::shared_ptr<LinkState> replaced;
  std::lock_guard lock(mutex_);
  replaced = std::exchange(link_, std::move(link));
}

void Session::detach(const std::shared_ptr<LinkState>& link) {
  std::shared_ptr<LinkState> attached;
  Callbacks ended;
  std::lock_guard lock(mutex_);
  // Another link may have been attached since; that one stays, while the callbacks of `link` end
  // either way.
  if (link_ == link) attached = std::move(link_);
  ended = link->lost();
}

void Session::owner_changed(const std::string& old_owner, const std::string& new_owner) {
  Callbacks ended;
  std::lock_guard lock(mutex_);
  owner_ = new_owner;
  devices_.forget();
  if (link_ && new_owner != old_owner) ended = link_->lost();
  changed_.notify_all();
}

void Session::interfaces_added(const std::string& sender, const std::string& path, const Interfaces& interfaces) {
  std::lock_guard lock(mutex_);
  // Checked under the lock because owner_ can change; while BlueZ is away owner_ is empty and no
  // sender matches.
  if (!from_bluez(sender)) return;
  const auto* device = interface_of(interfaces, DEVICE);
  if (device == nullptr) return;
  devices_.added(path, *device);
  changed_.notify_all();
}

void Session::interfaces_removed(const std::string& sender, const std::string& path,
                                 const std::vector<std::string>& interfaces) {
  Callbacks ended;
  std::lock_guard lock(mutex_);
  if (!from_bluez(sender)) return;
  if (std::find(interfaces.begin(), interfaces.end(), DEVICE) == interfaces.end()) return;
  devices_.removed(path);
  if (link_ && link_->device_path == path) {
    ended = link_->lost();
    changed_.notify_all();
  }
}

void Session::properties_changed(const std::string& sender, const std::string& path, const std::string& interface,
                                 const Properties& changed) {
  std::lock_guard lock(mutex_);
  if (!from_bluez(sender) || interface != DEVICE) return;
  devices_.changed(path, changed);
  if (link_ && link_->device_path == path) {
    // An absent property leaves its state alone. A first Connected false is no drop, as seen_up is
    // still false; true and then false is one. Going down keeps the callbacks, unlike lost().
    if (auto connected = property<bool>(changed, "Connected")) {
      link_->last_connected = *connected;
      // Up again clears dropped(): a pairing may drop the link before Connect().
      if (*connected) {
        link_->seen_up = true;
      } else {
        link_->established = false;
        link_->services_resolved = false;
      }
    }
    if (auto resolved = property<bool>(changed, "ServicesResolved")) link_->services_resolved = *resolved;
  }
  changed_.notify_all();
}

void Session::value_changed(const std::string& sender, const std::string& path, std::vector<uint8_t>& value) {
  std::shared_ptr<NotificationCallback> callback;  // outlives the lock, like the link's own (see Callbacks)
  {
    std::lock_guard lock(mutex_);
    if (!from_bluez(sender) || !link_) return;
    const auto found = link_->notify.find(path);
    if (found == link_->notify.end()) return;
    // This reference keeps the callback alive if detach() empties the map meanwhile, so a call
    // under way may outlast detach().
    callback = found->second;
  }
  // Outside the lock: a host that reads slowly holds only this thread.
  (*callback)(value);
}

void Session::bus_lost() {
  Callbacks ended;
  std::lock_guard lock(mutex_);
  broken_ = true;
  // An empty owner also ends every wait().
  owner_.clear();
  if (link_) ended = link_->lost();
  changed_.notify_all();
}

}  // namespace brisolt::ble::bluez
