/*
 * Runs the length-prefixed string and block readers and CopyStreams against in-memory streams, a
 * remote stream that records its reads, and streams that give or take less than asked. A test
 * fills a source, which leaves it at position 0, calls the function and then checks bytes and
 * positions and, where the route matters, the sizes of the reads. Failure tests mostly compare the
 * whole message, so its wording is part of the contract they hold. The copy tests together fix the
 * boundary cases: count zero, short sources, short writes, remote block sizes, the pool and
 * progress reports.
 */
#include "stream/stream_functions.h"

#include "foundation/assertion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <ostream>
#include <vector>

#include "stream/buffer_manager.h"
#include "stream/stream_counter.h"
#include "stream/stream_fixtures.h"

namespace qel {
namespace {

using testing::Bytes;
using testing::Contents;
using testing::Fill;
using testing::FullStream;
using testing::kReadStringError;
using testing::LengthBytes;
using testing::RecordingRemoteStream;

const std::string kNullTermError =
    "Invalid string size reading string in TqelStream.ReadStringWithNullTerm";
const std::string kCopyError = "Stream copy error at qelStreams.CopyStreams";

// Turns the pool on for one test and back off after it.
class UseBufferManagerScope {
 public:
  // The switch goes back to false rather than to its earlier value, so an inner scope that ends
  // would turn the pool off for an outer one too.
  UseBufferManagerScope() { SetUseBufferManager(true); }
  ~UseBufferManagerScope() { SetUseBufferManager(false); }
};

// --- ReadStringWithNullTerm ---

TEST(ReadStringWithNullTerm, KeepsOneZeroByteAfterTheText) {
  TMemoryStream stream;
  Fill(stream, Bytes({3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, '!'}));
  // The trailing zero is added by the reader and is not taken from the stream: the first call uses
  // 4 + 3 bytes, the second only its 4 length bytes, which ends at 11, just before the '!'. The
  // explicit lengths 4 and 1 are needed because a plain literal would stop at its zero byte.
  EXPECT_EQ(ReadStringWithNullTerm(stream), std::string("abc\0", 4));
  EXPECT_EQ(ReadStringWithNullTerm(stream), std::string("\0", 1));
  EXPECT_EQ(stream.Position(), 11);
}

struct NullTermFailure {
  // Becomes part of the test name, so it must be unique in the suite and hold only letters, digits
  // and underscores.
  const char* name;
  std::string bytes;
  std::string message;
  std::string class_name;
};

// GoogleTest finds this by argument lookup and prints the case by its name instead of its raw
// bytes.
void PrintTo(const NullTermFailure& c, std::ostream* os) {
  *os << c.name;
}

class ReadStringWithNullTermFailure : public ::testing::TestWithParam<NullTermFailure> {};

// The handler catches the base class, so the class name is compared as well to tell an assertion
// failure from a plain Exception.
TEST_P(ReadStringWithNullTermFailure, RaisesTheSystemMessage) {
  TMemoryStream stream;
  Fill(stream, GetParam().bytes);
  try {
    ReadStringWithNullTerm(stream);
    FAIL() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), GetParam().message);
    EXPECT_EQ(e.ClassName(), GetParam().class_name);
  }
}

// ShortLength fails inside the 4-byte length itself, hence the other message and class. 65536 is
// refused although all its bytes are there, 0xFFFFFFFF reads as -1, and a length of 10 has only 5
// bytes behind it.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ReadStringWithNullTermFailure,
    ::testing::Values(NullTermFailure{"ShortLength", Bytes({1, 0}), kReadStringError, "Exception"},
                      NullTermFailure{"TooLongEvenWhenPresent",
                                      LengthBytes(65536) + std::string(65536, 'x'), kNullTermError,
                                      "EAssertionFailed"},
                      NullTermFailure{"Negative", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'x'}),
                                      kNullTermError, "EAssertionFailed"},
                      NullTermFailure{"PastTheEnd", LengthBytes(10) + "12345", kNullTermError,
                                      "EAssertionFailed"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Blocks ---

TEST(ReadStreamBlock, CopiesTheBlockAndLeavesTheRest) {
  TMemoryStream source;
  Fill(source, Bytes({3, 0, 0, 0, 'a', 'b', 'c', 'd'}));
  TMemoryStream destination;
  ReadStreamBlock(source, destination);
  EXPECT_EQ(Contents(destination), "abc");
  EXPECT_EQ(source.Position(), 7);
}

// The second input is -2 in little-endian form. In both cases only the 4 length bytes are used up,
// so the 'a' stays unread.
TEST(ReadStreamBlock, CopiesNothingForAnEmptyOrNegativeLength) {
  for (const std::string& bytes :
       {Bytes({0, 0, 0, 0, 'a'}), Bytes({0xFE, 0xFF, 0xFF, 0xFF, 'a'})}) {
    TMemoryStream source;
    Fill(source, bytes);
    TMemoryStream destination;
    ReadStreamBlock(source, destination);
    EXPECT_EQ(destination.Size(), 0);
    EXPECT_EQ(source.Position(), 4);
  }
}

TEST(ReadStreamBlock, FailsOnABlockLongerThanTheSource) {
  // One length lies below and one above the 61440-byte block of large copies; both must end in the
  // copy error.
  for (uint32_t length : {10u, 1000000u}) {
    TMemoryStream source;
    Fill(source, LengthBytes(length) + "abc");
    TMemoryStream destination;
    try {
      ReadStreamBlock(source, destination);
      FAIL() << "no failure for " << length;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), kCopyError);
    }
  }
}

