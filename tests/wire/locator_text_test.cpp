/*
 * Checks the text side of the locator protocol: framing a question, splitting a response into
 * answer and optional lifetime, turning the lifetime into an expiry tick, and taking off a
 * priority. These are plain string and clock calls, so nothing here touches the network or the
 * location cache.
 */
#include "wire/locator_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/program.h"
#include "support/param_names.h"

namespace qel {
namespace {

TEST(LocatorText, QuestionIsFramedByCommandAndEnd) {
  EXPECT_EQ(LocatorQuestionText("SERVER_IMPLEMENTS_LIBRARY_3 erp"),
            "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 erp#END#");
  EXPECT_EQ(LocatorQuestionText(""), "#COMMAND##END#");
}

// An empty lifetime means that the response named none, which is different from a lifetime of 0.
struct ResponseCase {
  const char* text;
  const char* answer;
  std::optional<int32_t> lifetime;
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.text; }

class ParseResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ParseResponse, GivesTheAddressAndTheLifetime) {
  const ResponseCase& c = GetParam();
  const TLocatorAnswer parsed = ParseLocatorResponse(c.text);
  EXPECT_EQ(parsed.answer, c.answer);
  EXPECT_EQ(parsed.lifetime_ms, c.lifetime);
}

// The lifetime suffix is "#TIMEOUT", six digits of milliseconds and one closing character, which
// may be a blank: "#TIMEOUT001500X" gives 1500. What remains must start with "#RESPONSE#" and end
// with "#END#". In "#RESPONSE#END#" the middle "#" cannot serve both marks, so the answer is
// empty.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseResponse,
    ::testing::Values(
        ResponseCase{"#RESPONSE#LIBRARY 10.1.2.3#END#", "10.1.2.3", std::nullopt},
        ResponseCase{"#RESPONSE#LIBRARY 0%10.1.2.3#END#", "0%10.1.2.3", std::nullopt},
        ResponseCase{"#RESPONSE#FILES srv:6015#END#", "srv:6015", std::nullopt},
        // Only the first space separates the kind.
        ResponseCase{"#RESPONSE#LIBRARY a b#END#", "a b", std::nullopt},
        // A body without a space is the answer itself.
        ResponseCase{"#RESPONSE#srv#END#", "srv", std::nullopt},
        ResponseCase{"#RESPONSE#LIBRARY 10.1.2.3#END##TIMEOUT001500X", "10.1.2.3", 1500},
        ResponseCase{"#RESPONSE#LIBRARY 10.1.2.3#END##TIMEOUT000000 ", "10.1.2.3", 0},
        // Digits that are no number give a lifetime of 0.
        ResponseCase{"#RESPONSE#LIBRARY 10.1.2.3#END##TIMEOUT00x500X", "10.1.2.3", 0},
        // The lifetime is looked for whether or not the rest parses.
        ResponseCase{"garbage#TIMEOUT000100X", "", 100},
        ResponseCase{"#RESPONSE#LIBRARY 10.1.2.3#END#X", "", std::nullopt},
        ResponseCase{"RESPONSE#LIBRARY 10.1.2.3#END#", "", std::nullopt},
        ResponseCase{"#RESPONSE#END#", "", std::nullopt},
        ResponseCase{"", "", std::nullopt}), test::NameBy(&ResponseCase::text));

TEST(LocatorText, AnswerWithoutLifetimeNeverExpires) {
  // An expiry of 0 is the value the cache reads as "keep until removed".
  EXPECT_EQ(AnswerExpiry(TLocatorAnswer{"a", std::nullopt}), 0u);
}

TEST(LocatorText, AnswerExpiresItsLifetimeAfterNow) {
  // Reading the clock before and after the call brackets the tick used inside it, so the check
  // holds however slowly the test runs.
  const uint64_t before = platform::GetTickCount64();
  const uint64_t expiry = AnswerExpiry(TLocatorAnswer{"a", 60000});
  EXPECT_GE(expiry, before + 60000);
  EXPECT_LE(expiry, platform::GetTickCount64() + 60000);
  // A lifetime of 0 expires now, which is not "never".
  EXPECT_NE(AnswerExpiry(TLocatorAnswer{"a", 0}), 0u);
}

TEST(LocatorText, PriorityIsTheTextBeforeTheFirstPercent) {
  EXPECT_EQ(StripPriority("0%10.1.2.3"), "10.1.2.3");
  // Only one priority is taken off per call, so "1%2%host" still carries "2%" afterwards.
  EXPECT_EQ(StripPriority("1%2%host"), "2%host");
  EXPECT_EQ(StripPriority("host"), "host");
}

}  // namespace
}  // namespace qel
