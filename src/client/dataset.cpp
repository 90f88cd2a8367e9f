/*
 * Keeps one current record of an abstract record cursor in a buffer and tells attached listeners
 * when it changes. Field reads and writes go through the dataset into that buffer; the Internal
 * methods and GetRecord do the actual cursor work. Movement and edits first pass CheckBrowseMode,
 * which posts or cancels a pending edit, so one record at most is being edited. Changes travel
 * from DataEvent through each data source to its data links, along pointer lists that both ends
 * keep in step as they attach and detach.
 */
#include "client/dataset.h"

#include <algorithm>

#include "foundation/ansi_case.h"
#include "recordset/variant_convert.h"

namespace qel {

// Does not return, which callers rely on: FieldByName dereferences its pointer right after the
// null check that ends here.
void DatabaseError(const std::string& message) { throw EDatabaseError(message); }

void Abort() { throw EAbort("Operation aborted"); }

// --- TField ---

TField::TField(TDataSet& dataset, std::string name, char letter, int32_t size, int32_t decimals,
               int32_t index)
    : dataset_(dataset), name_(std::move(name)), letter_(letter), size_(size), decimals_(decimals),
      index_(index) {}

// Decides which half of the record buffer SetFieldValue writes: a field of letter 'A' and size 40
// goes to values, one of size 0 goes to blobs.
bool TField::IsBlob() const { return letter_ == 'R' || letter_ == 'I' || (letter_ == 'A' && size_ == 0); }

Variant TField::Value() const { return dataset_.GetFieldValue(*this); }

void TField::SetValue(const Variant& value) { dataset_.SetFieldValue(*this, value); }

bool TField::IsNull() const {
  const Variant value = Value();
  return value.IsNull() || value.IsEmpty();
}

std::string TField::AsString() const { return VarToText(Value()); }

// --- Links ---

TDataLink::~TDataLink() { SetDataSource(nullptr); }

// The early return keeps a link from being registered twice with the same source. The old source
// must drop the link before the pointer changes, or it would go on notifying it.
void TDataLink::SetDataSource(TDataSource* source) {
  if (source == source_) return;
  if (source_ != nullptr) std::erase(source_->links_, this);
  source_ = source;
  if (source_ != nullptr) source_->links_.push_back(this);
  UpdateActive();
}

// Remembers the last reported state so that ActiveChanged runs only on a transition. Moving a link
// between two sources whose datasets are both open therefore reports nothing.
void TDataLink::UpdateActive() {
  const bool active = Active();
  if (active == was_active_) return;
  was_active_ = active;
  ActiveChanged();
}

TDataSet* TDataLink::DataSet() const { return source_ == nullptr ? nullptr : source_->DataSet(); }

bool TDataLink::Active() const {
  const TDataSet* dataset = DataSet();
  return dataset != nullptr && dataset->Active();
}

TDataSource::TDataSource(TDataSet* dataset) { SetDataSet(dataset); }

TDataSource::~TDataSource() {
  // Detaching the dataset first lets the links report their loss of activity while they still
  // point to this source. Clearing their pointers afterwards keeps a link's own destructor from
  // touching the destroyed source.
  SetDataSet(nullptr);
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->source_ = nullptr;
}

void TDataSource::SetDataSet(TDataSet* dataset) {
  if (dataset == dataset_) return;
  if (dataset_ != nullptr) std::erase(dataset_->sources_, this);
  dataset_ = dataset;
  if (dataset_ != nullptr) dataset_->sources_.push_back(this);
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->UpdateActive();
}

void TDataSource::Notify(TDataEvent event, TField* field) {
  // Iterates over a copy because a callback may attach or detach links and so change links_. A
  // link detached meanwhile is still called from the copy, so it must stay alive until the loop
  // ends.
  for (TDataLink* link : std::vector<TDataLink*>(links_)) {
    switch (event) {
      case TDataEvent::kFieldChange:
      case TDataEvent::kRecordChange:
        link->RecordChanged(field);
        break;
      case TDataEvent::kDataSetChange:
      case TDataEvent::kViewChanged:
        link->DataSetChanged();
        break;
      case TDataEvent::kDataSetScroll:
        link->DataSetScrolled();
        break;
      case TDataEvent::kUpdateState:
        link->UpdateActive();
        link->EditingChanged();
        break;
      default:
        break;
    }
  }
}

// --- TDataSet ---

TDataSet::TDataSet() = default;

TDataSet::~TDataSet() {
  // Sources may outlive the dataset; without this reset their later SetDataSet would erase from a
  // destroyed list. No link is notified here.
  for (TDataSource* source : std::vector<TDataSource*>(sources_)) source->dataset_ = nullptr;
}

// The first match wins if two fields carry the same name.
TField* TDataSet::FindField(std::string_view name) const {
  for (const auto& field : fields_)
    if (AnsiSameText(field->FieldName(), name)) return field.get();
  return nullptr;
}

TField& TDataSet::FieldByName(std::string_view name) const {
  TField* field = FindField(name);
  if (field == nullptr) DatabaseError("Field '" + std::string(name) + "' not found");
  return *field;
}

TField& TDataSet::AddField(std::string name, char letter, int32_t size, int32_t decimals) {
  // The index is taken before the push, so the first field gets 0, the second 1. It must equal the
  // field's place in fields_, since it also addresses the buffer's values and blobs.
  fields_.push_back(std::make_unique<TField>(*this, std::move(name), letter, size, decimals,
                                             static_cast<int32_t>(fields_.size())));
  return *fields_.back();
}

void TDataSet::ClearFields() { fields_.clear(); }

void TDataSet::SetState(TDataSetState state) {
  if (state == state_) return;
  state_ = state;
  DataEvent(TDataEvent::kUpdateState, nullptr);
}

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset");
}

