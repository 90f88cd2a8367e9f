/*
 * Pins down the byte format of TqelStream in both directions and its handling of the stream it
 * wraps. Integers are 4 bytes with the low byte first, strings and blocks carry such an integer as
 * their length, and WriteChars adds nothing to its text. Writing is compared with expected bytes;
 * reading starts from bytes put in with WriteChars, after which the position must go back to 0.
 * ReadString and ReadDataString share one layout but part ways on bad lengths, so a table gives
 * the message and class for each. The last tests cover who destroys the inner stream and how calls
 * reach it.
 */
#include "stream/qel_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <ostream>

#include "stream/stream_fixtures.h"

namespace qel {
namespace {

using testing::Bytes;
using testing::Contents;
using testing::Fill;
using testing::kReadStringError;
using testing::LengthBytes;

// --- Writing: every encoding against bytes worked out by hand ---

struct WriteCase {
  const char* name;
  // The calls to try, run on a fresh stream; bytes is the full content they must leave behind.
  std::function<void(TqelStream&)> write;
  std::string bytes;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name;
}

class TypedWrite : public ::testing::TestWithParam<WriteCase> {};

// The stream is built without an inner one and keeps its data in memory, where Contents can read
// it back.
TEST_P(TypedWrite, WritesLittleEndianBytes) {
  TqelStream stream;
  GetParam().write(stream);
  EXPECT_EQ(Contents(stream), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, TypedWrite,
    ::testing::Values(
        WriteCase{"IntegerZero", [](TqelStream& s) { s.WriteInteger(0); }, Bytes({0, 0, 0, 0})},
        WriteCase{"IntegerOne", [](TqelStream& s) { s.WriteInteger(1); }, Bytes({1, 0, 0, 0})},
        WriteCase{"IntegerMinusTwo", [](TqelStream& s) { s.WriteInteger(-2); },
                  Bytes({0xFE, 0xFF, 0xFF, 0xFF})},
        WriteCase{"IntegerMixed", [](TqelStream& s) { s.WriteInteger(0x12345678); },
                  Bytes({0x78, 0x56, 0x34, 0x12})},
        WriteCase{"IntegerLowest",
                  [](TqelStream& s) { s.WriteInteger(std::numeric_limits<int32_t>::min()); },
                  Bytes({0, 0, 0, 0x80})},
        WriteCase{"EmptyString", [](TqelStream& s) { s.WriteString(""); }, Bytes({0, 0, 0, 0})},
        WriteCase{"String", [](TqelStream& s) { s.WriteString("abc"); },
                  Bytes({3, 0, 0, 0, 'a', 'b', 'c'})},
        WriteCase{"StringKeepsAnsiBytes", [](TqelStream& s) { s.WriteString("\xE7"); },
                  Bytes({1, 0, 0, 0, 0xE7})},
        WriteCase{"StringWithZeroByte",
                  [](TqelStream& s) { s.WriteString(std::string("a\0b", 3)); },
                  Bytes({3, 0, 0, 0, 'a', 0, 'b'})},
        WriteCase{"EmptyDataString", [](TqelStream& s) { s.WriteDataString(""); },
                  Bytes({0, 0, 0, 0})},
        WriteCase{"DataString", [](TqelStream& s) { s.WriteDataString("xy"); },
                  Bytes({2, 0, 0, 0, 'x', 'y'})},
        WriteCase{"EmptyChars", [](TqelStream& s) { s.WriteChars(""); }, ""},
        WriteCase{"Chars", [](TqelStream& s) { s.WriteChars("ok"); }, "ok"},
        WriteCase{"EmptyBlock",
                  [](TqelStream& s) {
                    // An empty source still writes its length, so a reader finds a block of size 0
                    // and not a gap.
                    TMemoryStream source;
                    s.WriteStream(source);
                  },
                  Bytes({0, 0, 0, 0})},
        WriteCase{"Block",
                  [](TqelStream& s) {
                    TMemoryStream source;
                    Fill(source, "xyz");
                    s.WriteStream(source);
                  },
                  Bytes({3, 0, 0, 0, 'x', 'y', 'z'})},
        WriteCase{"BlockOf300",
                  [](TqelStream& s) {
                    TMemoryStream source;
                    // 300 is 0x012C, so the length takes two bytes that are not zero, 2C then 01,
                    // which shows the byte order.
                    Fill(source, std::string(300, 'q'));
                    s.WriteStream(source);
                  },
                  Bytes({0x2C, 0x01, 0, 0}) + std::string(300, 'q')},
        WriteCase{"Sequence",
                  [](TqelStream& s) {
                    // 258 is 0x0102 and comes out as 2, 1, 0, 0. The values follow one another
                    // without padding or type marks, so a reader has to know the order.
                    s.WriteInteger(258);
                    s.WriteString("A");
                    s.WriteChars("B");
                  },
                  Bytes({2, 1, 0, 0, 1, 0, 0, 0, 'A', 'B'})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TypedStream, WriteStreamTakesTheSourceFromItsCurrentPosition) {
  TMemoryStream source;
  Fill(source, "abcdef");
  // Four bytes are left from here while the length announces 6, so the copy runs short. A caller
  // has to rewind the source first.
  source.SetPosition(2);
  TqelStream stream;
  // The length is the whole size; a short source is a copy failure.
  EXPECT_THROW(stream.WriteStream(source), Exception);
  source.SetPosition(0);
  // A new stream, so that nothing the failed attempt wrote can mix with the bytes compared below.
  TqelStream again;
  again.WriteStream(source);
  EXPECT_EQ(Contents(again), Bytes({6, 0, 0, 0}) + "abcdef");
}

// --- Reading: hand-made bytes back into values ---

TEST(TypedStream, ReadsIntegersAndStringsFromHandMadeBytes) {
  TqelStream stream;
  // Five values in 25 bytes: -2, 0x12345678, "abc" behind its length, an empty string that is only
  // a length, and two characters whose second is a zero byte.
  stream.WriteChars(Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12, 3, 0, 0,   0, 'a',
                           'b',  'c',  0,    0,    0,    0,    2,    0,    0, 0, 'x', 0}));
  stream.SetPosition(0);
  EXPECT_EQ(stream.ReadInteger(), -2);
  EXPECT_EQ(stream.ReadInteger(), 0x12345678);
  EXPECT_EQ(stream.ReadString(), "abc");
  EXPECT_EQ(stream.ReadString(), "");
  EXPECT_EQ(stream.ReadDataString(), std::string("x\0", 2));
  // Nothing is left over, so each read consumed exactly its own bytes, including the empty
  // string's 4.
  EXPECT_EQ(stream.Position(), stream.Size());
}

// Three bytes are too few for an integer, and the read raises instead of filling up the missing
// one. An exception of another class would pass the handler and fail the test.
TEST(TypedStream, ReadIntegerNeedsFourBytes) {
  TqelStream stream;
  stream.WriteChars(Bytes({1, 2, 3}));
  stream.SetPosition(0);
  try {
    stream.ReadInteger();
    FAIL() << "no failure";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
}

// One input with its outcome. An empty error means the read must succeed and return text;
// otherwise error and error_class describe the exception, and text is not looked at.
struct ReadCase {
  const char* name;
  std::string bytes;
  bool data_string;   // ReadDataString instead of ReadString
  std::string text;   // the result when no failure is expected
  std::string error;  // the message of the expected failure
  std::string error_class;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class TypedRead : public ::testing::TestWithParam<ReadCase> {};

// Both ways out are checked. A read that returns although a failure was expected trips over the
// non-empty error, and an unexpected exception trips over the comparison of its message with the
// empty one.
TEST_P(TypedRead, ReadsOrFailsWithTheSystemMessage) {
  const ReadCase& c = GetParam();
  TqelStream stream;
  stream.WriteChars(c.bytes);
  stream.SetPosition(0);
  try {
    const std::string text = c.data_string ? stream.ReadDataString() : stream.ReadString();
    EXPECT_TRUE(c.error.empty()) << "expected: " << c.error;
    EXPECT_EQ(text, c.text);
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), c.error);
    EXPECT_EQ(e.ClassName(), c.error_class);
  }
}

// ReadString raises this text too, for a length of 70000 that runs past the end.
const std::string kReadDataStringError =
    "Invalid string size reading string in TqelStream.ReadDataString";

// With 100 bytes present, a length of 70000 gives the same message from both methods, while 60000
// gives each its own: the replaced text from ReadString, the plain EReadError from ReadDataString.
// A negative length is an empty string to ReadString but a read error to ReadDataString. The 65535
// and 70000 byte strings that fit show that neither size is refused as such.
INSTANTIATE_TEST_SUITE_P(
    Lengths, TypedRead,
    ::testing::Values(
        ReadCase{"StringShortLength", Bytes({5, 0, 0}), false, "", kReadStringError, "Exception"},
        ReadCase{"StringNoLength", "", false, "", kReadStringError, "Exception"},
        ReadCase{"StringLongPastEnd", LengthBytes(70000) + std::string(100, 'a'), false, "",
                 kReadDataStringError, "Exception"},
        ReadCase{"StringShortPastEnd", LengthBytes(60000) + std::string(100, 'a'), false, "",
                 kReadStringError, "Exception"},
        ReadCase{"StringLongThatFits", LengthBytes(70000) + std::string(70000, 'b'), false,
                 std::string(70000, 'b'), "", ""},
        ReadCase{"StringLongestShort", LengthBytes(65535) + std::string(65535, 'c'), false,
                 std::string(65535, 'c'), "", ""},
        ReadCase{"StringNegativeLength", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), false, "", "", ""},
        ReadCase{"StringZeroLength", Bytes({0, 0, 0, 0, 'a'}), false, "", "", ""},
        ReadCase{"DataStringShortLength", Bytes({5, 0, 0}), true, "", "Stream read error",
                 "EReadError"},
        ReadCase{"DataStringLongPastEnd", LengthBytes(70000) + std::string(100, 'a'), true, "",
                 kReadDataStringError, "Exception"},
        ReadCase{"DataStringShortPastEnd", LengthBytes(60000) + std::string(100, 'a'), true, "",
                 "Stream read error", "EReadError"},
        ReadCase{"DataStringNegativeLength", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), true, "",
                 "Stream read error", "EReadError"},
        ReadCase{"DataStringLongThatFits", LengthBytes(70000) + std::string(70000, 'd'), true,
                 std::string(70000, 'd'), "", ""},
        ReadCase{"DataStringZeroLength", Bytes({0, 0, 0, 0}), true, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream whose reads fail after its first four bytes.
class BrokenMemoryStream : public TMemoryStream {
 public:
  int64_t Read(void* buffer, int64_t count) override {
    // The length at bytes 0 to 3 can still be read; the text behind it starts at position 4 and
    // fails.
    if (Position() >= 4) throw EStreamError("device gone");
    return TMemoryStream::Read(buffer, count);
  }
};

// Only the message is replaced. The class stays EStreamError, so a handler that picks by class
// still matches, while "device gone" no longer appears.
TEST(TypedStream, ReadStringReplacesTheMessageOfAFailedRead) {
  BrokenMemoryStream inner;
  Fill(inner, LengthBytes(3) + "abc");
  TqelStream stream(inner);
  try {
    stream.ReadString();
    FAIL() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), kReadStringError);
    EXPECT_EQ(e.ClassName(), "EStreamError");
  }
}

// --- The inner stream ---

class CountedStream : public TMemoryStream {
 public:
  // Counts instead of setting a flag, so a stream destroyed twice would show as well. The counter
  // has to outlive the stream.
  explicit CountedStream(int& destroyed) : destroyed_(destroyed) {}
  ~CountedStream() override { ++destroyed_; }

