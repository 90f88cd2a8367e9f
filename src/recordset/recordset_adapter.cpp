/*
 * Puts a counted COM-style interface over a TqelRecordset, so callers can read, edit, sort,
 * filter, join and extend its rows. Reads go through FieldValue, which turns a field into a plain
 * value, a stream or a nested adapter; writes pass through RecordsetValueOf on their way into the
 * recordset. The flag append_started_ links Append to Post: Post stores the pending row if it is
 * set and otherwise adds a copy of the current row. Operations that rewrite stored rows first call
 * BeforeDataChange, because streams handed out earlier were built on the same recordset.
 */
#include "recordset/recordset_adapter.h"

#include <algorithm>
#include <exception>

#include "foundation/stream_adapters.h"
#include "recordset/blob_stream.h"
#include "stream/buffered_temp_stream.h"
#include "recordset/field_type_code.h"
#include "recordset/merge_join.h"
#include "stream/ole_stream.h"
#include "stream/qel_istream.h"
#include "recordset/recordset.h"
#include "recordset/retained_recordset_adapter.h"
#include "recordset/retained_stream_adapter.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

// An empty value stream stays in memory up to this size, like a recordset's own streams.
constexpr int32_t kEmptyStreamBuffer = 8192;
// Pieces in which stream contents are read.
constexpr uint32_t kReadPiece = 65536;

// Hands out a counted reference to an adapter as a result.
template <typename Interface>
void PutInterface(Interface* object, Interface** result) {
  object->AddRef();
  *result = object;
}

// Currency counts as a float here, so GetFieldAsString formats it through AsDouble and FormatFloat
// like single and double.
bool IsFloatValue(const VarData& value) {
  return value.Type() == var_code::kSingle || value.Type() == var_code::kDouble ||
         value.Type() == var_code::kCurrency;
}

// A field's stored bytes in the current row, also for a blob not read with the row.
std::string FieldBytes(TqelRecordset& recordset, int32_t index) {
  // An empty buffer is final only when the blob position is negative; otherwise the contents still
  // have to be fetched through a blob stream.
  const std::string& buffer = recordset.GetFieldData(index);
  if (!buffer.empty() || recordset.GetBlobPosition(index) < 0) return buffer;
  const std::unique_ptr<TqelBlobStream> blob =
      CreateBlobStream(recordset, recordset.GetFieldInfo(index).name, TqelBlobStream::kReadMode);
  // A missing blob stream counts as size 0 and gives an empty string; the check below then also
  // keeps the null pointer from being used.
  std::string bytes(static_cast<std::size_t>(blob ? blob->Size() : 0), '\0');
  if (!bytes.empty()) blob->ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

// The null flag is kept apart from the bytes, so an empty value that is not null survives the
// copy. A default-constructed entry is null, which Restructure relies on for added fields.
struct TStoredField {
  bool null = true;
  std::string bytes;
};

// Takes the row out of the recordset as independent strings, so the caller can move to another row
// or start a new one and still have the values.
std::vector<TStoredField> CurrentRowBytes(TqelRecordset& recordset) {
  std::vector<TStoredField> row(static_cast<std::size_t>(recordset.GetFieldCount()));
  for (int32_t i = 0; i < recordset.GetFieldCount(); ++i) {
    TStoredField& field = row[static_cast<std::size_t>(i)];
    field.null = recordset.IsFieldNull(i);
    if (!field.null) field.bytes = FieldBytes(recordset, i);
  }
  return row;
}

// Fills the pending new row with the bytes; every field is set, so the row counts as
// changed and is stored by Post even when all of it is null.
void FillNewRow(TqelRecordset& recordset, const std::vector<TStoredField>& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    const auto index = static_cast<int32_t>(i);
    if (row[i].null) {
      recordset.SetFieldNull(index);
    } else {
      recordset.SetFieldData(index, row[i].bytes);
    }
  }
}

// Rebuilds the recordset over new definitions, keeping its rows (fields by position) and
// tags.
void Restructure(TqelRecordset& recordset, std::unique_ptr<TQELSymbolDefs> defs) {
  // Rows are moved as stored bytes, not as converted values, so a field that keeps its position
  // must also keep its storage format in the new definitions.
  auto copy = std::make_unique<TqelRecordset>();
  copy->SetFieldDefs(std::move(defs));
  for (recordset.First(); !recordset.GetEof(); recordset.Next()) {
    std::vector<TStoredField> row = CurrentRowBytes(recordset);
    // Fits the row to the new field count. With 3 old fields and 4 new ones, row[3] is
    // default-constructed and so becomes null; surplus old fields would be cut off.
    row.resize(static_cast<std::size_t>(copy->GetFieldCount()));
    copy->Append();
    FillNewRow(*copy, row);
    copy->Post();
  }
  // The tags are copied while the old recordset still has them, before Get replaces its contents
  // with the copy.
  copy->Tags().Assign(recordset.Tags());
  recordset.Get(*copy);
  recordset.First();
}

}  // namespace

