#include "ble/bluez/sdbus_bus.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "host_link/termination.hpp"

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
    slots_.push_back(connection_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        [this](sdbus::Message& message) {
          guarded([&] {
            sdbus::ObjectPath path;
            std::map<std::string, std::map<std::string, sdbus::Variant>> interfaces;
            message >> path >> interfaces;
            watcher_->interfaces_added(message.getSender(), path, interfaces);
          });
        }));
    slots_.push_back(connection_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        [this](sdbus::Message& message) {
          guarded([&] {
            sdbus::ObjectPath path;
            std::vector<std::string> interfaces;
            message >> path >> interfaces;
            watcher_->interfaces_removed(message.getSender(), path, interfaces);
          });
        }));
    slots_.push_back(connection_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        [this](sdbus::Message& message) {
          guarded([&] {
            std::string interface;
            Properties changed;
            message >> interface >> changed;
            watcher_->properties_changed(message.getSender(), message.getPath(), interface, changed);
          });
        }));
  }

  void export_agent(const std::string& path, AgentHandler& handler) override {
    agent_ = sdbus::createObject(*connection_, path);
    AgentHandler* h = &handler;
    const auto answer = [h](const char* method, const sdbus::ObjectPath& device) { h->answer(method, device); };
    agent_->registerMethod("Release").onInterface(AGENT).implementedAs([answer] { answer("Release", ""); });
    agent_->registerMethod("RequestPinCode").onInterface(AGENT).implementedAs(
        [answer](const sdbus::ObjectPath& device) -> std::string {
          answer("RequestPinCode", device);
          return "";
        });
    agent_->registerMethod("DisplayPinCode").onInterface(AGENT).implementedAs(
        [answer](const sdbus::ObjectPath& device, const std::string&) { answer("DisplayPinCode", device); });
    agent_->registerMethod("RequestPasskey").onInterface(AGENT).implementedAs(
        [answer](const sdbus::ObjectPath& device) -> uint32_t {
          answer("RequestPasskey", device);
          return 0;
        });
    agent_->registerMethod("DisplayPasskey").onInterface(AGENT).implementedAs(
        [answer](const sdbus::ObjectPath& device, uint32_t, uint16_t) { answer("DisplayPasskey", device); });
    agent_->registerMethod("RequestConfirmation").onInterface(AGENT).implementedAs(
        [answer](const sdbus::ObjectPath& device, uint32_t) { answer("RequestConfirmation", device); });
    agent_->registerMethod("RequestAuthorization").onInterface(AGENT).implementedAs(
        [answer](const sdbus::ObjectPath& device) { answer("RequestAuthorization", device); });
    agent_->registerMethod("AuthorizeService").onInterface(AGENT).implementedAs(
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

  // BlueZ may take long over a call (Connect and Pair take as long as the
  // device does), so its answer is waited for beside the bridge's shutdown
  // request: once the bridge is asked to end, the call is given up and an
  // answer that still comes is dropped.
  void call(const std::string& path, const std::string& interface, const std::string& method,
            const Arguments& arguments, std::chrono::microseconds timeout) override {
    auto proxy = bluez_proxy(path);
    auto message = proxy->createMethodCall(interface, method);
    append(message, arguments);
    auto answer = std::make_shared<Answer>();
    const host_link::ShutdownWaker waker(answer->mutex, answer->came);
    auto pending = proxy->callMethod(
        message, [answer](sdbus::MethodReply&, const sdbus::Error* error) { answer->arrive(error); }, timeout);
    // The bus's own time-out answers by the loop's thread; should that
    // thread be gone, the wait ends a little later all the same.
    if (!answer->wait(timeout + ANSWER_MARGIN)) {
      pending.cancel();
      host_link::give_up_if_shutting_down();
      throw sdbus::Error("org.freedesktop.DBus.Error.NoReply", "No answer to " + method + " in time.");
    }
    if (answer->error) throw *answer->error;
  }

  void send(const std::string& path, const std::string& interface, const std::string& method,
            const Arguments& arguments) override {
    auto proxy = bluez_proxy(path);
    auto message = proxy->createMethodCall(interface, method);
    append(message, arguments);
    message.dontExpectReply();
    proxy->callMethod(message);
  }

  sdbus::Variant get_property(const std::string& path, const std::string& interface, const std::string& name,
                              std::chrono::microseconds timeout) override {
    sdbus::Variant value;
    bluez_proxy(path)
        ->callMethod("Get")
        .onInterface(PROPERTIES_INTERFACE)
        .withTimeout(timeout)
        .withArguments(interface, name)
        .storeResultsTo(value);
    return value;
  }

  ManagedObjects managed_objects(std::chrono::microseconds timeout) override {
    std::map<sdbus::ObjectPath, Interfaces> objects;
    bluez_proxy("/")->callMethod("GetManagedObjects").onInterface(OBJECT_MANAGER).withTimeout(timeout)
        .storeResultsTo(objects);
    ManagedObjects result;
    for (auto& [path, interfaces] : objects) result.emplace(path, std::move(interfaces));
    return result;
  }

  std::string bluez_owner() override {
    std::string owner;
    try {
      auto bus = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      bus->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withTimeout(QUICK_CALL)
          .withArguments(std::string(BLUEZ)).storeResultsTo(owner);
    } catch (const sdbus::Error&) {
      // Not on the bus now; NameOwnerChanged tells when it comes.
    }
    return owner;
  }

 private:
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
