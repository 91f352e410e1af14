/*
 * Converts text between UTF-8 and UTF-16 through the Windows conversion calls, each time in two
 * passes: the first only measures the result, the second fills a string of that size.
 */
#include <windows.h>

#include "host_link/system/win32_text.hpp"

namespace brisolt::host_link {

std::wstring to_wide(std::string_view text) {
  // The system call rejects a length of zero, so empty text is answered here.
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
  return narrow;
}

}  // namespace brisolt::host_link
