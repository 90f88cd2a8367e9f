/*
 * Collects a method's output row by row and appends it to a recordset, which the same object also
 * lets callers read, save, load and tag. Field writes land in a pending row with one slot per
 * field; AppendPending hands that row to the recordset and empties the slots for the next. Short
 * texts are copied into buffers that are used again for each row, so code that frees a slot must
 * first ask OwnsReference whether the slot holds a reference of its own. Loading a file or stream
 * drops the pending row and fits the slots to the new structure. Once the row limit is reached,
 * field writes are ignored without an error.
 */
#include "server/pipeline/output.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "foundation/byte_stream.h"
#include "foundation/component_interfaces.h"
#include "foundation/stream_adapters.h"
#include "recordset/blob_stream.h"
#include "recordset/field_type_code.h"
#include "stream/ole_stream.h"
#include "stream/qel_istream.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "server/pipeline/tag_bag_impl.h"

namespace qel {

namespace {

// A value that can hand out an independent reference to its data is stored as that
// reference, so that the output's row does not follow the method's cursor. An empty
// 8-bit text is stored as null.
VarData Unwrapped(const TqelVarData* value) {
  // No value at all gives an empty value, which is distinct from the null given for a missing text
  // below.
  if (!value) return VarData();
  if (const auto referenceable = QueryAs<IqelReferenceable>(
          VarDataIsInterface(*value) ? value->unknown : nullptr, IID_IqelReferenceable)) {
    ComPtr<IUnknown> reference;
    referenceable->CreateReference(reference.Receive());
    return VarData::Interface(reference.Get());
  }
  if (value->type == var_code::kString && !value->text) return VarData::Null();
  return VarData(*value);
}

// The stream behind a stream argument: the operating system's stream interface, or the
// component layer's.
std::unique_ptr<TStream> StreamOf(IUnknown* argument) {
  // The operating system's interface is tried first. An argument that offers neither gives null,
  // and SaveToStream and LoadFromStream then do nothing.
  if (const auto ole = QueryAs<IOleStream>(argument, IID_IOleStream))
    return std::make_unique<TqelIStream>(ole);
  if (const auto stream = QueryAs<IStream>(argument, IID_IStream)) return IStreamToStream(stream);
  return nullptr;
}

}  // namespace

ComPtr<TqelOutput> TqelOutput::Create(TqelRecordset& recordset, TProgressHandler progress) {
  return ComPtr<TqelOutput>(new TqelOutput(recordset, std::move(progress)));
}

TqelOutput::TqelOutput(TqelRecordset& recordset, TProgressHandler progress)
    : progress_(std::move(progress)), recordset_(recordset) {
  ResetPending();
}

// Releases what the slots still hold; a row that was never posted is dropped, not written.
TqelOutput::~TqelOutput() { ClearPendingValues(); }

HRESULT TqelOutput::QueryInterface(const TGUID& iid, void** object) {
  // IUnknown is always answered through the IqelOutput base, since callers compare that pointer to
  // tell whether two interfaces belong to one object.
  if (iid == IID_IUnknown || iid == IID_IqelOutput) {
    *object = static_cast<IqelOutput*>(this);
  } else if (iid == IID_IqelTagBag) {
    *object = static_cast<IqelTagBag*>(this);
  } else if (iid == IID_IqelWriteData || iid == IID_IqelData) {
    // The data interfaces come from a separate adapter. The reference is therefore added to the
    // adapter, and the early return keeps this object's own count unchanged.
    IqelWriteData& view = WriteData();
    *object = static_cast<IqelWriteData*>(&view);
    view.AddRef();
    return S_OK;
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

IqelWriteData& TqelOutput::WriteData() {
  // Made at the first request and kept, so later requests get the same view. It is built on the
  // recordset alone and knows nothing of the pending row.
  if (!write_data_) write_data_ = ComPtr<IqelWriteData>(new TqelRecordsetAdapter(recordset_));
  return *write_data_;
}

// The caller must have checked the length against kCapacity, as StorePending does; the closing
// zero takes one byte beyond the text.
void TqelOutput::TPendingText::Assign(const char* text, std::size_t length) {
  std::memcpy(bytes_, text, length);
  bytes_[length] = '\0';
  length_ = static_cast<int32_t>(length);
}

HRESULT TqelOutput::TPendingText::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelString) {
    *object = static_cast<IqelString*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// A slot's text may point into pending_texts_, and clearing such a slot would release a buffer
// that was never counted for it. A text counts as owned only when its address lies outside that
// array; std::less is used because a plain < between unrelated pointers has no specified result.
[[gnu::always_inline]] inline bool TqelOutput::OwnsReference(const TqelVarData& value) const {
  if (VarDataReference(value) == nullptr) return false;
  const std::less<const void*> before;
  return !VarDataIsText(value) || before(value.text, pending_texts_.data()) ||
         !before(value.text, pending_texts_.data() + pending_texts_.size());
}

void TqelOutput::StorePending(std::size_t index, const TqelVarData* value) {
  TqelVarData& slot = pending_[index];
  // Writing a field twice in one row would otherwise leak the first value's reference.
  if (OwnsReference(slot)) VarData::Adopt(slot).Clear();
  slot = TqelVarData{};
  if (!value) return;
  // Takes the short way without allocating, for a text of at most kCapacity bytes in a field that
  // has a buffer. Longer texts and later fields fall through to a value that holds its own
  // reference.
  if (VarDataIsText(*value) && value->text && index < pending_texts_.size()) {
    const int32_t length = value->text->GetLength();
    if (length >= 0 && static_cast<std::size_t>(length) <= TPendingText::kCapacity) {
      TPendingText& text = pending_texts_[index];
      text.Assign(value->text->GetText(), static_cast<std::size_t>(length));
      slot.type = value->type;
      slot.text = &text;
      return;
    }
  }
  // Numbers, dates and Booleans hold no reference: their 16 bytes are the value.
  if (!VarDataIsText(*value) && VarDataReference(*value) == nullptr) {
    slot = *value;
    return;
  }
  // A text with a null pointer also ends here, although it holds no reference: Unwrapped has to
  // turn the 8-bit kind into null.
  Unwrapped(value).CopyTo(&slot);
}

// The slots are plain structures that release nothing themselves, so Adopt lends each owned one to
// a VarData whose Clear does it. The number of slots stays the same.
void TqelOutput::ClearPendingValues() {
  for (TqelVarData& value : pending_) {
    if (OwnsReference(value)) VarData::Adopt(value).Clear();
    value = TqelVarData{};
  }
}

// Going from five slots to three, slots 3 and 4 are released first, as resize would simply forget
// their references. Slots that are added start empty.
void TqelOutput::FitPending(std::size_t count) {
  for (std::size_t i = count; i < pending_.size(); ++i) {
    if (OwnsReference(pending_[i])) VarData::Adopt(pending_[i]).Clear();
  }
  pending_.resize(count, TqelVarData{});
}

// Sized from the recordset's current field count, so this has to run after a change of structure,
// not before it.
void TqelOutput::ResetPending() {
  ClearPendingValues();
  const auto count = static_cast<std::size_t>(recordset_.GetFieldCount());
  if (pending_.size() != count) FitPending(count);
}

void TqelOutput::AppendPending() {
  // The recordset must have taken over the values when this returns, because the reset after it
  // releases them and frees the text buffers for the next row.
  recordset_.AppendVarDataValues(pending_);
  ResetPending();
  row_pending_ = false;
}

// --- Writing rows ---

int32_t TqelOutput::AddResult(IqelData* source) {
  // The answer is the source's position, so the first source gets 0.
  sources_.emplace_back(source);
  return static_cast<int32_t>(sources_.size()) - 1;
}

// The field must bear the same name in the source and in the output. The source is read even when
// the row limit makes the write a no-op.
void TqelOutput::CopyFieldFrom(const char* name, IqelData* source) {
  VarData value;
  source->GetFieldValueByName(name, value.Out());
  SetFieldValueByName(name, value.In());
}

void TqelOutput::SetFieldValue(int32_t index, const TqelVarData* value) {
  // Comes before the index check, so a bad index raises nothing once the limit is reached. The
  // same holds for an unknown name in SetFieldValueByName.
  if (limit_reached_) return;
  const auto count = static_cast<std::size_t>(recordset_.GetFieldCount());
  if (index < 0 || static_cast<std::size_t>(index) >= count)
    throw Exception("Invalid field index writing in Output: " + std::to_string(index));
  // The structure may have changed since the last row (a file or stream read into it).
  if (pending_.size() != count) FitPending(count);
  StorePending(static_cast<std::size_t>(index), value);
  row_pending_ = true;
}

void TqelOutput::SetFieldValueByName(const char* name, const TqelVarData* value) {
  if (limit_reached_) return;
  const int32_t index = recordset_.GetFieldIndex(TextArg(name));
  if (index < 0) {
    throw Exception("Field \"" + std::string(TextArg(name)) + "\" does not exists in Output at " +
                    recordset_.GetStructureName());
  }
  SetFieldValue(index, value);
}

void TqelOutput::Post() {
  if (row_pending_ && !limit_reached_) {
    AppendPending();
    // A max_rows_ of zero or less means no limit.
    if (max_rows_ > 0 && recordset_.GetRecordCount() == max_rows_) limit_reached_ = true;
  }
  recordset_.Append();
  row_pending_ = false;
}

// Only the message goes into the exception; the code is not passed on.
void TqelOutput::RaiseError(int32_t /*code*/, const char* message) {
  throw Exception(std::string(TextArg(message)));
}

// Detach gives the reference to the caller, who has to release the view.
void TqelOutput::GetNestedData(const char* name, IqelWriteData** result) {
  *result =
      ComPtr<IqelWriteData>(new TqelRecordsetAdapter(GetNestedRecordset(recordset_, TextArg(name))))
          .Detach();
}

// --- Reading ---

int32_t TqelOutput::GetFieldCount() {
  return recordset_.GetFieldCount();
}

void TqelOutput::GetFieldName(int32_t index, IqelString** result) {
  PutQelString(recordset_.GetFieldInfo(index).name, result);
}

int32_t TqelOutput::GetFieldIndex(const char* name) {
  return recordset_.GetFieldIndex(TextArg(name));
}

void TqelOutput::GetStructureTitle(IqelString** result) {
  const TQELSymbolDefs* defs = recordset_.GetFieldDefs();
  PutQelString(defs ? defs->GetCaption() : std::string(), result);
}

// While a row is pending, reads come from its slots, so a field not yet set in it reads as empty
// instead of showing an earlier row's value. Otherwise the recordset's current row answers.
void TqelOutput::GetFieldValue(int32_t index, TqelVarData* result) {
  if (!row_pending_) {
    FromVariant(recordset_.GetFieldValue(index)).CopyTo(result);
    return;
  }
  if (index < 0 || static_cast<std::size_t>(index) >= pending_.size())
    throw Exception("Invalid field index reading from Output: " + std::to_string(index));
  const TqelVarData& pending = pending_[static_cast<std::size_t>(index)];
  // A copied text leaves as a text of its own: the buffer serves the next row.
  if (VarDataIsText(pending) && pending.text != nullptr) {
    VarData text(std::string_view(pending.text->GetText(),
                                  static_cast<std::size_t>(pending.text->GetLength())));
    text.CopyTo(result);
    // The copy is built from bare characters, so the original text type is put back afterwards.
    result->type = pending.type;
    return;
  }
  VarData(pending).CopyTo(result);
}

void TqelOutput::GetFieldValueByName(const char* name, TqelVarData* result) {
  const int32_t index = recordset_.GetFieldIndex(TextArg(name));
  if (index < 0)
    throw Exception("Invalid field name reading from Output: " + std::string(TextArg(name)));
  GetFieldValue(index, result);
}

int32_t TqelOutput::GetFieldType(int32_t index) {
  const TFieldInfo& field = recordset_.GetFieldInfo(index);
  return FieldTypeCodeOf(field.letter, field.size, field.decimals);
}

// --- Files and streams ---

void TqelOutput::SaveToFile(const char* file_name) {
  TFileStream file(std::string(TextArg(file_name)), TFileStream::Mode::kCreate);
  // Writes with the recordset's own format flags, whereas SaveToStream always uses kDefinitions. A
  // row still pending is in neither.
  recordset_.SaveToStream(file, recordset_.GetFormatFlags());
}

void TqelOutput::LoadFromFile(const char* file_name) {
  TFileStream file(std::string(TextArg(file_name)), TFileStream::Mode::kOpenRead);
  recordset_.LoadFromStream(file, true);
  // The pending values belonged to the structure before the load, so they are released and the
  // slots are counted anew.
  ResetPending();
  row_pending_ = false;
}

void TqelOutput::LoadTagsFromFile(const char* file_name, IUnknown** result) {
  TFileStream file(std::string(TextArg(file_name)), TFileStream::Mode::kOpenRead);
  auto* bag = new TqelTagBagImpl;
  // Held before the load, so that the bag is released if reading the file raises.
  ComPtr<IqelTagBag> held(bag);
  bag->LoadFromStream(file);
  *result = held.Detach();
}

void TqelOutput::SaveToStream(IUnknown* target) {
  if (const std::unique_ptr<TStream> stream = StreamOf(target))
    recordset_.SaveToStream(*stream, recordset_flags::kDefinitions);
}

void TqelOutput::LoadFromStream(IUnknown* source) {
  if (const std::unique_ptr<TStream> stream = StreamOf(source)) {
    recordset_.LoadFromStream(*stream, true);
    ResetPending();
    row_pending_ = false;
  }
}

// --- Tags ---

void TqelOutput::SetTag(const char* name, const char* value) {
  // Tags go straight to the recordset's bag: they do not wait for a row to be posted, and the row
  // limit does not stop them.
  recordset_.Tags().SetTag(TextArg(name), TextArg(value));
}

void TqelOutput::GetTag(const char* name, IqelString** value) {
  PutQelString(recordset_.Tags().GetTag(TextArg(name)), value);
}

int32_t TqelOutput::GetTagCount() {
  return recordset_.Tags().GetCount();
}

void TqelOutput::GetTagName(int32_t index, IqelString** name) {
  PutQelString(recordset_.Tags().GetName(index), name);
}

}  // namespace qel
