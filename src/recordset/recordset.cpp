// Construction, structure, storage, the cursor and the reading of the current row.
#include "recordset/recordset.h"

#include "recordset/blob_stream.h"
#include "recordset/calc_engine.h"

#include <algorithm>
#include <cmath>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/crc32.h"
#include "foundation/little_endian.h"
#include "stream/buffered_stream.h"
#include "stream/buffered_temp_stream.h"
#include "stream/spilling_stream.h"
#include "recordset/date_time.h"
#include "stream/stream_functions.h"
#include "stream/temp_stream.h"

namespace qel {

namespace {

constexpr int32_t kStreamBuffer = 8192;
// The CRC of the data stream is computed in pieces of this many bytes.
constexpr int64_t kCrcPiece = 1025;

// The converted text is looked up once, on the first call, and kept by reference for later errors.
const std::string& NoFieldText() {
  static const std::string& text = LastingAnsi("Não existe um campo chamado \"");
  return text;
}

std::unique_ptr<TqelStream> BufferedFileStream(const std::string& name) {
  auto file = std::make_unique<TTempStream>(name, true, fmOpenReadWrite | fmShareDenyWrite);
  return std::make_unique<TqelStream>(
      std::make_unique<TqelBufferedStream>(std::move(file), kStreamBuffer));
}

// Replaces the extension, or adds one when the name has none. A dot before the last slash belongs
// to a directory: "/tmp/a.b/rows" becomes "/tmp/a.b/rows.fdx", and "/tmp/rows.dat" becomes
// "/tmp/rows.fdx".
std::string WithExtension(const std::string& file_name, const std::string& extension) {
  const auto slash = file_name.find_last_of('/');
  const auto dot = file_name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return file_name + extension;
  }
  return file_name.substr(0, dot) + extension;
}

}  // namespace

// --- Construction ---

std::unique_ptr<TqelStream> TqelRecordset::NewSpillingStream() {
  return std::make_unique<TqelSpillingStream>(kStreamBuffer);
}

TqelRecordset::TqelRecordset(TStructureKind kind) : kind_(kind) {
  Initialize();
  UseOwnStreams(NewSpillingStream(), NewSpillingStream());
}

TqelRecordset::TqelRecordset(std::unique_ptr<TStream> data, TStructureKind kind) : kind_(kind) {
  Initialize();
  UseOwnStreams(std::make_unique<TqelStream>(std::move(data)), std::make_unique<TqelStream>());
}

TqelRecordset::TqelRecordset(const std::string& file_name, std::string_view structure, int32_t mode,
                             TStructureKind kind)
    : kind_(kind) {
  Initialize();
  // The structure is applied before any stream is installed, so the ClearData call inside
  // SetStructure runs while data_ and directory_ are still null.
  if (!structure.empty()) SetStructure(structure);
  if (mode == 1) {
    UseOwnStreams(NewSpillingStream(), NewSpillingStream());
    auto file = std::make_unique<TFileStream>(file_name, TFileStream::Mode::kOpenRead);
    TStream& source = *file;
    OpenReadOnly(source);
    // The view reads its rows from the file for as long as it lives, so the recordset must keep
    // the file stream. Moving the pointer leaves the stream object in place, and the reference
    // given to OpenReadOnly stays valid.
    own_read_only_source_ = std::move(file);
  } else if (!file_name.empty()) {
    UseOwnStreams(BufferedFileStream(file_name),
                  BufferedFileStream(WithExtension(file_name, ".fdx")));
  } else {
    UseOwnStreams(NewSpillingStream(), NewSpillingStream());
  }
}

std::unique_ptr<TqelRecordset> TqelRecordset::CreateOnStream(TStream& stream, TFormSource source) {
  auto recordset = std::make_unique<TqelRecordset>();
  recordset->OpenReadOnly(stream, source);
  return recordset;
}

void TqelRecordset::Initialize() {
  current_ = -1;
  defs_write_mode_ = 2;
  keep_cursor_after_delete_ = true;
}

