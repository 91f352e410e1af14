/*
 * Runs a table of names through a predicate and a throwing guard for CAN interface names, so that
 * the two cannot drift apart. Each row gives a label, the raw bytes of a name and the expected
 * verdict, and a refused name must raise a runtime_error with one fixed text. A last test passes
 * that same text to error_code, which works from the message alone, so rewording the message could
 * change the code the host receives.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "can/interface_name.hpp"
#include "host_link/protocol/failure.hpp"

namespace {

using brisolt::can::interface_name_passes;
using brisolt::can::require_interface_name;

struct NameCase {
  // Becomes the name of the generated test, so it must be unique and hold only letters, digits and
  // underscores.
  const char* label;
  // A std::string with its own length, so that the "nul" row keeps all four bytes of "can\0"
  // instead of ending at the zero.
  std::string name;
  bool passes;
};

// Without this, GoogleTest would print the bytes of the struct when a case fails.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class InterfaceNameRule : public ::testing::TestWithParam<NameCase> {};

TEST_P(InterfaceNameRule, PassesOrIsRefusedWithTheFixedMessage) {
  const auto& c = GetParam();
  EXPECT_EQ(interface_name_passes(c.name), c.passes);
  if (c.passes) {
    EXPECT_NO_THROW(require_interface_name(c.name));
  } else {
    // Checks the text as well as the type, which EXPECT_THROW would not. An exception of another
    // type leaves the body and fails the test.
    try {
      require_interface_name(c.name);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "A bounded SocketCAN interface name is required.");
    }
  }
}

// Length counts characters, not bytes: 63 letters plus a two-byte umlaut are 65 bytes but 64
// characters and pass, while 64 letters plus the umlaut are 65 characters and fail. Separators
// need a letter or digit beside them, so "-_x" passes and "-_-" does not. Some literals are split
// before "0" because a hex escape would otherwise swallow that digit.
INSTANTIATE_TEST_SUITE_P(
    Names, InterfaceNameRule,
    ::testing::Values(
        NameCase{"plain", "can0", true}, NameCase{"hyphen", "vcan-1", true}, NameCase{"underscores", "my_can_2", true},
        NameCase{"digits_only", "0", true}, NameCase{"leading_separators", "-_x", true},
        NameCase{"sixty_four", std::string(64, 'c'), true},
        NameCase{"sixty_four_multibyte", std::string(63, 'c') + "\xc3\xa4", true},
        NameCase{"latin_umlaut", "c\xc3\xa4n0", true},        // cän0
        NameCase{"greek", "\xce\xba\xce\xb1\xce\xbd", true},  // καν
        NameCase{"cjk",
                 "\xe6\x80\xbb\xe7\xba\xbf"
                 "0",
                 true},                                              // 总线0
        NameCase{"arabic_indic_digit", "can\xd9\xa3", true},         // can٣
        NameCase{"devanagari_digit", "can\xe0\xa5\xa7", true},       // can१
        NameCase{"supplementary_letter", "\xf0\x90\x90\x80", true},  // U+10400
        NameCase{"superscript_two", "can\xc2\xb2", true},            // can², numeric type Digit
        NameCase{"modifier_letter", "can\xca\xb0", true},            // U+02B0, Lm
        NameCase{"cjk_range_end", "\xe9\xbf\xbf", true},             // U+9FFF, last of a database range
        NameCase{"combining_mark", "can\xe0\xa4\x83", false},        // U+0903, Mc
        NameCase{"letter_number", "can\xe2\x85\xab", false},         // U+216B Roman twelve, numeric type Numeric
        NameCase{"vulgar_fraction", "can\xc2\xbd", false},           // U+00BD, numeric type Numeric
        NameCase{"unassigned", "can\xe0\xb8\x80", false},            // U+0E00
        NameCase{"dot", "can.0", false}, NameCase{"blank", "can 0", false}, NameCase{"tab", "can\t0", false},
        NameCase{"only_hyphens", "---", false}, NameCase{"only_separators", "-_-", false}, NameCase{"empty", "", false},
        NameCase{"sixty_five", std::string(65, 'c'), false},
        NameCase{"sixty_five_multibyte", std::string(64, 'c') + "\xc3\xa4", false}, NameCase{"slash", "can/0", false},
        NameCase{"colon", "can:0", false}, NameCase{"nul", std::string("can\0", 4), false},
        NameCase{"inverted_question_mark", "can\xc2\xbf", false},  // can¿
        NameCase{"euro_sign", "can\xe2\x82\xac", false},           // can€
        NameCase{"en_dash",
                 "can\xe2\x80\x93"
                 "0",
                 false},  // a dash other than "-"
        NameCase{"ideographic_space",
                 "can\xe3\x80\x80"
                 "0",
                 false},
        NameCase{"emoji", "can\xf0\x9f\x9a\x97", false},  // can🚗
        NameCase{"invalid_utf8", "can\xff", false}, NameCase{"truncated_utf8", "can\xc3", false},
        NameCase{"overlong_utf8", "can\xc0\xb0", false}, NameCase{"encoded_surrogate", "can\xed\xa0\x80", false}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

TEST(InterfaceNameRule, RefusalIsReportedAsSocketCanUnavailable) {
  EXPECT_EQ(brisolt::host_link::error_code("A bounded SocketCAN interface name is required."), "SOCKETCAN_UNAVAILABLE");
}

}  // namespace
