/*
 * Checks a bag of named text values and its binary form: a 32-bit count, low byte first, then a
 * length-prefixed name and value for each tag. Tags are kept sorted by name without regard to
 * case, and that order is also the order of saving. Tests build a form by hand with TagBytes or
 * get one from Saved, load it, and compare names, values or the bytes of a second save. The last
 * group cuts a form short at different places and checks both the error and the tags that were
 * already read.
 */
#include "recordset/tag_bag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/failure_text.h"
#include "stream/stream_fixtures.h"

namespace qel {
namespace {

using testing::Bytes;
using testing::Contents;
using testing::FailureOf;
using testing::Fill;
using testing::LengthBytes;

// Builds a string of its own for each name, so the list stays valid when the bag changes later.
std::vector<std::string> Names(const TqelTagBag& bag) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < bag.GetCount(); ++i) names.emplace_back(bag.GetName(i));
  return names;
}

// Two bags with the same saved bytes agree in names, spelling, order and values, so tests use this
// to compare whole bags.
std::string Saved(const TqelTagBag& bag) {
  TMemoryStream stream;
  bag.SaveToStream(stream);
  return Contents(stream);
}

// One tag of the stream form: length-prefixed name and value.
std::string TagBytes(const std::string& name, const std::string& value) {
  // Lengths count bytes and no terminator is written: TagBytes("a", "1") is 4 + 1 + 4 + 1 = 10
  // bytes.
  return LengthBytes(static_cast<uint32_t>(name.size())) + name +
         LengthBytes(static_cast<uint32_t>(value.size())) + value;
}

// Even an empty bag writes its count, so a reader always finds the four bytes it starts with.
TEST(TagBag, EmptyBagSavesAsAZeroCount) {
  TqelTagBag bag;
  EXPECT_EQ(bag.GetCount(), 0);
  EXPECT_EQ(Saved(bag), Bytes({0, 0, 0, 0}));
}

// The form is 4 + 10 + 9 = 23 bytes. An empty value keeps its tag and its length field; only the
// value's bytes are absent.
TEST(TagBag, SavesTagsInSortedOrderWithEmptyValuesAsZeroLength) {
  TqelTagBag bag;
  bag.SetTag("b", "");
  bag.SetTag("A", "x");
  EXPECT_EQ(Saved(bag), Bytes({2, 0, 0, 0,                        // count
                               1, 0, 0, 0, 'A', 1, 0, 0, 0, 'x',  // A = x
                               1, 0, 0, 0, 'b', 0, 0, 0, 0}));    // b = ""
}

// The second call replaces the value but not the name, so the spelling that gets listed and saved
// depends on who set the tag first.
TEST(TagBag, SetTagOfAKnownNameKeepsItsFirstSpelling) {
  TqelTagBag bag;
  bag.SetTag("SessionId", "1");
  bag.SetTag("SESSIONID", "2");
  EXPECT_EQ(Names(bag), std::vector<std::string>{"SessionId"});
  EXPECT_EQ(bag.GetTag("sessionid"), "2");
}

// Asked once on an empty bag and once with another tag present. An empty result therefore doesn't
// tell an absent tag from one whose value is empty; the list of names does.
TEST(TagBag, AbsentNameReadsAsEmpty) {
  TqelTagBag bag;
  EXPECT_EQ(bag.GetTag("QELREQUEST/DEFAULTDS/1.0"), "");
  bag.SetTag("other", "1");
  EXPECT_EQ(bag.GetTag("QELREQUEST/DEFAULTDS/1.0"), "");
}

// The underscore is 0x5F, after 'Z' (0x5A) and before 'a' (0x61). Comparing names folded to
// capitals would put "_z" last instead of first. A name that is the start of another, such as "A"
// and "a1", comes before it.
TEST(TagBag, NamesSortWithoutCaseAndPunctuationBeforeLetters) {
  TqelTagBag bag;
  for (const char* name : {"b", "QELREQUEST/DEFAULTDS/1.0", "A", "_z", "Q", "a1"})
    bag.SetTag(name, "v");
  EXPECT_EQ(Names(bag),
            (std::vector<std::string>{"_z", "A", "a1", "b", "Q", "QELREQUEST/DEFAULTDS/1.0"}));
}

// Case folding must cover the accented letters of the code page: \xE9 and \xC9 count as the same
// letter.
TEST(TagBag, AccentedCapitalsNameTheSameTag) {
  TqelTagBag bag;
  bag.SetTag("\xE9poca", "1");  // "época" in Windows-1252
  bag.SetTag("\xC9POCA", "2");  // "ÉPOCA"
  EXPECT_EQ(Names(bag), std::vector<std::string>{"\xE9poca"});
  EXPECT_EQ(bag.GetTag("\xC9poca"), "2");
}