TEST(SkipBlock, MovesPastTheBlock) {
  TMemoryStream stream;
  Fill(stream, Bytes({2, 0, 0, 0, 'x', 'x', 'z'}));
  SkipBlock(stream);
  // 4 length bytes and 2 block bytes leave the stream at the 'z'.
  EXPECT_EQ(stream.Position(), 6);
}

TEST(SkipBlock, RefusesANegativeLength) {
  TMemoryStream stream;
  // The length reads as -4. Followed blindly it would move from 4 back to 0, onto the same length
  // again, so a caller looping over blocks would never get ahead.
  Fill(stream, Bytes({0xFC, 0xFF, 0xFF, 0xFF}));
  EXPECT_THROW(SkipBlock(stream), EReadError);
}

// --- CopyStreams ---

TEST(CopyStreams, CountZeroCopiesTheWholeSourceFromItsStart) {
  TMemoryStream source;
  Fill(source, "0123456789");
  // Moving to the end first shows that count zero rewinds the source: from here nothing would be
  // left to copy.
  source.Seek(0, SeekOrigin::kEnd);
  TMemoryStream destination;
  CopyStreams(source, destination, 0);
  EXPECT_EQ(Contents(destination), "0123456789");
}

TEST(CopyStreams, CopiesCountBytesFromTheCurrentPosition) {
  TMemoryStream source;
  Fill(source, "0123456789");
  source.SetPosition(3);
  TMemoryStream destination;
  // Leaves the destination at position 1, so the copy has to go on from there and not overwrite
  // the mark.
  destination.WriteBuffer(">", 1);
  CopyStreams(source, destination, 4);
  EXPECT_EQ(Contents(destination), ">3456");
  EXPECT_EQ(source.Position(), 7);
}

TEST(CopyStreams, CopiesLargeSources) {
  std::string data(200000, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values, zero included, so no value may be
  // treated as an end mark.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  TMemoryStream source;
  Fill(source, data);
  TMemoryStream destination;
  CopyStreams(source, destination, 0);
  EXPECT_EQ(Contents(destination), data);
}

TEST(CopyStreams, ALargeCountPastTheSourceFailsBeforeCopying) {
  TMemoryStream source;
  Fill(source, std::string(100, 'a'));
  TMemoryStream destination;
  try {
    CopyStreams(source, destination, 70000);
    FAIL() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), kCopyError);
  }
  // A large count is compared with what the source holds before the first write, so the
  // destination stays untouched. The small count in the next test is found short only once the
  // bytes have run out.
  EXPECT_EQ(destination.Size(), 0);
}

TEST(CopyStreams, ASmallCountPastTheSourceFailsAfterCopyingWhatThereIs) {
  TMemoryStream source;
  Fill(source, std::string(50, 'a'));
  TMemoryStream destination;
  try {
    CopyStreams(source, destination, 100);
    FAIL() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), kCopyError);
  }
  EXPECT_EQ(destination.Size(), 50);
}

TEST(CopyStreams, AShortWriteIsAWriteError) {
  TMemoryStream source;
  Fill(source, std::string(50, 'a'));
  // Takes 20 of the 50 bytes and then nothing more, so a write comes back short while the source
  // still has data. That has to surface as EWriteError, not as the copy error of a short source.
  FullStream destination(20);
  try {
    CopyStreams(source, destination, 0);
    FAIL() << "no failure";
  } catch (const EWriteError& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }
}

