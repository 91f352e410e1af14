#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace brisolt::host_link {

inline constexpr std::string_view NOT_ALLOWLISTED = "Native I/O action is not allowlisted.";

// The failure code for a failure's message text; never fails.
std::string_view error_code(std::string_view message);

// A failure whose code is settled by a text other than its whole message.
// Used where the message quotes something the host wrote (a port path, an
// interface name) or read (a parser quoting the line): that text must not
// choose the code, so the code comes from the system's own text alone.
class ClassifiedFailure : public std::runtime_error {
 public:
  ClassifiedFailure(const std::string& message, std::string_view classified_by)
      : std::runtime_error(message), code_(error_code(classified_by)) {}
  std::string_view code() const noexcept { return code_; }

 private:
  std::string_view code_;  // one of the fixed code texts
};

// The code for a caught failure: a ClassifiedFailure's own code, otherwise
// the code of its message.
std::string_view failure_code(const std::exception& failure);

// Fails the action with `message`, one sentence naming what was refused.
[[noreturn]] inline void refuse(std::string_view message) { throw std::runtime_error(std::string(message)); }

}  // namespace brisolt::host_link
