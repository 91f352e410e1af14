#include <windows.h>

#include "host_link/system/win32_error.hpp"
#include "host_link/system/win32_text.hpp"

namespace brisolt::host_link {

std::string win32_error_text(uint32_t error) {
  // The wide form: the narrow one gives the text in the system's code page,
  // which is not UTF-8 on most systems whose language is not English.
  wchar_t* text = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD length = ::FormatMessageW(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                  reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) {
    // Not every system has English texts installed: its own language, then the number.
    length = ::FormatMessageW(flags, nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0) text = nullptr;
  }
  std::string result;
  if (text != nullptr) {
    result = to_utf8(std::wstring_view(text, length));
    ::LocalFree(text);
  }
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' || result.back() == '.'))
    result.pop_back();
  if (result.empty()) result = "error " + std::to_string(error);
  return result;
}

}  // namespace brisolt::host_link
