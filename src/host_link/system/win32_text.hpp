#pragma once

#include <string>
#include <string_view>

namespace brisolt::host_link {

// UTF-8 and the system's UTF-16 texts. Ill-formed input becomes U+FFFD.
std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

}  // namespace brisolt::host_link
