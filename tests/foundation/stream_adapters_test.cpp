/*
 * Checks the adapters that let a TStream be used as an IStream and an IStream as a TStream, and
 * the functions that copy out of either kind. Data goes through the adapter under test into a
 * memory stream, which the test then inspects directly. Small fakes stand behind the interface:
 * one records how it was seeked, one announces bytes but delivers none, and one counts its live
 * objects so that ownership shows.
 */
#include "foundation/stream_adapters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/exception.h"

namespace qel {
namespace {

// An IStream over a memory stream that records the origin of every seek.
class RecordingStream final : public RefCounted, public IStream {
 public:
  HRESULT QueryInterface(const TGUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  int64_t Seek(int64_t offset, int32_t origin) override {
    origins.push_back(origin);
    return memory.Seek(offset, static_cast<SeekOrigin>(origin));
  }
  int32_t Read(void* buffer, int32_t count) override {
    return static_cast<int32_t>(memory.Read(buffer, count));
  }
  int32_t Write(const void* buffer, int32_t count) override {
    return static_cast<int32_t>(memory.Write(buffer, count));
  }
  int64_t GetSize() override { return memory.Size(); }
  void SetSize(int64_t size) override { memory.SetSize(size); }

  TMemoryStream memory;
  std::vector<int32_t> origins;
};

// Holds the caller's counter up by one for as long as it lives, so the counter must outlive the
// stream. It shows whether an adapter freed its stream or only borrowed it.
class CountedStream final : public TMemoryStream {
 public:
  explicit CountedStream(int& alive) : alive_(alive) { ++alive_; }
  ~CountedStream() override { --alive_; }

