/*
 * Takes a package apart in the order its sender built it: HasNextCommand consumes a marker,
 * ReadCommand locks the package and loads the header, the item methods read what follows, and
 * EndCommand releases the lock. Item bytes that may be compressed pass through Read, which goes
 * straight to the package or, when compress_allowed_ and compressed_now_ are both set, through
 * ReadChunk. The item methods settle those flags before their first Read. Leftover decoded bytes
 * or an unexpected marker end in an inconsistent-package error.
 */
#include "wire/package_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "foundation/little_endian.h"
#include "wire/package_errors.h"
#include "wire/recordset_form.h"

namespace qel {
namespace {

// Longer than any block that decodes into the chunk buffer (a block of literals takes
// one byte per byte and a control word per sixteen).
constexpr int32_t kLongestBlock = 16384;
constexpr int64_t kCopyPiece = 65536;

}  // namespace

TqelPackageReader::TqelPackageReader(TqelPackage& package)
    : package_(package), workspace_(package.BorrowReaderWorkspace()) {
  if (workspace_ == nullptr) {
    own_workspace_ = std::make_unique<TqelReaderWorkspace>();
    workspace_ = own_workspace_.get();
  }
}

TqelPackageReader::~TqelPackageReader() {
  while (open_commands_ > 0) EndCommand();
  package_.ReturnReaderWorkspace(workspace_);
}

int64_t TqelPackageReader::Write(const void* /*buffer*/, int64_t /*count*/) {
  throw EPackageError("Can't write to this stream (TqelPackageWriter.Read)");
}

int64_t TqelPackageReader::Seek(int64_t /*offset*/, SeekOrigin /*origin*/) {
  return 0;
}

void TqelPackageReader::SetSize(int64_t /*size*/) {}

int64_t TqelPackageReader::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  auto* bytes = static_cast<char*>(buffer);
  int64_t n = 0;
  if (compress_allowed_ && compressed_now_) {
    n = ReadChunk(bytes, count);
  } else {
    n = std::min<int64_t>(count, std::numeric_limits<int32_t>::max());
    package_.ReadBuffer(bytes, static_cast<int32_t>(n));
  }
  if (progress_on_ && on_progress_) {
    progress_done_ += n;
    // progress_done_ starts at the bytes the destination already held. With 600 held and 400 to
    // come the total is 1000, so after the first 200 new bytes this gives 800 * 100 / 1000 = 80.
    const int64_t percent =
        progress_total_ > 0 ? progress_done_ * 100 / progress_total_ : 100;
    ReportProgress(static_cast<int32_t>(percent));
  }
  return n;
}

int64_t TqelPackageReader::ReadChunk(char* bytes, int64_t count) {
  if (decoded_at_ == decoded_.size()) {
    const int32_t length = package_.ReadInt32();
    // Checked before the cast below, where a negative length would turn into a huge size.
    if (length < 0 || length > kLongestBlock) RaiseInconsistentPackage();
    std::vector<char>& raw = workspace_->raw;
    if (static_cast<std::size_t>(length) > raw.size())
      raw.resize(std::max<std::size_t>(length, kFirstChunkBuffer));
    // Dropped before the read, so a failure below leaves no view of the former chunk behind.
    decoded_ = {};
    decoded_at_ = 0;
    package_.ReadBuffer(raw.data(), length);
    // No data is taken from a chunk of 0 or 1 bytes; the 0 returned makes ReadInt32Item and
    // CopyInto raise.
    if (length <= 1) return 0;
    try {
      decoded_ = workspace_->decompressor.Decompress(std::string_view(raw.data(), length),
                                                     static_cast<std::size_t>(chunk_buffer_));
    } catch (const EBlockCodecError&) {
      RaiseInconsistentPackage();
    }
  }
  // With 100 bytes decoded and 90 taken, a request for 50 gets the last 10; the next Read loads a
  // new chunk.
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(count),
                                       decoded_.size() - decoded_at_);
  if (n == 0) return 0;
  std::memcpy(bytes, decoded_.data() + decoded_at_, n);
  decoded_at_ += n;
  // The limit goes from 4106 to 12318 bytes for the rest of the reader's life; a full 10240-byte
  // piece of the writer needs the larger one.
  if (decoded_at_ == decoded_.size()) chunk_buffer_ = kChunkBuffer;
  return static_cast<int64_t>(n);
}

void TqelPackageReader::EndCompressedItem() {
  // Noted before the reset, so the reader is back in its plain state even when leftover bytes
  // raise.
  const bool out_of_step = decoded_at_ != decoded_.size();
  compressed_now_ = false;
  decoded_ = {};
  decoded_at_ = 0;
  if (out_of_step) RaiseInconsistentPackage();
}

bool TqelPackageReader::HasNextCommand() {
  TConnLock lock(package_.Connection());
  const int32_t marker = package_.ReadMarker();
  if (marker == kMarkerCommand) return true;
  if (marker == kMarkerEnd || marker == kMarkerEndAlt) return false;
  RaiseInconsistentPackage();
}