// The order matters. Handlers run first, while rows and fields can still be read, though the parts
// of a derived class are already gone. Dependents then receive the data, and only after that does
// this recordset leave its own source, whose stream they may still have to copy from.
TqelRecordset::~TqelRecordset() {
  for (auto& [handler, context] : close_handlers_) {
    try {
      handler(context, *this);
    } catch (const std::exception&) {
      // A failing handler must not keep the others from running.
    }
  }
  DetachBlobStreams(*this);
  HandOverDependents();
  if (source_) {
    auto& list = source_->dependents_;
    // Without this the source would later call TakePrivateData on a destroyed recordset.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
}

// --- Structure ---

void TqelRecordset::SetStructure(std::string_view text) {
  // Only the first colon separates: "a:lib.obj.method" gives the prefix "a" and the name
  // "lib.obj.method". Without a colon the prefix becomes empty.
  const auto colon = text.find(':');
  const std::string_view name = colon == std::string_view::npos ? text : text.substr(colon + 1);
  structure_prefix_ =
      colon == std::string_view::npos ? std::string() : std::string(text.substr(0, colon));
  // The prefix has already been replaced here, so a text that differs only in its prefix keeps
  // rows and definitions.
  if (name == structure_name_) return;
  ClearData();
  std::unique_ptr<TQELSymbolDefs> defs;
  if (!name.empty()) {
    const uint8_t defs_kind = kind_ == TStructureKind::kResultFields
                                  ? TQELCustomSymbolDefs::kFieldKind
                                  : TQELCustomSymbolDefs::kParamKind;
    defs = TQELSymbolDefs::CreateForInterface(name, true, defs_kind);
  }
  InstallDefinitions(std::move(defs));
  structure_name_ = name;
  RebuildFieldTables();
  Changed();
}

void TqelRecordset::SetFieldDefs(std::unique_ptr<TQELSymbolDefs> defs) {
  // InstallDefinitions tests the same limit, but it runs after ClearData; testing here as well
  // keeps the rows when the definitions are refused.
  if (defs && defs->GetCount() > kMaxFields) {
    throw EqelRecordsetError("A recordset holds at most 2016 fields");
  }
  // Refused before anything changes: an expression that does not parse.
  if (defs) CheckCalcExpressions(*defs);
  ClearData();
  // Fields given with an expression are calculated fields as AddCalcField's are: flagged,
  // and removed by ClearCalcFields.
  if (defs) {
    for (int32_t i = 0; i < defs->GetCount(); ++i) {
      TQELSymbolDef& def = defs->GetItem(i);
      if (def.CalcExpression().empty()) continue;
      def.SetFlags(def.Flags() | kSymbolCalculated);
      // A name already listed is not added again, so each calculated field is listed once for its
      // later removal.
      if (std::find(added_calc_fields_.begin(), added_calc_fields_.end(), def.Name()) ==
          added_calc_fields_.end()) {
        added_calc_fields_.push_back(def.Name());
      }
    }
  }
  // Name and kind are read before the move below, which leaves defs null.
  structure_name_ = defs ? defs->GetFullName() : std::string();
  if (defs) {
    kind_ = defs->GetKind() == TQELCustomSymbolDefs::kParamKind ? TStructureKind::kParameters
                                                                : TStructureKind::kResultFields;
  }
  InstallDefinitions(std::move(defs));
  RebuildFieldTables();
  Changed();
}

void TqelRecordset::SetFieldDefsCopy(const TQELCustomSymbolDefs& defs) {
  auto copy = std::make_unique<TQELSymbolDefs>();
  copy->Assign(defs);
  // SetFieldDefs derives the structure kind from the definitions' kind, so the copy has to carry
  // it.
  copy->SetKind(defs.GetKind());
  copy->SetOwnDefinitions(defs.OwnDefinitions());
  SetFieldDefs(std::move(copy));
}

void TqelRecordset::InstallDefinitions(std::unique_ptr<TQELSymbolDefs> defs) {
  if (defs && defs->GetCount() > kMaxFields) {
    throw EqelRecordsetError("A recordset holds at most 2016 fields");
  }
  // The field table points into the old definitions, so it is emptied before they are freed.
  // Callers must run RebuildFieldTables afterwards; until then the recordset has no fields.
  fields_.clear();
  defs_ = std::move(defs);
}

// Derives everything that depends on the definitions: the field table, the row buffers, the null
// bits and the calculators. The current row is discarded, so the next read decodes it again by the
// new fields.
void TqelRecordset::RebuildFieldTables() {
  fields_.clear();
  const int32_t count = defs_ ? defs_->GetCount() : 0;
  fields_.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    TQELSymbolDef& def = defs_->GetItem(i);
    TFieldInfo info = MakeFieldInfo(def.Name(), def.Format(), def.Size(), def.Decimals());
    // A plain pointer into defs_, valid only while those definitions stay in place; a change of
    // definitions has to rebuild this table.
    info.def = &def;
    fields_.push_back(std::move(info));
  }
  // Numbers, Booleans and dates start as zero bytes of their width; texts, blobs and other
  // letters start empty, so a structure costs no memory for field sizes it only declares.
  row_.buffers.assign(fields_.size(), std::string());
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].IsVariable() || fields_[i].kind == TFieldKind::kOther) continue;
    row_.buffers[i].assign(static_cast<size_t>(fields_[i].FixedWidth()), '\0');
  }
  row_.blob_positions.assign(fields_.size(), -1);
  // SetNullBits sizes the bits by fields_, so it must come after the table is filled.
  SetNullBits(true);
  row_loaded_ = false;
  BuildCalculators();
}

