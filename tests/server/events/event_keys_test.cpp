// The texts the event registry matches listeners by: signatures of sorted names, and keys
// in which a value's own "|" or "\" can never make the keys of other values.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "server/events/event_keys.h"

namespace qel {
namespace {

// Joins the items as the registry stores them; each item brings its own closing "|".
std::string EventKeysTextOf(const std::vector<std::string>& values) {
  std::string keys;
  for (const std::string& value : values) keys += EventKeyItem(value);
  return keys;
}

TEST(EventKeys, SignaturesAreTheSortedNamesEachFollowedByAComma) {
  // The empty name and the second CODE are dropped before sorting. Splitting the signature gives
  // no empty name for the comma at its end.
  EXPECT_EQ(EventSignature(SortedEventArgNames({"NAME", "CODE", "", "CODE"})), "CODE,NAME,");
  EXPECT_EQ(SplitEventSignature("CODE,NAME,"), (std::vector<std::string>{"CODE", "NAME"}));
  EXPECT_EQ(EventSignature({}), "");
}

TEST(EventKeys, PlainValuesKeepTheirStoredForm) {
  EXPECT_EQ(EventKeysTextOf({"10", "abc"}), "10|abc|");
  // An empty value still leaves its "|", so it counts as a value.
  EXPECT_EQ(EventKeysTextOf({""}), "|");
}

TEST(EventKeys, DifferentValuesNeverGiveTheSameKeys) {
  // Joined without escaping, the first four rows would all read "a||b|".
  const std::vector<std::vector<std::string>> values = {
      {"a|", "b"}, {"a", "|b"}, {"a||b"}, {"a", "", "b"}, {"a\\", "|b"}, {"a\\|", "b"},
      {"a\\", "b"}, {"a", "\\b"}, {"a|b"}, {"a", "b"},
  };
  std::set<std::string> seen;
  // The insert reports false when an earlier row gave the same keys.
  for (const auto& row : values) EXPECT_TRUE(seen.insert(EventKeysTextOf(row)).second) << EventKeysTextOf(row);
}

TEST(EventKeys, KeysAreCutIntoFivePiecesOfTheirColumns) {
  // These 301 characters fill two pieces of 150 and put one character into the third. The unused
  // pieces are present as empty strings, so the count stays at five.
  const std::string keys = std::string(150, 'a') + std::string(150, 'b') + "c";
  const std::vector<std::string> pieces = EventKeyPieces(keys);
  ASSERT_EQ(pieces.size(), kEventKeyPieces);
  EXPECT_EQ(pieces[0], std::string(150, 'a'));
  EXPECT_EQ(pieces[1], std::string(150, 'b'));
  EXPECT_EQ(pieces[2], "c");
  EXPECT_EQ(pieces[4], "");
}

}  // namespace
}  // namespace qel
