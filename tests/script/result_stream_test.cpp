// A blob handed out from a command's field as a stream stays readable, with its reader's
// position, after the command's row moves on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/byte_stream.h"
#include "script/result_reference.h"
#include "stream/ole_stream_adapter.h"
#include "stream/qel_istream.h"

namespace qel::test {
namespace {

// Drives a TqelReferencedStream laid over a ten-byte field stream and plays the command's part by
// calling Notify with a kMove action. CreateReference starts the watching; the move then makes the
// stream let go of the field while keeping the bytes and the read position. Through memory_ a test
// changes the field's bytes behind the stream, which shows whether it still reads the field or
// bytes of its own.
class ReferencedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto memory = std::make_unique<TMemoryStream>();
    memory_ = memory.get();
    memory_->Write("blob bytes", 10);
    memory_->Seek(0, SeekOrigin::kBeginning);
    field_stream_ = MakeOleStream(std::move(memory));
    stream_ = new TqelReferencedStream(handlers_, field_stream_, {});
  }
  std::string Rest() {
    std::string out;
    char buffer[4];
    uint32_t read = 0;
    while (stream_->Read(buffer, sizeof buffer, &read) == S_OK && read > 0) out.append(buffer, read);
    return out;
  }

  TqelChangeHandlers handlers_;
  // Borrowed: the adapter held by field_stream_ owns the memory stream, so this pointer is good
  // only while that adapter lives.
  TMemoryStream* memory_ = nullptr;
  ComPtr<IOleStream> field_stream_;
  ComPtr<TqelReferencedStream> stream_;
  const int command_ = 0;
};

TEST_F(ReferencedStreamTest, NotWatchingUntilHandedOut) {
  handlers_.Notify(&command_, TChangeAction::kMove);
  EXPECT_TRUE(handlers_.Empty());
  memory_->Seek(0, SeekOrigin::kBeginning);
  // Overwrites four bytes in place; reading BLOB back proves that the move before the hand-out
  // made no copy.
  memory_->Write("BLOB", 4);
  EXPECT_EQ(IStreamToString(stream_.Get()), "BLOB bytes");
}

TEST_F(ReferencedStreamTest, HandedOutCopyKeepsBytesAndPosition) {
  ComPtr<IUnknown> handed;
  stream_->CreateReference(handed.Receive());
  stream_->CreateReference(handed.Receive());
  EXPECT_EQ(static_cast<void*>(handed.Get()), static_cast<void*>(static_cast<IOleStream*>(stream_.Get())));
  // Five bytes take "blob " and leave the position at 5, so Rest has to go on with "bytes" after
  // the move.
  char first[5] = {};
  uint32_t read = 0;
  ASSERT_EQ(stream_->Read(first, 5, &read), S_OK);

  handlers_.Notify(&command_, TChangeAction::kMove);
  EXPECT_FALSE(stream_->Attached());
  EXPECT_TRUE(handlers_.Empty());
  memory_->SetSize(0);  // the row moved: the field's bytes are gone
  EXPECT_EQ(Rest(), "bytes");
  // Rest has already read to the end, so the full text shows that IStreamToString reads from byte
  // 0.
  EXPECT_EQ(IStreamToString(stream_.Get()), "blob bytes");
}

TEST_F(ReferencedStreamTest, AnswersTheReferenceInterface) {
  void* object = nullptr;
  ASSERT_EQ(stream_->QueryInterface(IID_IqelReferenceable, &object), S_OK);
  static_cast<IqelReferenceable*>(object)->Release();
  EXPECT_EQ(stream_->QueryInterface(IID_IqelData, &object), E_NOINTERFACE);
}

}  // namespace
}  // namespace qel::test
