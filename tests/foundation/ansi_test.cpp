/*
 * Checks conversion between UTF-8 and single-byte ANSI text, first on pairs that must convert both
 * ways, then on input that has no counterpart on the other side.
 */
#include "foundation/ansi.h"
#include "support/param_names.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

struct AnsiCase {
  const char* utf8;
  const char* ansi;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AnsiCase.
void PrintTo(const AnsiCase& c, std::ostream* os) { *os << c.utf8; }

class AnsiConversion : public ::testing::TestWithParam<AnsiCase> {};

TEST_P(AnsiConversion, RoundTrips) {
  EXPECT_EQ(Utf8ToAnsi(GetParam().utf8), GetParam().ansi);
  EXPECT_EQ(AnsiToUtf8(GetParam().ansi), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(Texts, AnsiConversion,
                         ::testing::Values(AnsiCase{"", ""}, AnsiCase{"abc", "abc"},
                                           AnsiCase{"não", "n\xE3o"},
                                           AnsiCase{"está fora", "est\xE1 fora"},
                                           AnsiCase{"€ – ™", "\x80 \x96 \x99"},
                                           AnsiCase{"ÿ", "\xFF"}), test::NameBy(&AnsiCase::utf8));

TEST(AnsiConversion, UnmappableAndMalformedBecomeQuestionMarks) {
  // Three bytes form one character and so give one question mark, not three.
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD"), "?");   // a CJK character
  EXPECT_EQ(Utf8ToAnsi("a\xC3"), "a?");         // truncated sequence
  EXPECT_EQ(Utf8ToAnsi("\x80z"), "?z");         // stray continuation byte
  // In this direction the substitute is U+FFFD, three bytes in UTF-8, not a question mark.
  EXPECT_EQ(AnsiToUtf8("\x81"), "\xEF\xBF\xBD");  // unassigned in the code page
}

}  // namespace
}  // namespace qel
