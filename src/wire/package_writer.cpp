/*
 * Puts commands and their items into a package, as the counterpart of the reader. WriteCommand
 * opens the package if needed, takes its lock and counts a transfer, and EndCommand releases both,
 * so the two must be paired. Markers and text blocks go to the package directly; recordset forms,
 * the file offset and length, and compressed file data pass through Write, which cuts them into
 * compressed chunks while compress_allowed_ and compressing_ are both set. WriteRecordsetItem and
 * WriteFileData set compressing_ for their item.
 */
#include "wire/package_writer.h"

#include <algorithm>
#include <limits>

#include "stream/stream_functions.h"
#include "foundation/little_endian.h"
#include "wire/package_errors.h"
#include "wire/recordset_form.h"

namespace qel {
namespace {

// Below kChunkInput, so a write of this size goes out as one chunk.
constexpr int32_t kCompressedBlockSize = 10230;
constexpr int32_t kPlainBlockSize = 4096;
// The definitions block, written as the recordset keeps it.
constexpr uint8_t kFormWithDefinitions = 0x05;

// Counts one transfer for a scope.
class TransferCount {
 public:
  explicit TransferCount(bool counted) : counted_(counted) {
    if (counted_) AddTransfer();
  }
  ~TransferCount() {
    if (counted_) RemoveTransfer();
  }
  TransferCount(const TransferCount&) = delete;
  TransferCount& operator=(const TransferCount&) = delete;

 private:
  bool counted_;
};

}  // namespace

TqelPackageWriter::TqelPackageWriter(TqelPackage& package) : package_(package) {}

TqelPackageWriter::~TqelPackageWriter() {
  while (open_commands_ > 0) EndCommand();
}

int64_t TqelPackageWriter::Read(void* /*buffer*/, int64_t /*count*/) {
  throw EPackageError("Cant read from this stream (TqelPackageWriter.Read)");
}

int64_t TqelPackageWriter::Seek(int64_t /*offset*/, SeekOrigin /*origin*/) {
  return 0;
}

void TqelPackageWriter::SetSize(int64_t /*size*/) {}

void TqelPackageWriter::BeginTransfer() {
  bandwidth_.Start();
}

int32_t TqelPackageWriter::GetBlockSize() {
  return compress_allowed_ && compressing_ ? kCompressedBlockSize : kPlainBlockSize;
}

int64_t TqelPackageWriter::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const auto* bytes = static_cast<const char*>(buffer);
  // What the throttle is charged with: for compressed data the blocks and their length fields, not
  // the caller's count.
  int64_t on_wire = count;
  if (compress_allowed_ && compressing_) {
    on_wire = WriteChunks(bytes, count);
  } else {
    constexpr int64_t kLargest = std::numeric_limits<int32_t>::max();
    for (int64_t left = count; left > 0;) {
      const int64_t n = std::min(left, kLargest);
      package_.WriteRaw(bytes, static_cast<int32_t>(n));
      bytes += n;
      left -= n;
    }
  }
  // Flushed first, so the bytes are not held back in the package while Throttle runs.
  if (bandwidth_.Budget() > 0) {
    package_.Flush();
    bandwidth_.Throttle(on_wire);
  }
  return count;
}

int64_t TqelPackageWriter::WriteChunks(const char* bytes, int64_t count) {
  int64_t on_wire = 0;
  while (count > 0) {
    // A write of 25000 bytes becomes three chunks of 10240, 10240 and 4520 input bytes.
    const auto n = static_cast<std::size_t>(std::min<int64_t>(count, kChunkInput));
    const std::string_view block = compressor_.Compress(std::string_view(bytes, n));
    package_.WriteBlock(block);
    on_wire += 4 + static_cast<int64_t>(block.size());
    bytes += n;
    count -= static_cast<int64_t>(n);
  }
  return on_wire;
}

void TqelPackageWriter::WriteCommand(const TqelCommandHeader& header, std::string_view context) {
  AddTransfer();
  bool locked = false;
  try {
    // Only the first command of a package sends the signature; later ones find the package already
    // started.
    if (package_.SendState() == kSendIdle) package_.SendSignature();
    package_.Lock();
    locked = true;
    package_.Trace("sending pack_dt_command_h");
    header_ = header;
    compress_allowed_ = header.Compression() != 0;
    package_.WriteMarker(kMarkerCommand);
    package_.Trace("sending SendBufferWithMarker");
    package_.WriteBlock(header.RawBytes().data(), TqelCommandHeader::kSize);
    package_.WriteMarker(kMarkerContext);
    package_.WriteBlock(context);
  } catch (...) {
    // The lock is released only if it was reached; the transfer was counted before the try block
    // and is always taken back.
    if (locked) package_.Unlock();
    RemoveTransfer();
    throw;
  }
  // Raised last, so a command that failed above is not released a second time by EndCommand or the
  // destructor.
  ++open_commands_;
}

