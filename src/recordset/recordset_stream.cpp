// The recordset's stream form: what crosses the wire, fills R fields, and lands in caches
// and files. Blocks are copied, never parsed, so reading or writing a large result costs
// one copy of each stream. Layout (all integers little-endian):
//
//   total length T    int32          only with flag 0x02: the bytes that follow it
//   version           1 byte         always 1
//   flags             1 byte         0x01 definitions, 0x02 total length, 0x08 file names,
//                                    0x10 full definitions, 0x20 no rows, 0x40 groups
//   tags              int32 t, t bytes of the tag bag form
//   definitions       int32 d, d bytes of the definition set's form      (flag 0x01)
//   then one of:
//     file names      2 x (uint16 L, L bytes): data file, directory file (flag 0x08)
//     no rows         int32 0, int32 0                                   (flag 0x20)
//     rows            int32 n, n bytes of data stream; int32 m, m bytes of directory
#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/little_endian.h"
#include "foundation/sub_stream.h"
#include "stream/buffered_stream.h"
#include "recordset/recordset.h"
#include "stream/stream_functions.h"
#include "stream/temp_stream.h"
#include "stream/temp_stream_name.h"

namespace qel {

namespace {

constexpr uint8_t kNotWrittenAgain =
    0x02 | 0x04 | recordset_flags::kFileNames | recordset_flags::kNoRows;
constexpr size_t kMaxFileName = 65535;

// Reads straight from bytes the caller keeps; never written.
class TBytesStream : public TStream {
 public:
  explicit TBytesStream(std::string_view bytes) : bytes_(bytes) {}

  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::clamp<int64_t>(Size() - position_, 0, std::max<int64_t>(count, 0));
    if (n > 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { throw EWriteError("Stream write error"); }
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    const int64_t base = origin == SeekOrigin::kBeginning ? 0
                         : origin == SeekOrigin::kCurrent ? position_
                                                          : Size();
    position_ = std::max<int64_t>(base + offset, 0);
    return position_;
  }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  void SetSize(int64_t) override { throw EWriteError("Stream write error"); }
  const char* Memory() const { return bytes_.data(); }