void TDataSet::SetActive(bool active) {
  // Any state other than inactive counts as open, so asking again to open during kOpening does
  // nothing.
  if (active == (state_ != TDataSetState::kInactive)) return;
  if (active) {
    Fire(before_open);
    OpenCursor();
    DoAfterOpen();
  } else {
    Fire(before_close);
    // Closing discards an unfinished edit; a caller who wants it kept must post before.
    if (state_ == TDataSetState::kEdit || state_ == TDataSetState::kInsert) Cancel();
    CloseCursor();
    Fire(after_close);
  }
}

void TDataSet::OpenCursor() {
  // Set directly rather than through SetState, so that links hear nothing of the half-open state.
  state_ = TDataSetState::kOpening;
  try {
    InternalOpen();
  } catch (...) {
    state_ = TDataSetState::kInactive;
    // A second failure during this cleanup is swallowed so that the caller gets the error that
    // made the opening fail.
    try {
      InternalClose();
    } catch (...) {
    }
    throw;
  }
  // First needs browse state to pass its checks, and the state event waits until the first record
  // is in the buffer.
  state_ = TDataSetState::kBrowse;
  First();
  DataEvent(TDataEvent::kUpdateState, nullptr);
}

void TDataSet::CloseCursor() {
  InternalClose();
  buffer_ = TRecordBuffer();
  eof_ = bof_ = true;
  modified_ = false;
  // Comes last so that links reacting to the state event find the buffer already emptied.
  SetState(TDataSetState::kInactive);
}

void TDataSet::DoAfterOpen() { Fire(after_open); }

// Tries the current record, then the one before, then the first, and only then calls the dataset
// empty. After the last of three rows is deleted, for example, the second try can land on row two.
// Each try works on a fresh copy, so a failed read leaves nothing behind in buffer_.
void TDataSet::ReadCurrent() {
  TRecordBuffer buffer = buffer_;
  if (GetRecord(buffer, TGetMode::kCurrent, false) == TGetResult::kOk) {
    buffer_ = std::move(buffer);
    eof_ = bof_ = false;
    return;
  }
  buffer = buffer_;
  if (GetRecord(buffer, TGetMode::kPrior, false) == TGetResult::kOk) {
    buffer_ = std::move(buffer);
    eof_ = bof_ = false;
    return;
  }
  InternalFirst();
  buffer = buffer_;
  if (GetRecord(buffer, TGetMode::kNext, false) == TGetResult::kOk) {
    buffer_ = std::move(buffer);
    eof_ = bof_ = false;
    return;
  }
  buffer_ = TRecordBuffer();
  eof_ = bof_ = true;
}

void TDataSet::Resync() {
  if (!IsCursorOpen()) return;
  ReadCurrent();
  DataEvent(TDataEvent::kDataSetChange, nullptr);
}

void TDataSet::First() {
  CheckBrowseMode();
  Fire(before_scroll);
  // Puts the cursor ahead of the first record, which is why the fetch below asks for the next one.
  // Last mirrors this with the prior one.
  InternalFirst();
  TRecordBuffer buffer = buffer_;
  if (GetRecord(buffer, TGetMode::kNext, false) == TGetResult::kOk) {
    buffer_ = std::move(buffer);
    eof_ = false;
  } else {
    buffer_ = TRecordBuffer();
    eof_ = true;
  }
  // True even when a record was found; with no record both ends are true at once.
  bof_ = true;
  DataEvent(TDataEvent::kDataSetChange, nullptr);
  Fire(after_scroll);
}