void TqelPackageWriter::EndCommand() {
  if (open_commands_ == 0) return;
  --open_commands_;
  package_.Unlock();
  RemoveTransfer();
}

void TqelPackageWriter::WriteTextMessage(std::string_view text) {
  package_.WriteMarker(kMarkerText);
  package_.WriteBlock(text);
}

void TqelPackageWriter::WriteRecordsetItem(const std::function<void()>& write_form) {
  package_.WriteMarker(compress_allowed_ ? kMarkerCompressedRecordset : kMarkerRecordset);
  compressing_ = compress_allowed_;
  try {
    write_form();
  } catch (...) {
    compressing_ = false;
    throw;
  }
  compressing_ = false;
}

void TqelPackageWriter::WriteCommandAsRecordset(TqelRecordset* recordset, bool with_definitions,
                                                bool file_form) {
  if (!recordset) {
    throw EPackageError("Recordset needed at TqelPackageWriter.WriteCommandAsRecordset");
  }
  const TQELSymbolDefs* defs = recordset->GetFieldDefs();
  const bool own_definitions = defs && defs->OwnDefinitions();
  // With definitions and file names the flags are 0x05 | 0x08 = 0x0D.
  uint8_t flags = with_definitions || own_definitions ? kFormWithDefinitions : 0;
  if (file_form) flags |= recordset_flags::kFileNames;
  WriteRecordsetItem([&] { recordset->SaveToStream(*this, flags); });
}

void TqelPackageWriter::WriteCommandAsRecordsetForm(TStream& form) {
  WriteRecordsetItem([&] { WriteRecordsetForm(form, *this); });
}

void TqelPackageWriter::BeginFileTransfer() {
  if (file_nesting_ == 0) {
    compressing_ = false;
    package_.WriteRaw("QLFT");
  }
  ++file_nesting_;
}

void TqelPackageWriter::EndFileTransfer() {
  if (file_nesting_ == 0) return;
  if (--file_nesting_ == 0) package_.Flush(kFileFlushTimeout);
}

void TqelPackageWriter::WriteFileRequest(const TqelFileRequest& request) {
  BeginFileTransfer();
  package_.WriteRaw(request.RawBytes().data(), TqelFileRequest::kSize);
  EndFileTransfer();
}

void TqelPackageWriter::WriteFileData(TStream& stream, const TqelFileRequest& request,
                                      bool compressed) {
  compress_allowed_ = compressed;
  compressing_ = compressed;
  const TransferCount transfer(compressed);
  const int64_t size = stream.Size();
  const int32_t offset = request.StartOffset();
  int32_t length = request.Length();
  // Widened to 64 bits because offset plus length can pass the int32 range. With 1000 bytes,
  // offset 600 and length 500, the end 1100 is too far and the length becomes 400.
  if (length == 0 || int64_t{offset} + length > size) {
    // The remainder is worked out only while the size fits an int32; for a larger file the item
    // goes out with length 0.
    const bool fits = size <= std::numeric_limits<int32_t>::max();
    length = fits ? static_cast<int32_t>(size - offset) : 0;
  }
  // A start before or past the file, or a negative length, has nothing to send.
  if (offset < 0 || offset > size || length < 0) length = 0;
  // The marker, offset and length go out even with no data, because ReadFileData on the other side
  // expects all three.
  package_.WriteMarker(kMarkerFileData);
  uint8_t field[4];
  StoreInt32(field, offset);
  // Through Write, so in a compressed item each field is a chunk of its own, as ReadInt32Item can
  // take it.
  Write(field, 4);
  StoreInt32(field, length);
  Write(field, 4);
  if (length <= 0) return;
  stream.SetPosition(offset);
  bandwidth_.Start();
  if (compressed) {
    CopyStreams(stream, *this, length,
                [this](void*, int32_t percent) { package_.ReportProgress(percent); });
  } else {
    package_.WriteStream(stream, length);
  }
}

void TqelPackageWriter::WriteLocatorRequest(std::string_view text) {
  compressing_ = false;
  package_.WriteRaw("QLLS");
  WriteTextMessage(text);
  package_.Flush(kFileFlushTimeout);
}

void TqelPackageWriter::Flush() {
  package_.Flush();
}

}  // namespace qel
