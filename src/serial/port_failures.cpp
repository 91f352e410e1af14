/*
 * Builds the messages a serial port fails with and works out how long bytes take on the wire. The
 * failures of finding, opening and configuring a port are returned to the caller as a
 * ClassifiedFailure, while the fail_ functions throw std::runtime_error themselves. Each
 * ClassifiedFailure gets the full message and a second text without the path, so the host's path
 * cannot sway the code.
 */
#include "serial/port_failures.hpp"

#include <stdexcept>

namespace brisolt::serial {

host_link::ClassifiedFailure port_not_found(const std::string& path, const std::string& why) {
  return host_link::ClassifiedFailure("Serial port not found: " + path + " (" + why + ").", "not found: " + why);
}

host_link::ClassifiedFailure port_not_opened(const std::string& path, const std::string& system_text) {
  return host_link::ClassifiedFailure("Serial port " + path + " could not be opened: " + system_text + ".",
                                      system_text);
}

host_link::ClassifiedFailure port_not_configured(const std::string& path, const std::string& system_text) {
  return host_link::ClassifiedFailure("Serial port " + path + " could not be configured: " + system_text + ".",
                                      system_text);
}

host_link::ClassifiedFailure port_in_use(const std::string& path) {
  return host_link::ClassifiedFailure(
      "Serial port " + path + " is in use by another program (permission denied: a port serves one program at a time).",
      "in use by another program (permission denied)");
}

// The system's text goes into the message only; the second text is fixed, so it does not vary with
// the system's wording.
host_link::ClassifiedFailure port_in_use_or_not_allowed(const std::string& path, const std::string& system_text) {
  return host_link::ClassifiedFailure(
      "Serial port " + path + " could not be opened: permission denied (in use or not allowed): " + system_text + ".",
      "permission denied");
}

void fail_rate_refused() { throw std::runtime_error(std::string(BAUD_REFUSED)); }

void fail_write(const std::string& system_text) {
  throw std::runtime_error("Serial write failed: " + system_text + ".");
}

void fail_write_timeout(size_t sent, size_t total, std::chrono::milliseconds limit) {
  throw std::runtime_error("Serial write timeout: " + std::to_string(sent) + " of " + std::to_string(total) +
                           " bytes left the port; the adapter stalled for more than " + std::to_string(limit.count()) +
                           " ms.");
}

std::chrono::microseconds line_time(size_t count, int baudrate) {
  // Ten bits times a million microseconds, widened first because 1000 bytes already exceed 32
  // bits. 960 bytes at 9600 baud give 1,000,000 microseconds; fractions are dropped, and baudrate
  // must not be 0.
  return std::chrono::microseconds(static_cast<long long>(count) * 10'000'000 / baudrate);
}

}  // namespace brisolt::serial
