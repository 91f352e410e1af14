#include "can/can_interfaces.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "can/can_support.hpp"
#include "can/interface_name.hpp"
#include "host_link/protocol/ascii.hpp"
#include "host_link/protocol/json_line.hpp"
#include "host_link/system/small_file.hpp"

namespace brisolt::can {

namespace {

// A type file holds a handful of characters; anything longer is not one.
constexpr size_t TYPE_FILE_LIMIT = 4096;

}  // namespace

std::optional<long long> parse_interface_type(std::string_view text) {
  // Bytes of 0x80 and above are refused before trimming, so the steps below deal with ASCII alone.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::nullopt;
  text = host_link::trim_ascii(text);
  bool negative = false;
  // At most one sign is taken off: "-5" gives -5, while "+-5" fails the digit test below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The empty test also catches a lone sign and text of nothing but white space.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long long magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The bound is the largest long long, so both the cast and the negation below fit.
  if (error != std::errc() || end != text.data() + text.size() || magnitude > 0x7FFFFFFFFFFFFFFFULL)
    return std::nullopt;  // a decimal integer, but far outside any hardware type
  const auto value = static_cast<long long>(magnitude);
  return negative ? -value : value;
}

std::optional<long long> read_interface_type(const std::filesystem::path& sysfs_net_root, std::string_view name) {
  const auto content = host_link::read_small_file(sysfs_net_root / std::string(name) / "type", TYPE_FILE_LIMIT);
  if (!content) return std::nullopt;
  return parse_interface_type(*content);
}

std::vector<std::string> can_interface_names(const std::vector<NetworkInterface>& interfaces,
                                             const std::filesystem::path& sysfs_net_root) {
  std::vector<std::string> names;
  for (const auto& entry : interfaces) {
    // The name becomes part of a path, so it is checked before any file is read. The limit counts
    // code points, not bytes.
    if (entry.name.empty() || host_link::code_point_count(entry.name) > INTERFACE_NAME_LIMIT) continue;
    // An empty optional never equals the number, so an interface with an unreadable or malformed
    // type is skipped too.
    if (read_interface_type(sysfs_net_root, entry.name) == CAN_HARDWARE_TYPE) names.push_back(entry.name);
  }
  return names;
}

host_link::Reply list_can_result(bool can_supported, const std::vector<NetworkInterface>& interfaces,
                                 const std::filesystem::path& sysfs_net_root) {
  host_link::Reply result;
  // Set before the loop, so a system with no CAN interface answers an empty array and not a
  // missing member.
  result["interfaces"] = host_link::Reply::array();
  if (!can_supported) return list_can_without_support();
  for (const auto& name : can_interface_names(interfaces, sysfs_net_root)) {
    host_link::Reply record;
    record["id"] = name;
    record["name"] = name;
    record["transport"] = "socketcan";
    result["interfaces"].push_back(std::move(record));
  }
  result["available"] = true;
  return result;
}

CanInterfaces::CanInterfaces(SocketApi& api, SupportTest supported, std::filesystem::path sysfs_net_root)
    : api_(api), supported_(std::move(supported)), sysfs_net_root_(std::move(sysfs_net_root)) {}

void CanInterfaces::register_actions(host_link::ActionTable& table) {
  // The lambda keeps `this`, so this object must outlive the table's use of it. Support is tested
  // on every call, and the interfaces are not queried without it.
  table.set("list_can", [this](const host_link::Request&) {
    const bool supported = supported_ ? supported_() : can_supported();
    return list_can_result(supported, supported ? api_.if_nameindex() : std::vector<NetworkInterface>{},
                           sysfs_net_root_);
  });
}

}  // namespace brisolt::can
