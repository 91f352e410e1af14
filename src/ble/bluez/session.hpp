#pragma once

// The bridge's session with BlueZ: the bus (with its own thread, which
// runs every signal handler and agent call), who owns the BlueZ name now,
// and the routing of BlueZ's signals to the device cache and to the one
// link. One lock guards all of it; the request thread waits on it for
// what the signals bring.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/ble_platform.hpp"
#include "ble/bluez/agent.hpp"
#include "ble/bluez/bus.hpp"
#include "ble/bluez/discovery.hpp"
#include "host_link/process/termination.hpp"

namespace brisolt::ble::bluez {

using Clock = std::chrono::steady_clock;

// A link's notification callbacks, by characteristic path. What a callback
// holds may take locks of its own as it goes (the channel's event relay
// stops its thread and drops its shutdown waker), so a callback is never
// destroyed under the session's lock, which the shutdown's waker takes: it
// is taken out under the lock and let go after it.
using Callbacks = std::map<std::string, std::shared_ptr<NotificationCallback>>;

// What the signals tell of the one link; changed only under the session's lock.
struct LinkState {
  std::string device_path;
  bool established = false;            // the connect finished with the link up, and it has not gone down since
  bool services_resolved = false;      // BlueZ's ServicesResolved
  bool seen_up = false;                // a Connected true arrived
  std::optional<bool> last_connected;  // the last Connected that arrived since the link was attached
  Callbacks notify;

  // It was up, and the last word since is that it went down.
  bool dropped() const { return seen_up && last_connected == false; }

  // The link is gone (BlueZ, the device object or the bus went away, or
  // the bridge let it go). Returns its callbacks, for the caller to let go
  // once the lock is released.
  [[nodiscard]] Callbacks lost() {
    established = false;
    return std::exchange(notify, {});
  }
};

class Session final : public BusWatcher {
 public:
  // Takes the bus before its start(): watches its signals, exports the
  // agent, learns BlueZ's name, then starts the bus's thread.
  explicit Session(std::unique_ptr<Bus> bus);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Bus& bus() { return *bus_; }
  PairingAgent& agent() { return agent_; }

  // True once the connection to the bus has ended; a new session is then needed.
  bool broken();
  bool bluez_present();
  std::string owner();

  // fail_call() with whether BlueZ is on the bus now.
  [[noreturn]] void fail_call(const std::string& doing, const sdbus::Error& error);
  // ManagedObjects, with its failure reported as `doing`; the addresses of
  // the devices listed go into the device cache.
  ManagedObjects managed_objects(const std::string& doing);

  // Waits until `until`, or sooner when BlueZ leaves the bus or `done`
  // (called under the lock) holds. Returns what `done` says. Throws
  // ShutdownInProgress once the bridge is asked to end.
  template <typename Done>
  bool wait(Clock::time_point until, Done done) {
    const host_link::StopSignal& shutdown = host_link::shutdown_requested();
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return owner_.empty() || done() || shutdown.raised(); });
    if (shutdown.raised()) throw host_link::ShutdownInProgress();
    return done();
  }

  // Waits until `until` for BlueZ to tell of a device under `adapter`
  // with `address`; empty when none came (or BlueZ left).
  std::string wait_for_device(const std::string& adapter, const std::string& address, Clock::time_point until) {
    std::string path;
    wait(until, [&] { return !(path = devices_.path_of(adapter, address)).empty(); });
    return path;
  }

  // Runs `change` under the lock on the device cache or the link. What
  // `change` takes out of the link (a callback) it returns, so that it is
  // destroyed after the lock is released.
  template <typename Change>
  auto with_devices(Change change) {
    std::lock_guard lock(mutex_);
    return change(devices_);
  }
  template <typename Change>
  auto with_link(LinkState& link, Change change) {
    std::lock_guard lock(mutex_);
    return change(link);
  }

  // The link the signals go to; detach() also ends its callbacks (and lets
  // them go outside the lock).
  void attach(std::shared_ptr<LinkState> link);
  void detach(const std::shared_ptr<LinkState>& link);

  // BusWatcher, on the bus's thread.
  void owner_changed(const std::string& old_owner, const std::string& new_owner) override;
  void interfaces_added(const std::string& sender, const std::string& path, const Interfaces& interfaces) override;
  void interfaces_removed(const std::string& sender, const std::string& path,
                          const std::vector<std::string>& interfaces) override;
  void properties_changed(const std::string& sender, const std::string& path, const std::string& interface,
                          const Properties& changed) override;
  void value_changed(const std::string& sender, const std::string& path, std::vector<uint8_t>& value) override;
  void bus_lost() override;

 private:
  bool from_bluez(const std::string& sender) const { return !owner_.empty() && sender == owner_; }

  std::mutex mutex_;
  std::condition_variable changed_;
  host_link::ShutdownWaker shutdown_waker_{mutex_, changed_};
  std::string owner_;  // BlueZ's unique name on the bus, empty while it is away
  bool broken_ = false;
  DeviceCache devices_;
  std::shared_ptr<LinkState> link_;
  std::unique_ptr<Bus> bus_;
  PairingAgent agent_;  // after the bus it answers on
};

}  // namespace brisolt::ble::bluez
