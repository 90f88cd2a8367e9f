// The keys of a universe's entities as clients write them: each literal form of a value
// of the key's type reads as the value a condition compares, and anything else is refused
// naming the literal and what the key takes.
#include "gateway/entity_keys.h"

#include <gtest/gtest.h>

#include "foundation/exception.h"

namespace qel {
namespace {

// Type codes passed to ModelKeyLiteral. As the cases below use them, kWhole and kBig take whole
// numbers, kNumber also fractions and exponents, kDay a date and kMoment a date with its time.
constexpr uint8_t kText = 1;
constexpr uint8_t kWhole = 3;
constexpr uint8_t kNumber = 7;
constexpr uint8_t kDay = 9;
constexpr uint8_t kMoment = 11;
constexpr uint8_t kBig = 25;

TEST(EntityKeys, NamedOrAlone) {
  // Text before "=" is a name only if it is a plain word, so an "=" inside quotes splits nothing.
  // "1 or 1=1" stays whole as the literal, and the next test shows it refused as a value.
  const struct {
    const char* key;
    const char* name;
    const char* literal;
  } cases[] = {
      {"2", "", "2"},
      {" id = 2 ", "id", "2"},
      {"day=datetime'2026-01-05T00:00'", "day", "datetime'2026-01-05T00:00'"},
      {"'a=b'", "", "'a=b'"},
      {"datetime'x=y'", "", "datetime'x=y'"},
      {":name", "", ":name"},
      {"1 or 1=1", "", "1 or 1=1"},
  };
  for (const auto& c : cases) {
    // The old content shows that a key without a name clears the variable instead of leaving it
    // alone.
    std::string name = "stale";
    std::string literal;
    SplitEntityKey(c.key, name, literal);
    EXPECT_EQ(name, c.name) << c.key;
    EXPECT_EQ(literal, c.literal) << c.key;
  }
}

TEST(EntityKeys, EveryLiteralFormOfTheKeysType) {
  // Number suffixes such as L, M and d are dropped, and a doubled quote stays doubled in the
  // result. A day accepts a time only at midnight, so T00:00 gives the date and T10:00 is refused.
  // A moment has missing seconds filled in: 10:30 becomes 10:30:00. Month 13 and hour 24 are
  // refused.
  const struct {
    const char* literal;
    uint8_t type;
    const char* value;  // "" when refused
  } cases[] = {
      {"1", kWhole, "1"},
      {"-12", kWhole, "-12"},
      {"2L", kBig, "2"},
      {"'3'", kWhole, "3"},
      {"1.5", kWhole, ""},
      {"1 or 1=1", kWhole, ""},
      {"'Porto'", kText, "'Porto'"},
      {"'it''s'", kText, "'it''s'"},
      {"'a%2Fb'", kText, "'a/b'"},
      {"'x' or 'y'", kText, ""},
      {"'open", kText, ""},
      {"Porto", kText, ""},
      {":name", kText, ""},
      {"#CALL x", kText, ""},
      {"1.25M", kNumber, "1.25"},
      {"2.5d", kNumber, "2.5"},
      {"1e3", kNumber, "1e3"},
      {"datetime'2026-01-05T00:00'", kDay, "'2026-01-05'"},
      {"datetime'2026-01-05T00:00:00'", kDay, "'2026-01-05'"},
      {"DateTime'2026-01-05T00:00:00.000'", kDay, "'2026-01-05'"},
      {"datetimeoffset'2026-01-05T00:00:00Z'", kDay, "'2026-01-05'"},
      {"2026-01-05", kDay, "'2026-01-05'"},
      {"2026-01-05T00:00:00Z", kDay, "'2026-01-05'"},
      {"'2026-01-05'", kDay, "'2026-01-05'"},
      {"datetime'2026-01-05T10:00'", kDay, ""},
      {"datetime'2026-13-05T00:00'", kDay, ""},
      {"datetime'2026-01-05'' or ''1'", kDay, ""},
      {"guid'2026-01-05'", kDay, ""},
      {"20260105", kDay, ""},
      {"datetime'2026-01-05T10:30'", kMoment, "'2026-01-05 10:30:00'"},
      {"datetime'2026-01-05T10:30:15.250'", kMoment, "'2026-01-05 10:30:15.250'"},
      {"datetime'2026-01-05T24:30'", kMoment, ""},
  };
  for (const auto& c : cases) {
    // An accepted text keeps its quotes in the result, so even an empty one would not be an empty
    // string, which leaves "" free to mean refused.
    if (*c.value != '\0') {
      EXPECT_EQ(ModelKeyLiteral(c.literal, c.type), c.value) << c.literal;
      continue;
    }
    try {
      ModelKeyLiteral(c.literal, c.type);
      ADD_FAILURE() << c.literal << " was read";
    } catch (const Exception& e) {
      // The ending comes from KeyTypeWords, so the test follows its wording and checks only that
      // the literal and the type's words are put together this way.
      EXPECT_EQ(std::string(e.what()), std::string("The key ") + c.literal + " is not " + KeyTypeWords(c.type));
    }
  }
}

}  // namespace
}  // namespace qel