TQELSymbolDef& TqelRecordset::GetFieldDef(int32_t index) const {
  CheckFieldIndex(index);
  return *fields_[static_cast<size_t>(index)].def;
}

const TFieldInfo& TqelRecordset::GetFieldInfo(int32_t index) const {
  CheckFieldIndex(index);
  return fields_[static_cast<size_t>(index)];
}

int32_t TqelRecordset::GetFieldIndex(std::string_view name) const {
  return defs_ ? defs_->IndexOf(name) : -1;
}

// Without fields each index is refused, since the count is 0.
void TqelRecordset::CheckFieldIndex(int32_t index) const {
  if (index < 0 || index >= GetFieldCount()) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
}

void TqelRecordset::RaiseUnknownField(std::string_view name) const {
  throw Exception(NoFieldText() + std::string(name) + "\" em " + structure_name_);
}

// --- Storage ---

void TqelRecordset::UseOwnStreams(std::unique_ptr<TqelStream> data,
                                  std::unique_ptr<TqelStream> directory) {
  own_data_ = std::move(data);
  data_ = own_data_.get();
  directory_ = std::move(directory);
}

// Ends the sharing without copying. A caller that wants to keep the rows puts the copy in
// own_data_ first, as TakePrivateData does; otherwise the recordset gets an empty stream.
void TqelRecordset::LeaveSource() {
  if (!source_) return;
  auto& list = source_->dependents_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  source_ = nullptr;
  if (!own_data_) own_data_ = NewSpillingStream();
  data_ = own_data_.get();
}

// Uses the owner's stream in place. An earlier source must have been left first, because the link
// is overwritten without leaving that source's list. Dependents must have been detached too,
// because they point at the own stream freed here.
void TqelRecordset::ShareDataOf(TqelRecordset& owner) {
  own_data_.reset();
  data_ = owner.data_;
  source_ = &owner;
  owner.dependents_.push_back(this);
}

// Copies the shared data stream into a stream of its own, then stops sharing.
void TqelRecordset::TakePrivateData() {
  if (!source_) return;
  auto copy = NewSpillingStream();
  CopyStreams(*source_->data_, *copy, 0);
  // Assigned only once the copy is complete, so a failed copy leaves the sharing as it was.
  own_data_ = std::move(copy);
  LeaveSource();
}

void TqelRecordset::DetachDependents() {
  DetachBlobStreams(*this);
  if (dependents_.empty()) return;
  // TakePrivateData removes each dependent from dependents_ through LeaveSource, so the loop walks
  // a copy of the list.
  const std::vector<TqelRecordset*> dependents = dependents_;
  for (TqelRecordset* dependent : dependents) dependent->TakePrivateData();
}

