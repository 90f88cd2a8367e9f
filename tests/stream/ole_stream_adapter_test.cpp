// A byte stream shown as the operating system's stream interface: counts, seeking,
// sizes, copying, statistics, and the status codes that stand for failures.
#include "stream/ole_stream_adapter.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "foundation/component_interfaces.h"
#include "stream/ole_stream_fixtures.h"
#include "stream/stream_fixtures.h"

namespace qel {
namespace {

using testing::BrokenStream;
using testing::Contents;
using testing::Fill;
using testing::FixedSizeStream;
using testing::OleContents;
using testing::WatchedStream;

// Hands over a filled stream that the tests read from byte 0 without seeking first.
std::unique_ptr<TMemoryStream> MemoryWith(const std::string& bytes) {
  auto stream = std::make_unique<TMemoryStream>();
  Fill(*stream, bytes);
  return stream;
}

// Wraps a stream whose operations throw, so that a test sees only the status the adapter makes of
// the exception.
ComPtr<IOleStream> Broken() { return MakeOleStream(std::make_unique<BrokenStream>()); }

// Ten bytes read in sixes give 6, 4 and 0. A short read and the end of the stream both answer
// S_OK, so a caller has to look at the count to know when to stop. The count starts at 99 to show
// that it is really written, and a null count pointer is accepted.
TEST(OleStreamAdapterTest, ReadsInPiecesAndReportsTheCount) {
  const ComPtr<IOleStream> stream = MakeOleStream(MemoryWith("0123456789"));
  char buffer[6];
  uint32_t got = 99;
  EXPECT_EQ(stream->Read(buffer, 6, &got), S_OK);
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(std::string(buffer, 6), "012345");
  EXPECT_EQ(stream->Read(buffer, 6, &got), S_OK);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(stream->Read(buffer, 6, &got), S_OK);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(stream->Read(buffer, 6, nullptr), S_OK);
}

TEST(OleStreamAdapterTest, WritesAtThePosition) {
  auto memory = MemoryWith("abcdef");
  // Taken before the move, since memory is empty afterwards. The reference stays valid while the
  // adapter holds the stream.
  TMemoryStream& inner = *memory;
  const ComPtr<IOleStream> stream = MakeOleStream(std::move(memory));
  uint64_t position = 0;
  ASSERT_EQ(stream->Seek(2, kStreamSeekSet, &position), S_OK);
  EXPECT_EQ(position, 2u);
  uint32_t put = 0;
  EXPECT_EQ(stream->Write("XYZWV", 5, &put), S_OK);
  EXPECT_EQ(put, 5u);
  // Five bytes from position 2 replace the four that were left and lengthen the stream from 6 to
  // 7.
  EXPECT_EQ(Contents(inner), "abXYZWV");
  EXPECT_EQ(stream->Write("!", 1, nullptr), S_OK);
}

TEST(OleStreamAdapterTest, NullBuffersAreRefused) {
  const ComPtr<IOleStream> stream = MakeOleStream(MemoryWith("abc"));
  uint32_t count = 7;
  EXPECT_EQ(stream->Read(nullptr, 3, &count), STG_E_INVALIDPOINTER);
  EXPECT_EQ(stream->Write(nullptr, 3, &count), STG_E_INVALIDPOINTER);
  // A refused call leaves the caller's count as it was.
  EXPECT_EQ(count, 7u);
}

// The cases share one stream and depend on their order, because a move from the current position
// starts where the case before it ended: 4, then 4 + 3 = 7, then 7 - 2 = 5. The moves from the end
// count from size 10.
TEST(OleStreamAdapterTest, SeeksFromEachOrigin) {
  const ComPtr<IOleStream> stream = MakeOleStream(MemoryWith("0123456789"));
  struct Case {
    int64_t move;
    uint32_t origin;
    uint64_t expected;
  };
  const Case cases[] = {
      {4, kStreamSeekSet, 4},
      {3, kStreamSeekCur, 7},
      {-2, kStreamSeekCur, 5},
      {-1, kStreamSeekEnd, 9},
      {0, kStreamSeekEnd, 10},
      // Only the low 32 bits of the move count: 2^32 + 3 moves to 3.
      {(int64_t{1} << 32) + 3, kStreamSeekSet, 3},
  };
  for (const Case& c : cases) {
    uint64_t position = 0;
    EXPECT_EQ(stream->Seek(c.move, c.origin, &position), S_OK) << c.move;
    EXPECT_EQ(position, c.expected) << c.move << " from " << c.origin;
  }
  EXPECT_EQ(stream->Seek(0, kStreamSeekSet, nullptr), S_OK);
}

TEST(OleStreamAdapterTest, AnUnknownOriginIsAnInvalidFunction) {
  const ComPtr<IOleStream> stream = MakeOleStream(MemoryWith("0123"));
  uint64_t position = 77;
  // 3 is none of the three origins. The call fails without touching the position, which keeps its
  // 77.
  EXPECT_EQ(stream->Seek(1, 3, &position), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(position, 77u);
}

TEST(OleStreamAdapterTest, SetSizeAnswersWhetherTheSizeTookHold) {
  const ComPtr<IOleStream> stream = MakeOleStream(MemoryWith("0123456789"));
  EXPECT_EQ(stream->SetSize(4), S_OK);
  EXPECT_EQ(OleContents(*stream), "0123");
  const ComPtr<IOleStream> fixed = MakeOleStream(std::make_unique<FixedSizeStream>());
  // This stream ignores SetSize without throwing, so there is no exception to turn into a status.
  // The failure has to come from the size, which is still 0 and not 4.
  EXPECT_EQ(fixed->SetSize(4), E_FAIL);
}

// The copy starts at the source's current position, 2, and not at its beginning. A count of 0 is a
// valid request, and both counters may be null.
TEST(OleStreamAdapterTest, CopiesCountBytesToAnotherStream) {
  const ComPtr<IOleStream> source = MakeOleStream(MemoryWith("0123456789"));
  auto memory = std::make_unique<TMemoryStream>();
  TMemoryStream& copy = *memory;
  const ComPtr<IOleStream> target = MakeOleStream(std::move(memory));
  source->Seek(2, kStreamSeekSet, nullptr);
  uint64_t read = 0;
  uint64_t written = 0;
  EXPECT_EQ(source->CopyTo(target.Get(), 5, &read, &written), S_OK);
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(Contents(copy), "23456");
  EXPECT_EQ(source->CopyTo(target.Get(), 0, nullptr, nullptr), S_OK);
}

// The largest 64-bit count stands for "until the source ends". A buffer of that size could not be
// allocated, so the copy has to go in pieces and stop at the 300000 bytes that exist. The counters
// report those bytes and not the count asked for.
TEST(OleStreamAdapterTest, CopyingEverythingOfALargeStreamNeedsNoBufferOfThatCount) {
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const ComPtr<IOleStream> source = MakeOleStream(MemoryWith(bytes));
  auto memory = std::make_unique<TMemoryStream>();
  TMemoryStream& copy = *memory;
  const ComPtr<IOleStream> target = MakeOleStream(std::move(memory));
  uint64_t read = 0;
  uint64_t written = 0;
  EXPECT_EQ(source->CopyTo(target.Get(), std::numeric_limits<uint64_t>::max(), &read, &written),
            S_OK);
  EXPECT_EQ(read, bytes.size());
  EXPECT_EQ(written, bytes.size());
  EXPECT_EQ(Contents(copy), bytes);
}

// Both counters are set even though the copy fails, which the starting value 9 makes visible. They
// differ because the 10 bytes had already left the source when the target refused them.
TEST(OleStreamAdapterTest, CopyStopsWhenTheTargetFails) {
  const ComPtr<IOleStream> source = MakeOleStream(MemoryWith("0123456789"));
  uint64_t read = 9;
  uint64_t written = 9;
  // The temporary from Broken lives until the end of this whole expression, so the raw pointer is
  // valid during the call.
  EXPECT_EQ(source->CopyTo(Broken().Get(), 10, &read, &written), STG_E_CANTSAVE);
  EXPECT_EQ(read, 10u);
  EXPECT_EQ(written, 0u);
}

TEST(OleStreamAdapterTest, FixedAnswers) {
  const ComPtr<IOleStream> stream = MakeOleStream(MemoryWith("0123"));
  EXPECT_EQ(stream->Commit(0), S_OK);
  EXPECT_EQ(stream->Revert(), STG_E_REVERTED);
  EXPECT_EQ(stream->LockRegion(0, 1, kLockWrite), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(stream->UnlockRegion(0, 1, kLockWrite), STG_E_INVALIDFUNCTION);
  // Starts out non-null so that the check below proves Clone clears the pointer when it refuses.
  // It is a plain copy of the pointer and holds no reference of its own.
  IOleStream* clone = stream.Get();
  EXPECT_EQ(stream->Clone(&clone), E_NOTIMPL);
  EXPECT_EQ(clone, nullptr);
}

TEST(OleStreamAdapterTest, StatReportsAStreamOfItsSize) {
  const ComPtr<IOleStream> stream = MakeOleStream(MemoryWith("0123456"));
  TStatStg stat;
  // Given a value beforehand to show that Stat overwrites the time with 0 and does not leave it
  // alone.
  stat.modified = 5;
  ASSERT_EQ(stream->Stat(&stat, 0), S_OK);
  EXPECT_EQ(stat.name, nullptr);
  EXPECT_EQ(stat.type, 2u);
  EXPECT_EQ(stat.size, 7u);
  EXPECT_EQ(stat.modified, 0u);
  EXPECT_EQ(stat.created, 0u);
  EXPECT_EQ(stat.accessed, 0u);
  EXPECT_EQ(stat.locks_supported, 1u);
}

// The inner stream throws the same exception class throughout, and the status depends on which
// operation failed. A failed read answers S_FALSE, which is not negative, so a test of the sign
// alone takes it for success. CopyTo answers E_UNEXPECTED when its source fails, unlike the
// STG_E_CANTSAVE of a failing target.
TEST(OleStreamAdapterTest, FailuresOfTheStreamBecomeStatusCodes) {
  const ComPtr<IOleStream> stream = Broken();
  char buffer[4] = {};
  uint32_t count = 0;
  TStatStg stat;
  EXPECT_EQ(stream->Read(buffer, 4, &count), S_FALSE);
  EXPECT_EQ(stream->Write(buffer, 4, &count), STG_E_CANTSAVE);
  EXPECT_EQ(stream->Seek(1, kStreamSeekSet, nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(stream->SetSize(1), E_UNEXPECTED);
  EXPECT_EQ(stream->Stat(&stat, 0), E_UNEXPECTED);
  EXPECT_EQ(stream->CopyTo(MakeOleStream(MemoryWith("")).Get(), 4, nullptr, nullptr),
            E_UNEXPECTED);
}

TEST(OleStreamAdapterTest, AnswersOnlyItsOwnInterface) {
  const ComPtr<IOleStream> stream = MakeOleStream(MemoryWith(""));
  EXPECT_TRUE(QueryAs<IOleStream>(stream.Get(), IID_IOleStream));
  EXPECT_TRUE(QueryAs<IUnknown>(stream.Get(), IID_IUnknown));
  // IStream here is an interface of the program with an identifier of its own. The identifier
  // checked below is the one COM gives its standard IStream, and it belongs to IOleStream.
  EXPECT_FALSE(QueryAs<IStream>(stream.Get(), IID_IStream));
  EXPECT_EQ(IID_IOleStream.ToString(), "{0000000C-0000-0000-C000-000000000046}");
}

TEST(OleStreamAdapterTest, TheStreamGoesWithTheLastReference) {
  // Declared before both pointers so that it outlives the stream, whose destructor writes to it.
  bool destroyed = false;
  ComPtr<IOleStream> stream = MakeOleStream(std::make_unique<WatchedStream>(destroyed));
  ComPtr<IOleStream> second = stream;
  stream.Reset();
  // The second pointer still holds a reference, so dropping the first must not destroy the stream.
  EXPECT_FALSE(destroyed);
  second.Reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace qel