// Loading treats a repeated name the other way round from SetTag: the first value wins, so "alpha"
// is "2" and not "3". The dropped tag is still read past, which leaves the stream at its end,
// after 4 + 13 + 14 + 14 = 45 bytes.
TEST(TagBag, LoadSortsTheTagsAndKeepsTheFirstValueOfARepeatedName) {
  TMemoryStream stream;
  Fill(stream,
       LengthBytes(3) + TagBytes("zeta", "1") + TagBytes("Alpha", "2") + TagBytes("ALPHA", "3"));
  TqelTagBag bag;
  bag.SetTag("stale", "x");
  bag.LoadFromStream(stream);
  EXPECT_EQ(Names(bag), (std::vector<std::string>{"Alpha", "zeta"}));
  EXPECT_EQ(bag.GetTag("alpha"), "2");
  EXPECT_EQ(bag.GetTag("stale"), "");
  EXPECT_EQ(stream.Position(), stream.Size());
}

// 0xFFFFFFFF is -1 as a signed count. In both cases the old tags go and the tag after the count
// isn't read.
TEST(TagBag, CountOfZeroOrLessLoadsAnEmptyBag) {
  for (const std::string& count : {LengthBytes(0), LengthBytes(0xFFFFFFFF)}) {
    TqelTagBag bag;
    bag.SetTag("stale", "x");
    bag.LoadFromString(count + TagBytes("unread", "1"));
    EXPECT_EQ(bag.GetCount(), 0);
  }
}

// A value of 70000 bytes is longer than a 16-bit length could state (65535). The empty tag is
// checked through the names and the saved bytes, as GetTag would give the same answer if it were
// lost.
TEST(TagBag, SavedFormLoadsBack) {
  TqelTagBag bag;
  bag.SetTag("QELREQUEST/DEFAULTDS/1.0", "firebird");
  bag.SetTag("user", std::string(70000, 'u'));
  bag.SetTag("empty", "");
  TqelTagBag copy;
  copy.LoadFromString(Saved(bag));
  EXPECT_EQ(Names(copy), Names(bag));
  EXPECT_EQ(copy.GetTag("user"), std::string(70000, 'u'));
  EXPECT_EQ(copy.GetTag("QELREQUEST/DEFAULTDS/1.0"), "firebird");
  EXPECT_EQ(Saved(copy), Saved(bag));
}

