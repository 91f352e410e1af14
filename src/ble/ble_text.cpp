/*
 * Brings durations and UUIDs into one settled text form, so that a UUID can serve as a lookup key
 * whichever length or letter case it came in.
 */
#include "ble/ble_text.hpp"

#include <algorithm>
#include <cctype>

namespace brisolt::ble {

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros: 2050 ms leaves 50, giving "1050", then "050", then
    // "05", so "2.05".
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

std::string full_uuid(const std::string& uuid) {
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  const bool all_hex = std::all_of(uuid.begin(), uuid.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  if ((uuid.size() == 4 || uuid.size() == 8) && all_hex) {
    return lower(std::string(8 - uuid.size(), '0') + uuid) + "-0000-1000-8000-00805f9b34fb";
  }
  return lower(uuid);
}

}  // namespace brisolt::ble
