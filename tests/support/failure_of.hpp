#pragma once

// What an action that is expected to fail failed with.

#include <exception>
#include <functional>
#include <string>

#include "host_link/protocol/failure.hpp"

namespace brisolt::testing {

// The failure text of `action`, "" when it does not fail.
inline std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The failure code the host would get for `action`, "" when it does not fail.
inline std::string code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return std::string(host_link::failure_code(e));
  }
  return "";
}

}  // namespace brisolt::testing
