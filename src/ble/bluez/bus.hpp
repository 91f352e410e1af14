#pragma once

// The one seam between the BlueZ units and D-Bus: a method call with a
// time-out, a property read, the object listing, the signals the units
// follow, and the export of the pairing agent. sdbus_bus.hpp implements it
// on the system bus; unit tests implement it with a fake BlueZ.
//
// Values travel as sdbus::Variant (a plain value, usable without a bus)
// and failures as sdbus::Error, whose name is the D-Bus error name.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <sdbus-c++/Error.h>
#include <sdbus-c++/Types.h>

#include "host_link/process/termination.hpp"

namespace brisolt::ble::bluez {

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<std::string, Interfaces>;  // by object path

// One argument of a method call, sent as its own D-Bus type.
using Argument = std::variant<std::string, sdbus::ObjectPath, std::vector<uint8_t>, Properties>;
using Arguments = std::vector<Argument>;

inline constexpr const char* BLUEZ = "org.bluez";
inline constexpr const char* ADAPTER = "org.bluez.Adapter1";
inline constexpr const char* DEVICE = "org.bluez.Device1";
inline constexpr const char* SERVICE = "org.bluez.GattService1";
inline constexpr const char* CHARACTERISTIC = "org.bluez.GattCharacteristic1";
inline constexpr const char* AGENT = "org.bluez.Agent1";
inline constexpr const char* AGENT_MANAGER = "org.bluez.AgentManager1";

// What a call that hands over a socket answers (AcquireNotify's "hq"): the
// descriptor, the caller's to close (-1 when the answer held none), and the
// MTU.
struct AcquiredSocket {
  int fd = -1;
  uint16_t mtu = 0;
};

// Calls that BlueZ answers at once (property reads, object lists, writes).
inline constexpr std::chrono::microseconds QUICK_CALL = std::chrono::seconds(10);

// What the bus's own thread delivers. Nothing may throw out of these.
class BusWatcher {
 public:
  virtual ~BusWatcher() = default;
  // org.freedesktop.DBus NameOwnerChanged for org.bluez.
  virtual void owner_changed(const std::string& old_owner, const std::string& new_owner) = 0;
  // org.freedesktop.DBus.ObjectManager signals, with the sender's unique name.
  virtual void interfaces_added(const std::string& sender, const std::string& path, const Interfaces& interfaces) = 0;
  virtual void interfaces_removed(const std::string& sender, const std::string& path,
                                  const std::vector<std::string>& interfaces) = 0;
  // org.freedesktop.DBus.Properties PropertiesChanged of org.bluez.Device1.
  virtual void properties_changed(const std::string& sender, const std::string& path, const std::string& interface,
                                  const Properties& changed) = 0;
  // The Value of a characteristic that Bus::watch_values() follows, read
  // straight from its PropertiesChanged.
  virtual void value_changed(const std::string& sender, const std::string& path, std::vector<uint8_t>& value) = 0;
  // The connection to the bus has ended; nothing more is delivered.
  virtual void bus_lost() = 0;
};

// The methods of org.bluez.Agent1 that BlueZ calls on the exported agent.
// `answer` returns to accept and throws sdbus::Error to refuse; the
// methods that return a code get an empty one or 0 when it returns.
class AgentHandler {
 public:
  virtual ~AgentHandler() = default;
  virtual void answer(const std::string& method, const std::string& device) = 0;
};

// Following one characteristic's values, until it is let go. Its
// destructor takes the bus's own lock, so it is never let go under a lock
// that a signal handler takes.
class ValueWatch {
 public:
  virtual ~ValueWatch() = default;
};

class Bus {
 public:
  virtual ~Bus() = default;

  // From before a subscription's StartNotify: the Value changes of
  // characteristic `path` go to BusWatcher::value_changed. BlueZ tells
  // every value to each program on the bus that asks for its signals, so
  // the bridge asks only for those of the characteristics it subscribed
  // to, and no other program's values reach it. Waits for the bus daemon's
  // answers as call() waits for BlueZ's. Throws sdbus::Error.
  virtual std::unique_ptr<ValueWatch> watch_values(const std::string& path) = 0;

  // Before start(): what the bus's thread delivers to, and the agent object.
  virtual void watch(BusWatcher& watcher) = 0;
  virtual void export_agent(const std::string& path, AgentHandler& handler) = 0;
  // Starts the thread that delivers signals and agent calls.
  virtual void start() = 0;

  // A method call on BlueZ's object `path`, waiting up to `timeout` for the reply.
  virtual void call(const std::string& path, const std::string& interface, const std::string& method,
                    const Arguments& arguments, std::chrono::microseconds timeout) = 0;
  // The same, without waiting for (or asking for) a reply.
  virtual void send(const std::string& path, const std::string& interface, const std::string& method,
                    const Arguments& arguments) = 0;
  // A method call that answers with a socket and its MTU, waited for as call() is.
  virtual AcquiredSocket acquire(const std::string& path, const std::string& interface, const std::string& method,
                                 const Arguments& arguments, std::chrono::microseconds timeout) = 0;
  // org.freedesktop.DBus.Properties.Get on BlueZ's object `path`.
  virtual sdbus::Variant get_property(const std::string& path, const std::string& interface, const std::string& name,
                                      std::chrono::microseconds timeout) = 0;
  // org.freedesktop.DBus.ObjectManager.GetManagedObjects on BlueZ's "/".
  virtual ManagedObjects managed_objects(std::chrono::microseconds timeout) = 0;
  // BlueZ's unique name on the bus; empty while it is not there.
  virtual std::string bluez_owner() = 0;
  // Whether the bus can start BlueZ when it is asked for (its activatable names).
  virtual bool bluez_activatable() = 0;
};

// A call that tidies up in BlueZ (a cancel, a stop, an unregister): waited
// for up to QUICK_CALL, but only sent, with no answer asked, once the bridge
// is asked to end, so that its release never waits on BlueZ.
inline void tidy_up(Bus& bus, const std::string& path, const std::string& interface, const std::string& method,
                    const Arguments& arguments = {}) {
  if (host_link::shutdown_requested().raised())
    bus.send(path, interface, method, arguments);
  else
    bus.call(path, interface, method, arguments, QUICK_CALL);
}

template <typename T>
std::optional<T> property(const Properties& properties, const std::string& name) {
  const auto found = properties.find(name);
  if (found == properties.end() || !found->second.containsValueOfType<T>()) return std::nullopt;
  return found->second.get<T>();
}

inline const Properties* interface_of(const Interfaces& interfaces, const std::string& name) {
  const auto found = interfaces.find(name);
  return found == interfaces.end() ? nullptr : &found->second;
}

}  // namespace brisolt::ble::bluez