 private:
  std::string_view bytes_;
  int64_t position_ = 0;
};

// The next `length` bytes of a stream held in memory, or null when the stream is not in
// memory. Raises the copy error when they are not all there.
const char* BytesInMemory(TStream& stream, int64_t length) {
  const char* memory = nullptr;
  if (auto* bytes = dynamic_cast<TBytesStream*>(&stream)) memory = bytes->Memory();
  if (auto* block = dynamic_cast<TMemoryStream*>(&stream)) memory = block->Memory();
  if (!memory) return nullptr;
  const int64_t position = stream.Position();
  if (length > stream.Size() - position) {
    throw Exception("Stream copy error at qelStreams.CopyStreams");
  }
  return memory + position;
}

uint8_t ReadByte(TStream& stream) {
  uint8_t byte = 0;
  stream.ReadBuffer(&byte, 1);
  return byte;
}

void WriteByte(TStream& stream, uint8_t byte) {
  stream.WriteBuffer(&byte, 1);
}

// "qelSTR<process id>.<module>%<counter>" inside the user's private spill folder.
bool IsSpillFileName(const std::string& name) {
  const std::string folder = TempStreamFolder();
  if (name.size() <= folder.size() || name.compare(0, folder.size(), folder) != 0) return false;
  std::string_view rest = std::string_view(name).substr(folder.size());
  if (rest.substr(0, 6) != "qelSTR") return false;
  rest.remove_prefix(6);
  for (const char separator : {'.', '%', '\0'}) {
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return false;
    rest.remove_prefix(digits);
    if (separator == '\0') return rest.empty();
    if (rest.empty() || rest.front() != separator) return false;
    rest.remove_prefix(1);
  }
  return false;
}

// The file behind a stream, for the file-name form: the spill file of a buffered or
// temporary stream, or else a new spill file holding a copy, which the reader deletes.
std::string FileNameBehind(TStream& stream) {
  TStream* inner = &stream;
  if (auto* typed = dynamic_cast<TqelStream*>(inner)) inner = &typed->Inner();
  if (auto* buffered = dynamic_cast<TqelBufferedStream*>(inner)) {
    buffered->Flush();
    if (buffered->BackingStream()) inner = buffered->BackingStream();
  }
  if (auto* temp = dynamic_cast<TTempStream*>(inner)) return temp->FileName();
  const std::string name = GetTempStreamFileName();
  TTempStream copy(name, false, fmOpenReadWrite | fmShareDenyNone);
  CopyStreams(stream, copy, 0);
  return name;
}

std::unique_ptr<TqelStream> OpenSpillFile(const std::string& name) {
  auto file = std::make_unique<TTempStream>(name, true, fmOpenRead | fmShareDenyNone);
  return std::make_unique<TqelStream>(std::make_unique<TqelBufferedStream>(std::move(file), 0));
}

// A stream's whole content as a block: its length, then its bytes. Into memory the bytes
// are read where they go, without a copy buffer.
void WriteBlock(TStream& source, TStream& destination) {
  const int64_t size = source.Size();
  TqelStream(destination).WriteInteger(static_cast<int32_t>(size));
  auto* memory = dynamic_cast<TMemoryStream*>(&destination);
  if (!memory || size == 0) {
    CopyStreams(source, destination, 0);
    return;
  }
  const int64_t position = memory->Position();
  if (memory->Size() < position + size) memory->SetSize(position + size);
  source.Seek(0, SeekOrigin::kBeginning);
  source.ReadBuffer(memory->Memory() + position, size);
  memory->Seek(position + size, SeekOrigin::kBeginning);
}

}  // namespace

// --- Writing ---

void TqelRecordset::SaveToStream(TStream& stream, uint8_t flags) {
  if (flags == 0) flags = format_flags_ & ~kNotWrittenAgain;
  TMemoryStream tags;
  tags_.SaveToStream(tags);
  TMemoryStream defs;
  if (flags & recordset_flags::kDefinitions) {
    const TQELSymbolDefs empty;
    const TQELCustomSymbolDefs& set = defs_ ? *defs_ : empty;
    set.SaveToStream(defs, (flags & recordset_flags::kFullDefinitions) ? 0 : 1,
                     (flags & recordset_flags::kGroups) != 0, defs_write_mode_);
  }
  std::string names[2];
  if (flags & recordset_flags::kFileNames) {
    names[0] = FileNameBehind(*data_).substr(0, kMaxFileName);
    names[1] = FileNameBehind(*directory_).substr(0, kMaxFileName);
  }
  TqelStream out(stream);
  if (flags & recordset_flags::kTotalLength) {
    int64_t total = 2 + 4 + tags.Size();
    if (flags & recordset_flags::kDefinitions) total += 4 + defs.Size();
    if (flags & recordset_flags::kFileNames) {
      total += 4 + static_cast<int64_t>(names[0].size() + names[1].size());
    } else if (flags & recordset_flags::kNoRows) {
      total += 8;
    } else {
      total += 8 + data_->Size() + directory_->Size();
    }
    out.WriteInteger(static_cast<int32_t>(total));
  }
  WriteByte(stream, kFormatVersion);
  WriteByte(stream, flags);
  out.WriteInteger(static_cast<int32_t>(tags.Size()));
  CopyStreams(tags, stream, 0);
  if (flags & recordset_flags::kDefinitions) {
    out.WriteInteger(static_cast<int32_t>(defs.Size()));
    CopyStreams(defs, stream, 0);
  }
  if (flags & recordset_flags::kFileNames) {
    for (const std::string& name : names) {
      const auto length = static_cast<uint16_t>(name.size());
      const uint8_t bytes[2] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
      stream.WriteBuffer(bytes, 2);
      stream.WriteBuffer(name.data(), length);
    }
  } else if (flags & recordset_flags::kNoRows) {
    out.WriteInteger(0);
    out.WriteInteger(0);
  } else {
    WriteBlock(*data_, stream);
    WriteBlock(*directory_, stream);
  }
}

std::string TqelRecordset::SaveToString() {
  const uint8_t saved = format_flags_;
  format_flags_ &= ~recordset_flags::kDefinitions;
  TMemoryStream stream;
  try {
    SaveToStream(stream, 0);
  } catch (...) {
    format_flags_ = saved;
    throw;
  }
  format_flags_ = saved;
  return stream.ToString();
}

std::string TqelRecordset::SaveToStringWithDefs() {
  TMemoryStream stream;
  SaveToStream(stream, recordset_flags::kDefinitions | recordset_flags::kFullDefinitions);
  return stream.ToString();
}

// --- Reading ---

void TqelRecordset::Progress(int32_t base, int32_t span, int32_t percent) {
  if (!on_progress_) return;
  const auto reported = static_cast<int32_t>(std::nearbyint(base + percent * span / 100.0));
  on_progress_(*this, reported, progress_context_);
}

void TqelRecordset::ReadTagsBlock(TStream& stream) {
  const int32_t length = TqelStream(stream).ReadInteger();
  if (length <= 0) return;
  TMemoryStream tags;
  CopyStreams(stream, tags, length, [this](void*, int32_t percent) { Progress(0, 20, percent); });
  if (tags.Size() == 0) return;
  tags_.LoadFromString(std::string_view(tags.Memory(), static_cast<std::size_t>(tags.Size())));
}

void TqelRecordset::ReadDefinitionsBlock(TStream& stream, bool accept_definitions) {
  const int32_t length = TqelStream(stream).ReadInteger();
  TMemoryStream block;
  if (length > 0) {
    CopyStreams(stream, block, length,
                [this](void*, int32_t percent) { Progress(20, 30, percent); });
  }
  if (block.Size() > 0 && (accept_definitions || GetFieldCount() == 0)) {
    auto defs = std::make_unique<TQELSymbolDefs>();
    block.SetPosition(0);
    defs->LoadFromStream(block, true, (format_flags_ & recordset_flags::kGroups) != 0,
                         defs_write_mode_);
    InstallDefinitions(std::move(defs));
  }
  if (defs_) {
    structure_name_ = defs_->GetFullName();
    kind_ = defs_->GetKind() == TQELCustomSymbolDefs::kFieldKind ? TStructureKind::kResultFields
                                                                 : TStructureKind::kParameters;
  }
  RebuildFieldTables();
  Changed();
}

void TqelRecordset::ReadBlockInto(TStream& stream, TStream& destination, int32_t base,
                                  int32_t span) {
  const int32_t length = TqelStream(stream).ReadInteger();
  if (length <= 0) return;
  destination.Seek(0, SeekOrigin::kBeginning);
  // A form already in memory is written from where it lies, without a copy buffer.
  if (const char* bytes = BytesInMemory(stream, length)) {
    destination.WriteBuffer(bytes, length);
    stream.Seek(length, SeekOrigin::kCurrent);
    Progress(base, span, 100);
    return;
  }
  CopyStreams(stream, destination, length,
              [this, base, span](void*, int32_t percent) { Progress(base, span, percent); });
}

// The file-name form hands rows over between the master and its workers on one machine.
// Anything else could make this process open and delete files of its choosing, so it is
// taken only from that channel and only for this system's own spill files.
void TqelRecordset::OpenNamedStreams(TStream& stream, TFormSource source) {
  if (source != TFormSource::kLocalWorkerChannel) {
    throw EqelRecordsetError(
        "Recordset rows given as file names are accepted only from the local worker channel");
  }
  std::string names[2];
  for (std::string& name : names) {
    uint8_t bytes[2];
    stream.ReadBuffer(bytes, 2);
    name.resize(static_cast<size_t>(bytes[0] | bytes[1] << 8));
    stream.ReadBuffer(name.data(), static_cast<int64_t>(name.size()));
  }
  for (const std::string& name : names) {
    if (!IsSpillFileName(name)) {
      throw EqelRecordsetError("Recordset stream names a file that is not a spill file: " + name);
    }
  }
  UseOwnStreams(OpenSpillFile(names[0]), OpenSpillFile(names[1]));
}

// The version byte, the flags, the tags and the definitions that open every form.
void TqelRecordset::ReadFormHead(TStream& stream, bool accept_definitions) {
  const uint8_t version = ReadByte(stream);
  if (version > kFormatVersion) {
    format_flags_ = 0;
    throw EqelRecordsetError("Unsupported recordset version");
  }
  format_flags_ = ReadByte(stream);
  ReadTagsBlock(stream);
  if (format_flags_ & recordset_flags::kDefinitions) {
    ReadDefinitionsBlock(stream, accept_definitions);
  }
}

bool TqelRecordset::FormBringsDefinitions(TStream& stream) {
  const int64_t start = stream.Position();
  // The version and flags bytes, the tags block and the length of the definitions block.
  auto read_length = [&stream](int32_t& length) {
    uint8_t bytes[4];
    if (stream.Read(bytes, 4) != 4) return false;
    length = LoadInt32(bytes);
    return true;
  };
  uint8_t head[2] = {0, 0};
  int32_t tags = 0, definitions = 0;
  const bool brings = stream.Read(head, 2) == 2 && (head[1] & recordset_flags::kDefinitions) &&
                      read_length(tags) && tags >= 0 &&
                      stream.Seek(tags, SeekOrigin::kCurrent) <= stream.Size() &&
                      read_length(definitions) && definitions > 0;
  stream.Seek(start, SeekOrigin::kBeginning);
  return brings;
}

void TqelRecordset::LoadFromStream(TStream& stream, bool accept_definitions, TFormSource source) {
  ClearRows(true);
  ReadFormHead(stream, accept_definitions);
  if (format_flags_ & recordset_flags::kFileNames) {
    OpenNamedStreams(stream, source);
  } else {
    ReadBlockInto(stream, *data_, 30, 60);
    ReadBlockInto(stream, *directory_, 90, 10);
  }
  Refresh();
  data_changed_ = true;
  StoreCalcFields();
}

void TqelRecordset::LoadFromString(std::string_view bytes) {
  ClearRows(false);
  if (bytes.empty()) return;
  TBytesStream stream(bytes);
  LoadFromStream(stream, true);
}

// A window of the next block's bytes onto the stream, which moves past them.
std::unique_ptr<TStream> TqelRecordset::WindowOnto(TStream& stream) {
  const int32_t length = std::max(TqelStream(stream).ReadInteger(), 0);
  const int64_t position = stream.Position();
  if (length > stream.Size() - position) {
    throw Exception("Stream copy error at qelStreams.CopyStreams");
  }
  auto window = std::make_unique<TSubStream>(stream, length, position);
  stream.Seek(position + length, SeekOrigin::kBeginning);
  return window;
}

void TqelRecordset::OpenReadOnly(TStream& stream, TFormSource source) {
  DetachDependents();
  read_only_ = false;
  LeaveSource();
  UseOwnStreams(NewSpillingStream(), NewSpillingStream());
  const std::unique_ptr<TStream> previous_source = std::move(own_read_only_source_);
  ClearRows(true);
  ReadFormHead(stream, true);
  if (format_flags_ & recordset_flags::kFileNames) {
    OpenNamedStreams(stream, source);
  } else {
    auto data = std::make_unique<TqelStream>(WindowOnto(stream));
    UseOwnStreams(std::move(data), std::make_unique<TqelStream>(WindowOnto(stream)));
  }
  // Reading through the windows moves the source; it is left just after the form.
  const int64_t end = stream.Position();
  Refresh();
  stream.Seek(end, SeekOrigin::kBeginning);
  data_changed_ = true;
  read_only_ = true;
}

}  // namespace qel
