#pragma once

// The pairing agent: registered with BlueZ's org.bluez.AgentManager1 while
// the bridge pairs, it pairs without input or output. For the device being
// paired it accepts "just works" confirmations and authorisations; it
// refuses requests for a code it has no way to get, and anything about
// another device (BlueZ may make it the machine's default agent meanwhile).

#include <mutex>
#include <string>

#include "ble/bluez/bus.hpp"

namespace brisolt::ble::bluez {

inline constexpr const char* AGENT_PATH = "/org/brisolt/native_io/agent";

class PairingAgent final : public AgentHandler {
 public:
  explicit PairingAgent(Bus& bus) : bus_(bus) {}

  // Answers for `device` from now on, and registers with the BlueZ whose
  // unique name is `owner` unless already registered with it. Throws
  // sdbus::Error when BlueZ refuses.
  void register_for(const std::string& device, const std::string& owner);
  // Answers for no device; unregisters from BlueZ when it is still the one
  // registered with (`owner` is BlueZ's name now). Never fails.
  void unregister(const std::string& owner) noexcept;
  // Whether the agent is registered with BlueZ `owner`.
  bool registered_with(const std::string& owner);

  void answer(const std::string& method, const std::string& device) override;

 private:
  Bus& bus_;
  std::mutex mutex_;
  std::string device_;  // the device path the agent answers for
  std::string owner_;   // the BlueZ the agent is registered with
};

}  // namespace brisolt::ble::bluez