// A local stream that hands out at most `piece` bytes per read and tells its size only
// when asked to.
class PiecemealSource : public TStream {
 public:
  PiecemealSource(std::string bytes, int64_t piece, bool tells_size)
      : bytes_(std::move(bytes)), piece_(piece), tells_size_(tells_size) {}
  int64_t Read(void* buffer, int64_t count) override {
    // The smallest of the request, the piece and what is left. After a seek past the end the last
    // term is negative, which the next line treats as the end of the data.
    const int64_t n = std::min({count, piece_, static_cast<int64_t>(bytes_.size()) - at_});
    if (n <= 0) return 0;
    std::memcpy(buffer, bytes_.data() + at_, static_cast<std::size_t>(n));
    at_ += n;
    // Only reads that gave bytes are recorded, so a final read that finds the end does not show up
    // in the expected lists.
    reads.push_back(count);
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    at_ = SeekTarget(at_, static_cast<int64_t>(bytes_.size()), offset, origin);
    return at_;
  }
  // Answers 0 when the size is to stay unknown, although Seek still works with the true length.
  int64_t Size() override { return tells_size_ ? static_cast<int64_t>(bytes_.size()) : 0; }
  void SetSize(int64_t) override {}

  std::vector<int64_t> reads;  // the counts asked for

 private:
  std::string bytes_;
  int64_t piece_;
  bool tells_size_;
  int64_t at_ = 0;
};

TEST(CopyStreams, IntoMemoryALocalSourceIsReadStraightToItsPlace) {
  std::string data(200000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  // A piece far below the count, one of middling size and one larger than the whole source: the
  // result must not depend on how many reads it takes.
  for (const int64_t piece : {int64_t{7}, int64_t{5000}, int64_t{1} << 30}) {
    PiecemealSource source(data, piece, true);
    TMemoryStream destination;
    Fill(destination, "head:tail");
    // Position 5 is just behind "head:", so the copy overwrites "tail" and ends at 5 + 150000.
    destination.SetPosition(5);
    CopyStreams(source, destination, 150000);
    EXPECT_EQ(Contents(destination), "head:" + data.substr(0, 150000)) << piece;
    EXPECT_EQ(destination.Position(), 150005) << piece;
    // Asked for all that was left each time: no buffer in between.
    ASSERT_FALSE(source.reads.empty());
    EXPECT_EQ(source.reads.front(), 150000) << piece;
  }
}

TEST(CopyStreams, IntoMemoryAShortSourceLeavesWhatItGaveAndFails) {
  PiecemealSource source(std::string(30, 's'), 8, false);
  TMemoryStream destination;
  Fill(destination, "0123456789");
  destination.SetPosition(4);
  try {
    CopyStreams(source, destination, 100);
    FAIL() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), kCopyError);
  }
  // The 30 bytes go in at position 4, over "456789" and beyond the old end. The size must be 4 +
  // 30 = 34, with no unused room left behind for the 70 bytes that never came.
  EXPECT_EQ(Contents(destination), "0123" + std::string(30, 's'));
  EXPECT_EQ(destination.Position(), 34);
}

TEST(CopyStreams, IntoMemoryALargeCountFromASourceOfUnknownSizeIsCopiedInPieces) {
  // No room is made ahead for a count that nothing says the source holds.
  PiecemealSource source(std::string(70000, 'u'), 1 << 30, false);
  TMemoryStream destination;
  CopyStreams(source, destination, 70000);
  EXPECT_EQ(Contents(destination), std::string(70000, 'u'));
  // One full block and the rest: 61440 + 8560 = 70000. The piece size is larger than both and does
  // not shape the reads.
  EXPECT_EQ(source.reads, (std::vector<int64_t>{61440, 8560}));
}

TEST(CopyStreams, BracketsARemoteDestinationWithOneTransfer) {
  TMemoryStream source;
  Fill(source, "0123456789");
  RecordingRemoteStream destination;
  CopyStreams(source, destination, 0);
  EXPECT_EQ(destination.begins, 1);
  EXPECT_EQ(destination.ends, 1);
  EXPECT_EQ(Contents(destination.memory), "0123456789");
}