 private:
  int& destroyed_;
};

TEST(TypedStream, FreesOnlyAnInnerStreamItOwns) {
  int destroyed = 0;
  // Lives on the stack, so a wrapper that deleted it would break the program. It is declared after
  // the counter and therefore goes first, while the counter still exists.
  CountedStream kept(destroyed);
  { TqelStream borrowed(kept); }
  { TqelStream borrowed(&kept, false); }
  // Neither a reference nor a pointer passed with false hands over ownership.
  EXPECT_EQ(destroyed, 0);
  { TqelStream owner(std::make_unique<CountedStream>(destroyed)); }
  // A unique_ptr hands over ownership, so the count rises when the wrapper goes out of scope. A
  // raw pointer passed with true does the same below.
  EXPECT_EQ(destroyed, 1);
  { TqelStream owner(std::make_unique<CountedStream>(destroyed).release(), true); }
  EXPECT_EQ(destroyed, 2);
}

TEST(TypedStream, PassesReadsWritesSeeksAndSizeToTheInnerStream) {
  TMemoryStream inner;
  TqelStream stream(inner);
  stream.WriteString("hello");
  EXPECT_EQ(inner.Size(), 9);
  // 9 bytes are 4 of length and 5 of text, so 5 back from the end is the first letter, at position
  // 4.
  EXPECT_EQ(stream.Seek(-5, SeekOrigin::kEnd), 4);
  EXPECT_EQ(inner.Position(), 4);
  // Cuts the text to "he" and keeps the position at 4, which is why the read below needs no seek.
  stream.SetSize(6);
  EXPECT_EQ(inner.Size(), 6);
  char two[2];
  EXPECT_EQ(stream.Read(two, 2), 2);
  EXPECT_EQ(std::string(two, 2), "he");
  // With no inner stream given, the wrapper makes a memory stream of its own, as the cast below
  // confirms.
  TqelStream own_memory(nullptr, true);
  own_memory.WriteInteger(7);
  EXPECT_NE(dynamic_cast<TMemoryStream*>(&own_memory.Inner()), nullptr);
  EXPECT_EQ(own_memory.Size(), 4);
}

}  // namespace
}  // namespace qel