// Splits a list at ";" into names. A name in double quotes may contain ";" and, written doubled, a
// quote: the text a; "b;c" ;"d""e" gives a, then b;c, then d"e. Blanks before a name are skipped,
// but those after an unquoted name stay part of it.
std::vector<std::string> SplitFieldList(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The test is <= because i may equal the size after a trailing ";" or for empty text; that pass
  // yields an empty part, which is dropped. It also keeps i within the range that substr accepts.
  while (i <= text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string part;
    if (i < text.size() && text[i] == '"') {
      // Without a closing quote the name runs to the end of the text. After a closing quote,
      // anything up to the next ";" is ignored.
      for (++i; i < text.size(); ++i) {
        if (text[i] != '"') {
          part.push_back(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          part.push_back('"');
          ++i;
        } else {
          ++i;
          break;
        }
      }
      while (i < text.size() && text[i] != ';') ++i;
    } else {
      const std::size_t end = std::min(text.find(';', i), text.size());
      part.assign(text.substr(i, end - i));
      i = end;
    }
    if (!part.empty()) parts.push_back(std::move(part));
    ++i;  // past the ";"
  }
  return parts;
}

// Converts a caller's value for storing. Plain values and objects that already offer IStream pass
// unchanged; an object with only IOleStream is wrapped in an IStream bridge; an object with
// neither is returned as it came.
Variant RecordsetValueOf(const TqelVarData& value) {
  Variant result = ToVariant(value);
  IUnknown* object = result.AsInterface();
  if (!object || QueryAs<IStream>(object, IID_IStream)) return result;
  ComPtr<IOleStream> stream = QueryAs<IOleStream>(object, IID_IOleStream);
  if (!stream) return result;
  const ComPtr<IStream> bridge = StreamToIStream(std::make_unique<TqelIStream>(std::move(stream)));
  return Variant::Interface(bridge.Get());
}

// Reads the whole stream from its start, whatever its current position, and leaves it at the end.
// An object without IOleStream raises an exception, while a failing Seek gives an empty text.
std::string OleStreamText(IUnknown* object) {
  const ComPtr<IOleStream> stream = QueryAs<IOleStream>(object, IID_IOleStream);
  if (!stream) throw Exception("Interface not supported");
  std::string text;
  if (stream->Seek(0, kStreamSeekSet, nullptr) < 0) return text;
  std::vector<char> piece(kReadPiece);
  for (;;) {
    uint32_t got = 0;
    // A short read does not end the loop; only zero bytes or an error does, and the text gathered
    // up to then is returned.
    if (stream->Read(piece.data(), kReadPiece, &got) < 0 || got == 0) break;
    text.append(piece.data(), got);
  }
  return text;
}

// This constructor takes ownership: owned_ is set, so the recordset is destroyed with the adapter.
TqelRecordsetAdapter::TqelRecordsetAdapter(std::unique_ptr<TqelRecordset> recordset)
    : owned_(std::move(recordset)), recordset_(owned_.get()) {
  Attach();
}

// The recordset is only borrowed here: owned_ stays empty, FreeRecordset does nothing, and the
// caller must keep the recordset alive as long as the adapter is used.
TqelRecordsetAdapter::TqelRecordsetAdapter(TqelRecordset& recordset) : recordset_(&recordset) {
  Attach();
}

TqelRecordsetAdapter::~TqelRecordsetAdapter() { FreeRecordset(); }

void TqelRecordsetAdapter::Attach() {
  recordset_->SetNoDataShift(true);
  recordset_->First();
  recordset_->Refresh();
}

// Detaching needs the live recordset, so it comes before the reset. Afterwards recordset_ is null
// and the data methods must not be called; a second call returns at once because owned_ is empty.
void TqelRecordsetAdapter::FreeRecordset() {
  if (!owned_) return;
  DetachBlobStreams(*owned_);
  owned_.reset();
  recordset_ = nullptr;
}

// Must run before stored rows are replaced or removed, since the streams from BlobValue are built
// on this recordset. Append, ordering and filtering do not call it.
void TqelRecordsetAdapter::BeforeDataChange() { DetachBlobStreams(*recordset_); }

// IUnknown and IqelWriteData give the same pointer, so repeated IUnknown queries can be compared
// for identity, as COM requires. A hit adds a reference that the caller must release; a miss sets
// the result to null and adds none.
HRESULT TqelRecordsetAdapter::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelWriteData) {
    *object = static_cast<IqelWriteData*>(this);
  } else if (iid == IID_IqelData) {
    *object = static_cast<IqelData*>(this);
  } else if (iid == IID_IqelReferenceable) {
    *object = static_cast<IqelReferenceable*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// --- Reading ---

int32_t TqelRecordsetAdapter::GetFieldCount() { return recordset_->GetFieldCount(); }

int32_t TqelRecordsetAdapter::GetFieldType(int32_t index) {
  const TFieldInfo& field = recordset_->GetFieldInfo(index);
  return FieldTypeCodeOf(field.letter, field.size, field.decimals);
}

void TqelRecordsetAdapter::GetNestedData(const char* name, IqelData** result) {
  *result = nullptr;
  const int32_t index = recordset_->GetFieldIndex(TextArg(name));
  // The index is tested first because a negative one must not reach GetFieldInfo.
  if (index < 0 || recordset_->GetFieldInfo(index).letter != 'R') {
    throw Exception("Field " + std::string(TextArg(name)) + " not found on recordset " +
                    recordset_->GetStructureName() + " or is not a recordset");
  }
  // Detach passes the queried reference to the caller, while the one held by value is released on
  // return.
  const VarData value = NestedValue(index);
  *result = QueryAs<IqelData>(value.AsInterface(), IID_IqelData).Detach();
}

// Chooses the form of a value by field letter and size. The nested and blob cases come before the
// null test, so a null blob field yields a stream object, not an empty value. For the rest, null
// and an empty string both come back as an empty VarData.
VarData TqelRecordsetAdapter::FieldValue(int32_t index) {
  const TFieldInfo& field = recordset_->GetFieldInfo(index);
  if (field.letter == 'R' && field.size == 0) return NestedValue(index);
  if ((field.letter == 'A' || field.letter == 'I') && field.size == 0) return BlobValue(index);
  if (recordset_->IsFieldNull(index)) return VarData();
  const Variant value = recordset_->GetFieldValue(index);
  if (value.IsString() && value.AsString().empty()) return VarData();
  return FromVariant(value);
}

// Wraps the nested recordset in an adapter of its own, which takes ownership of it and is also
// given this parent adapter.
VarData TqelRecordsetAdapter::NestedValue(int32_t index) {
  std::unique_ptr<TqelRecordset> nested =
      GetNestedRecordset(*recordset_, recordset_->GetFieldInfo(index).name);
  const ComPtr<IqelWriteData> adapter(
      new TqelRetainedRecordsetAdapter(static_cast<IqelWriteData*>(this), std::move(nested)));
  return VarData::Interface(static_cast<IqelData*>(adapter.Get()));
}

VarData TqelRecordsetAdapter::BlobValue(int32_t index) {
  std::unique_ptr<TStream> stream =
      CreateBlobStream(*recordset_, recordset_->GetFieldInfo(index).name, TqelBlobStream::kReadMode);
  // With no blob stream to open, an empty temporary stream takes its place, so callers get a
  // stream in either case.
  if (!stream) stream = std::make_unique<TqelBufferedTempStream>(kEmptyStreamBuffer);
  const ComPtr<IOleStream> adapter(
      new TqelRetainedStreamAdapter(static_cast<IqelWriteData*>(this), std::move(stream)));
  return VarData::Interface(adapter.Get());
}

void TqelRecordsetAdapter::GetFieldValue(int32_t index, TqelVarData* result) {
  *result = TqelVarData{};
  FieldValue(index).CopyTo(result);
}

void TqelRecordsetAdapter::GetFieldValueByName(const char* name, TqelVarData* result) {
  *result = TqelVarData{};
  const std::string_view field_name = TextArg(name);
  try {
    const int32_t index = recordset_->GetFieldIndex(field_name);
    if (index < 0) recordset_->GetFieldValueByName(field_name);  // raises its own message
    FieldValue(index).CopyTo(result);
  } catch (const Exception& e) {
    // Adds the field and structure names to the message but keeps the original exception's class
    // name, so callers can still tell errors apart by class.
    throw Exception("Error reading field " + std::string(field_name) + ":" + e.Message() +
                        " of " + recordset_->GetStructureName(),
                    e.ClassName());
  }
}

// Builds on GetFieldValueByName, so read errors arrive already worded with the field name. Empty
// and null become an empty text, and an interface value is read in full as a stream.
void TqelRecordsetAdapter::GetFieldAsString(const char* name, IqelString** result) {
  *result = nullptr;
  VarData value;
  GetFieldValueByName(name, value.Out());
  std::string text;
  if (value.IsEmpty() || value.IsNull()) {
    text.clear();
  } else if (value.IsInterface()) {
    text = OleStreamText(value.AsInterface());
  } else if (IsFloatValue(value)) {
    text = FormatFloat(value.AsDouble());
  } else {
    text = VarToText(ToVariant(value.Raw()));
  }
  PutQelString(text, result);
}

void TqelRecordsetAdapter::First() {
  // Moving to another row ends the pending append; a later Post then copies the row moved to.
  append_started_ = false;
  recordset_->First();
}

// The bookmark is just the row number as text, not tied to the row's contents, so it is meaningful
// only while the row order and selection stay the same.
void TqelRecordsetAdapter::GetBookmark(IqelString** result) {
  *result = nullptr;
  PutQelString(std::to_string(recordset_->GetRecNo()), result);
}

void TqelRecordsetAdapter::GotoBookmark(const char* bookmark) {
  // Parsed before any state changes, so an exception for a malformed bookmark leaves the position
  // and the pending append as they were.
  const int32_t row = ParseInteger(TextArg(bookmark));
  append_started_ = false;
  recordset_->SetRecNo(row);
}

void TqelRecordsetAdapter::GetFieldName(int32_t index, IqelString** result) {
  *result = nullptr;
  PutQelString(recordset_->GetFieldInfo(index).name, result);
}

int32_t TqelRecordsetAdapter::GetFieldIndex(const char* name) {
  return recordset_->GetFieldIndex(TextArg(name));
}

LongBool TqelRecordsetAdapter::GetEof() { return recordset_->GetEof() ? kLongTrue : kLongFalse; }

void TqelRecordsetAdapter::Next() {
  append_started_ = false;
  recordset_->Next();
}

// Only letter A reports a size. An A field of size 0, which FieldValue treats as a blob, gives 0
// just like the other letters.
int32_t TqelRecordsetAdapter::GetFieldSize(int32_t index) {
  const TFieldInfo& field = recordset_->GetFieldInfo(index);
  return field.letter == 'A' ? field.size : 0;
}

bool TqelRecordsetAdapter::IsRecordsetField(int32_t index) {
  return recordset_->GetFieldInfo(index).letter == 'R';
}

// --- Writing ---

void TqelRecordsetAdapter::SetFieldValueByName(const char* name, const TqelVarData* value) {
  recordset_->SetFieldValueByName(TextArg(name), RecordsetValueOf(*value));
}

void TqelRecordsetAdapter::SetFieldValue(int32_t index, const TqelVarData* value) {
  recordset_->SetFieldValue(index, RecordsetValueOf(*value));
}

void TqelRecordsetAdapter::Append() {
  recordset_->Append();
  // Set only after Append has succeeded, so a failed Append does not make Post treat the current
  // row as new.
  append_started_ = true;
}

void TqelRecordsetAdapter::UpdateRow() {
  BeforeDataChange();
  recordset_->UpdateRow();
}

void TqelRecordsetAdapter::DeleteRow() {
  BeforeDataChange();
  append_started_ = false;
  recordset_->DeleteRow();
}

void TqelRecordsetAdapter::Post() {
  BeforeDataChange();
  PostRowBuffers();
  // Cleared last because PostRowBuffers reads it; if posting throws, the flag stays set and the
  // row still counts as pending.
  append_started_ = false;
}

void TqelRecordsetAdapter::PostRowBuffers() {
  if (append_started_) {
    // A field that is null already is set null once more: nothing changes, but the row
    // counts as changed and is stored even when no value was given.
    for (int32_t i = 0; i < recordset_->GetFieldCount(); ++i) {
      // One field set to null is enough to mark the row, hence the break. If no field is null the
      // loop changes nothing.
      if (recordset_->IsFieldNull(i)) {
        recordset_->SetFieldNull(i);
        break;
      }
    }
  } else {
    // Without a preceding Append, Post adds a duplicate of the current row. Its bytes must be
    // taken before Append, which makes the new row the current one.
    const std::vector<TStoredField> row = CurrentRowBytes(*recordset_);
    recordset_->Append();
    FillNewRow(*recordset_, row);
  }
  recordset_->Post();
}

int32_t TqelRecordsetAdapter::GetRecordCount() { return recordset_->GetRecordCount(); }

void TqelRecordsetAdapter::GetStructure(IqelString** result) {
  *result = nullptr;
  PutQelString(recordset_->GetStructureName(), result);
}

void TqelRecordsetAdapter::SaveToString(IqelString** result) {
  *result = nullptr;
  PutQelString(recordset_->SaveToStringWithDefs(), result);
}

void TqelRecordsetAdapter::OrderBy(const char* fields) { ApplyOrder(SplitFieldList(TextArg(fields))); }

void TqelRecordsetAdapter::GroupBy(const char* fields) {
  ApplyGrouping(SplitFieldList(TextArg(fields)));
}

void TqelRecordsetAdapter::OrderByText(const char* fields) { OrderBy(fields); }

void TqelRecordsetAdapter::GroupByText(const char* fields) { GroupBy(fields); }

void TqelRecordsetAdapter::ApplyOrder(const std::vector<std::string>& fields) {
  // An empty list leaves the present order alone and keeps a pending append.
  if (fields.empty()) return;
  append_started_ = false;
  recordset_->Order(fields);
}

void TqelRecordsetAdapter::ApplyGrouping(const std::vector<std::string>& fields) {
  if (fields.empty()) return;
  // Grouping replaces rows, so unlike ordering it detaches the streams first, but only once the
  // list is known not to be empty.
  BeforeDataChange();
  append_started_ = false;
  recordset_->GroupBy(fields);
}

// With narrow set, an empty expression adds no condition and is ignored. Without it, the empty
// expression still reaches Filter, so SetFilter can be used with an empty text.
void TqelRecordsetAdapter::ApplyFilter(std::string_view expression, bool narrow) {
  if (narrow && expression.empty()) return;
  append_started_ = false;
  recordset_->Filter(expression, !narrow);
}

// Matches fields by name, not position. For target fields ID, NAME and source fields NAME, AGE,
// source_index becomes -1, 0: ID gets a default Variant and AGE is ignored. The source is walked
// from its first row and left at its end; this recordset finishes on its first row.
void TqelRecordsetAdapter::AppendData(IqelData* source) {
  BeforeDataChange();
  append_started_ = false;
  const int32_t count = recordset_->GetFieldCount();
  std::vector<int32_t> source_index(static_cast<std::size_t>(count), -1);
  for (int32_t i = 0; i < count; ++i) {
    source_index[static_cast<std::size_t>(i)] =
        source->GetFieldIndex(recordset_->GetFieldInfo(i).name.c_str());
  }
  for (source->First(); source->GetEof() == kLongFalse; source->Next()) {
    std::vector<Variant> row(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (source_index[i] < 0) continue;
      VarData value;
      source->GetFieldValue(source_index[i], value.Out());
      row[i] = RecordsetValueOf(value.Raw());
    }
    recordset_->AppendValues(row);
  }
  recordset_->First();
}

void TqelRecordsetAdapter::AppendDataChained(IqelData* source, IqelWriteData** result) {
  *result = nullptr;
  AppendData(source);
  // The chained form returns this same adapter, not a copy, with one more reference for the caller
  // to release.
  PutInterface<IqelWriteData>(this, result);
}

void TqelRecordsetAdapter::Clear() {
  BeforeDataChange();
  append_started_ = false;
  // The rows are cleared before the definitions that describe them. AddField copes with the
  // missing definitions by starting from an empty set.
  recordset_->ClearData();
  recordset_->SetFieldDefs(nullptr);
}

bool TqelRecordsetAdapter::Locate(const char* const* key_fields, int32_t key_fields_high,
                                  const TqelVarData* key_values, int32_t key_values_high,
                                  int32_t key_count) {
  const std::vector<std::string> names = TextArray(key_fields, key_fields_high);
  // The high arguments are last indexes, so the count is high + 1, and max keeps a negative one
  // from turning into a huge size_t. With 3 names, key_values_high 1 and key_count -1, used is
  // min(3, 2) = 2; key_count 1 would lower it to 1. A negative key_count sets no limit.
  std::size_t used = std::min<std::size_t>(names.size(), static_cast<std::size_t>(
                                                              std::max(key_values_high + 1, 0)));
  if (key_count >= 0) used = std::min(used, static_cast<std::size_t>(key_count));
  std::vector<Variant> keys;
  for (std::size_t k = 0; k < used; ++k) keys.push_back(RecordsetValueOf(key_values[k]));
  append_started_ = false;
  return recordset_->Locate(names, static_cast<int32_t>(used), keys, true);
}

void TqelRecordsetAdapter::LoadFromStream(IUnknown* source) {
  const ComPtr<IStream> stream = QueryAs<IStream>(source, IID_IStream);
  // A source without IStream is ignored silently, before streams are detached or rows touched.
  if (!stream) return;
  BeforeDataChange();
  append_started_ = false;
  const std::unique_ptr<TStream> bytes = IStreamToStream(stream);
  recordset_->LoadFromStream(*bytes, true);
  recordset_->First();
}

void TqelRecordsetAdapter::GetFilter(IqelString** result) {
  *result = nullptr;
  PutQelString(filter_, result);
}

void TqelRecordsetAdapter::SetFilter(const char* expression) {
  std::string text(TextArg(expression));
  ApplyFilter(text, false);
  // Remembered only after the filter was applied, so GetFilter does not report an expression that
  // threw.
  filter_ = std::move(text);
}

void TqelRecordsetAdapter::FilterChained(const char* expression, IqelWriteData** result) {
  *result = nullptr;
  // Does not touch filter_, so GetFilter keeps returning the last text given to SetFilter.
  ApplyFilter(TextArg(expression), true);
  PutInterface<IqelWriteData>(this, result);
}

void TqelRecordsetAdapter::OrderByChained(const char* const* fields, int32_t fields_high,
                                          IqelWriteData** result) {
  *result = nullptr;
  // The names arrive as separate array items and skip SplitFieldList, so a name containing ";"
  // needs no quotes.
  ApplyOrder(TextArray(fields, fields_high));
  PutInterface<IqelWriteData>(this, result);
}

void TqelRecordsetAdapter::GroupByChained(const char* const* fields, int32_t fields_high,
                                          IqelWriteData** result) {
  *result = nullptr;
  ApplyGrouping(TextArray(fields, fields_high));
  PutInterface<IqelWriteData>(this, result);
}

void TqelRecordsetAdapter::MergeJoinKeys(IqelWriteData* right, const char* const* left_keys,
                                         int32_t left_keys_high, const char* const* right_keys,
                                         int32_t right_keys_high, bool matched_only,
                                         IqelWriteData** result) {
  *result = nullptr;
  append_started_ = false;
  std::unique_ptr<TqelRecordset> output =
      MergeJoinRecordsets(*this, *right, TextArray(left_keys, left_keys_high),
                          TextArray(right_keys, right_keys_high), matched_only);
  // Unlike the chained methods, this returns a new adapter that owns the joined recordset; this
  // adapter's own rows are not replaced.
  PutInterface<IqelWriteData>(new TqelRecordsetAdapter(std::move(output)), result);
}

void TqelRecordsetAdapter::MergeJoin(IqelWriteData* right, const char* const* keys,
                                     int32_t keys_high, bool matched_only,
                                     IqelWriteData** result) {
  MergeJoinKeys(right, keys, keys_high, keys, keys_high, matched_only, result);
}

void TqelRecordsetAdapter::AddField(const char* name, const char* calc_expression,
                                    int32_t type_code, int32_t size) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  // The change is made on a copy of the definitions, so if AddFieldDefinition throws, the
  // recordset and its open streams are untouched. There may be no current definitions, for example
  // after Clear.
  if (const TQELSymbolDefs* current = recordset_->GetFieldDefs()) defs->Assign(*current);
  AddFieldDefinition(*defs, TextArg(name), TextArg(calc_expression), type_code, size);
  BeforeDataChange();
  append_started_ = false;
  // Rows are carried over by position, so existing fields must keep their places and the new one
  // must come last; it is null in the existing rows.
  Restructure(*recordset_, std::move(defs));
}

void TqelRecordsetAdapter::CreateReference(IUnknown** result) {
  *result = nullptr;
  auto copy = std::make_unique<TqelRecordset>();
  // The reference works on its own TqelRecordset object, filled from this one, and not on
  // recordset_ itself.
  copy->CopyFrom(*recordset_, true, true);
  IqelWriteData* adapter =
      new TqelRetainedRecordsetAdapter(static_cast<IqelWriteData*>(this), std::move(copy));
  // This reference belongs to the caller, who must release it.
  adapter->AddRef();
  *result = adapter;
}

}  // namespace qel
