// Copying out of the operating system's stream interface: whole streams and counted
// pieces, the length written first, and the reads that end a copy with an error.
#include "stream/qel_istream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/exception.h"
#include "foundation/little_endian.h"
#include "stream/buffer_manager.h"
#include "stream/ole_stream_adapter.h"
#include "stream/ole_stream_fixtures.h"
#include "stream/stream_fixtures.h"

namespace qel {
namespace {

using testing::Contents;
using testing::Fill;

ComPtr<IOleStream> OleWith(const std::string& bytes) {
  auto stream = std::make_unique<TMemoryStream>();
  Fill(*stream, bytes);
  return MakeOleStream(std::move(stream));
}

// The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0 but byte
// 256 is 1. A block copied twice or out of order therefore shows in the comparison.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// The length as the copy writes it, low byte first: 100 becomes 64 00 00 00 in hex.
std::string Int32(int32_t value) {
  char bytes[4];
  StoreInt32(bytes, value);
  return std::string(bytes, 4);
}

struct CopyCase {
  const char* name;
  std::size_t size;
  bool use_pool;
};

// GoogleTest finds this overload through the argument's namespace and prints the name in place of
// the raw bytes of the struct.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

// The switch for the buffer manager is not tied to a stream but outlives the test, so TearDown
// turns it off again, even after a failed check. Without that, the pool would stay on for the
// tests that follow.
class CopyIStreamToStreamTest : public ::testing::TestWithParam<CopyCase> {
 protected:
  void SetUp() override { SetUseBufferManager(GetParam().use_pool); }
  void TearDown() override { SetUseBufferManager(false); }
};

TEST_P(CopyIStreamToStreamTest, CopiesTheWholeStreamFromItsStart) {
  const std::string bytes = Pattern(GetParam().size);
  const ComPtr<IOleStream> source = OleWith(bytes);
  // Moved to the middle to show that a count of 0 rewinds the source before copying.
  source->Seek(static_cast<int64_t>(bytes.size() / 2), kStreamSeekSet, nullptr);
  TMemoryStream destination;
  // With true, the length goes in front of the data. The returned count leaves out those 4 bytes:
  // 100 bytes copied return 100, while the destination holds 104.
  EXPECT_EQ(CopyIStreamToStream(*source, destination, 0, true),
            static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(Contents(destination), Int32(static_cast<int32_t>(bytes.size())) + bytes);
  // The copy has left the source at its end, so IStreamToString has to rewind as well to return
  // the full text.
  EXPECT_EQ(IStreamToString(source.Get()), bytes);
}

TEST_P(CopyIStreamToStreamTest, CopiesACountFromThePosition) {
  // Ten spare bytes leave 7 behind the counted piece, so a copy that ran on to the end would be
  // too long.
  const std::string bytes = Pattern(GetParam().size + 10);
  const ComPtr<IOleStream> source = OleWith(bytes);
  source->Seek(3, kStreamSeekSet, nullptr);
  TMemoryStream destination;
  const auto count = static_cast<int64_t>(GetParam().size);
  if (count == 0) return;  // a count of 0 means the whole stream
  EXPECT_EQ(CopyIStreamToStream(*source, destination, count, false), count);
  EXPECT_EQ(Contents(destination), bytes.substr(3, GetParam().size));
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopyIStreamToStreamTest,
                         ::testing::Values(CopyCase{"empty", 0, false},
                                           CopyCase{"small", 100, false},
                                           CopyCase{"chunks", 200000, false},
                                           CopyCase{"pool_blocks", 200000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CopyIStreamToStream, ASourceThatEndsEarlyFails) {
  const ComPtr<IOleStream> source = OleWith("abc");
  TMemoryStream destination;
  try {
    CopyIStreamToStream(*source, destination, 10, false);
    // FAIL records the failure and returns from the test; it throws no Exception, so the handler
    // below cannot swallow it.
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Erro lendo stream em \"CopyStreams\"");
  }
}

TEST(CopyIStreamToStream, ABrokenSourceFails) {
  const ComPtr<IOleStream> source = MakeOleStream(std::make_unique<testing::BrokenStream>());
  TMemoryStream destination;
  // A count of 0 needs the start of the source, and a source that cannot seek, tell its size or be
  // read has to end in an exception, not in an empty copy.
  EXPECT_THROW(CopyIStreamToStream(*source, destination, 0, false), Exception);
  EXPECT_THROW(IStreamToString(source.Get()), Exception);
}

TEST(IStreamToString, NoStreamIsNothing) {
  EXPECT_EQ(IStreamToString(nullptr), "");
}

}  // namespace
}  // namespace qel
