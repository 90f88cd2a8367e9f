#include "wire/recordset_form.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "stream/stream_functions.h"
#include "foundation/little_endian.h"
#include "recordset/recordset.h"
#include "wire/package_errors.h"

namespace qel {
namespace {

constexpr int64_t kPiece = 65536;

// Where each block's progress lies in the whole read, as a recordset reports its own.
struct ProgressSpan {
  int32_t base;
  int32_t span;
};
constexpr ProgressSpan kTagsProgress{0, 20};
constexpr ProgressSpan kDefinitionsProgress{20, 30};
constexpr ProgressSpan kDataProgress{30, 60};
constexpr ProgressSpan kDirectoryProgress{90, 10};
constexpr ProgressSpan kNoProgress{0, 0};

// Copies the items of one form from a peer, never holding more than one piece of it.
class FormCopy {
 public:
  FormCopy(TStream& source, TStream& destination, const TFormProgress& progress)
      : source_(source), destination_(destination), progress_(progress) {}

  // Exactly count bytes into the destination, however the source cuts them up.
  void Copy(void* bytes, int64_t count) {
    auto* at = static_cast<char*>(bytes);
    for (int64_t left = count; left > 0;) {
      const int64_t got = source_.Read(at, left);
      if (got <= 0 || got > left) RaiseInconsistentPackage();
      at += got;
      left -= got;
    }
    destination_.WriteBuffer(bytes, count);
  }

  // A block of count bytes and, when more follows, the int32 length after it (in the
  // same read where the block is small), which is returned.
  int32_t Block(int32_t count, ProgressSpan progress, bool length_follows) {
    const int64_t total = std::max(count, 0);
    const int64_t extra = length_follows ? 4 : 0;
    const auto needed = static_cast<std::size_t>(std::min(total, kPiece) + extra);
    uint8_t* piece = small_;
    if (needed > sizeof small_) {
      if (large_.size() < needed) large_.resize(needed);
      piece = large_.data();
    }
    for (int64_t done = 0;;) {
      const int64_t n = std::min(total - done, kPiece);
      const bool last = done + n == total;
      Copy(piece, last ? n + extra : n);
      done += n;
      Report(progress, done, total);
      if (last) return length_follows ? LoadInt32(piece + n) : 0;
    }
  }

  // A 16-bit length and its name.
  void Name() {
    uint8_t length[2];
    Copy(length, 2);
    Block(length[0] | length[1] << 8, kNoProgress, false);
  }

 private:
  void Report(ProgressSpan progress, int64_t done, int64_t total) {
    if (!progress_ || progress.span == 0 || total == 0) return;
    const double share = static_cast<double>(done) / static_cast<double>(total);
    progress_(progress.base + static_cast<int32_t>(std::nearbyint(share * progress.span)));
  }

  TStream& source_;
  TStream& destination_;
  const TFormProgress& progress_;
  // The blocks of small forms (most requests) pass through the stack.
  uint8_t small_[4100];
  std::vector<uint8_t> large_;
};

void WriteBlock(TStream& source, TStream& destination) {
  uint8_t length[4];
  source.ReadBuffer(length, 4);
  destination.WriteBuffer(length, 4);
  const int32_t count = LoadInt32(length);
  if (count > 0) CopyStreams(source, destination, count);
}

void WriteName(TStream& source, TStream& destination) {
  uint8_t length[2];
  source.ReadBuffer(length, 2);
  destination.WriteBuffer(length, 2);
  const int32_t count = length[0] | length[1] << 8;
  if (count > 0) CopyStreams(source, destination, count);
}

}  // namespace

void ReadRecordsetForm(TStream& source, TStream& destination, bool accept_file_names,
                       const TFormProgress& progress) {
  FormCopy copy(source, destination, progress);
  // Version, flags and the tags length.
  uint8_t head[6];
  copy.Copy(head, 6);
  const uint8_t flags = head[1];
  if ((flags & recordset_flags::kFileNames) && !accept_file_names) RaiseInconsistentPackage();
  const bool definitions = flags & recordset_flags::kDefinitions;
  if (flags & recordset_flags::kFileNames) {
    int32_t length = copy.Block(LoadInt32(head + 2), kTagsProgress, definitions);
    if (definitions) copy.Block(length, kDefinitionsProgress, false);
    copy.Name();
    copy.Name();
    return;
  }
  int32_t length = copy.Block(LoadInt32(head + 2), kTagsProgress, true);
  if (definitions) length = copy.Block(length, kDefinitionsProgress, true);
  length = copy.Block(length, kDataProgress, true);
  copy.Block(length, kDirectoryProgress, false);
}

void WriteRecordsetForm(TStream& source, TStream& destination) {
  uint8_t version = 0;
  uint8_t flags = 0;
  source.ReadBuffer(&version, 1);
  destination.WriteBuffer(&version, 1);
  source.ReadBuffer(&flags, 1);
  destination.WriteBuffer(&flags, 1);
  WriteBlock(source, destination);
  if (flags & recordset_flags::kDefinitions) WriteBlock(source, destination);
  if (flags & recordset_flags::kFileNames) {
    WriteName(source, destination);
    WriteName(source, destination);
    return;
  }
  WriteBlock(source, destination);
  WriteBlock(source, destination);
}

}  // namespace qel
