#include "ble/bluez/sdbus_bus.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "host_link/process/termination.hpp"

namespace brisolt::ble::bluez {

namespace {

constexpr const char* PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";
constexpr const char* OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager";

constexpr std::chrono::seconds ANSWER_MARGIN{1};

// The answer to one call, as the bus's thread hands it over.
struct Answer {
  std::mutex mutex;
  std::condition_variable came;
  bool done = false;
  std::optional<sdbus::Error> error;

  void arrive(const sdbus::Error* failure) {
    {
      std::lock_guard lock(mutex);
      done = true;
      if (failure != nullptr) error = *failure;
    }
    came.notify_all();
  }
  // True once the answer is there; false when `limit` passed or the bridge
  // is asked to end first.
  bool wait(std::chrono::microseconds limit) {
    const host_link::StopSignal& shutdown = host_link::shutdown_requested();
    std::unique_lock lock(mutex);
    came.wait_for(lock, limit, [&] { return done || shutdown.raised(); });
    return done;
  }
};

class SdbusBus final : public Bus {
 public:
  SdbusBus() : connection_(sdbus::createSystemBusConnection()) {}

  ~SdbusBus() override {
    if (!loop_.joinable()) return;
    try {
      connection_->leaveEventLoop();
    } catch (const std::exception&) {
      // The loop may have ended already.
    }
    loop_.join();
  }

  void watch(BusWatcher& watcher) override {
    watcher_ = &watcher;
    slots_.push_back(connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='org.bluez'",
        [this](sdbus::Message& message) {
          guarded([&] {
            std::string name, old_owner, new_owner;
            message >> name >> old_owner >> new_owner;
            watcher_->owner_changed(old_owner, new_owner);
          });
        }));
    slots_.push_back(
        connection_->addMatch("type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
                              [this](sdbus::Message& message) {
                                guarded([&] {
                                  sdbus::ObjectPath path;
                                  std::map<std::string, std::map<std::string, sdbus::Variant>> interfaces;
                                  message >> path >> interfaces;
                                  watcher_->interfaces_added(message.getSender(), path, interfaces);
                                });
                              }));
    slots_.push_back(
        connection_->addMatch("type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
                              [this](sdbus::Message& message) {
                                guarded([&] {
                                  sdbus::ObjectPath path;
                                  std::vector<std::string> interfaces;
                                  message >> path >> interfaces;
                                  watcher_->interfaces_removed(message.getSender(), path, interfaces);
                                });
                              }));
    // Only the device's: the adapter's and the GATT objects' changes are
    // not used, and each would cost a decoding here.
    slots_.push_back(connection_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez',arg0='org.bluez.Device1'",
        [this](sdbus::Message& message) {
          guarded([&] {
            std::string interface;
            Properties changed;
            message >> interface >> changed;
            watcher_->properties_changed(message.getSender(), message.getPath(), interface, changed);
          });
        }));
  }

