/*
 * Turns a Windows error number into text, in English if the system has it, that a caller can place
 * inside its own sentence.
 */
#include "host_link/win32_error.hpp"

#include <windows.h>

namespace brisolt::host_link {

std::string win32_error_text(uint32_t error) {
  char* text = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With the allocate flag the system stores a buffer pointer in text, hence the cast and
  // LocalFree.
  const DWORD length = ::FormatMessageA(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                        reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result;
  if (length == 0 || text == nullptr) {
    // Not every system has English texts installed: its own language, then the number.
    if (::FormatMessageA(flags, nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr) == 0) text = nullptr;
  }
  if (text != nullptr) {
    result = text;
    ::LocalFree(text);
  }
  // System texts usually end in a full stop and line break: "Access is denied.\r\n" becomes
  // "Access is denied".
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' || result.back() == '.'))
    result.pop_back();
  if (result.empty()) result = "error " + std::to_string(error);
  return result;
}

}  // namespace brisolt::host_link
