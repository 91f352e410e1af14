#pragma once

#include <string>
#include <string_view>

namespace brisolt::host_link {

// `text` without surrounding ASCII white space (blank, tab, CR, LF, FF, VT).
std::string_view trim_ascii(std::string_view text);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace brisolt::host_link