  // The match goes to the bus daemon, which answers it itself, before the
  // StartNotify that follows it on the same connection: the daemon takes
  // them in order, so no value after the subscription is missed. Values
  // are read straight from the message, without a Variant or a map for
  // them: this runs once per notification.
  std::unique_ptr<ValueWatch> watch_values(const std::string& path) override {
    struct Watch final : ValueWatch {
      sdbus::Slot slot;
    };
    auto watch = std::make_unique<Watch>();
    watch->slot = connection_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='" + path +
            "',arg0='org.bluez.GattCharacteristic1'",
        [this](sdbus::Message& message) {
          guarded([&] {
            std::string interface;
            message >> interface;
            if (!message.enterContainer("{sv}")) return;
            while (message.enterDictEntry("sv")) {
              std::string name;
              message >> name;
              if (name == "Value") {
                std::vector<uint8_t> value;
                message.enterVariant("ay");
                message >> value;
                message.exitVariant();
                watcher_->value_changed(message.getSender(), message.getPath(), value);
                return;
              }
              sdbus::Variant other;  // Notifying and the like: not used
              message >> other;
              message.exitDictEntry();
            }
          });
        });
    // The match's own wait read from the connection whatever else came
    // meanwhile, which the loop's thread, waiting on the socket, would not
    // see until more arrives: an answer waited for brings it round.
    call_bus_daemon("GetId", {}, [](sdbus::MethodReply&) {});
    return watch;
  }

  void export_agent(const std::string& path, AgentHandler& handler) override {
    agent_ = sdbus::createObject(*connection_, path);
    AgentHandler* h = &handler;
    const auto answer = [h](const char* method, const sdbus::ObjectPath& device) { h->answer(method, device); };
    agent_->registerMethod("Release").onInterface(AGENT).implementedAs([answer] { answer("Release", ""); });
    agent_->registerMethod("RequestPinCode")
        .onInterface(AGENT)
        .implementedAs([answer](const sdbus::ObjectPath& device) -> std::string {
          answer("RequestPinCode", device);
          return "";
        });
    agent_->registerMethod("DisplayPinCode")
        .onInterface(AGENT)
        .implementedAs(
            [answer](const sdbus::ObjectPath& device, const std::string&) { answer("DisplayPinCode", device); });
    agent_->registerMethod("RequestPasskey")
        .onInterface(AGENT)
        .implementedAs([answer](const sdbus::ObjectPath& device) -> uint32_t {
          answer("RequestPasskey", device);
          return 0;
        });
    agent_->registerMethod("DisplayPasskey")
        .onInterface(AGENT)
        .implementedAs(
            [answer](const sdbus::ObjectPath& device, uint32_t, uint16_t) { answer("DisplayPasskey", device); });
    agent_->registerMethod("RequestConfirmation")
        .onInterface(AGENT)
        .implementedAs([answer](const sdbus::ObjectPath& device, uint32_t) { answer("RequestConfirmation", device); });
    agent_->registerMethod("RequestAuthorization")
        .onInterface(AGENT)
        .implementedAs([answer](const sdbus::ObjectPath& device) { answer("RequestAuthorization", device); });
    agent_->registerMethod("AuthorizeService")
        .onInterface(AGENT)
        .implementedAs(
            [answer](const sdbus::ObjectPath& device, const std::string&) { answer("AuthorizeService", device); });
    agent_->registerMethod("Cancel").onInterface(AGENT).implementedAs([answer] { answer("Cancel", ""); });
    agent_->finishRegistration();
  }

  void start() override {
    loop_ = std::thread([this] {
      // The library's loop throws when the bus connection breaks; on a
      // thread of our own that ends the session instead of the process.
      try {
        connection_->enterEventLoop();
      } catch (const std::exception&) {
        // The bus is gone: everything on it with it.
      }
      if (watcher_ != nullptr) watcher_->bus_lost();
    });
  }

  void call(const std::string& path, const std::string& interface, const std::string& method,
            const Arguments& arguments, std::chrono::microseconds timeout) override {
    auto proxy = bluez_proxy(path);
    auto message = proxy->createMethodCall(interface, method);
    append(message, arguments);
    await_reply(*proxy, message, timeout, nullptr);
  }

  void send(const std::string& path, const std::string& interface, const std::string& method,
            const Arguments& arguments) override {
    auto proxy = bluez_proxy(path);
    auto message = proxy->createMethodCall(interface, method);
    append(message, arguments);
    message.dontExpectReply();
    proxy->callMethod(message);
  }

  AcquiredSocket acquire(const std::string& path, const std::string& interface, const std::string& method,
                         const Arguments& arguments, std::chrono::microseconds timeout) override {
    auto proxy = bluez_proxy(path);
    auto message = proxy->createMethodCall(interface, method);
    append(message, arguments);
    // Shared with the bus's thread: a reply that comes after the wait gave
    // up closes its descriptor with the last reference, so that BlueZ sees
    // the socket closed and lets the subscription go.
    struct Handed {
      sdbus::UnixFd fd;
      uint16_t mtu = 0;
    };
    auto handed = std::make_shared<Handed>();
    await_reply(*proxy, message, timeout, [handed](sdbus::MethodReply& reply) { reply >> handed->fd >> handed->mtu; });
    return {handed->fd.release(), handed->mtu};
  }

  sdbus::Variant get_property(const std::string& path, const std::string& interface, const std::string& name,
                              std::chrono::microseconds timeout) override {
    auto proxy = bluez_proxy(path);
    auto message = proxy->createMethodCall(PROPERTIES_INTERFACE, "Get");
    message << interface << name;
    auto value = std::make_shared<sdbus::Variant>();
    await_reply(*proxy, message, timeout, [value](sdbus::MethodReply& reply) { reply >> *value; });
    return std::move(*value);
  }

  ManagedObjects managed_objects(std::chrono::microseconds timeout) override {
    auto proxy = bluez_proxy("/");
    auto message = proxy->createMethodCall(OBJECT_MANAGER, "GetManagedObjects");
    auto objects = std::make_shared<std::map<sdbus::ObjectPath, Interfaces>>();
    await_reply(*proxy, message, timeout, [objects](sdbus::MethodReply& reply) { reply >> *objects; });
    ManagedObjects result;
    for (auto& [path, interfaces] : *objects) result.emplace(path, std::move(interfaces));
    return result;
  }

  std::string bluez_owner() override {
    auto owner = std::make_shared<std::string>();
    try {
      call_bus_daemon(
          "GetNameOwner", [](sdbus::MethodCall& message) { message << std::string(BLUEZ); },
          [owner](sdbus::MethodReply& reply) { reply >> *owner; });
    } catch (const sdbus::Error&) {
      // Not on the bus now; NameOwnerChanged tells when it comes.
    }
    return *owner;
  }

  bool bluez_activatable() override {
    auto names = std::make_shared<std::vector<std::string>>();
    try {
      call_bus_daemon("ListActivatableNames", {}, [names](sdbus::MethodReply& reply) { reply >> *names; });
    } catch (const sdbus::Error&) {
      return false;
    }
    return std::find(names->begin(), names->end(), BLUEZ) != names->end();
  }

 private:
  // A quick call to the bus daemon itself: `arguments` fills the call in,
  // `take` reads the reply. Before start() no thread takes replies off the
  // bus, so the call then waits for its own, within its time-out. Throws
  // sdbus::Error.
  void call_bus_daemon(const char* method, const std::function<void(sdbus::MethodCall&)>& arguments,
                       std::function<void(sdbus::MethodReply&)> take) {
    auto bus = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    auto message = bus->createMethodCall("org.freedesktop.DBus", method);
    if (arguments) arguments(message);
    if (loop_.joinable()) {
      await_reply(*bus, message, QUICK_CALL, std::move(take));
      return;
    }
    auto reply = bus->callMethod(message, QUICK_CALL);
    take(reply);
  }

  // Sends `message` and waits for its reply beside the bridge's shutdown
  // request, never on the bus's thread alone: that thread may be busy, and
  // BlueZ may take long over a call (Connect and Pair take as long as the
  // device does). `take` reads the reply on the bus's thread. Once the
  // bridge is asked to end, the call is given up (ShutdownInProgress) and
  // an answer that still comes is dropped.
  static void await_reply(sdbus::IProxy& proxy, sdbus::MethodCall& message, std::chrono::microseconds timeout,
                          std::function<void(sdbus::MethodReply&)> take) {
    auto answer = std::make_shared<Answer>();
    const host_link::ShutdownWaker waker(answer->mutex, answer->came);
    const std::string method = message.getMemberName();
    auto pending = proxy.callMethod(
        message,
        [answer, take = std::move(take)](sdbus::MethodReply& reply, const sdbus::Error* error) {
          if (error == nullptr && take) {
            try {
              take(reply);
            } catch (const sdbus::Error& unreadable) {
              answer->arrive(&unreadable);
              return;
            }
          }
          answer->arrive(error);
        },
        timeout);
    // The bus's own time-out answers by the loop's thread; should that
    // thread be busy or gone, the wait ends a little later all the same.
    if (!answer->wait(timeout + ANSWER_MARGIN)) {
      pending.cancel();
      host_link::give_up_if_shutting_down();
      throw sdbus::Error("org.freedesktop.DBus.Error.NoReply", "No answer to " + method + " in time.");
    }
    if (answer->error) throw *answer->error;
  }

  std::unique_ptr<sdbus::IProxy> bluez_proxy(const std::string& path) {
    return sdbus::createProxy(*connection_, BLUEZ, path);
  }

  static void append(sdbus::MethodCall& message, const Arguments& arguments) {
    for (const auto& argument : arguments) {
      std::visit([&](const auto& value) { message << value; }, argument);
    }
  }

  template <typename Body>
  static void guarded(Body body) noexcept {
    try {
      body();
    } catch (const std::exception&) {
      // A malformed signal is ignored; nothing may escape into the loop.
    }
  }

  std::unique_ptr<sdbus::IConnection> connection_;
  BusWatcher* watcher_ = nullptr;
  std::vector<sdbus::Slot> slots_;
  std::unique_ptr<sdbus::IObject> agent_;
  std::thread loop_;
};

}  // namespace

std::unique_ptr<Bus> open_system_bus() { return std::make_unique<SdbusBus>(); }

}  // namespace brisolt::ble::bluez