void TqelPackageReader::ReadCommand(TqelCommandHeader& header, std::string& context) {
  package_.Lock();
  TqelPackageReader* const previous = package_.ProgressRelay();
  if (previous != this) package_.SetProgressRelay(this);
  try {
    package_.ExpectInt32(TqelCommandHeader::kSize);
    // The header, marker 1003 and the context length in one read.
    uint8_t bytes[TqelCommandHeader::kSize + 8];
    package_.ReadBuffer(bytes, sizeof bytes);
    // The marker sits at bytes 132 to 135 and the context length at 136 to 139.
    if (LoadInt32(bytes + TqelCommandHeader::kSize) != kMarkerContext) RaiseInconsistentPackage();
    context = package_.ReadText(LoadInt32(bytes + TqelCommandHeader::kSize + 4));
    TqelCommandHeader::Bytes header_bytes{};
    std::copy_n(bytes, TqelCommandHeader::kSize, header_bytes.begin());
    header_ = TqelCommandHeader(header_bytes);
  } catch (...) {
    // The command does not count as open yet, so EndCommand would not undo the relay and the lock;
    // it has to happen here.
    package_.SetProgressRelay(previous);
    package_.Unlock();
    throw;
  }
  // Only the outermost command remembers the former relay. A nested one would store this reader
  // itself, and EndCommand could then never put the real one back.
  if (open_commands_++ == 0) previous_relay_ = previous;
  compress_allowed_ = header_.Compression() != 0;
  header = header_;
}

void TqelPackageReader::EndCommand() {
  if (open_commands_ == 0) return;
  if (--open_commands_ == 0) package_.SetProgressRelay(previous_relay_);
  package_.Unlock();
}

int32_t TqelPackageReader::ReadTextMessage(std::string& text) {
  package_.ExpectMarker(kMarkerText);
  text = package_.ReadBlock();
  return static_cast<int32_t>(text.size());
}

void TqelPackageReader::ReadCommandAsRecordsetForm(TStream& destination) {
  const int32_t marker = package_.ReadMarker();
  if (marker != kMarkerRecordset && marker != kMarkerCompressedRecordset) {
    RaiseInconsistentPackage();
  }
  compressed_now_ = marker == kMarkerCompressedRecordset;
  try {
    ReadRecordsetForm(*this, destination, accept_file_forms_,
                      [this](int32_t percent) { ReportProgress(percent); });
  } catch (...) {
    compressed_now_ = false;
    throw;
  }
  EndCompressedItem();
}

void TqelPackageReader::ReadCommandAsRecordset(TqelRecordset* recordset) {
  if (!recordset) {
    throw EPackageError("Recordset needed at TqelPackageReader.ReadCommandAsRecordset");
  }
  if (recordset->GetName().empty()) recordset->SetName(header_.MethodName());
  try {
    TMemoryStream form;
    ReadCommandAsRecordsetForm(form);
    form.SetPosition(0);
    const TFormSource source =
        accept_file_forms_ ? TFormSource::kLocalWorkerChannel : TFormSource::kUntrusted;
    recordset->LoadFromStream(form, true, source);
  } catch (...) {
    recordset->ClearData();
    throw;
  }
}

void TqelPackageReader::ReadFileRequest(TqelFileRequest& request) {
  compress_allowed_ = false;
  compressed_now_ = false;
  TqelFileRequest::Bytes bytes{};
  package_.ReadBuffer(bytes.data(), TqelFileRequest::kSize);
  request = TqelFileRequest(bytes);
}

// Loops because a Read stops at a chunk's end: a value split 3 and 1 over two chunks takes two
// passes.
int32_t TqelPackageReader::ReadInt32Item() {
  uint8_t bytes[4];
  for (int64_t got = 0; got < 4;) {
    const int64_t n = Read(bytes + got, 4 - got);
    if (n <= 0) RaiseInconsistentPackage();
    got += n;
  }
  return LoadInt32(bytes);
}

// Needs a positive count, which ReadFileData checks; a negative one would become a huge buffer
// size. A plain item of 150000 bytes moves as 65536, 65536 and 18928.
void TqelPackageReader::CopyInto(TStream& stream, int64_t count) {
  const auto piece = std::make_unique_for_overwrite<char[]>(
      static_cast<std::size_t>(std::min(count, kCopyPiece)));
  while (count > 0) {
    const int64_t n = Read(piece.get(), std::min(count, kCopyPiece));
    if (n <= 0) RaiseInconsistentPackage();
    stream.WriteBuffer(piece.get(), n);
    count -= n;
  }
}

void TqelPackageReader::ReadFileData(TStream& stream, int32_t& offset, bool compressed,
                                     int32_t& length) {
  compress_allowed_ = compressed;
  compressed_now_ = compressed;
  // The marker is read from the package itself, outside any chunk; only the offset, length and
  // data go through Read.
  const int32_t marker = package_.ReadMarker();
  if (marker == kMarkerText) throw ERemoteFileError(package_.ReadBlock());
  if (marker != kMarkerFileData) RaiseInconsistentPackage();
  offset = ReadInt32Item();
  length = ReadInt32Item();
  const int64_t size = stream.Size();
  progress_total_ = size + length;
  progress_done_ = size;
  ReportProgress(0);
  // Switched on after the offset and length, whose bytes are not part of the file.
  progress_on_ = true;
  try {
    if (length > 0) CopyInto(stream, length);
  } catch (...) {
    progress_on_ = false;
    throw;
  }
  progress_on_ = false;
  ReportProgress(100);
  if (compressed) EndCompressedItem();
}

void TqelPackageReader::ReportProgress(int32_t percent) {
  if (!on_progress_) return;
  bool go_on = true;
  on_progress_(*this, percent, go_on);
}

}  // namespace qel