TEST(CopyStreams, EndsTheTransferOfAFailedCopy) {
  TMemoryStream source;
  Fill(source, "0123");
  RecordingRemoteStream destination;
  // Asks for 9 bytes of a source holding 4, so the copy fails after the transfer has begun;
  // EndTransfer must be reached on the exception path too.
  EXPECT_THROW(CopyStreams(source, destination, 9), Exception);
  EXPECT_EQ(destination.begins, 1);
  EXPECT_EQ(destination.ends, 1);
}

TEST(CopyStreams, SmallCopiesReadInTheRemoteSourcesBlockSize) {
  RecordingRemoteStream source(3);
  Fill(source.memory, "abcdefgh");
  TMemoryStream destination;
  CopyStreams(source, destination, 0);
  // The remote stream records every read, empty ones included, so this also shows that the copy
  // stops at 3 + 3 + 2 = 8 bytes without asking once more.
  EXPECT_EQ(source.reads, (std::vector<int64_t>{3, 3, 2}));
  EXPECT_EQ(Contents(destination), "abcdefgh");
}

TEST(CopyStreams, LargeCopiesReadIn61440ByteBlocks) {
  RecordingRemoteStream source(3);
  Fill(source.memory, std::string(70000, 'z'));
  TMemoryStream destination;
  CopyStreams(source, destination, 0);
  // The remote block size of 3 no longer counts at this size.
  EXPECT_EQ(source.reads, (std::vector<int64_t>{61440, 8560}));
}

TEST(CopyStreams, SmallCopiesReadInOnePieceWithoutAPoolBlockWhenThePoolIsOn) {
  // The scope needs a name: an unnamed object would be destroyed at the end of this statement and
  // the pool would be off again before the copy.
  const UseBufferManagerScope pool;
  const int64_t used_before = UsedBuffersCounter().Value();
  RecordingRemoteStream source(3);
  Fill(source.memory, std::string(100, 'p'));
  TMemoryStream destination;
  std::vector<int64_t> used_during;
  // The progress callback serves as a probe here: it runs in the middle of the copy, the only
  // moment at which a pool block in use could be seen. Values are compared with the count from
  // before, not with zero.
  CopyStreams(source, destination, 0,
              [&](void*, int32_t) { used_during.push_back(UsedBuffersCounter().Value()); });
  ASSERT_EQ(source.reads.size(), 1u);  // one read of the whole 100 bytes
  ASSERT_EQ(used_during.size(), 1u);
  EXPECT_EQ(used_during[0], used_before);
  EXPECT_EQ(UsedBuffersCounter().Value(), used_before);
}

TEST(CopyStreams, ReportsEachPercentageOnceWithTheContext) {
  // A block size of 1 gives one read per byte and so a report at every eighth. 12.5 becomes 12 and
  // 37.5 becomes 38; likewise 62.5 gives 62 and 87.5 gives 88.
  RecordingRemoteStream source(1);
  Fill(source.memory, "12345678");
  TMemoryStream destination;
  int context = 0;
  std::vector<int32_t> seen;
  CopyStreams(
      source, destination, 0,
      [&](void* c, int32_t percent) {
        EXPECT_EQ(c, &context);
        seen.push_back(percent);
      },
      &context);
  // 1/8 .. 8/8 of the bytes; halves round to the even neighbour.
  EXPECT_EQ(seen, (std::vector<int32_t>{12, 25, 38, 50, 62, 75, 88, 100}));
}

TEST(CopyStreams, ReportsRisingPercentagesEndingAt100) {
  // 1000 bytes in sevens make 143 reads, more than there are percentages, so repeated values must
  // be held back. The first read is 0.7 percent, which rounds to 1 and not to 0.
  RecordingRemoteStream source(7);
  Fill(source.memory, std::string(1000, 'r'));
  TMemoryStream destination;
  std::vector<int32_t> seen;
  CopyStreams(source, destination, 0, [&](void*, int32_t percent) { seen.push_back(percent); });
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.front(), 0);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  EXPECT_EQ(seen.back(), 100);
}

// With no bytes there is no percentage to work out, so the callback stays silent, yet the remote
// transfer is still closed once.
TEST(CopyStreams, AnEmptySourceCopiesAndReportsNothing) {
  TMemoryStream source;
  RecordingRemoteStream destination;
  int reports = 0;
  CopyStreams(source, destination, 0, [&](void*, int32_t) { ++reports; });
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(destination.memory.Size(), 0);
  EXPECT_EQ(destination.ends, 1);
}

}  // namespace
}  // namespace qel