// At destruction the data stream goes to the first dependent, and the others share it
// from there; a read-only view's stream lives on the stream it was opened on, so its
// dependents copy it instead.
void TqelRecordset::HandOverDependents() {
  if (dependents_.empty()) return;
  // Without own data this recordset is itself a dependent and has no stream to give away; its
  // dependents copy from the stream that data_ points to.
  if (read_only_ || !own_data_) {
    const std::vector<TqelRecordset*> dependents = dependents_;
    for (TqelRecordset* dependent : dependents) {
      try {
        dependent->TakePrivateData();
      } catch (const std::exception&) {
        // The copy failed (no room for a spill file): the dependent is left with no rows'
        // bytes, so its rows read as malformed instead of reading freed memory.
        dependent->own_data_ = NewSpillingStream();
        dependent->LeaveSource();
      }
    }
    return;
  }
  // With dependents A, B and C, A becomes the owner and B and C are listed under it. Only the
  // ownership moves, not the stream object, so the data_ pointers of B and C stay valid and only
  // their source_ changes.
  TqelRecordset* heir = dependents_.front();
  heir->source_ = nullptr;
  heir->own_data_ = std::move(own_data_);
  heir->data_ = heir->own_data_.get();
  for (size_t i = 1; i < dependents_.size(); ++i) {
    dependents_[i]->source_ = heir;
    heir->dependents_.push_back(dependents_[i]);
  }
  dependents_.clear();
}

void TqelRecordset::CheckWritable() const {
  if (read_only_) throw EqelRecordsetError("Can not write to a ReadOnly recordset");
}

// To be called before any byte of the data stream changes. A read-only recordset is refused before
// anything is touched. Dependents then copy the old bytes, and a recordset that shares takes its
// own copy, so the write reaches no other recordset.
void TqelRecordset::BeginDataChange() {
  CheckWritable();
  ClearIndexes();
  DetachDependents();
  TakePrivateData();
}

int32_t TqelRecordset::DirectoryCount() {
  // Counts whole entries of 8 bytes: a directory of 20 bytes has 2 rows. The cap keeps the count
  // within int32_t.
  return static_cast<int32_t>(std::min<int64_t>(directory_->Size() / 8, INT32_MAX));
}

TqelRecordset::TDirectoryEntry TqelRecordset::ReadEntry(int32_t row) {
  uint8_t bytes[8];
  // The row is widened before multiplying, since 300000000 * 8 does not fit in 32 bits.
  directory_->Seek(int64_t{row} * 8, SeekOrigin::kBeginning);
  if (directory_->Read(bytes, 8) != 8) {
    throw EqelRecordsetError("EOF error trying to read a " + structure_name_ + " recordset");
  }
  return {LoadInt32(bytes), LoadInt32(bytes + 4)};
}

// Offset first, then length, in the order ReadEntry takes them.
void TqelRecordset::WriteEntry(int32_t row, TDirectoryEntry entry) {
  char bytes[8];
  StoreInt32(bytes, entry.offset);
  StoreInt32(bytes + 4, entry.length);
  directory_->WriteAt(int64_t{row} * 8, bytes, 8);
}

void TqelRecordset::RecomputeAppendPosition() {
  // New rows go to the end of the data; with no rows left, writing starts again at position 0
  // whatever the stream still holds.
  append_position_ = count_ > 0 ? data_->Size() : 0;
}

// --- Cursor ---

bool TqelRecordset::GetEof() {
  // Only the upper end is tested. With rows present a cursor of -1 answers false, so a loop using
  // Prior has to watch GetRecNo instead.
  return count_ == 0 || current_ >= count_;
}

void TqelRecordset::SetRecNo(int32_t row) {
  // Moving to the row that is already current does nothing, not even post a pending new row.
  if (row == current_) return;
  // Must run while the cursor and buffers still belong to the row being left.
  Post();
  current_ = row;
  row_loaded_ = false;
  // The positions belong to the old row; a stale one would lead a blob read to another row's
  // bytes.
  std::fill(row_.blob_positions.begin(), row_.blob_positions.end(), -1);
}

void TqelRecordset::First() {
  SetRecNo(0);
  // Tested after the move, because the Post inside SetRecNo may have stored the first row. With no
  // rows the cursor goes back from 0 to -1.
  if (count_ == 0) current_ = -1;
}

void TqelRecordset::Last() {
  SetRecNo(count_ - 1);
}

void TqelRecordset::Next() {
  // From the last of 3 rows the cursor goes from 2 to 3, which GetEof reports as the end.
  SetRecNo(current_ + 1);
}

void TqelRecordset::Prior() {
  SetRecNo(current_ - 1);
}

