/*
 * Tests the streams that put a buffer in front of a backing stream, including the temporary stream
 * that creates its file when the contents no longer fit in memory. Known byte patterns are
 * written, read back and compared, and two randomised tests run the same operations on a plain
 * memory stream as the model. Other tests watch the backing stream directly to see when reads and
 * writes reach it. The pool tests switch on the process-wide buffer manager through a scope
 * object, which has to be created before the streams that borrow from it.
 */
#include "stream/buffered_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "stream/buffer_manager.h"
#include "stream/buffered_temp_stream.h"
#include "stream/qel_stream.h"
#include "stream/spilling_stream.h"
#include "stream/stream_counter.h"
#include "stream/stream_fixtures.h"
#include "stream/temp_folder_fixture.h"
#include "stream/temp_stream.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::Contents;
using testing::Fill;
using testing::RecordingRemoteStream;

// Byte i is (i * 31 + seed) mod 256, so seed 1 gives 1, 32, 63 and so on. As 31 is odd, 256
// neighbouring bytes all differ, which makes a lost or doubled byte visible. The sequence repeats
// after 256 bytes, and different small seeds tell separate pieces apart.
std::string Pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return bytes;
}

// Uses WriteBuffer, not Write: where the bytes cannot all be stored it throws EWriteError instead
// of returning a short count.
void WriteAll(TStream& stream, const std::string& bytes) {
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// Turns the pool on for one test (with 8192-byte blocks and no free blocks left over from
// other tests) and back off after it.
class PoolScope {
 public:
  // The size is set before the free list is cleared and the pool is switched on. Blocks keep the
  // size they were allocated with, so a leftover block could otherwise give a stream a buffer of
  // another size.
  explicit PoolScope(int32_t block_size = 8192) {
    SetStreamBufferSize(block_size);
    ProcessBufferManager()->ClearFreeList();
    SetUseBufferManager(true);
  }
  // Streams declared after the scope are destroyed before it, so their blocks are already back on
  // the free list when it is cleared here.
  ~PoolScope() {
    SetUseBufferManager(false);
    SetStreamBufferSize(8192);
    ProcessBufferManager()->ClearFreeList();
  }
};

class BufferedTempStream : public testing::TempFolderTest {};

// --- Spilling to the temporary file ---

TEST_F(BufferedTempStream, StaysInMemoryUntilItOutgrowsItsBuffer) {
  const std::string data = Pattern(17000, 1);
  {
    TqelBufferedTempStream stream(8192);
    WriteAll(stream, data.substr(0, 8000));
    EXPECT_EQ(stream.BackingStream(), nullptr);
    EXPECT_TRUE(SpillFiles().empty());
    // Brings the total from 8000 to 17000 bytes, past the 8192-byte buffer and also past twice its
    // size, so the contents cannot sit in one or two buffers.
    WriteAll(stream, data.substr(8000));
    ASSERT_NE(stream.BackingStream(), nullptr);
    EXPECT_EQ(SpillFiles().size(), 1u);
    EXPECT_EQ(stream.Size(), 17000);
    EXPECT_EQ(Contents(stream), data);
  }
  EXPECT_TRUE(SpillFiles().empty());
}

// Two writes into an 8192-byte buffer. A file is expected exactly when first + second is more than
// 8192.
struct SpillCase {
  const char* name;
  std::size_t first;
  std::size_t second;
  bool spills;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const SpillCase& c, std::ostream* os) {
  *os << c.name;
}

class SpillLimit : public testing::TempFolderTest,
                   public ::testing::WithParamInterface<SpillCase> {};

TEST_P(SpillLimit, TheFirstWriteThatDoesNotFitCreatesTheFile) {
  const SpillCase& c = GetParam();
  const std::string data = Pattern(c.first + c.second, 7);
  TqelBufferedTempStream stream(8192);
  WriteAll(stream, data.substr(0, c.first));
  // May be an empty write. After exactly 8192 bytes, or on an empty stream, it must not create the
  // file.
  WriteAll(stream, data.substr(c.first));
  EXPECT_EQ(stream.BackingStream() != nullptr, c.spills);
  EXPECT_EQ(SpillFiles().size(), c.spills ? 1u : 0u);
  EXPECT_EQ(Contents(stream), data);
}

// The cases sit on both sides of the limit: 8191 + 1 fills the buffer and stays in memory, while
// 4000 + 4193 = 8193 is one byte too many. OneLargeWrite has the same total, but from a single
// write into an empty buffer.
INSTANTIATE_TEST_SUITE_P(Sizes, SpillLimit,
                         ::testing::Values(SpillCase{"FillsTheBuffer", 8192, 0, false},
                                           SpillCase{"FillsItInTwo", 8191, 1, false},
                                           SpillCase{"OneByteMore", 8192, 1, true},
                                           SpillCase{"SecondWriteOverflows", 4000, 4193, true},
                                           SpillCase{"OneLargeWrite", 8193, 0, true},
                                           SpillCase{"Empty", 0, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BufferedTempStream, TheSpillFileIsTheOwnersAloneAndGoesAwayWithTheStream) {
  // Declared outside the block so the path can still be checked after the stream has been
  // destroyed.
  std::string name;
  {
    TqelBufferedTempStream stream(16);
    WriteAll(stream, Pattern(100, 3));
    auto* file = dynamic_cast<TTempStream*>(stream.BackingStream());
    ASSERT_NE(file, nullptr);
    name = file->FileName();
    EXPECT_EQ(fs::path(name).parent_path(), base_ / PrivateName());
    struct stat info {};
    // lstat describes the path itself, so a symbolic link in its place would not pass with the
    // permissions of its target.
    ASSERT_EQ(::lstat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(name));
}

// The typed stream that holds its buffered temporary stream inside it behaves as the two
// made apart: its inner stream is the buffered one (so positioned writes go straight into
// the buffer), it spills past the buffer, and its file goes away with it.
TEST_F(BufferedTempStream, ATypedStreamHoldingItsSpillStreamInsideBehavesAsTheTwoApart) {
  const std::string data = Pattern(300, 5);
  std::string name;
  {
    TqelSpillingStream together(64);
    TqelStream apart(std::make_unique<TqelBufferedTempStream>(64));
    // The cast gives both list elements the same pointer type, which the braced list needs to be
    // deduced.
    for (TqelStream* stream : {static_cast<TqelStream*>(&together), &apart}) {
      stream->WriteInteger(7);
      stream->WriteString("ab");
      // Overwrites the first byte of the integer 7 with 9. Reading 9 back further down shows that
      // the lowest byte is stored first and that the rewrite left the rest of the integer alone.
      stream->WriteAt(0, "\x09", 1);
      // The positioned write left the position just after byte 0, so without this seek the pattern
      // would overwrite the integer and the string.
      stream->Seek(0, SeekOrigin::kEnd);
      WriteAll(*stream, data);
    }
    auto* inner = dynamic_cast<TqelBufferedTempStream*>(&together.Inner());
    ASSERT_NE(inner, nullptr);
    // The 300-byte pattern alone is larger than the 64-byte buffer, so the file must exist by now.
    ASSERT_NE(inner->BackingStream(), nullptr);
    auto* file = dynamic_cast<TTempStream*>(inner->BackingStream());
    ASSERT_NE(file, nullptr);
    name = file->FileName();
    EXPECT_EQ(together.Size(), apart.Size());
    EXPECT_EQ(Contents(together), Contents(apart));
    together.SetPosition(0);
    EXPECT_EQ(together.ReadInteger(), 9);
    EXPECT_EQ(together.ReadString(), "ab");
  }
  EXPECT_FALSE(fs::exists(name));
  EXPECT_TRUE(SpillFiles().empty());
}

TEST_F(BufferedTempStream, ResizingInsideTheBufferMakesNoFile) {
  TqelBufferedTempStream stream(8192);
  WriteAll(stream, "abcdef");
  stream.SetSize(3);
  EXPECT_EQ(stream.Size(), 3);
  // Growing again from 3 to 8 must give zeros, not the old "def" that the buffer may still hold.
  // The expected string is built with an explicit length because it contains zero bytes.
  stream.SetSize(8);
  EXPECT_EQ(stream.BackingStream(), nullptr);
  EXPECT_EQ(Contents(stream), std::string("abc\0\0\0\0\0", 8));
  // 9000 is past the 8192-byte buffer, so a resize alone, with no write, is enough to create the
  // file.
  stream.SetSize(9000);
  EXPECT_NE(stream.BackingStream(), nullptr);
  EXPECT_EQ(Contents(stream), std::string("abc", 3) + std::string(8997, '\0'));
}

TEST_F(BufferedTempStream, ShrinkingAfterASpillKeepsTheFront) {
  const std::string data = Pattern(20000, 5);
  TqelBufferedTempStream stream(1000);
  WriteAll(stream, data);
  // The position was at 20000 and has to come back to the new end, 1500. The part that is kept is
  // longer than the 1000-byte buffer, so it cannot come from the buffer alone.
  stream.SetSize(1500);
  EXPECT_EQ(stream.Position(), 1500);
  EXPECT_EQ(Contents(stream), data.substr(0, 1500));
}

// Random reads, writes, seeks and resizes against a memory stream doing the same.
TEST_F(BufferedTempStream, BehavesLikeAMemoryStream) {
  // Each option value from 0 to 3 is run with each buffer size, down to a single byte, where
  // nearly every operation crosses the edge of the buffer.
  for (uint8_t options = 0; options <= 3; ++options) {
    for (int32_t buffer_size : {1, 16, 100, 8192}) {
      SCOPED_TRACE(::testing::Message() << "buffer " << buffer_size << " options " << int{options});
      // The seed depends only on the case, so a failure repeats on the next run. Buffer 16 with
      // options 3 gives seed 19.
      std::mt19937 random(static_cast<uint32_t>(buffer_size + options));
      TqelBufferedTempStream stream(buffer_size);
      stream.SetOptions(options);
      TMemoryStream model;
      for (int step = 0; step < 3000; ++step) {
        const int64_t size = model.Size();
        switch (random() % 5) {
          case 0:
          case 1: {
            const std::string bytes = Pattern(random() % 300, step);
            EXPECT_EQ(stream.Write(bytes.data(), static_cast<int64_t>(bytes.size())),
                      model.Write(bytes.data(), static_cast<int64_t>(bytes.size())));
            break;
          }
          case 2: {
            // Both strings start as zeros and have the same length, so after a short read at the
            // end of the stream the whole strings can still be compared.
            std::string got(random() % 300, '\0');
            std::string want(got.size(), '\0');
            const int64_t n = stream.Read(got.data(), static_cast<int64_t>(got.size()));
            ASSERT_EQ(n, model.Read(want.data(), static_cast<int64_t>(want.size())));
            ASSERT_EQ(got, want) << "step " << step;
            break;
          }
          case 3: {
            // Targets run from 0 to size + 49. Adding 50 keeps the modulus above zero for an empty
            // stream and lets some seeks land past the end, so that a later write starts beyond
            // the current size.
            const int64_t to = static_cast<int64_t>(random() % static_cast<uint32_t>(size + 50));
            EXPECT_EQ(stream.Seek(to, SeekOrigin::kBeginning),
                      model.Seek(to, SeekOrigin::kBeginning));
            break;
          }
          default: {
            // Only a quarter of these steps resize, about one in twenty overall. More frequent
            // resizes would keep cutting the contents back before they could outgrow the larger
            // buffers.
            if (random() % 4 != 0) break;
            const int64_t to = static_cast<int64_t>(random() % static_cast<uint32_t>(size + 200));
            stream.SetSize(to);
            model.SetSize(to);
            break;
          }
        }
        ASSERT_EQ(stream.Size(), model.Size());
        ASSERT_EQ(stream.Position(), model.Position());
      }
      // Size and position are compared after each step, the full contents once per case, when the
      // 3000 steps are done.
      ASSERT_EQ(Contents(stream), model.ToString());
    }
  }
}

// Writes at a position through the typed stream (the recordset's appends) take the
// buffer's window directly where they fit and the general road elsewhere; either way the
// bytes, the size and the position are those of a seek and a write.
TEST_F(BufferedTempStream, WritesAtAPositionMatchASeekAndAWrite) {
  for (const bool pooled : {false, true}) {
    for (uint8_t options = 0; options <= 3; ++options) {
      for (int32_t buffer_size : {16, 100, 8192}) {
        SCOPED_TRACE(::testing::Message() << "buffer " << buffer_size << " options " << int{options}
                                          << " pooled " << pooled);
        // Held by pointer because only half of the runs use the pool. It is declared before the
        // stream, so the stream gives its block back before the pool settings are restored.
        std::unique_ptr<PoolScope> pool = pooled ? std::make_unique<PoolScope>() : nullptr;
        std::mt19937 random(static_cast<uint32_t>(buffer_size * 7 + options));
        auto buffered = std::make_unique<TqelBufferedTempStream>(buffer_size);
        buffered->SetOptions(options);
        TqelStream stream(std::move(buffered));
        TMemoryStream model;
        for (int step = 0; step < 1000; ++step) {
          const int64_t size = model.Size();
          // Mostly appends, as a recordset makes them, then rewrites and writes past the end.
          const uint32_t kind = random() % 8;
          // Kinds 0 to 4 append at the end, 5 and 6 start anywhere from 0 to size inclusive, and 7
          // starts 0 to 39 bytes past the end. The + 1 avoids a modulus of zero while the model is
          // empty.
          const int64_t at = kind < 5   ? size
                             : kind < 7 ? static_cast<int64_t>(random() % static_cast<uint32_t>(size + 1))
                                        : size + static_cast<int64_t>(random() % 40);
          // Kind 0 writes up to 2999 bytes, more than the 16 and 100 byte buffers hold. Other
          // kinds write at most 119, and a length of zero can occur in both, even for a start past
          // the end.
          const std::string bytes = Pattern(random() % (kind == 0 ? 3000 : 120), step);
          stream.WriteAt(at, bytes.data(), static_cast<int64_t>(bytes.size()));
          model.Seek(at, SeekOrigin::kBeginning);
          model.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
          ASSERT_EQ(stream.Size(), model.Size()) << "step " << step;
          ASSERT_EQ(stream.Position(), model.Position()) << "step " << step;
          // True for steps 0, 97, 194 and so on up to 970, eleven times per case. The position
          // left by the read does not matter afterwards, as each write names its own.
          if (step % 97 == 0) {
            // A read in between moves the window.
            std::string got(16, '\0');
            std::string want(16, '\0');
            const int64_t from = static_cast<int64_t>(random() % static_cast<uint32_t>(model.Size() + 1));
            stream.Seek(from, SeekOrigin::kBeginning);
            model.Seek(from, SeekOrigin::kBeginning);
            ASSERT_EQ(stream.Read(got.data(), 16), model.Read(want.data(), 16));
            ASSERT_EQ(got, want);
          }
        }
        ASSERT_EQ(Contents(stream), model.ToString());
      }
    }
  }
}

// --- Buffer sizes ---

TEST(BufferedStream, RequestedBuffersAreAtMost3MB) {
  // With no backing stream, a requested size is used as given up to the limit, which is 3 * 1024 *
  // 1024 = 3145728 bytes. So 100 stays 100 here, without being raised to a minimum.
  TqelBufferedStream stream(nullptr, 8192);
  stream.SetBufferSize(10000000);
  EXPECT_EQ(stream.BufferSize(), 3145728);
  stream.SetBufferSize(100);
  EXPECT_EQ(stream.BufferSize(), 100);
  stream.SetBufferSize(0);  // the automatic choice keeps a buffer that is large enough
  EXPECT_EQ(stream.BufferSize(), 100);
}

TEST(BufferedStream, GoesStraightThroughToMemory) {
  TMemoryStream memory;
  TqelBufferedStream stream(&memory, 8192);
  // The requested 8192 is dropped for a memory backing stream, so the write below shows up in it
  // without a flush.
  EXPECT_EQ(stream.BufferSize(), 0);
  WriteAll(stream, "direct");
  EXPECT_EQ(memory.ToString(), "direct");
  stream.SetPosition(2);
  char bytes[3];
  EXPECT_EQ(stream.Read(bytes, 3), 3);
  EXPECT_EQ(std::string(bytes, 3), "rec");
}

TEST(BufferedStream, TakesTheSizeAndPositionOfItsBackingStream) {
  TMemoryStream memory;
  Fill(memory, "0123456789");
  memory.SetPosition(4);
  // Wrapping must not rewind: the new stream continues at position 4 of 10.
  TqelBufferedStream stream(&memory, 0);
  EXPECT_EQ(stream.Size(), 10);
  EXPECT_EQ(stream.Position(), 4);
}

TEST(BufferedStream, OtherBackingStreamsGetAtLeastTheDefaultBlockSize) {
  RecordingRemoteStream other;
  TqelBufferedStream stream(&other, 100);
  // A request of 100 is raised to 8192 for this kind of backing stream, while a request of 0 is
  // honoured and means no buffer at all.
  EXPECT_EQ(stream.BufferSize(), 8192);
  TqelBufferedStream none(&other, 0);
  EXPECT_EQ(none.BufferSize(), 0);
}

TEST_F(BufferedTempStream, FileBackingStreamsKeepTheirSize) {
  // Passing a unique_ptr hands the backing stream over. The tests that pass a raw pointer keep
  // ownership and must let the backing stream outlive the buffered one.
  TqelBufferedStream sized(std::make_unique<TTempStream>(), 100);
  EXPECT_EQ(sized.BufferSize(), 100);
  TqelBufferedStream straight(std::make_unique<TTempStream>(), 0);
  EXPECT_EQ(straight.BufferSize(), 0);
  WriteAll(straight, "now");
  // All three bytes are in the file stream without a Flush, since a size of 0 leaves nothing to
  // hold them back.
  EXPECT_EQ(straight.BackingStream()->Size(), 3);
  EXPECT_GE(FileStreamBufferSize(), 1024);
}

// --- Write buffering and flushing ---

TEST(BufferedStream, HoldsWritesUntilFlushed) {
  RecordingRemoteStream other;
  {
    TqelBufferedStream stream(&other, 8192);
    WriteAll(stream, "abc");
    WriteAll(stream, "def");
    EXPECT_EQ(other.memory.Size(), 0);
    stream.Flush();
    EXPECT_EQ(other.memory.ToString(), "abcdef");
    // Going back to overwrite bytes 1 and 2 changes the buffer alone. The backing stream keeps
    // "abcdef" until the buffered stream is destroyed, then becomes "aXYdef".
    stream.SetPosition(1);
    WriteAll(stream, "XY");
    EXPECT_EQ(other.memory.ToString(), "abcdef");
  }
  EXPECT_EQ(other.memory.ToString(), "aXYdef");  // flushed on destroy
}

TEST(BufferedStream, WithoutBufferingOptionsEveryWriteGoesThrough) {
  RecordingRemoteStream other;
  TqelBufferedStream stream(&other, 8192);
  EXPECT_EQ(stream.Options(), TqelBufferedStream::kBufferReads | TqelBufferedStream::kBufferWrites);
  stream.SetOptions(0);
  WriteAll(stream, "abc");
  EXPECT_EQ(other.memory.ToString(), "abc");
  stream.SetPosition(0);
  char bytes[2];
  EXPECT_EQ(stream.Read(bytes, 2), 2);
  // The backing stream saw one read of the 2 bytes asked for. With read buffering on it would have
  // been asked for a full buffer, as in the next test.
  EXPECT_EQ(other.reads, (std::vector<int64_t>{2}));
}

TEST(BufferedStream, ReadsFillTheBufferOnce) {
  RecordingRemoteStream other;
  Fill(other.memory, Pattern(20000, 9));
  TqelBufferedStream stream(&other, 8192);
  std::string got(10, '\0');
  // 100 reads of 10 bytes use the first 1000 bytes, all within the first 8192. The last read
  // starts at 990, and the backing stream must have been read just once.
  for (int i = 0; i < 100; ++i) stream.ReadBuffer(got.data(), 10);
  EXPECT_EQ(got, Pattern(20000, 9).substr(990, 10));
  EXPECT_EQ(other.reads, (std::vector<int64_t>{8192}));
}

TEST(BufferedStream, MakesItsBackingStreamThroughTheHandlerOnFirstNeed) {
  int made = 0;
  TMemoryStream* target = nullptr;
  TqelBufferedStream stream(nullptr, 16);
  stream.SetOnCreateBacking([&](TqelBufferedStream&) {
    ++made;
    auto memory = std::make_unique<TMemoryStream>();
    // The raw pointer is taken before ownership goes to the buffered stream, and it stays usable
    // as long as that stream keeps the backing stream alive.
    target = memory.get();
    return memory;
  });
  WriteAll(stream, "0123456789");
  EXPECT_EQ(made, 0);
  // 10 + 10 bytes exceed the buffer of 16, which triggers the handler. The first ten bytes must
  // then reach the new stream ahead of these, as the combined contents below show.
  WriteAll(stream, "abcdefghij");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(target->ToString(), "0123456789abcdefghij");
  EXPECT_EQ(stream.BufferSize(), 0);  // a memory backing stream needs no buffer
}

TEST(BufferedStream, WithoutABackingStreamOverflowIsAWriteError) {
  TqelBufferedStream stream(nullptr, 16);
  // Exactly 16 bytes fit without an error. The next byte has neither room in the buffer nor a
  // stream or handler to take it.
  WriteAll(stream, "0123456789abcdef");
  try {
    WriteAll(stream, "!");
    FAIL() << "no failure";
  } catch (const EWriteError& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }
}

TEST(BufferedStream, SeekMovesOnlyThePosition) {
  TqelBufferedStream stream(nullptr, 16);
  WriteAll(stream, "abc");
  // A negative position is accepted and returned as it is, and the read there yields 0 bytes
  // instead of failing.
  EXPECT_EQ(stream.Seek(-5, SeekOrigin::kBeginning), -5);
  char byte;
  EXPECT_EQ(stream.Read(&byte, 1), 0);
  // Two past the end of 3 bytes is position 5, and one back from there is 4. The size stays 3,
  // since seeking past the end does not extend the stream.
  EXPECT_EQ(stream.Seek(2, SeekOrigin::kEnd), 5);
  EXPECT_EQ(stream.Seek(-1, SeekOrigin::kCurrent), 4);
  EXPECT_EQ(stream.Size(), 3);
}

// --- The pool ---

TEST_F(BufferedTempStream, BorrowsAPoolBlockAndGivesItBack) {
  const PoolScope pool;
  // The baselines are read after the pool scope has cleared the free list, because freeing blocks
  // lowers the total. With that list empty, the first stream has to allocate, hence total + 1.
  const int64_t used = UsedBuffersCounter().Value();
  const int64_t total = TotalBuffersCounter().Value();
  {
    TqelBufferedTempStream stream(8192);
    EXPECT_TRUE(stream.UsesPoolBlock());
    EXPECT_EQ(stream.BufferSize(), 8192);
    EXPECT_EQ(UsedBuffersCounter().Value(), used + 1);
    EXPECT_EQ(TotalBuffersCounter().Value(), total + 1);
  }
  EXPECT_EQ(UsedBuffersCounter().Value(), used);
  EXPECT_EQ(TotalBuffersCounter().Value(), total + 1);  // kept for the next stream
  // Takes the block the first stream returned, so the total does not rise again.
  TqelBufferedTempStream next(8192);
  EXPECT_EQ(TotalBuffersCounter().Value(), total + 1);
}

TEST_F(BufferedTempStream, APoolOf64KBlocksHoldsLargerRecordsetsInMemory) {
  const PoolScope pool(65536);
  TqelBufferedTempStream stream(8192);
  EXPECT_EQ(stream.BufferSize(), 8192);  // a small block while the contents fit it
  const std::string data = Pattern(60000, 2);
  WriteAll(stream, data);
  EXPECT_EQ(stream.BufferSize(), 65536);
  EXPECT_EQ(stream.BackingStream(), nullptr);
  // 60000 + 6000 = 66000 bytes is more than the 65536-byte block, so this write creates the file.
  WriteAll(stream, Pattern(6000, 4));
  EXPECT_NE(stream.BackingStream(), nullptr);
  EXPECT_EQ(Contents(stream), data + Pattern(6000, 4));
}

// With 64 KB pool blocks, a stream that asks for a small buffer starts in a small block
// and moves to a full one when its contents outgrow it; what stays in memory before the
// file is made is still the full block.
struct PoolGrowthCase {
  const char* name;
  int32_t asked;
  std::vector<std::size_t> writes;
  // Size expected after the last write. It stays at the full block in the spilling cases too, as
  // the buffer remains in use in front of the file.
  int32_t buffer_after;
  bool spills;
};

void PrintTo(const PoolGrowthCase& c, std::ostream* os) {
  *os << c.name;
}

class PoolGrowth : public testing::TempFolderTest,
                   public ::testing::WithParamInterface<PoolGrowthCase> {};

TEST_P(PoolGrowth, SmallBlockFirstThenTheFullBlockThenTheFile) {
  const PoolGrowthCase& c = GetParam();
  const PoolScope pool(65536);
  TqelBufferedTempStream stream(c.asked);
  EXPECT_TRUE(stream.UsesPoolBlock());
  // A request up to the small block size starts in a small block; a larger one, such as 16384,
  // gets the full 65536 bytes at once.
  EXPECT_EQ(stream.BufferSize(), c.asked <= kSmallStreamBlockSize ? kSmallStreamBlockSize : 65536);
  std::string data;
  for (std::size_t i = 0; i < c.writes.size(); ++i) {
    // Each piece has its own seed, so pieces stored in the wrong order or over one another do not
    // compare equal.
    const std::string piece = Pattern(c.writes[i], static_cast<int>(i) + 5);
    WriteAll(stream, piece);
    data += piece;
  }
  EXPECT_EQ(stream.BufferSize(), c.buffer_after);
  EXPECT_EQ(stream.BackingStream() != nullptr, c.spills);
  EXPECT_EQ(SpillFiles().size(), c.spills ? 1u : 0u);
  EXPECT_EQ(stream.Size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(Contents(stream), data);
}

// The limits are tested on both sides: 8000 + 192 = 8192 fills the small block and 8192 + 1
// outgrows it, 5000 + 60536 = 65536 fills the full block and one byte more spills. ManyRows
// reaches 37000 bytes in steps of 37, so it passes the small limit in the middle of a row.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PoolGrowth,
    ::testing::Values(PoolGrowthCase{"SmallRow", 8192, {100}, 8192, false},
                      PoolGrowthCase{"FillsTheSmallBlock", 8192, {8000, 192}, 8192, false},
                      PoolGrowthCase{"OneByteMoreGrows", 8192, {8192, 1}, 65536, false},
                      PoolGrowthCase{"OneLargeRow", 8192, {30000}, 65536, false},
                      PoolGrowthCase{"ManyRows", 8192, std::vector<std::size_t>(1000, 37), 65536,
                                     false},
                      PoolGrowthCase{"FillsTheFullBlock", 8192, {5000, 60536}, 65536, false},
                      PoolGrowthCase{"PastTheFullBlockSpills", 8192, {5000, 60537}, 65536, true},
                      PoolGrowthCase{"OneWritePastTheFullBlock", 8192, {70000}, 65536, true},
                      PoolGrowthCase{"AskedForMore", 16384, {100}, 65536, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BufferedTempStream, ResizingPastTheSmallBlockGrowsInMemory) {
  const PoolScope pool(65536);
  TqelBufferedTempStream stream(8192);
  WriteAll(stream, "abc");
  // 20000 lies between the small and the full block, so the resize changes the block without
  // making a file. The 3 written bytes must be carried over and the other 19997 must read as
  // zeros.
  stream.SetSize(20000);
  EXPECT_EQ(stream.BufferSize(), 65536);
  EXPECT_EQ(stream.BackingStream(), nullptr);
  EXPECT_EQ(Contents(stream), std::string("abc", 3) + std::string(19997, '\0'));
  stream.SetSize(70000);
  EXPECT_NE(stream.BackingStream(), nullptr);
  EXPECT_EQ(Contents(stream), std::string("abc", 3) + std::string(69997, '\0'));
}

TEST_F(BufferedTempStream, ARequestedSizeReplacesThePoolBlock) {
  const PoolScope pool;
  const int64_t used = UsedBuffersCounter().Value();
  TqelBufferedTempStream stream(8192);
  WriteAll(stream, "kept across the change");
  // 100000 is more than the 8192-byte pool block, so the stream moves its contents to a buffer of
  // its own and returns the block, which brings the in-use count back to the baseline.
  stream.SetBufferSize(100000);
  EXPECT_FALSE(stream.UsesPoolBlock());
  EXPECT_EQ(stream.BufferSize(), 100000);
  EXPECT_EQ(UsedBuffersCounter().Value(), used);
  // With the pool on, the automatic choice goes back to a pool block. The 22 bytes fit in it, so
  // they move from buffer to buffer and no file is made.
  stream.SetBufferSize(0);
  EXPECT_TRUE(stream.UsesPoolBlock());
  EXPECT_EQ(stream.BackingStream(), nullptr);
  EXPECT_EQ(Contents(stream), "kept across the change");
}

}  // namespace
}  // namespace qel
