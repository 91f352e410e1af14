// The system's texts as the bridge sends them: the system's UTF-16 turned
// into UTF-8, whatever code page the system runs with.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <windows.h>

#include "host_link/protocol/utf8.hpp"
#include "host_link/system/win32_error.hpp"
#include "host_link/system/win32_text.hpp"

namespace brisolt::host_link {
namespace {

// Compares UTF-16 to UTF-8 conversion, its reverse and the texts of system error codes with
// literal bytes. The helper here consumes the view one code point at a time until it is empty or a
// step fails, so empty text counts as well formed.
bool well_formed_utf8(std::string_view text) {
  while (!text.empty())
    if (!take_code_point(text)) return false;
  return true;
}

struct TextCase {
  std::wstring wide;
  std::string utf8;
};

class WideToUtf8 : public ::testing::TestWithParam<TextCase> {};

TEST_P(WideToUtf8, GivesTheUtf8Bytes) { EXPECT_EQ(to_utf8(GetParam().wide), GetParam().utf8); }

// The literal of É is split because the c of "chec" would be read as one more hex digit of \x89.
// The case with a null character gives its length, 3, since a plain literal would end at the null.
INSTANTIATE_TEST_SUITE_P(Texts, WideToUtf8,
                         ::testing::Values(TextCase{L"", ""},
                                           TextCase{L"Zugriff verweigert \u00e9\u4e2d",
                                                    "Zugriff verweigert \xc3\xa9\xe4\xb8\xad"},
                                           TextCase{L"\u00c9chec \U0001F600",
                                                    "\xc3\x89"
                                                    "chec \xf0\x9f\x98\x80"},
                                           TextCase{std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
                                           // A lone surrogate is no character.
                                           TextCase{std::wstring(1, wchar_t(0xD800)) + L"x", "\xef\xbf\xbdx"}));

TEST(Utf8ToWide, GivesTheUtf16UnitsAndReplacesIllFormedBytes) {
  EXPECT_EQ(to_wide("Zugriff verweigert \xc3\xa9\xe4\xb8\xad \xf0\x9f\x98\x80"),
            L"Zugriff verweigert \u00e9\u4e2d \U0001F600");
  // Split for the same reason: \xff followed by b would be a single escape.
  EXPECT_EQ(to_wide("a\xff"
                    "b"),
            L"a\uFFFDb");
  EXPECT_EQ(to_wide(""), L"");
}

TEST(Win32ErrorText, IsUtf8WithoutTheClosingPeriodOrLineBreak) {
  for (const DWORD error :
       {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_SEM_TIMEOUT, ERROR_GEN_FAILURE}) {
    const std::string text = win32_error_text(error);
    ASSERT_FALSE(text.empty()) << error;
    // A code without a system text still gives a non-empty string, so the check above could not
    // notice the fallback.
    EXPECT_NE(text, "error " + std::to_string(error)) << "the system has a text for " << error;
    EXPECT_TRUE(well_formed_utf8(text)) << text;
    EXPECT_EQ(std::string_view("\r\n. ").find(text.back()), std::string_view::npos) << text;
  }
}

TEST(Win32ErrorText, ACodeWithoutSystemTextIsGivenByItsNumber) {
  // Codes with the customer bit set are never the system's.
  EXPECT_EQ(win32_error_text(0x20001234), "error 536875572");
}

}  // namespace
}  // namespace brisolt::host_link