void TqelRecordset::Refresh() {
  count_ = DirectoryCount();
  // A cursor of 7 over 3 rows becomes 2, and over no rows becomes -1; the next line then lifts -1
  // to 0 only when rows exist.
  if (current_ >= count_) current_ = count_ - 1;
  if (count_ > 0 && current_ < 0) current_ = 0;
  // A pending new row exists only in the buffers, so it is not marked for reading from the
  // streams.
  if (!append_pending_) row_loaded_ = false;
  RecomputeAppendPosition();
}

void TqelRecordset::Execute() {
  error_ = false;
  error_message_.clear();
  Refresh();
}

void TqelRecordset::Changed() {
  if (on_change_) on_change_(*this);
}

// --- Reading the current row ---

void TqelRecordset::SetNullBits(bool null) {
  if (row_.nulls.Size() != GetFieldCount()) row_.nulls.SetSize(GetFieldCount());
  row_.nulls.SetAll(null);
}

void TqelRecordset::EnsureLoaded() {
  // Rows are decoded on first access, so moving the cursor costs no read. A pending new row has no
  // directory entry yet, and decoding would overwrite its values.
  if (!row_loaded_ && !append_pending_) LoadRow();
}

void TqelRecordset::LoadRow() {
  std::fill(row_.blob_positions.begin(), row_.blob_positions.end(), -1);
  // A cursor outside the rows gets an empty entry, whose length of 0 leads to the all-null branch
  // below instead of a directory read.
  current_entry_ = current_ >= 0 && current_ < count_ ? ReadEntry(current_) : TDirectoryEntry{};
  if (current_entry_.offset < 0 || current_entry_.length < 1) {
    SetNullBits(true);
  } else if (!DecodeRow(*data_, data_->Size(), current_entry_.offset, current_entry_.length,
                        fields_, load_blobs_, row_, scratch_)) {
    throw EqelRecordsetError("EOF error trying to read a " + structure_name_ + " recordset");
  }
  // Reached only after a successful decode, so a malformed row raises again on the next read
  // rather than giving half-decoded fields.
  row_loaded_ = true;
  row_modified_ = false;
  // Calculated values came from the previous row's fields and must be computed again.
  InvalidateCalculations();
}

// The index is checked first, then the row is decoded, then a calculated field is computed into
// the buffers; the other readers of a field follow the same order. The result refers to the row
// buffer, so copy it before moving the cursor or changing the row.
const std::string& TqelRecordset::GetFieldData(int32_t index) {
  CheckFieldIndex(index);
  EnsureLoaded();
  ComputeIfCalculated(index);
  return row_.buffers[static_cast<size_t>(index)];
}

bool TqelRecordset::IsFieldNull(int32_t index) {
  CheckFieldIndex(index);
  EnsureLoaded();
  ComputeIfCalculated(index);
  return row_.nulls.Get(index);
}

Variant TqelRecordset::GetFieldValue(int32_t index) {
  CheckFieldIndex(index);
  EnsureLoaded();
  ComputeIfCalculated(index);
  // The null bit is tested before the bytes, because zero bytes alone would read as a number or
  // date.
  if (row_.nulls.Get(index)) return Variant();
  const auto i = static_cast<size_t>(index);
  return FieldDataToVariant(fields_[i], row_.buffers[i]);
}

Variant TqelRecordset::GetFieldValueByName(std::string_view name) {
  const int32_t index = GetFieldIndex(name);
  if (index < 0) RaiseUnknownField(name);
  return GetFieldValue(index);
}

int64_t TqelRecordset::GetBlobPosition(int32_t index) {
  CheckFieldIndex(index);
  EnsureLoaded();
  return row_.blob_positions[static_cast<size_t>(index)];
}

