/*
 * Checks a bag of named variant values and its binary form. Two helpers carry the stream tests,
 * one turning a bag into bytes and the other filling a bag from bytes, so saving and loading are
 * each held against literal bytes and not only against one another. The form is a four-byte
 * little-endian count, then for each tag a four-byte name length, the name, a two-byte type code
 * and the value bytes that code calls for. Parameterised suites cover the value kinds and the
 * malformed forms; single tests cover lookup, growth, clearing and unusual counts.
 */
#include "recordset/variant_tag_bag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "stream/failure_text.h"
#include "stream/stream_fixtures.h"

namespace qel {
namespace {

using testing::Bytes;
using testing::Contents;
using testing::FailureOf;
using testing::Fill;
using testing::LengthBytes;

std::string Saved(const TqelVariantTagBag& bag) {
  TMemoryStream stream;
  bag.SaveToStream(stream);
  return Contents(stream);
}

// Loads into the caller's bag as it stands, so a test can put stale tags in first. A malformed tag
// leaves here as an exception, not as false.
bool Load(TqelVariantTagBag& bag, const std::string& bytes) {
  TMemoryStream stream;
  Fill(stream, bytes);
  return bag.LoadFromStream(stream);
}

// The form of a bag holding the one tag "a": count 1, name length 1, "a".
const std::string kOneTagA = Bytes({1, 0, 0, 0, 1, 0, 0, 0, 'a'});

struct ValueCase {
  const char* name;
  Variant value;
  std::string bytes;  // type code and value bytes, worked out from the type table
  // Differs from value where the form does not keep the kind: Smallint and Byte come back as
  // Integer, and Single, Currency and Date as Double.
  Variant read_back;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.name;
}

class VariantTagBagValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(VariantTagBagValues, WritesTheTypeCodeAndValueBytes) {
  const ValueCase& c = GetParam();
  TqelVariantTagBag bag;
  bag.SetValue("a", c.value);
  EXPECT_EQ(Saved(bag), kOneTagA + c.bytes);
}

TEST_P(VariantTagBagValues, ReadsTheValueBackAsItsStoredKind) {
  const ValueCase& c = GetParam();
  TqelVariantTagBag bag;
  ASSERT_TRUE(Load(bag, kOneTagA + c.bytes));
  ASSERT_EQ(bag.GetCount(), 1);
  // The tag was stored as "a"; asking for "A" shows that loaded names are also found without case.
  EXPECT_EQ(bag.GetValue("A"), c.read_back);
  // The kind is compared by itself, so the test does not rest on equality telling an integer from
  // a double of the same value.
  EXPECT_EQ(bag.GetValue("a").Type(), c.read_back.Type());
}

// Small integers are widened to four bytes, so Smallint -2 is FE FF FF FF. Single, Currency and
// Date are stored as eight-byte doubles: 0.25 is 0x3FD0000000000000, which ends in D0 3F. The
// string code is 256, hence the bytes 0, 1.
INSTANTIATE_TEST_SUITE_P(
    Types, VariantTagBagValues,
    ::testing::Values(
        ValueCase{"Empty", Variant(), Bytes({0, 0}), Variant()},
        ValueCase{"Null", Variant::Null(), Bytes({1, 0}), Variant::Null()},
        ValueCase{"Smallint", Variant::Smallint(-2), Bytes({2, 0, 0xFE, 0xFF, 0xFF, 0xFF}),
                  Variant(-2)},
        ValueCase{"Integer", Variant(0x12345678), Bytes({3, 0, 0x78, 0x56, 0x34, 0x12}),
                  Variant(0x12345678)},
        ValueCase{"Byte", Variant::Byte(200), Bytes({17, 0, 200, 0, 0, 0}), Variant(200)},
        ValueCase{"Single", Variant::Single(0.25f), Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0xD0, 0x3F}),
                  Variant(0.25)},
        ValueCase{"Double", Variant(-1.5), Bytes({5, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0xBF}),
                  Variant(-1.5)},
        ValueCase{"Currency", Variant::Currency(1.5), Bytes({6, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}),
                  Variant(1.5)},
        ValueCase{"Date", Variant::Date(2.0), Bytes({7, 0, 0, 0, 0, 0, 0, 0, 0, 0x40}),
                  Variant(2.0)},
        ValueCase{"String", Variant("hi"), Bytes({0, 1, 2, 0, 0, 0, 'h', 'i'}), Variant("hi")},
        ValueCase{"EmptyString", Variant(""), Bytes({0, 1, 0, 0, 0, 0}), Variant("")},
        ValueCase{"True", Variant(true), Bytes({11, 0, 0xFF, 0xFF}), Variant(true)},
        ValueCase{"False", Variant(false), Bytes({11, 0, 0, 0}), Variant(false)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VariantTagBag, ReadsWideStringsAndAnyNonzeroBoolean) {
  TqelVariantTagBag bag;
  // The boolean is stored as 1, not as the 0xFFFF that a saved true has, and must still read as
  // true.
  ASSERT_TRUE(Load(bag, Bytes({2, 0, 0, 0}) + LengthBytes(1) + "w" +
                            Bytes({8, 0, 3, 0, 0, 0, 'a', 'b', 'c'}) + LengthBytes(1) + "b" +
                            Bytes({11, 0, 1, 0})));
  EXPECT_EQ(bag.GetValue("w"), Variant("abc"));
  EXPECT_EQ(bag.GetValue("b"), Variant(true));
}

TEST(VariantTagBag, ValueOfATypeWithoutLayoutIsWrittenAsItsTypeCodeAlone) {
  std::vector<std::string> debug;
  // The sink's lambda refers to the local vector, so the previous sink has to be put back before
  // the test ends.
  const platform::DebugSink previous =
      platform::SetDebugSink([&debug](const std::string& text) { debug.push_back(text); });
  TqelVariantTagBag bag;
  bag.SetValue("a", Variant(int64_t{5}));
  // EXPECT rather than ASSERT: a mismatch must not leave the test before the sink is restored.
  EXPECT_EQ(Saved(bag), kOneTagA + Bytes({20, 0}));
  platform::SetDebugSink(previous);
  EXPECT_EQ(debug, std::vector<std::string>{"unknown type"});
}

TEST(VariantTagBag, SavesTagsInInsertionOrder) {
  TqelVariantTagBag bag;
  bag.SetValue("z", Variant(1));
  bag.SetValue("a", Variant());
  // Replaces the value of "z" in place: the tag keeps its first position and its lower-case
  // spelling, and the count stays 2.
  bag.SetValue("Z", Variant(2));
  EXPECT_EQ(Saved(bag),
            Bytes({2, 0, 0, 0, 1, 0, 0, 0, 'z', 3, 0, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0}));
}

TEST(VariantTagBag, NamesAreFoundWithoutCaseAndKeepTheirFirstSpelling) {
  TqelVariantTagBag bag;
  EXPECT_EQ(bag.GetCount(), 0);
  // Looking up a missing name must not add it; otherwise the spelling kept below would be "action"
  // and not "Action".
  EXPECT_TRUE(bag.GetValue("action").IsEmpty());
  bag.SetValue("Action", Variant("register"));
  bag.SetValue("ACTION", Variant("trigger"));
  EXPECT_EQ(bag.GetCount(), 1);
  EXPECT_EQ(bag.GetName(0), "Action");
  EXPECT_EQ(bag.GetValue("action"), Variant("trigger"));
  EXPECT_TRUE(bag.GetValue("absent").IsEmpty());
}

TEST(VariantTagBag, ThirtyFirstNameGrowsTheArrayByThirtySlots) {
  TqelVariantTagBag bag;
  EXPECT_EQ(bag.Capacity(), 30);
  for (int i = 0; i < 30; ++i) bag.SetValue("tag" + std::to_string(i), Variant(i));
  EXPECT_EQ(bag.Capacity(), 30);
  bag.SetValue("tag30", Variant(30));
  EXPECT_EQ(bag.Capacity(), 60);
  ASSERT_EQ(bag.GetCount(), 31);
  // Growing must carry over the earlier names and values, and lookup must still find them.
  for (int i = 0; i < 31; ++i) {
    EXPECT_EQ(bag.GetName(i), "tag" + std::to_string(i));
    EXPECT_EQ(bag.GetValue("TAG" + std::to_string(i)), Variant(i));
  }
}

TEST(VariantTagBag, ManyNamesStayFoundAsTheIndexGrows) {
  TqelVariantTagBag bag;
  for (int i = 0; i < 1000; ++i) bag.SetValue("name" + std::to_string(i), Variant(i));
  EXPECT_EQ(bag.GetCount(), 1000);
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(bag.GetValue("NAME" + std::to_string(i)), Variant(i)) << i;
  TqelVariantTagBag copy;
  ASSERT_TRUE(Load(copy, Saved(bag)));
  EXPECT_EQ(Saved(copy), Saved(bag));
  EXPECT_EQ(copy.GetValue("name999"), Variant(999));
}

TEST(VariantTagBag, ClearEmptiesTheBagAndResetsTheArray) {
  TqelVariantTagBag bag;
  // Forty tags take the capacity from 30 to 60, so the return to 30 after clearing can be seen.
  for (int i = 0; i < 40; ++i) bag.SetValue("t" + std::to_string(i), Variant(i));
  bag.Clear();
  EXPECT_EQ(bag.GetCount(), 0);
  EXPECT_EQ(bag.Capacity(), 30);
  EXPECT_TRUE(bag.GetValue("t1").IsEmpty());
  bag.SetValue("t1", Variant(1));
  EXPECT_EQ(bag.GetValue("t1"), Variant(1));
}

TEST(VariantTagBag, NameOutsideTheTagsRaises) {
  TqelVariantTagBag bag;
  bag.SetValue("a", Variant(1));
  // Index 1 lies within the 30 slots but past the single tag, so the check has to be against the
  // count and not the capacity.
  EXPECT_EQ(FailureOf([&] { bag.GetName(1); }), "Exception: List index out of bounds (1)");
}

TEST(VariantTagBag, StreamShorterThanACountLoadsAsFalseAndEmpty) {
  TqelVariantTagBag bag;
  bag.SetValue("stale", Variant(1));
  // Three bytes cannot hold the four-byte count. That gives false without an exception, and the
  // old tags are gone by then.
  EXPECT_FALSE(Load(bag, Bytes({1, 0, 0})));
  EXPECT_EQ(bag.GetCount(), 0);
  EXPECT_TRUE(bag.GetValue("stale").IsEmpty());
}

TEST(VariantTagBag, CountOfZeroOrLessLoadsAsTrueAndEmpty) {
  // 0xFFFFFFFF reads as the signed count -1. The tag bytes that follow must be left unread in both
  // cases.
  for (const std::string& count : {LengthBytes(0), LengthBytes(0xFFFFFFFF)}) {
    TqelVariantTagBag bag;
    bag.SetValue("stale", Variant(1));
    EXPECT_TRUE(Load(bag, count + LengthBytes(1) + "x" + Bytes({0, 0})));
    EXPECT_EQ(bag.GetCount(), 0);
  }
}

struct BadBagCase {
  const char* name;
  std::string bytes;
  std::string failure;
  // Tags left in the bag after the failure: those read completely before the bad one.
  int32_t tags_kept;
};

void PrintTo(const BadBagCase& c, std::ostream* os) {
  *os << c.name;
}

class VariantTagBagBadForm : public ::testing::TestWithParam<BadBagCase> {};

TEST_P(VariantTagBagBadForm, FailsAndKeepsTheTagsReadBefore) {
  const BadBagCase& c = GetParam();
  TqelVariantTagBag bag;
  EXPECT_EQ(FailureOf([&] { Load(bag, c.bytes); }), c.failure);
  EXPECT_EQ(bag.GetCount(), c.tags_kept);
  if (c.tags_kept > 0) {
    EXPECT_EQ(bag.GetValue("first"), Variant(1));
  }
  // Room must not be reserved from the count in the stream: HugeCount claims 2147483647 tags but
  // holds one.
  EXPECT_LE(bag.Capacity(), 60);
}

// A first tag "first" = 1 that reads well, for the cases that fail on the tag after it.
const std::string kFirst = LengthBytes(5) + "first" + Bytes({3, 0, 1, 0, 0, 0});
const std::string kBagReadError = "EReadError: Stream read error";

// A negative or huge length must end as a read error like a merely short stream. In NameTwice, "B"
// clashes with "b" because names ignore case; the message gives the second spelling, and "first"
// and "b" stay, hence 2.
INSTANTIATE_TEST_SUITE_P(
    Forms, VariantTagBagBadForm,
    ::testing::Values(
        BadBagCase{"ShortName", LengthBytes(2) + kFirst + LengthBytes(9) + "sec", kBagReadError, 1},
        BadBagCase{"NoTypeCode", LengthBytes(2) + kFirst + LengthBytes(1) + "x" + Bytes({3}),
                   kBagReadError, 1},
        BadBagCase{"ShortInteger",
                   LengthBytes(2) + kFirst + LengthBytes(1) + "x" + Bytes({3, 0, 1, 0}),
                   kBagReadError, 1},
        BadBagCase{"ShortDouble",
                   LengthBytes(2) + kFirst + LengthBytes(1) + "x" + Bytes({5, 0, 1, 2, 3}),
                   kBagReadError, 1},
        BadBagCase{"ShortString",
                   LengthBytes(2) + kFirst + LengthBytes(1) + "x" + Bytes({0, 1, 4, 0, 0, 0, 'a'}),
                   kBagReadError, 1},
        BadBagCase{"NegativeNameLength", LengthBytes(1) + LengthBytes(0xFFFFFFFE) + "x",
                   kBagReadError, 0},
        BadBagCase{"HugeNameLength", LengthBytes(1) + LengthBytes(0x7FFFFFF0) + "x", kBagReadError,
                   0},
        BadBagCase{"HugeStringLength",
                   LengthBytes(2) + kFirst + LengthBytes(1) + "x" + Bytes({0, 1}) +
                       LengthBytes(0x7FFFFFF0) + "abc",
                   kBagReadError, 1},
        BadBagCase{"HugeCount", LengthBytes(0x7FFFFFFF) + kFirst, kBagReadError, 1},
        BadBagCase{"UnknownTypeCode",
                   LengthBytes(3) + kFirst + LengthBytes(3) + "odd" + Bytes({20, 0}) + kFirst,
                   "EReadError: Unknown variant type 20 in tag odd", 1},
        BadBagCase{"NameTwice",
                   LengthBytes(3) + kFirst + LengthBytes(1) + "b" + Bytes({0, 0}) + LengthBytes(1) +
                       "B" + Bytes({0, 0}),
                   "Exception: Duplicated item: B", 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel
