/*
 * Takes device ids and port texts apart character by character and joins two port lists into one.
 * The functions share no state, and their name comparisons all go through same_device_name, so a
 * prefix, a bus name and a repeated port are matched alike. Text of the wrong shape gives empty
 * ids or the kind "other".
 */
#include "serial/windows_port_names.hpp"

#include <algorithm>

#include "serial/port_records.hpp"

namespace brisolt::serial {

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && same_device_name(text.substr(0, prefix.size()), prefix);
}

// The parts of `text` between any of `separators`.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of(separators, start);
    // Empty parts are kept, and even empty text gives one part, so the first part can be read
    // unchecked.
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// A name Windows takes as a device name when it stands alone: letters,
// digits, "_" and "-", at most 64 of them.
bool is_bare_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

InstanceIds parse_instance_id(std::string_view instance_id) {
  InstanceIds ids;
  const auto parts = split(instance_id, "\\");
  if (parts.size() < 2) return ids;
  // USB ids join their fields with "&", FTDIBUS ids with "+": "VID_0403+PID_6001+X" gives three
  // tokens, and the third is ignored.
  for (const auto token : split(parts[1], "&+")) {
    if (starts_with_ignoring_case(token, "VID_")) ids.vid = parse_hex16(std::string(token.substr(4)));
    if (starts_with_ignoring_case(token, "PID_")) ids.pid = parse_hex16(std::string(token.substr(4)));
  }
  // Both ids or none: one found alone is dropped.
  if (!ids.vid || !ids.pid) return {};
  if (same_device_name(parts[0], "USB") && parts.size() == 3 && !parts[2].empty() &&
      parts[2].find('&') == std::string_view::npos)
    ids.serial_number = std::string(parts[2]);
  return ids;
}

PortText classify_port_text(std::string_view path) {
  // Either slash counts, so "//./COM3" gives "COM3"; "\\.\pipe\x" leaves "pipe\x", whose backslash
  // keeps it from being a bare name.
  if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) && path[2] == '.' && is_separator(path[3])) {
    const std::string_view rest = path.substr(4);
    if (is_bare_name(rest)) return {PortTextKind::device_name, std::string(rest)};
    return {PortTextKind::other, {}};
  }
  if (is_bare_name(path)) return {PortTextKind::device_name, std::string(path)};
  return {PortTextKind::other, {}};
}

std::string device_namespace_path(std::string_view name) { return "\\\\.\\" + std::string(name); }

bool same_device_name(std::string_view a, std::string_view b) {
  // The sizes go first: std::equal reads as many characters of `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

std::vector<PortInfo> merge_port_lists(std::vector<PortInfo> listed,
                                       const std::vector<std::pair<std::string, std::string>>& serialcomm) {
  for (const auto& entry : serialcomm) {
    const std::string& device = entry.first;
    const std::string& name = entry.second;
    if (name.empty()) continue;
    // Ports appended below are searched too, so a name repeated in the registry, even as "com3"
    // after "COM3", is added once.
    const bool known = std::any_of(listed.begin(), listed.end(),
                                   [&](const PortInfo& port) { return same_device_name(port.name, name); });
    if (known) continue;
    PortInfo port;
    port.device = name;
    port.name = name;
    port.description = name;
    port.hwid = device.empty() ? name : device;
    listed.push_back(std::move(port));
  }
  return listed;
}

}  // namespace brisolt::serial