void TDataSet::Last() {
  CheckBrowseMode();
  Fire(before_scroll);
  InternalLast();
  TRecordBuffer buffer = buffer_;
  if (GetRecord(buffer, TGetMode::kPrior, false) == TGetResult::kOk) {
    buffer_ = std::move(buffer);
    bof_ = false;
  } else {
    buffer_ = TRecordBuffer();
    bof_ = true;
  }
  eof_ = true;
  DataEvent(TDataEvent::kDataSetChange, nullptr);
  Fire(after_scroll);
}

void TDataSet::Next() {
  CheckBrowseMode();
  if (eof_) return;
  Fire(before_scroll);
  // The cursor may have been left elsewhere, so it is put back on the record shown before
  // stepping.
  InternalSetToRecord(buffer_);
  TRecordBuffer buffer = buffer_;
  if (GetRecord(buffer, TGetMode::kNext, false) == TGetResult::kOk) {
    buffer_ = std::move(buffer);
    bof_ = false;
    DataEvent(TDataEvent::kDataSetScroll, nullptr);
  } else {
    // The end is known only once a step fails, and the last record stays in the buffer. With three
    // records, the second Next after First shows record three with eof_ false; the third sets
    // eof_.
    eof_ = true;
  }
  Fire(after_scroll);
}

void TDataSet::Prior() {
  CheckBrowseMode();
  if (bof_) return;
  Fire(before_scroll);
  InternalSetToRecord(buffer_);
  TRecordBuffer buffer = buffer_;
  if (GetRecord(buffer, TGetMode::kPrior, false) == TGetResult::kOk) {
    buffer_ = std::move(buffer);
    eof_ = false;
    DataEvent(TDataEvent::kDataSetScroll, nullptr);
  } else {
    bof_ = true;
  }
  Fire(after_scroll);
}

void TDataSet::GotoBookmark(int32_t bookmark) {
  CheckBrowseMode();
  Fire(before_scroll);
  InternalGotoBookmark(bookmark);
  ReadCurrent();
  DataEvent(TDataEvent::kDataSetChange, nullptr);
  Fire(after_scroll);
}

// The base class cannot search: it reports no match and leaves the position alone.
bool TDataSet::Locate(const std::string&, const std::vector<Variant>&, TLocateOptions) { return false; }

Variant TDataSet::Lookup(const std::string&, const std::vector<Variant>&, const std::string&) {
  return Variant::Null();
}

// Settles whatever is pending before a move or another edit: a changed record is posted, an
// untouched one cancelled. Post may throw, which stops the caller's operation with the edit still
// open.
void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(TDataEvent::kCheckBrowseMode, nullptr);
  if (state_ == TDataSetState::kEdit || state_ == TDataSetState::kInsert) {
    if (modified_) {
      Post();
    } else {
      Cancel();
    }
  } else if (state_ == TDataSetState::kSetKey) {
    SetState(TDataSetState::kBrowse);
  }
}

void TDataSet::Edit() {
  if (state_ == TDataSetState::kEdit || state_ == TDataSetState::kInsert) return;
  CheckActive();
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset");
  // With no record to edit, the call turns into an insertion.
  if (IsEmpty()) {
    Append();
    return;
  }
  CheckBrowseMode();
  Fire(before_edit);
  InternalEdit();
  // Reads the record again so that editing starts from its stored values and not from an older
  // copy in the buffer.
  InternalSetToRecord(buffer_);
  ReadCurrent();
  modified_ = false;
  SetState(TDataSetState::kEdit);
  DoAfterEdit();
}

void TDataSet::DoAfterEdit() { Fire(after_edit); }

void TDataSet::Insert() {
  CheckBrowseMode();
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset");
  Fire(before_insert);
  InternalInsert();
  TRecordBuffer saved = buffer_;
  InternalInitRecord(buffer_);
  // The blank record keeps the row number of the record it was inserted at.
  buffer_.row = saved.row;
  buffer_.flag = TBookmarkFlag::kInserted;
  modified_ = false;
  SetState(TDataSetState::kInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    // A failing on_new_record handler abandons the insertion: the former record returns to the
    // buffer.
    buffer_ = saved;
    SetState(TDataSetState::kBrowse);
    throw;
  }
  // Defaults set by on_new_record do not count as changes, so moving away from an otherwise
  // untouched new record cancels it.
  modified_ = false;
  DoAfterInsert();
}

void TDataSet::Append() { Insert(); }

void TDataSet::InternalInitRecord(TRecordBuffer& buffer) {
  buffer.values.assign(fields_.size(), Variant::Null());
  buffer.blobs.assign(fields_.size(), std::nullopt);
}

void TDataSet::DoOnNewRecord() { Fire(on_new_record); }
void TDataSet::DoAfterInsert() { Fire(after_insert); }
void TDataSet::DoAfterCancel() { Fire(after_cancel); }
void TDataSet::DoAfterDelete() { Fire(after_delete); }
void TDataSet::DoAfterPost() { Fire(after_post); }
void TDataSet::DoBeforePost() { Fire(before_post); }