 private:
  int& alive_;
};

TEST(StreamToIStream, MapsEachOperationToTheStream) {
  TMemoryStream memory;
  const ComPtr<IStream> stream = StreamToIStream(memory);
  EXPECT_EQ(stream->Write("abcdef", 6), 6);
  EXPECT_EQ(stream->GetSize(), 6);
  // Origin 2 counts from the end: 6 - 2 = 4, which leaves "ef" for the read below. Origins 0 and 1
  // are the start and the current position.
  EXPECT_EQ(stream->Seek(-2, 2), 4);
  char two[2];
  EXPECT_EQ(stream->Read(two, 2), 2);
  EXPECT_EQ(std::string(two, 2), "ef");
  EXPECT_EQ(stream->Seek(1, 0), 1);
  EXPECT_EQ(stream->Seek(2, 1), 3);
  stream->SetSize(3);
  EXPECT_EQ(memory.ToString(), "abc");
  // Only origins 0 to 2 exist; another number raises instead of being taken for one of them.
  EXPECT_THROW(stream->Seek(0, 3), EStreamError);
  EXPECT_TRUE(QueryAs<IStream>(stream.Get(), IID_IStream));
  EXPECT_FALSE(QueryAs<IString>(stream.Get(), IID_IString));
}

TEST(StreamToIStream, FreesAStreamItOwns) {
  int alive = 0;
  // Passing a unique_ptr hands the stream over, so dropping the last reference to the adapter also
  // frees the stream.
  ComPtr<IStream> stream = StreamToIStream(std::make_unique<CountedStream>(alive));
  EXPECT_EQ(alive, 1);
  stream->Write("x", 1);
  stream.Reset();
  EXPECT_EQ(alive, 0);
  {
    CountedStream borrowed(alive);
    // Passing a reference only lends the stream. The temporary adapter is gone at the end of this
    // statement, yet the stream lives on with the byte written.
    StreamToIStream(borrowed)->Write("y", 1);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(borrowed.ToString(), "y");
  }
}

TEST(IStreamToStream, SeeksAbsolutelyThroughTheInterface) {
  const ComPtr<RecordingStream> inner(new RecordingStream);
  const std::unique_ptr<TStream> stream = IStreamToStream(ComPtr<IStream>(inner.Get()));
  stream->WriteBuffer("0123456789", 10);
  EXPECT_EQ(stream->Size(), 10);
  struct Case {
    int64_t offset;
    SeekOrigin origin;
    int64_t position;
  };
  // The rows share one stream and depend on their order, as a move from the current position
  // starts where the row before ended: 3, then 3 + 2 = 5, then 10 - 4 = 6, then 6 - 1 = 5. The
  // last one sets up the read of "567".
  const Case cases[] = {{3, SeekOrigin::kBeginning, 3},
                        {2, SeekOrigin::kCurrent, 5},
                        {-4, SeekOrigin::kEnd, 6},
                        {-1, SeekOrigin::kCurrent, 5}};
  for (const Case& c : cases) {
    // Only the last recorded seek is checked, so the adapter is free to make other seeks before
    // the move itself.
    inner->origins.clear();
    EXPECT_EQ(stream->Seek(c.offset, c.origin), c.position);
    ASSERT_FALSE(inner->origins.empty());
    EXPECT_EQ(inner->origins.back(), 0) << "the move itself is absolute";
  }
  char three[3];
  stream->ReadBuffer(three, 3);
  EXPECT_EQ(std::string(three, 3), "567");
  stream->SetSize(4);
  EXPECT_EQ(inner->memory.ToString(), "0123");
  TMemoryStream copy;
  // A count of 0 copies the whole stream from its start: the read above had moved the position
  // past the beginning, yet all four bytes arrive.
  copy.CopyFrom(*stream, 0);
  EXPECT_EQ(copy.ToString(), "0123");
}

TEST(IStreamToStream, FixedSizeAndBaseOffset) {
  const ComPtr<RecordingStream> inner(new RecordingStream);
  inner->memory.WriteBuffer("HDRbody-of-sixteen", 18);
  // A size of 4 and a base of 3 show only "body" behind the three header bytes. Adapter position 0
  // is inner position 3, and the end is the given size, so -1 from the end is 3.
  IStreamAdapter stream(ComPtr<IStream>(inner.Get()), 4, 3);
  EXPECT_EQ(stream.Size(), 4);
  EXPECT_EQ(stream.Seek(0, SeekOrigin::kBeginning), 0);
  EXPECT_EQ(inner->memory.Position(), 3);
  char body[4];
  stream.ReadBuffer(body, 4);
  EXPECT_EQ(std::string(body, 4), "body");
  EXPECT_EQ(stream.Seek(-1, SeekOrigin::kEnd), 3);
  EXPECT_EQ(stream.Position(), 3);
}

TEST(IStreamToString, ReadsTheWholeStreamFromItsStart) {
  auto memory = std::make_unique<TMemoryStream>();
  const std::string content(100000, 'x');
  memory->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
  const ComPtr<IStream> stream = StreamToIStream(std::move(memory));
  // Both copies must rewind by themselves: this seek leaves the stream at 10, and the first copy
  // leaves it read through.
  stream->Seek(10, 0);
  EXPECT_EQ(IStreamToString(stream.Get()), content);
  EXPECT_EQ(IStreamToString(nullptr), "");

  TMemoryStream target;
  target.WriteBuffer("head", 4);
  EXPECT_EQ(CopyIStreamToStream(stream.Get(), target), 100000);
  EXPECT_EQ(target.Size(), 100004);
  EXPECT_EQ(CopyIStreamToStream(nullptr, target), 0);
}

// An IStream of five bytes whose reads give nothing.
class SilentStream final : public RefCounted, public IStream {
 public:
  HRESULT QueryInterface(const TGUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  // Keeps no position. It only answers the offset, counted from 5 for the end, so that a size
  // found by seeking agrees with GetSize.
  int64_t Seek(int64_t offset, int32_t origin) override { return origin == 2 ? 5 + offset : offset; }
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t count) override { return count; }
  int64_t GetSize() override { return 5; }
  void SetSize(int64_t) override {}
};

// Every copy out of an interface stream fails with the one copier's message, whatever
// the interface.
TEST(IStreamToString, AReadThatGivesNothingFailsWithTheCopiersMessage) {
  const ComPtr<IStream> stream(new SilentStream);
  for (int which = 0; which < 2; ++which) {
    try {
      TMemoryStream target;
      if (which == 0) {
        IStreamToString(stream.Get());
      } else {
        CopyIStreamToStream(stream.Get(), target);
      }
      ADD_FAILURE() << "no error";
    } catch (const Exception& error) {
      // The exact class name matters here: a derived class such as EStreamError would be caught
      // too, but fails this check.
      EXPECT_EQ(error.ClassName(), "Exception");
      EXPECT_EQ(error.Message(), "Erro lendo stream em \"CopyStreams\"");
    }
  }
}

// The copier over any byte-stream view: a counted piece from the position, the length
// first; a view that ends early fails.
TEST(CopyStreamView, CopiesACountedPieceWithItsLength) {
  TMemoryStream source;
  source.WriteBuffer("0123456789", 10);
  source.SetPosition(2);
  TMemoryStream target;
  // The result counts the five content bytes, not the four length bytes written before them, low
  // byte first. The expected literal is split because "\0" followed directly by "23" would be read
  // as one octal escape.
  EXPECT_EQ(CopyStreamView(source, target, 5, true, 2), 5);
  EXPECT_EQ(target.ToString(), std::string("\x05\0\0\0" "23456", 9));
  // The copy above left the source at 7, so only three of the ten bytes asked for remain.
  EXPECT_THROW(CopyStreamView(source, target, 10, false), Exception);
}

TEST(DocumentHost, IsAlwaysNone) {
  EXPECT_FALSE(GetDocumentHost());
}

}  // namespace
}  // namespace qel
