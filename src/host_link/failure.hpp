#pragma once

#include <string_view>

namespace brisolt::host_link {

inline constexpr std::string_view NOT_ALLOWLISTED = "Native I/O action is not allowlisted.";

// The failure code for a failure's message text; never fails.
std::string_view error_code(std::string_view message);

}  // namespace brisolt::host_link