// An empty string counts as missing too, because SetFieldValue stores it as null.
void TDataSet::CheckRequiredFields() {
  for (const auto& field : fields_) {
    if (field->required && !field->read_only && !field->calculated && field->IsNull())
      DatabaseError("Field '" + field->DisplayName() + "' must have a value");
  }
}

void TDataSet::Post() {
  if (state_ != TDataSetState::kEdit && state_ != TDataSetState::kInsert) {
    if (state_ == TDataSetState::kInactive) CheckActive();
    return;
  }
  DataEvent(TDataEvent::kUpdateRecord, nullptr);
  DoBeforePost();
  CheckRequiredFields();
  // If this or a step before it throws, the state and modified_ stay as they were, so the user can
  // correct the record and post again.
  InternalPost();
  modified_ = false;
  SetState(TDataSetState::kBrowse);
  Resync();
  DoAfterPost();
}

void TDataSet::Cancel() {
  if (state_ != TDataSetState::kEdit && state_ != TDataSetState::kInsert) return;
  Fire(before_cancel);
  InternalCancel();
  modified_ = false;
  SetState(TDataSetState::kBrowse);
  // Must follow the state change; it reads the stored record back over the abandoned values.
  Resync();
  DoAfterCancel();
}

void TDataSet::Delete() {
  CheckActive();
  // A record still being inserted is not stored yet, so cancelling it is the whole deletion.
  if (state_ == TDataSetState::kInsert) {
    Cancel();
    return;
  }
  if (IsEmpty()) DatabaseError("Cannot perform this operation on an empty dataset");
  CheckBrowseMode();
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset");
  Fire(before_delete);
  InternalSetToRecord(buffer_);
  InternalDelete();
  Resync();
  DoAfterDelete();
}

// Hands the values straight to the cursor without entering insert state, so the insert and post
// events and the required-field check do not run.
void TDataSet::AppendRecord(const std::vector<Variant>& values) {
  CheckBrowseMode();
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset");
  InternalAddRecord(values, true);
  Resync();
}

// Calls nest: only the one that brings the count to zero sends the refresh, and surplus calls
// leave it at zero.
void TDataSet::EnableControls() {
  if (disabled_controls_ > 0) --disabled_controls_;
  if (disabled_controls_ == 0 && changed_while_disabled_) {
    changed_while_disabled_ = false;
    DataEvent(TDataEvent::kDataSetChange, nullptr);
  }
}

// While controls are disabled, events other than state changes are dropped and merely remembered,
// so a loop over 100 records costs the links one refresh at the end.
void TDataSet::DataEvent(TDataEvent event, TField* field) {
  if (disabled_controls_ > 0 && event != TDataEvent::kUpdateState) {
    changed_while_disabled_ = true;
    return;
  }
  for (TDataSource* source : std::vector<TDataSource*>(sources_)) source->Notify(event, field);
}

Variant TDataSet::GetFieldValue(const TField& field) const {
  const size_t index = static_cast<size_t>(field.Index());
  if (index >= buffer_.values.size()) return Variant::Null();
  // A blob held in the buffer takes precedence over values; an empty one reads as null, and an
  // absent one falls through to values.
  if (buffer_.blobs.size() > index && buffer_.blobs[index])
    return buffer_.blobs[index]->empty() ? Variant::Null() : Variant(*buffer_.blobs[index]);
  return buffer_.values[index];
}

void TDataSet::SetFieldValue(TField& field, const Variant& value) {
  if (state_ != TDataSetState::kEdit && state_ != TDataSetState::kInsert &&
      state_ != TDataSetState::kSetKey && state_ != TDataSetState::kCalcFields &&
      state_ != TDataSetState::kFilter && state_ != TDataSetState::kNewValue)
    DatabaseError("Dataset not in edit or insert mode");
  const size_t index = static_cast<size_t>(field.Index());
  if (buffer_.values.size() < fields_.size()) buffer_.values.resize(fields_.size(), Variant::Null());
  if (buffer_.blobs.size() < fields_.size()) buffer_.blobs.resize(fields_.size());
  Variant stored = value;
  if (value.IsEmpty() || (value.IsString() && value.AsString().empty())) stored = Variant::Null();
  if (field.IsBlob()) {
    // Null is kept as a present but empty string, since an absent blob would let the old content
    // in values show through.
    buffer_.blobs[index] = stored.IsNull() ? std::string() : VarToText(stored);
  } else {
    buffer_.values[index] = stored;
  }
  modified_ = true;
  DataEvent(TDataEvent::kFieldChange, &field);
}

}  // namespace qel
