#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "can/can_policy.hpp"
#include "can/can_support.hpp"
#include "can/socket_api.hpp"
#include "host_link/protocol/action_table.hpp"
#include "host_link/protocol/channel.hpp"

namespace brisolt::can {

// The Linux hardware type of CAN devices (ARPHRD_CAN).
inline constexpr long long CAN_HARDWARE_TYPE = 280;

// Where Linux publishes one folder per network interface.
inline const std::filesystem::path SYSFS_NET_ROOT = "/sys/class/net";

// The content of an interface-type file: ASCII text whose surrounding white
// space is ignored and whose rest is a decimal integer. Nothing otherwise.
std::optional<long long> parse_interface_type(std::string_view text);

// The hardware type from `<sysfs_net_root>/<name>/type`; nothing when the
// file cannot be opened or read or does not hold a decimal integer.
std::optional<long long> read_interface_type(const std::filesystem::path& sysfs_net_root, std::string_view name);

// The names of the CAN interfaces among `interfaces`, in their order: names
// that are empty or longer than 64 characters are skipped, then every
// interface whose type is not CAN_HARDWARE_TYPE.
std::vector<std::string> can_interface_names(const std::vector<NetworkInterface>& interfaces,
                                             const std::filesystem::path& sysfs_net_root);

// The "list_can" result for interfaces whose type files live under
// `sysfs_net_root`; without CAN support, the unavailable form.
host_link::Reply list_can_result(bool can_supported, const std::vector<NetworkInterface>& interfaces,
                                 const std::filesystem::path& sysfs_net_root);

// Interface discovery: list_can. It holds nothing and reports nothing of its
// own in "status" (the monitor's block tells CAN support). As its siblings,
// it takes the socket calls and the support check it asks (can_supported
// when none is given).
class CanInterfaces final : public host_link::Channel {
 public:
  explicit CanInterfaces(SocketApi& api, SupportTest supported = nullptr,
                         std::filesystem::path sysfs_net_root = SYSFS_NET_ROOT);
  void register_actions(host_link::ActionTable& table) override;
  void report_status(host_link::Reply&, const host_link::OsIdentity&) const override {}
  void close() noexcept override {}

 private:
  SocketApi& api_;
  SupportTest supported_;
  std::filesystem::path sysfs_net_root_;
};

}  // namespace brisolt::can