Variant TqelRecordset::FieldDataToVariant(const TFieldInfo& field, std::string_view data) {
  // Fixed-width buffers shorter than their width read as if padded with zero bytes.
  char fixed[8] = {};
  if (!field.IsVariable()) {
    data.copy(fixed, std::min<size_t>(sizeof fixed, data.size()));
  }
  switch (field.kind) {
    case TFieldKind::kInteger:
      return Variant(ReadInt32(fixed));
    case TFieldKind::kFloat:
      return Variant(ReadDouble(fixed));
    case TFieldKind::kBoolean:
      // Either of the two bytes being nonzero means true.
      return Variant(fixed[0] != 0 || fixed[1] != 0);
    case TFieldKind::kDate:
      // Stored days count from another origin; subtracting kDateDelta moves it to 1899-12-30, so a
      // stored kDateDelta + 2 gives 2, which is 1900-01-01.
      return Variant::Date(static_cast<double>(ReadInt32(fixed)) - kDateDelta);
    case TFieldKind::kTime:
      // The milliseconds since midnight are in the second four bytes: 43200000 of 86400000 gives
      // 0.5, noon.
      return Variant::Date(static_cast<double>(ReadInt32(fixed + 4)) / kMSecsPerDay);
    case TFieldKind::kDateTime:
      return Variant::Date(TimeStampToDateTime(MSecsToTimeStamp(ReadDouble(fixed))));
    case TFieldKind::kMoney: {
      // Rounds to four decimals: 12.34567 scales to 123456.7, rounds to 123457 and gives 12.3457.
      const double scaled = std::nearbyint(ReadDouble(fixed) * 10000.0);
      return Variant::Currency(scaled / 10000.0);
    }
    case TFieldKind::kShortText:
      // Without a zero byte find returns npos, which the minimum turns into the whole length.
      return Variant(std::string(data.substr(0, std::min(data.find('\0'), data.size()))));
    case TFieldKind::kBlob:
      return data.empty() ? Variant() : Variant(std::string(data));
    default:
      return Variant();
  }
}

VarType TqelRecordset::FieldDefVarType(char letter, int32_t size, int32_t decimals) {
  // The letter alone does not settle the type; size and decimals take part in the choice.
  switch (FieldKindOf(letter, size, decimals)) {
    case TFieldKind::kInteger:
      return VarType::kInteger;
    case TFieldKind::kFloat:
      return VarType::kDouble;
    case TFieldKind::kShortText:
      return VarType::kString;
    case TFieldKind::kBlob:
      return VarType::kUnknown;
    case TFieldKind::kBoolean:
      return VarType::kBoolean;
    case TFieldKind::kDate:
    case TFieldKind::kTime:
    case TFieldKind::kDateTime:
      return VarType::kDate;
    case TFieldKind::kMoney:
      return VarType::kCurrency;
    default:
      return VarType::kEmpty;
  }
}

// --- Other state ---

void TqelRecordset::SetLoadBlobs(bool load) {
  if (load == load_blobs_) return;
  load_blobs_ = load;
  // A position of 0 or more marks a blob that was left unread. Only then is the row decoded again;
  // blobs already in the buffers stay there when loading is switched off.
  const bool positions_held = std::any_of(row_.blob_positions.begin(), row_.blob_positions.end(),
                                          [](int64_t position) { return position >= 0; });
  if (positions_held && !append_pending_) row_loaded_ = false;
}

void TqelRecordset::SetError(bool error, std::string_view message) {
  error_ = error;
  error_message_ = message;
}

void TqelRecordset::SetErrorMessage(std::string_view message) {
  error_message_ = message;
  if (!message.empty()) error_ = true;
}

int64_t TqelRecordset::GetStorageSize() {
  // Directories kept for undoing a filter or grouping are not counted.
  return data_->Size() + directory_->Size();
}

uint32_t TqelRecordset::GetDataCrc() {
  // Code that changes the data stream must set data_changed_, or the old CRC is answered.
  if (!data_changed_) return data_crc_;
  uint32_t crc = 0;
  InitCRC32(crc);
  char piece[kCrcPiece];
  const int64_t size = data_->Size();
  data_->Seek(0, SeekOrigin::kBeginning);
  for (int64_t done = 0; done < size;) {
    // Each piece continues from the CRC of the one before: 2500 bytes are read as 1025, 1025 and
    // 450.
    const int64_t got = data_->Read(piece, std::min(kCrcPiece, size - done));
    // A read that brings nothing ends the loop, which would otherwise never advance.
    if (got <= 0) break;
    crc = UpdateCRC32String(std::string_view(piece, static_cast<size_t>(got)), crc);
    done += got;
  }
  data_crc_ = crc;
  data_changed_ = false;
  return crc;
}

}  // namespace qel