// The later change to the source shows that Assign copies the values instead of sharing them.
TEST(TagBag, AssignReplacesEveryTag) {
  TqelTagBag source;
  source.SetTag("a", "1");
  source.SetTag("b", "2");
  TqelTagBag target;
  target.SetTag("c", "3");
  target.Assign(source);
  EXPECT_EQ(Names(target), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(target.GetTag("b"), "2");
  source.SetTag("a", "changed");
  EXPECT_EQ(target.GetTag("a"), "1");
}

// A form read from memory and the same form read from a stream give the same bag, a name
// of length zero or below (no bytes) included.
TEST(TagBag, FormFromMemoryReadsAsTheStreamReadsIt) {
  // The forms cover unsorted and repeated names, a name length of -1 followed directly by its
  // value "v", and bytes after the last counted tag. The count alone decides where reading ends,
  // so "trailing" must not disturb the result.
  const std::vector<std::string> forms = {
      LengthBytes(3) + TagBytes("zeta", "1") + TagBytes("Alpha", "2") + TagBytes("ALPHA", "3"),
      LengthBytes(2) + LengthBytes(0xFFFFFFFF) + LengthBytes(1) + "v" + TagBytes("b", ""),
      LengthBytes(1) + TagBytes("QELREQUEST/DEFAULTDS/1.0", std::string(300, 'x')) + "trailing",
  };
  for (const std::string& form : forms) {
    TMemoryStream stream;
    Fill(stream, form);
    TqelTagBag streamed, from_memory;
    streamed.LoadFromStream(stream);
    // Only this bag starts with a tag, so the comparison also fails if loading from memory keeps
    // old content.
    from_memory.SetTag("stale", "x");
    from_memory.LoadFromString(form);
    EXPECT_EQ(Names(from_memory), Names(streamed));
    EXPECT_EQ(Saved(from_memory), Saved(streamed));
  }
}

// Values written over again and again, longer and shorter, read back as the last ones and
// save as a bag that only ever held those.
TEST(TagBag, RewrittenValuesKeepTheLastAndSaveAsAFreshBag) {
  // As 7 and 40 have no common factor, the lengths run through every value from 0 to 39: 0, 7, 14,
  // 21, 28, 35, 2 and so on. A value is thus rewritten both longer and shorter, and sometimes
  // empty.
  TqelTagBag bag;
  for (int round = 0; round < 300; ++round) {
    for (const char* name : {"QELREQUEST/TRACE_LEVEL/1.0", "b", "QELREQUEST/INTENT/1.0"})
      bag.SetTag(name, std::string(static_cast<std::size_t>((round * 7) % 40), 'a' + round % 26));
  }
  // The last round is 299: 2093 % 40 = 13 bytes of the letter 'a' + 13, so each tag ends as
  // thirteen times 'n'. Leftovers of longer values would show in the saved bytes.
  TqelTagBag fresh;
  for (const char* name : {"QELREQUEST/TRACE_LEVEL/1.0", "b", "QELREQUEST/INTENT/1.0"})
    fresh.SetTag(name, std::string(static_cast<std::size_t>((299 * 7) % 40), 'a' + 299 % 26));
  EXPECT_EQ(Saved(bag), Saved(fresh));
  EXPECT_EQ(bag.GetTag("b"), fresh.GetTag("b"));
}

// A name or value taken from the bag itself may be written back into it.
TEST(TagBag, ValueTakenFromTheBagItselfIsCopiedWhole) {
  // TagView and GetName may point into the bag's own storage. If SetTag moves or overwrites that
  // storage before it has copied its arguments, they change under it. The three calls try this
  // with a value that grows, one that shrinks, and a new tag that sorts in front of the others.
  TqelTagBag bag;
  const std::string long_value(100, 'v');
  bag.SetTag("source", long_value);
  bag.SetTag("other", "1");
  bag.SetTag("other", bag.TagView("source"));
  bag.SetTag(bag.GetName(1), bag.TagView("other").substr(10));  // "source", shorter
  bag.SetTag("new", bag.TagView("other"));
  EXPECT_EQ(bag.GetTag("other"), long_value);
  EXPECT_EQ(bag.GetTag("source"), long_value.substr(10));
  EXPECT_EQ(bag.GetTag("new"), long_value);
  EXPECT_EQ(bag.TagView("absent"), "");
}

// With one tag, index 1 is the first invalid one; a negative index must be refused as well.
TEST(TagBag, NameOutsideTheListRaises) {
  TqelTagBag bag;
  bag.SetTag("a", "1");
  EXPECT_EQ(FailureOf([&] { bag.GetName(1); }), "Exception: List index out of bounds (1)");
  EXPECT_EQ(FailureOf([&] { bag.GetName(-1); }), "Exception: List index out of bounds (-1)");
}

// A cut-off form, the class and message of the error it causes, and the names the bag holds after
// the failure.
struct TruncatedCase {
  const char* name;
  std::string bytes;
  std::string failure;
  std::vector<std::string> names_kept;
};

// GoogleTest finds this function by its argument type and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const TruncatedCase& c, std::ostream* os) {
  *os << c.name;
}

class TagBagTruncated : public ::testing::TestWithParam<TruncatedCase> {};

// A failed load doesn't roll back. Tags read in full before the cut stay in the bag, while the one
// being read is not added, so a caller that catches the error holds a partly filled bag.
TEST_P(TagBagTruncated, FailsWithTheTypedStreamMessageAndKeepsWhatWasRead) {
  const TruncatedCase& c = GetParam();
  TqelTagBag bag;
  EXPECT_EQ(FailureOf([&] { bag.LoadFromString(c.bytes); }), c.failure);
  EXPECT_EQ(Names(bag), c.names_kept);
}

// Shared by the cases cut inside a name, whether its length or its bytes run out. It stands before
// the suite that uses it because objects at namespace scope are initialized in their order within
// the source file.
const std::string kReadString =
    "Exception: Invalid string size reading string in TqelStream.ReadString";

// A missing or short value gives a plain read error instead of the name's message. The exception
// is a length of 0x7FFFFFFF with two bytes left, which is refused as an invalid size. The last
// argument makes the case names part of the test names, so they must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Forms, TagBagTruncated,
    ::testing::Values(
        TruncatedCase{"ShortCount", Bytes({1, 0}), "EReadError: Stream read error", {}},
        TruncatedCase{"NoName", LengthBytes(1), kReadString, {}},
        TruncatedCase{"ShortName", LengthBytes(1) + LengthBytes(5) + "ab", kReadString, {}},
        TruncatedCase{"NoValue",
                      LengthBytes(2) + TagBytes("a", "1") + LengthBytes(1) + "b",
                      "EReadError: Stream read error",
                      {"a"}},
        TruncatedCase{
            "ShortValue",
            LengthBytes(2) + TagBytes("a", "1") + LengthBytes(1) + "b" + LengthBytes(4) + "xy",
            "EReadError: Stream read error",
            {"a"}},
        TruncatedCase{"HugeValueLength",
                      LengthBytes(1) + LengthBytes(1) + "a" + LengthBytes(0x7FFFFFFF) + "xy",
                      "Exception: Invalid string size reading string in TqelStream.ReadDataString",
                      {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel
