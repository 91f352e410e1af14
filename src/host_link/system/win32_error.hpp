#pragma once

#include <cstdint>
#include <string>

namespace brisolt::host_link {

// The system's English text for a Win32 error code (FormatMessage), in
// UTF-8, without the trailing period and line break; "error N" when the
// system has none.
std::string win32_error_text(uint32_t error);

}  // namespace brisolt::host_link
