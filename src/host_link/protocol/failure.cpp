/*
 * Turns a caught failure into one of a fixed set of code texts. A failure that carries its own
 * code keeps it; for others the message is lower-cased and searched for telling words, and the
 * first group that matches decides. The result views a string literal, so it outlives the failure.
 */
#include "host_link/protocol/failure.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "host_link/protocol/ascii.hpp"

namespace brisolt::host_link {

namespace {

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

}  // namespace

std::string_view failure_code(const std::exception& failure) {
  if (const auto* classified = dynamic_cast<const ClassifiedFailure*>(&failure)) return classified->code();
  return error_code(failure.what());
}

std::string_view error_code(std::string_view message) {
  const std::string text = ascii_lower(message);
  // Tested first: a text with both "j1939" and "timeout" gives J1939_UNAVAILABLE, not
  // NATIVE_IO_TIMEOUT.
  const bool j1939 = contains_any(text, {"j1939"});
  if (j1939 && contains_any(text, {"allowlist", "approved", "must differ", "null address"}))
    return "J1939_POLICY_REJECTED";
  if (j1939) return "J1939_UNAVAILABLE";
  if (contains_any(text, {"socketcan"})) return "SOCKETCAN_UNAVAILABLE";
  if (contains_any(text, {"permission", "not authorized", "unauthorized"})) return "BLUETOOTH_PERMISSION_DENIED";
  if (contains_any(text, {"powered off", "not available", "bluetooth is turned off"})) return "BLUETOOTH_UNAVAILABLE";
  if (contains_any(text, {"not found"})) return "DEVICE_NOT_FOUND";
  if (contains_any(text, {"timeout"})) return "NATIVE_IO_TIMEOUT";
  return "NATIVE_IO_ERROR";
}

}  // namespace brisolt::host_link
