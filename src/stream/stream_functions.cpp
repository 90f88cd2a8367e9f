#include "stream/stream_functions.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "foundation/assertion.h"
#include "stream/buffer_manager.h"
#include "stream/qel_stream.h"
#include "stream/remote_stream.h"
#include "stream/string_read_limits.h"

namespace qel {

namespace {

constexpr const char* kNullTermError =
    "Invalid string size reading string in TqelStream.ReadStringWithNullTerm";
constexpr const char* kCopyError = "Stream copy error at qelStreams.CopyStreams";
// Copies this large use a buffer of their own of kLargeCopyBuffer bytes.
constexpr int64_t kLargeCopy = 4097;
constexpr int32_t kLargeCopyBuffer = 61440;
// Above this count the source must hold the whole count before anything is copied.
constexpr int64_t kCheckedCopy = 65535;

// Small copies use a buffer on the stack of this size, unless a remote stream sets theirs.
constexpr int32_t kStackCopy = 4096;

// The copy buffer: memory of its own, or (size kStackCopy) a stack buffer.
class CopyBuffer {
 public:
  explicit CopyBuffer(int32_t size)
      : own_(size == kStackCopy ? nullptr : std::make_unique_for_overwrite<char[]>(size)),
        size_(size) {}
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  char* Data() { return own_ ? own_.get() : local_; }
  int64_t Size() const { return size_; }

 private:
  std::unique_ptr<char[]> own_;
  int32_t size_;
  char local_[kStackCopy];
};

CopyBuffer ChooseCopyBuffer(TStream& source, TStream& destination, int64_t count) {
  if (count >= kLargeCopy) return CopyBuffer(kLargeCopyBuffer);
  // With the pool on, a small copy is read in one piece (as into a pool block) into the
  // stack buffer, which it fits whole.
  static_assert(kLargeCopy - 1 <= kStackCopy);
  if (GetUseBufferManager()) return CopyBuffer(kStackCopy);
  if (auto* remote = dynamic_cast<TqelRemoteStream*>(&source))
    return CopyBuffer(remote->GetBlockSize());
  if (auto* remote = dynamic_cast<TqelRemoteStream*>(&destination)) {
    return CopyBuffer(remote->GetBlockSize());
  }
  return CopyBuffer(kStackCopy);
}

// Calls EndTransfer on a remote destination when the copy ends, however it ends.
class TransferScope {
 public:
  explicit TransferScope(TStream& destination)
      : remote_(dynamic_cast<TqelRemoteStream*>(&destination)) {
    if (remote_) remote_->BeginTransfer();
  }
  ~TransferScope() {
    if (remote_) remote_->EndTransfer();
  }
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

 private:
  TqelRemoteStream* remote_;
};

// The percentage copied, rounded half to even as the system rounds.
int32_t Percent(int64_t done, int64_t count) {
  return static_cast<int32_t>(
      std::nearbyint(static_cast<double>(done) / static_cast<double>(count) * 100.0));
}

}  // namespace

std::string ReadStringWithNullTerm(TStream& stream) {
  TqelStream typed(stream);
  int32_t length = 0;
  try {
    length = typed.ReadInteger();
  } catch (const EReadError&) {
    throw Exception(kReadStringError);
  }
  if (length > kShortStringLimit || length < 0 || stream.Position() + length > stream.Size()) {
    throw EAssertionFailed(kNullTermError);
  }
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  if (length > 0 && stream.Read(text.data(), length) != length) throw Exception(kReadStringError);
  return text;
}

void ReadStreamBlock(TStream& source, TStream& destination) {
  const int32_t length = TqelStream(source).ReadInteger();
  if (length > 0) CopyStreams(source, destination, length);
}

void SkipBlock(TStream& stream) {
  const int32_t length = TqelStream(stream).ReadInteger();
  if (length < 0) throw EReadError("Stream read error");
  stream.Seek(length, SeekOrigin::kCurrent);
}

void CopyStreams(TStream& source, TStream& destination, int64_t count,
                 const TCopyProgress& progress, void* progress_context) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  // Bytes in memory are written from where they are.
  if (auto* memory = dynamic_cast<TMemoryStream*>(&source); memory != nullptr && !progress) {
    const TransferScope transfer(destination);
    const int64_t at = std::clamp<int64_t>(memory->Position(), 0, memory->Size());
    if (count > kCheckedCopy && at + count > memory->Size()) throw Exception(kCopyError);
    const int64_t there = std::min(count, memory->Size() - at);
    if (there > 0) {
      destination.WriteBuffer(memory->Memory() + at, there);
      memory->Seek(at + there, SeekOrigin::kBeginning);
    }
    if (there < count) throw Exception(kCopyError);
    return;
  }
  if (count > kCheckedCopy) {
    const int64_t source_size = source.Size();
    if (source_size > 0 && source.Position() + count > source_size) throw Exception(kCopyError);
  }
  // Into memory the bytes of a local source are read where they go, with no buffer in
  // between, when the source is known to hold them (room is made for the whole count
  // first). A remote source is read in its own block sizes, as below.
  auto* memory = dynamic_cast<TMemoryStream*>(&destination);
  if (memory != nullptr && !progress && dynamic_cast<TqelRemoteStream*>(&source) == nullptr &&
      (count <= kCheckedCopy || source.Position() + count <= source.Size())) {
    const int64_t at = std::clamp<int64_t>(memory->Position(), 0, memory->Size());
    const int64_t old_size = memory->Size();
    if (at + count > old_size) memory->SetSize(at + count);
    int64_t done = 0;
    while (done < count) {
      const int64_t got = source.Read(memory->Memory() + at + done, count - done);
      if (got <= 0 || got > count - done) break;
      done += got;
    }
    // A short source leaves what it gave, as a copy through a buffer would.
    if (done < count) memory->SetSize(std::max(old_size, at + done));
    memory->Seek(at + done, SeekOrigin::kBeginning);
    if (done < count) throw Exception(kCopyError);
    return;
  }
  CopyBuffer buffer = ChooseCopyBuffer(source, destination, count);
  const TransferScope transfer(destination);
  int64_t remaining = count;
  int32_t last_percent = 0;
  while (remaining > 0) {
    const int64_t got = source.Read(buffer.Data(), std::min(buffer.Size(), remaining));
    if (got <= 0 || got > buffer.Size()) break;
    destination.WriteBuffer(buffer.Data(), got);
    remaining -= got;
    if (progress) {
      const int32_t percent = Percent(count - remaining, count);
      if (percent != last_percent) {
        last_percent = percent;
        progress(progress_context, percent);
      }
    }
  }
  if (remaining > 0) throw Exception(kCopyError);
}

}  // namespace qel
