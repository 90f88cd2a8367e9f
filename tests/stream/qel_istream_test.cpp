// An operating-system stream interface shown as a byte stream: reads, writes and seeks
// pass through, positions come back as 32-bit values, failures raise.
#include "stream/qel_istream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "stream/failure_text.h"
#include "stream/ole_stream_adapter.h"
#include "stream/ole_stream_fixtures.h"
#include "stream/stream_fixtures.h"
#include "stream/stream_functions.h"

namespace qel {
namespace {

using testing::BrokenStream;
using testing::Contents;
using testing::FailureOf;
using testing::Fill;

// An interface whose Seek answers a fixed position, to see which bits come back.
class FarSeekingStream final : public TqelStreamAdapter {
 public:
  FarSeekingStream() : TqelStreamAdapter(std::make_unique<TMemoryStream>()) {}
  // Ignores the memory stream behind it and answers 2^32 + 17, a position that does not fit in 32
  // bits. It writes through new_position unchecked, so the caller must pass a real pointer.
  HRESULT Seek(int64_t move, uint32_t, uint64_t* new_position) override {
    last_move = move;
    *new_position = (uint64_t{1} << 32) + 17;
    return S_OK;
  }
  // The move exactly as it arrived, in 64 bits.
  int64_t last_move = 0;
};

TEST(QelIStreamTest, ReadsWritesAndSeeksThroughTheInterface) {
  auto memory = std::make_unique<TMemoryStream>();
  TMemoryStream& inner = *memory;
  Fill(inner, "0123456789");
  TqelIStream stream(MakeOleStream(std::move(memory)));
  char buffer[6];
  EXPECT_EQ(stream.Read(buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "012345");
  EXPECT_EQ(stream.Read(buffer, 6), 4);
  EXPECT_EQ(stream.Seek(-3, SeekOrigin::kEnd), 7);
  // Writing 5 bytes at position 7 of 10 overwrites three and adds two, hence the size of 12 below.
  EXPECT_EQ(stream.Write("abcde", 5), 5);
  EXPECT_EQ(stream.Size(), 12);
  // Also shows that Size left the position alone: the write ended at 12, and 12 - 2 is 10.
  EXPECT_EQ(stream.Seek(-2, SeekOrigin::kCurrent), 10);
  stream.SetSize(4);
  EXPECT_EQ(Contents(inner), "0123");
}

TEST(QelIStreamTest, CopiesLikeAnyOtherStream) {
  std::string bytes(100000, 'q');
  // A last byte unlike the rest makes a wrong tail visible.
  bytes[99999] = 'z';
  auto memory = std::make_unique<TMemoryStream>();
  Fill(*memory, bytes);
  TqelIStream source(MakeOleStream(std::move(memory)));
  TMemoryStream copy;
  CopyStreams(source, copy, 0);
  EXPECT_EQ(Contents(copy), bytes);
}

TEST(QelIStreamTest, OffsetsTravelSignExtendedAndPositionsComeBackIn32Bits) {
  const ComPtr<FarSeekingStream> far(new FarSeekingStream);
  // Shares the object with far, so the recorded move can still be read after the call.
  TqelIStream stream{ComPtr<IOleStream>(far.Get())};
  // Of 2^32 + 17 only the low 32 bits come back. The move must arrive as -5; without sign
  // extension it would be 4294967291.
  EXPECT_EQ(stream.Seek(-5, SeekOrigin::kCurrent), 17);
  EXPECT_EQ(far->last_move, -5);
}

// The exception of the inner stream crosses the interface as a status and is raised again on this
// side, so the text holds the operation and the status in hex, and the words of the first
// exception are gone. Reading is not among these, since the adapter answers a failed read with
// S_FALSE, which is no failure status.
TEST(QelIStreamTest, FailureStatusesRaise) {
  TqelIStream stream(MakeOleStream(std::make_unique<BrokenStream>()));
  EXPECT_EQ(FailureOf([&] { stream.Write("x", 1); }),
            "EStreamError: IStream write failed (80030103)");
  EXPECT_EQ(FailureOf([&] { stream.Seek(0, SeekOrigin::kBeginning); }),
            "EStreamError: IStream seek failed (80030009)");
  EXPECT_EQ(FailureOf([&] { stream.SetSize(3); }),
            "EStreamError: IStream set size failed (8000FFFF)");
}

}  // namespace
}  // namespace qel
