/*
 * Presents the rows of a recordset as a dataset. Opening runs the request and builds fields from
 * the recordset's definitions; GetRecord then copies the row at the zero-based cursor current_row_
 * into the active buffer, edits change that buffer, and InternalPost writes it back to the
 * recordset. Calculated fields are worked out in a private one-row recordset fed from the buffer.
 * The recordset has a position of its own, so code that scans rows must put it back on
 * current_row_. The method view on top adds an owned client recordset, request tags, a parameter
 * row filled by hand or from a master, a filter, and dependent views that are closed and reopened
 * when parameters change.
 */
#include "client/method_view.h"

#include <algorithm>
#include <cmath>

#include "client/field_validation.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/message_box.h"
#include "foundation/trimmed.h"
#include "recordset/blob_stream.h"
#include "recordset/symbol_def.h"
#include "recordset/variant_convert.h"
#include "wire/field_defaults.h"

namespace qel {
namespace {

// A function-local static is built on first use, so views created during static initialization
// find a ready mutex.
std::mutex& LiveViewsMutex() {
  static std::mutex mutex;
  return mutex;
}

// To be read or changed with LiveViewsMutex held.
std::vector<TqelCustomMethodView*>& LiveViewList() {
  static std::vector<TqelCustomMethodView*> views;
  return views;
}

// Taken while a view clears or adds its fields.
std::mutex& DefinitionsMutex() {
  static std::mutex mutex;
  return mutex;
}

// CreateFieldsFromDefinitions refuses a definition whose type letter is not in this list.
constexpr char kKnownTypeLetters[] = "ANB+DHMTIR";

// A text field whose text equals its edit mask with blanks for every "#" was left empty.
bool IsBlankMaskText(const TField& field, const Variant& value) {
  if (field.edit_mask.empty() || !value.IsString()) return false;
  // With the mask "##/##" the blank text is "  /  ", and InternalPost stores null for it.
  std::string blank = field.edit_mask;
  std::replace(blank.begin(), blank.end(), '#', ' ');
  return value.AsString() == blank;
}

std::vector<std::string> SplitViewFieldNames(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  // The test is <= because a text ending in ";" leaves start equal to the size; that last empty
  // name is dropped like the others, so "A; B;;C;" gives A, B and C.
  while (start <= text.size()) {
    const size_t end = text.find(';', start);
    const std::string name = Trimmed(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!name.empty()) names.push_back(name);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return names;
}

// Null and empty count as the same value. Others are compared by their text, so two variants of
// different types with equal text are equal and SetFieldValue sees no change.
bool SameViewValues(const Variant& a, const Variant& b) {
  const bool a_null = a.IsNull() || a.IsEmpty();
  const bool b_null = b.IsNull() || b.IsEmpty();
  if (a_null || b_null) return a_null == b_null;
  return VarToText(a) == VarToText(b);
}

void ShowViewError(const std::string& text) { MessageBox(text, "Error", MB_OK | MB_ICONERROR); }

// A field's value in a record buffer: its changed blob bytes when it holds some.
Variant ViewBufferValue(const TRecordBuffer& buffer, size_t index) {
  // A changed blob wins over the value read from the row; one changed to no bytes counts as null.
  if (index < buffer.blobs.size() && buffer.blobs[index])
    return buffer.blobs[index]->empty() ? Variant::Null() : Variant(*buffer.blobs[index]);
  return index < buffer.values.size() ? buffer.values[index] : Variant::Null();
}

std::unique_ptr<TStream> ViewMemoryStreamOf(const std::string& bytes) {
  auto stream = std::make_unique<TMemoryStream>();
  if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end, where a reader would find nothing.
  stream->SetPosition(0);
  return stream;
}

}  // namespace

// --- TMVDataLink ---

void TMVDataLink::ActiveChanged() {
  TDataSet* master = DataSet();
  if (master == nullptr) return;
  // A master that stands past its last row leaves the parameters and the rows of this view as they
  // were.
  if (master->Active() && master->Eof() && !master->Bof()) return;
  // Parameters come first, since the Requery or opening below sends them.
  if (master->Active()) view_.ParamsFromMaster();
  if (view_.follow_master) {
    // With both open, a new request is enough and the fields stay. Otherwise this view takes over
    // the master's state, which closes it when the master closes.
    if (master->Active() && view_.Active()) {
      view_.Requery();
    } else {
      view_.SetActive(master->Active());
    }
  }
}

void TMVDataLink::RecordChanged(TField* field) {
  if (Active()) view_.MasterChanged(*this, field);
}

// --- TqelCustomMethodView ---

TqelCustomMethodView::TqelCustomMethodView()
    : link_(*this), blob_work_(std::make_shared<TqelCustomMethodView*>(this)) {
  // blob_work_ holds a pointer to this view that blob streams watch through a weak pointer; see
  // CreateBlobStream.
  const std::lock_guard lock(LiveViewsMutex());
  LiveViewList().push_back(this);
}

TqelCustomMethodView::~TqelCustomMethodView() {
  // Dropped first: a blob stream that outlives the view finds its weak pointer expired and writes
  // nothing.
  blob_work_.reset();
  link_.SetDataSource(nullptr);
  const std::lock_guard lock(LiveViewsMutex());
  std::erase(LiveViewList(), this);
}

std::vector<TqelCustomMethodView*> TqelCustomMethodView::LiveViews() {
  // Callers get a copy made under the lock, so they can walk it while views come and go. The copy
  // does not keep the views alive.
  const std::lock_guard lock(LiveViewsMutex());
  return LiveViewList();
}

TqelRecordset* TqelCustomMethodView::Recordset() { return recordset_; }

void TqelCustomMethodView::SetRecordset(TqelRecordset* recordset) {
  // Closes while the old recordset is still in place, then asks for new definitions, as the fields
  // described the old one.
  Close();
  recordset_ = recordset;
  definitions_stale_ = true;
}

bool TqelCustomMethodView::GetResultError() {
  TqelRecordset* recordset = Recordset();
  // A view without a recordset reports no error, and the text function below gives an empty text
  // for it.
  return recordset != nullptr && recordset->GetError();
}

std::string TqelCustomMethodView::GetResultErrorText() {
  TqelRecordset* recordset = Recordset();
  return recordset == nullptr ? std::string() : recordset->GetErrorMessage();
}

Variant TqelCustomMethodView::GetConstraintFieldValue(const std::string& name) {
  TField* field = FindField(name);
  if (field == nullptr)
    throw Exception("Constraint error. Field not fount(" + name + ") in " + GetTransaction());
  return field->Value();
}

void TqelCustomMethodView::CallConstraintFunction(const std::string& method,
                                                  const std::vector<Variant>& arguments) {
  CallMethod(method, {}, GetAddress(), arguments);
}

void TqelCustomMethodView::SetDataSource(TDataSource* source) {
  // Refused before the link is touched, so the earlier source stays linked. A null source unlinks
  // the view.
  if (source != nullptr && source->DataSet() == this) DatabaseError("Circular datalinks are not allowed");
  link_.SetDataSource(source);
}

void TqelCustomMethodView::SetTransaction(const std::string& name) {
  // A new name closes the view while the old name still stands. Setting the same name again keeps
  // the view open but loads the structure into the recordset again.
  if (name != transaction_) {
    definitions_stale_ = true;
    Close();
  }
  transaction_ = name;
  TqelRecordset* recordset = Recordset();
  if (recordset == nullptr || name.empty()) return;
  recordset->SetStructure(name);
  const TQELSymbolDefs* definitions = recordset->GetFieldDefs();
  // ExecuteRequest reads this type to decide whether a call is sent; 0 stands for no definitions.
  interface_type_ = definitions == nullptr ? 0 : definitions->GetType();
}

void TqelCustomMethodView::Requery() {
  if (Recordset() == nullptr) return;
  // An open view keeps its fields and fetches rows; a closed one goes through the full opening,
  // which sends the request itself.
  if (Active()) {
    ExecuteRequest();
  } else {
    Open();
  }
}

std::unique_ptr<TqelCustomMethodView> TqelCustomMethodView::CreateDetailView(const std::string&) {
  return nullptr;
}

// Rebuilds the fields over the rows the recordset already holds. With requests_enabled off, the
// opening passes through ExecuteRequest without a call, and the disabled controls keep links from
// following the close and the open one by one.
void TqelCustomMethodView::Reload() {
  const bool kept_reload = reload_;
  const bool kept_requests = requests_enabled;
  requests_enabled = false;
  DisableControls();
  try {
    // After a success the flag stays set until a later ExecuteRequest, run with requests enabled,
    // clears it; after a failure the earlier value comes back.
    reload_ = true;
    Close();
    definitions_stale_ = true;
    Open();
  } catch (...) {
    reload_ = kept_reload;
    requests_enabled = kept_requests;
    EnableControls();
    throw;
  }
  requests_enabled = kept_requests;
  EnableControls();
}

void TqelCustomMethodView::RunRequestQuietly() {
  // InternalOpen sends its request through here, when the fields may not be built yet, so
  // RefreshFromResult must not read a row into the buffer. The flag covers just the call itself:
  // an answer that comes after the return is read as usual.
  refresh_suppressed_ = true;
  try {
    ExecuteRequest();
  } catch (...) {
    refresh_suppressed_ = false;
    throw;
  }
  refresh_suppressed_ = false;
}

void TqelCustomMethodView::ExecuteRequest() {
  if (!requests_enabled) return;
  // A pending edit belongs to rows that the answer is about to replace, so it is dropped and not
  // posted.
  if (State() == TDataSetState::kEdit || State() == TDataSetState::kInsert) Cancel();
  reload_ = false;
  TqelRecordset* recordset = Recordset();
  if (recordset == nullptr) return;
  if (auto* client = dynamic_cast<TqelClientRecordset*>(recordset)) {
    // Mode 1 sends the call in the background, mode 2 waits while running a message loop, and mode
    // 0 is a plain call.
    client->SetAsync(execution_mode == 1);
    client->SetWaitWithMessageLoop(execution_mode == 2);
    if (!thread_name.empty()) client->SetName(thread_name);
    client->SetPageSize(page_size);
    client->SetRaiseErrors(raise_errors);
    // During a mode 0 opening the view is not active yet and DoAfterOpen does the refresh, so no
    // callback is set. An open view, or another mode, learns of the answer through the callback.
    if (execution_mode != 0 || Active()) {
      client->SetOnCallDone([this](TqelClientRecordset&) { RefreshFromResult(); });
    } else {
      client->SetOnCallDone(nullptr);
    }
    // For this type no call goes out, though the settings above are still applied.
    if (interface_type_ != 9) client->Execute(GetParams());
    return;
  }
  if (interface_type_ != 9) recordset->Execute();
  // A plain recordset has no callback, so an open view refreshes here.
  if (Active()) RefreshFromResult();
}

// Brings the cursor, the buffer and the links in line with the recordset's present rows. It serves
// a finished call, the end of opening and a changed filter; on a closed view it just drops the
// calculation recordset.
void TqelCustomMethodView::RefreshFromResult() {
  internal_calc_.reset();
  if (!Active()) return;
  TqelRecordset* recordset = Recordset();
  if (recordset == nullptr) return;
  refreshing_ = true;
  // By default the recordset refreshes itself and the cursor keeps its row number; with
  // reread_from_first a cursor on a row goes back to row 0.
  if (!reread_from_first) {
    recordset->Refresh();
  } else if (current_row_ >= 0) {
    current_row_ = 0;
  }
  const int32_t count = recordset->GetRecordCount();
  // Fewer rows may have come back: cursor 7 with 3 rows becomes 2, and with no rows it becomes -1.
  if (current_row_ > count - 1) current_row_ = count - 1;
  if (current_row_ >= 0) recordset->SetRecNo(current_row_);
  if (!refresh_suppressed_ && FieldCount() > 0) {
    // GetRecord trusts the buffer's row over current_row_, so both must agree before the read.
    if (current_row_ >= 0 && State() != TDataSetState::kInsert) {
      ActiveBuffer().row = current_row_;
      ReadCurrent();
    } else {
      InternalFirst();
      ReadCurrent();
    }
  }
  // Cleared before the event and the handler, which therefore see a view that has finished
  // refreshing.
  refreshing_ = false;
  DataEvent(TDataEvent::kDataSetChange, nullptr);
  if (on_refresh_done) on_refresh_done(*this);
}

// Looks the definition up by name in the view's own copy. The pointer reaches into definitions_,
// so it must not be kept across CreateFieldsFromDefinitions, which replaces that object.
const TQELSymbolDef* TqelCustomMethodView::DefinitionOf(const TField& field) const {
  if (!definitions_) return nullptr;
  const int32_t index = definitions_->IndexOf(field.FieldName());
  return index < 0 ? nullptr : &definitions_->GetItem(index);
}

void TqelCustomMethodView::CreateFieldsFromDefinitions() {
  const std::lock_guard lock(DefinitionsMutex());
  // The calculation recordset was built from the old definitions, so it goes together with the old
  // fields.
  internal_calc_.reset();
  ClearFields();
  TqelRecordset* recordset = Recordset();
  // Leaves the view without fields, and InternalOpen then leaves opened_ false.
  if (recordset == nullptr || recordset->GetFieldDefs() == nullptr) return;
  definitions_ = std::make_unique<TQELSymbolDefs>();
  // The view works on a copy, so a later change of the recordset's structure does not alter the
  // definitions behind the existing fields.
  definitions_->Assign(*recordset->GetFieldDefs());
  definitions_->SetKind(recordset->GetFieldDefs()->GetKind());
  definitions_->SetType(recordset->GetFieldDefs()->GetType());
  for (int32_t i = 0; i < definitions_->GetCount(); ++i) {
    const TQELSymbolDef& def = definitions_->GetItem(i);
    const char letter = def.Format();
    if (letter == 0 || std::string_view(kKnownTypeLetters).find(letter) == std::string_view::npos)
      throw Exception("The type of field " + def.Name() + " is unknown");
    TField& field = AddField(def.Name(), letter, def.Size(), def.Decimals());
    const uint16_t flags = def.Flags();
    field.SetDataSetField(letter == 'R' && object_view);
    field.calculated = !def.CalcExpression().empty();
    field.read_only = (flags & view_flags::kReadOnly) != 0 || field.calculated;
    field.visible = (flags & view_flags::kVisible) != 0;
    // The definition's flag counts only when the view applies required fields; without that, the
    // base class finds nothing to insist on.
    field.required = apply_required && (flags & view_flags::kRequired) != 0;
    field.display_label = def.GetCaption();
    field.default_expression = def.Default();
    field.custom_constraint = def.Constraint();
    field.constraint_error_message = Ansi("Erro de validação");
    if (field.IsNumeric()) {
      if (!def.Mask().empty()) {
        field.display_format = def.Mask();
      } else if (def.Decimals() > 0 && letter != 'M') {
        // Two decimals give "#.##". A mask of the definition takes precedence, and an "M" field
        // gets no such default.
        field.display_format = "#." + std::string(def.Decimals(), '#');
      }
      // Refuses a plus sign and the letters that would start an exponent, as in "1E5".
      if (def.Decimals() > 0) field.valid_chars_removed = "+Ee";
    }
    // The mask "*" is not taken over as an edit mask.
    if (def.Mask() != "*") field.edit_mask = def.Mask();
  }
  definitions_stale_ = false;
}

void TqelCustomMethodView::InternalOpen() {
  // A dynamic view learns its columns from the answer, so the request must run before the fields
  // are made. Otherwise the structure is already known and the request follows the fields.
  if (GetDynamic()) {
    RunRequestQuietly();
    definitions_stale_ = true;
  }
  CreateFieldsFromDefinitions();
  current_row_ = -1;
  if (!GetDynamic() && Recordset() != nullptr) RunRequestQuietly();
  opened_ = FieldCount() > 0;
}

void TqelCustomMethodView::InternalClose() {
  // Rows stay in the recordset; just the view's cursor and calculation state go. Reload depends on
  // this to reopen without a call.
  internal_calc_.reset();
  opened_ = false;
  current_row_ = -1;
}

bool TqelCustomMethodView::IsCursorOpen() const { return recordset_ != nullptr || opened_; }

void TqelCustomMethodView::DoAfterOpen() {
  // A synchronous opening set no callback, so its rows are read here, ahead of the inherited step.
  // In the other modes the client's callback does it.
  if ((execution_mode == 0 || dynamic_cast<TqelClientRecordset*>(Recordset()) == nullptr) &&
      requests_enabled)
    RefreshFromResult();
  TDataSet::DoAfterOpen();
}

// Moves the cursor as asked and fills the buffer from the recordset's row. A result other than kOk
// leaves the buffer's values as they were, and an empty recordset answers kEOF in each mode.
TGetResult TqelCustomMethodView::GetRecord(TRecordBuffer& buffer, TGetMode mode, bool check) {
  TqelRecordset* recordset = Recordset();
  if (recordset == nullptr) return TGetResult::kEOF;
  const int32_t count = recordset->GetRecordCount();
  if (count == 0) return TGetResult::kEOF;
  switch (mode) {
    case TGetMode::kNext:
      // InternalFirst sets the cursor to -1, so the first kNext lands on row 0.
      if (current_row_ >= count - 1) return TGetResult::kEOF;
      ++current_row_;
      break;
    case TGetMode::kPrior:
      if (current_row_ <= 0) return TGetResult::kBOF;
      // InternalLast sets the cursor to the row count: with 5 rows it is 5, and the first kPrior
      // gives row 4. The minimum also brings back a cursor left beyond a shrunken recordset.
      current_row_ = std::min(current_row_, count) - 1;
      break;
    case TGetMode::kCurrent:
      // A row number in the buffer overrides the cursor, which is why the methods that move set
      // both.
      if (buffer.row >= 0) current_row_ = buffer.row;
      if (current_row_ < 0 || current_row_ >= count) {
        if (check) DatabaseError("No Records");
        return TGetResult::kEOF;
      }
      break;
  }
  recordset->SetRecNo(current_row_);
  if (recordset->GetEof()) return TGetResult::kEOF;
  const int32_t fields = FieldCount();
  buffer.values.assign(static_cast<size_t>(fields), Variant::Null());
  // An empty optional means that the blob is unchanged, so old edits cannot leak into the row just
  // read.
  buffer.blobs.assign(static_cast<size_t>(fields), std::nullopt);
  const bool load_blobs = recordset->GetLoadBlobs();
  // Blob contents are needed for the buffer, so loading is switched on for this read and then put
  // back as the recordset had it.
  recordset->SetLoadBlobs(true);
  for (int32_t i = 0; i < fields && i < recordset->GetFieldCount(); ++i) {
    // Ranking fields are read from the recordset; the other calculated fields are filled by
    // CalculateFields below.
    if (Field(i).calculated && !recordset->IsRankingField(i)) continue;
    if (recordset->IsFieldNull(i)) continue;
    Variant value = recordset->GetFieldValue(i);
    buffer.values[static_cast<size_t>(i)] = value.IsEmpty() ? Variant::Null() : value;
  }
  recordset->SetLoadBlobs(load_blobs);
  buffer.row = current_row_;
  buffer.flag = TBookmarkFlag::kCurrent;
  // Comes last, as the expressions read the values just copied.
  CalculateFields(buffer);
  return TGetResult::kOk;
}

void TqelCustomMethodView::InternalInitRecord(TRecordBuffer& buffer) {
  TDataSet::InternalInitRecord(buffer);
  // A new row shows calculated values at once, worked out from its initial values.
  CalculateFields(buffer);
}

bool TqelCustomMethodView::HasCalculatedFields() const {
  for (int32_t i = 0; i < FieldCount(); ++i)
    if (Field(i).calculated) return true;
  return false;
}

// Builds an empty recordset with the view's definitions, in which RefreshInternalCalcFields places
// one row at a time. definitions_ must be set; both callers test it.
void TqelCustomMethodView::MakeInternalCalcRecordset() {
  auto calc = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  calc->SetLoadBlobs(true);
  calc->SetFieldDefsCopy(*definitions_);
  internal_calc_ = std::move(calc);
}

// Tells a calculated field worked out here from a ranking field, whose value came with the row.
// While no calculation recordset exists, ranking fields cannot be told apart and count as
// computed.
bool TqelCustomMethodView::ComputedFromBuffer(int32_t index) const {
  if (index >= FieldCount() || !Field(index).calculated) return false;
  return !internal_calc_ || index >= internal_calc_->GetFieldCount() || !internal_calc_->IsRankingField(index);
}

void TqelCustomMethodView::ClearCalcFields(TRecordBuffer& buffer) {
  // Must exist before the loop: without it ComputedFromBuffer would include the ranking fields,
  // and the values GetRecord has just read for them would be cleared.
  if (!internal_calc_ && definitions_ && HasCalculatedFields()) MakeInternalCalcRecordset();
  for (int32_t i = 0; i < FieldCount(); ++i) {
    if (!ComputedFromBuffer(i)) continue;
    const size_t at = static_cast<size_t>(i);
    if (at < buffer.values.size()) buffer.values[at] = Variant::Null();
    if (at < buffer.blobs.size()) buffer.blobs[at].reset();
  }
}

// Copies the plain fields of the buffer into a one-row recordset, posts that row and reads the
// calculated columns back from it. The real recordset is not touched, so unposted edits can be
// used in calculations.
void TqelCustomMethodView::RefreshInternalCalcFields(TRecordBuffer& buffer) {
  if (!definitions_ || !HasCalculatedFields()) return;
  if (!internal_calc_) MakeInternalCalcRecordset();
  TqelRecordset& calc = *internal_calc_;
  const int32_t fields = std::min(FieldCount(), calc.GetFieldCount());
  // The recordset is reused between calls, so the row of the last calculation has to go first.
  calc.ClearData();
  calc.Append();
  // The first plain field, used below to mark a row of nulls as changed.
  int32_t data_field = -1;
  for (int32_t i = 0; i < fields; ++i) {
    if (Field(i).calculated) continue;
    if (data_field < 0) data_field = i;
    const Variant value = ViewBufferValue(buffer, static_cast<size_t>(i));
    if (value.IsNull() || value.IsEmpty()) continue;
    try {
      calc.WriteField(i, value);
    } catch (const std::exception&) {
      // A value its field cannot hold yet (the post refuses it) counts as null here.
      calc.SetFieldNull(i);
    }
  }
  // A row of nulls is a row too.
  if (!calc.RowModified() && data_field >= 0) calc.StoreFieldValue(data_field, Variant::Null());
  calc.Post();
  // Without a plain field nothing could be stored, and the calculated fields stay null as
  // ClearCalcFields left them.
  if (calc.GetRecordCount() == 0) return;
  calc.First();
  if (buffer.values.size() < static_cast<size_t>(fields)) buffer.values.resize(static_cast<size_t>(fields), Variant::Null());
  for (int32_t i = 0; i < fields; ++i) {
    if (!ComputedFromBuffer(i)) continue;
    const Variant value = calc.GetFieldValue(i);
    buffer.values[static_cast<size_t>(i)] = value.IsEmpty() ? Variant::Null() : value;
  }
}

void TqelCustomMethodView::CalculateFields(TRecordBuffer& buffer) {
  // Clearing comes first, so that when the calculation ends early the fields are null and do not
  // show the results of earlier values.
  ClearCalcFields(buffer);
  RefreshInternalCalcFields(buffer);
}

void TqelCustomMethodView::DataEvent(TDataEvent event, TField* field) {
  // Recalculates before the event goes on, so links already see the new results. Changes of
  // calculated fields are left out, as they are results and not inputs.
  if (event == TDataEvent::kFieldChange && field != nullptr && !field->calculated &&
      State() != TDataSetState::kSetKey)
    CalculateFields(ActiveBuffer());
  TDataSet::DataEvent(event, field);
}

// Gives a stream over a blob field. A write stream puts its bytes into the active buffer when it
// is written back, not into the recordset. A read stream takes, in this order, the unposted bytes
// in the buffer, the recordset's stored row, or an empty stream.
std::unique_ptr<TStream> TqelCustomMethodView::CreateBlobStream(TField& field, int32_t mode) {
  if (field.calculated) throw Exception("Blob fields can not be calculated (" + field.FieldName() + ")");
  if (mode != TqelBlobStream::kReadMode && mode != TqelBlobStream::kWriteMode)
    throw EqelBlobStreamError("Can not create a read/write stream!");
  TqelRecordset* recordset = Recordset();
  const bool inserting = State() == TDataSetState::kInsert;
  if (mode == TqelBlobStream::kWriteMode) {
    // Writing needs a pending edit or insert, as the bytes become part of the buffer that Post
    // stores.
    if (State() != TDataSetState::kEdit && !inserting) DatabaseError("Dataset not in edit or insert mode");
    if (recordset == nullptr) DatabaseError("Cannot modify a dataset without a recordset");
    std::unique_ptr<TqelBlobStream> stream = qel::CreateBlobStream(*recordset, field.FieldName(), mode);
    // The bytes belong to the row being edited now; a stream finished after the view left
    // that row (or after the view is gone) must not put them into another.
    const std::weak_ptr<TqelCustomMethodView*> work = blob_work_;
    const int32_t index = field.Index();
    // Row, state and field index are captured now and compared when the stream writes.
    const int32_t row = ActiveBuffer().row;
    const TDataSetState state = State();
    stream->SetOnWrite([work, index, row, state](TqelBlobStream& sender) {
      const std::shared_ptr<TqelCustomMethodView*> owner = work.lock();
      // The view is gone, so the bytes are dropped without an error.
      if (!owner) return;
      TqelCustomMethodView& view = **owner;
      // A stream opened while editing row 2 raises here once that edit is posted, cancelled or
      // replaced by one of row 3.
      if (view.State() != state || view.ActiveBuffer().row != row || index >= view.FieldCount())
        DatabaseError("Dataset not in edit or insert mode");
      const int64_t size = sender.Size();
      std::string bytes = size > 0 ? std::string(sender.GetMemory(), static_cast<size_t>(size)) : std::string();
      TField& target = view.Field(index);
      // No bytes are stored as null. Going through SetFieldValue gives the change the same
      // treatment as one made through the field.
      view.SetFieldValue(target, bytes.empty() ? Variant::Null() : Variant(std::move(bytes)));
    });
    return stream;
  }
  const TRecordBuffer& buffer = ActiveBuffer();
  const size_t index = static_cast<size_t>(field.Index());
  // A row being inserted has a usable buffer even in an otherwise empty view; for other states the
  // view must stand on a real row.
  const bool has_buffer = Active() && index < buffer.values.size() && (inserting || (!IsEmpty() && buffer.row >= 0));
  if (!has_buffer) {
    // Without a buffer row, the stream reads the row on which the recordset itself stands.
    if (recordset != nullptr && recordset->GetRecordCount() > 0 && !recordset->GetEof()) {
      if (std::unique_ptr<TqelBlobStream> stream = qel::CreateBlobStream(*recordset, field.FieldName(), mode)) {
        stream->Detach();
        return stream;
      }
    }
    return std::make_unique<TMemoryStream>();
  }
  // Unposted bytes come before the stored ones, so a reader sees what the user has just changed.
  if (index < buffer.blobs.size() && buffer.blobs[index]) return ViewMemoryStreamOf(*buffer.blobs[index]);
  const Variant& value = buffer.values[index];
  // A row being inserted is not in the recordset yet, so reading by row number would show another
  // row's blob.
  if (!inserting && !value.IsNull() && !value.IsEmpty() && recordset != nullptr &&
      buffer.row < recordset->GetRecordCount()) {
    recordset->SetRecNo(buffer.row);
    if (std::unique_ptr<TqelBlobStream> stream = qel::CreateBlobStream(*recordset, field.FieldName(), mode)) {
      // A private copy: what the stream reads stays this row's value when the view moves.
      stream->Detach();
      return stream;
    }
  }
  return std::make_unique<TMemoryStream>();
}

void TqelCustomMethodView::InternalFirst() {
  // Before the first row, so that kNext reaches row 0. The buffer's row is reset too, because
  // kCurrent would otherwise lead back to the old row.
  current_row_ = -1;
  ActiveBuffer().row = -1;
}

void TqelCustomMethodView::InternalLast() {
  TqelRecordset* recordset = Recordset();
  // One past the last row, from where kPrior steps onto it.
  current_row_ = recordset == nullptr ? 0 : recordset->GetRecordCount();
}

void TqelCustomMethodView::InternalGotoBookmark(int32_t bookmark) {
  current_row_ = bookmark;
  // Kept equal to the cursor, as a kCurrent read starts from the buffer's row. A negative bookmark
  // moves the view but not the recordset.
  ActiveBuffer().row = bookmark;
  if (Recordset() != nullptr && bookmark >= 0) Recordset()->SetRecNo(bookmark);
}

int32_t TqelCustomMethodView::RecordCount() {
  TqelRecordset* recordset = Recordset();
  if (recordset == nullptr || !Active()) return 0;
  // The row being inserted is counted although the recordset does not hold it yet.
  return recordset->GetRecordCount() + (State() == TDataSetState::kInsert ? 1 : 0);
}

int32_t TqelCustomMethodView::RecNo() {
  TqelRecordset* recordset = Recordset();
  if (recordset == nullptr || recordset->GetRecordCount() == 0 || !Active()) return 0;
  // Row numbers shown to callers start at 1, while the buffer's row starts at 0; 0 means closed or
  // without rows.
  return ActiveBuffer().row + 1;
}

void TqelCustomMethodView::SetRecNo(int32_t number) {
  // Posting a pending insert moves the cursor to the new row, so this has to come before the
  // comparison with RecNo.
  CheckBrowseMode();
  if (number == RecNo()) return;
  if (before_scroll) before_scroll(*this);
  TqelRecordset* recordset = Recordset();
  if (recordset == nullptr || number < 1 || number > recordset->GetRecordCount()) return;
  // Number 3 is row 2 of the recordset.
  current_row_ = number - 1;
  ActiveBuffer().row = current_row_;
  ReadCurrent();
  // The view now stands on a real row, so neither end flag may remain from an earlier move.
  SetBof(false);
  SetEof(false);
  DataEvent(TDataEvent::kDataSetChange, nullptr);
  if (after_scroll) after_scroll(*this);
}

// Searches the recordset's rows directly and moves the view's cursor only on a hit. A pending edit
// is posted first, and an unknown key field raises before the search starts.
bool TqelCustomMethodView::Locate(const std::string& key_fields, const std::vector<Variant>& values,
                                  TLocateOptions options) {
  if (!Active()) return false;
  CheckBrowseMode();
  TqelRecordset* recordset = Recordset();
  if (recordset == nullptr) return false;
  std::vector<int32_t> indexes;
  for (const std::string& name : SplitViewFieldNames(key_fields)) {
    const int32_t index = recordset->GetFieldIndex(name);
    if (index < 0) DatabaseError("Field '" + name + "' not found");
    indexes.push_back(index);
  }
  const auto matches = [&](int32_t row) {
    recordset->SetRecNo(row);
    for (size_t k = 0; k < indexes.size(); ++k) {
      // Fewer values than key fields is allowed: the rest are looked for as null, and null matches
      // only null.
      const Variant wanted = k < values.size() ? values[k] : Variant::Null();
      const bool row_null = recordset->IsFieldNull(indexes[k]);
      const bool wanted_null = wanted.IsNull() || wanted.IsEmpty();
      if (row_null || wanted_null) {
        if (row_null != wanted_null) return false;
        continue;
      }
      Variant have = recordset->GetFieldValue(indexes[k]);
      std::string want_text = VarToText(wanted);
      // A text looked for in a "B" field is read as a number first: "1" stands for true, "0" and
      // "abc" for false.
      if (recordset->GetFieldDef(indexes[k]).Format() == 'B' && wanted.IsString())
        want_text = VarToText(Variant(std::atoi(want_text.c_str()) != 0));
      std::string have_text = VarToText(have);
      // Cuts the stored text to the wanted length, so "John" finds "Johnson"; a shorter stored
      // text stays as it is and does not match.
      if (options.partial_key && have_text.size() > want_text.size()) have_text.resize(want_text.size());
      if (options.case_insensitive ? !AnsiSameText(have_text, want_text) : have_text != want_text)
        return false;
    }
    return true;
  };
  int32_t found = -1;
  const int32_t count = recordset->GetRecordCount();
  // An exact search stays on the present row when that one matches already. A partial search
  // starts at row 0, so typing more letters finds the first match again.
  if (!options.partial_key && current_row_ >= 0 && current_row_ < count && matches(current_row_)) {
    found = current_row_;
  } else {
    for (int32_t row = 0; row < count && found < 0; ++row)
      if (matches(row)) found = row;
  }
  if (found < 0) {
    // The search moved the recordset's own position, so it goes back to the row the view still
    // shows.
    if (current_row_ >= 0 && current_row_ < count) recordset->SetRecNo(current_row_);
    return false;
  }
  if (before_scroll) before_scroll(*this);
  current_row_ = found;
  ActiveBuffer().row = found;
  ReadCurrent();
  SetBof(false);
  SetEof(false);
  DataEvent(TDataEvent::kDataSetChange, nullptr);
  if (after_scroll) after_scroll(*this);
  return true;
}

// Goes to the row with Locate, reads the result fields and puts the cursor and buffer back. On a
// hit, Locate still runs the scroll handlers and tells the links, so callers should expect those
// events.
Variant TqelCustomMethodView::Lookup(const std::string& key_fields, const std::vector<Variant>& values,
                                     const std::string& result_fields) {
  TqelRecordset* recordset = Recordset();
  if (recordset == nullptr || !Active()) return Variant::Null();
  const int32_t kept = current_row_;
  const TRecordBuffer kept_buffer = ActiveBuffer();
  Variant result = Variant::Null();
  if (Locate(key_fields, values, {})) {
    const std::vector<std::string> names = SplitViewFieldNames(result_fields);
    std::vector<Variant> found;
    for (const std::string& name : names) {
      const Variant value = FieldByName(name).Value();
      found.push_back(value.IsEmpty() ? Variant::Null() : value);
    }
    // One result field gives its bare value; several give an array in the order of the names.
    result = found.size() == 1 ? found.front() : Variant::Array(std::move(found));
  }
  current_row_ = kept;
  ActiveBuffer() = kept_buffer;
  if (kept >= 0 && kept < recordset->GetRecordCount()) recordset->SetRecNo(kept);
  return result;
}

void TqelCustomMethodView::SetFieldValue(TField& field, const Variant& value) {
  const Variant before = field.Value();
  TDataSet::SetFieldValue(field, value);
  // Setting an equal value, or a change made while defaults are applied, must not clear the field
  // in other rows.
  if (SameViewValues(before, field.Value()) || applying_defaults_) return;
  const TQELSymbolDef* def = DefinitionOf(field);
  // Setting false needs no work: just a new true takes the value away from other rows.
  if (field.TypeLetter() == 'B' && Recordset() != nullptr && def != nullptr &&
      (def->Flags() & view_flags::kUnique) != 0 && VarToBoolean(field.Value()))
    MakeExclusive(field);
}

// Another row holding true loses it: one row at most is true in an exclusive field.
void TqelCustomMethodView::MakeExclusive(TField& field) {
  // Stops a second pass when changing the rows leads back to SetFieldValue.
  if (in_exclusive_) return;
  in_exclusive_ = true;
  DisableControls();
  TqelRecordset* recordset = Recordset();
  const int32_t kept = current_row_;
  const bool inserting = State() == TDataSetState::kInsert;
  try {
    for (int32_t row = 0; row < recordset->GetRecordCount(); ++row) {
      // The row being edited keeps its true. During an insert, current_row_ names a stored row and
      // not the new one, so that row has to be looked at too.
      if (row == kept && !inserting) continue;
      recordset->SetRecNo(row);
      if (recordset->IsFieldNull(field.Index()) || !VarToBoolean(recordset->GetFieldValue(field.Index())))
        continue;
      // Written to the stored rows at once, before the row being edited is posted.
      recordset->StoreFieldValue(field.Index(), Variant(false));
      recordset->UpdateRow();
    }
  } catch (...) {
    in_exclusive_ = false;
    EnableControls();
    throw;
  }
  // The loop moved the recordset, so it returns to the view's row.
  if (kept >= 0 && kept < recordset->GetRecordCount()) recordset->SetRecNo(kept);
  in_exclusive_ = false;
  EnableControls();
}

void TqelCustomMethodView::CheckUnique(TField& field, const TQELSymbolDef& def) {
  TqelRecordset* recordset = Recordset();
  const Variant value = field.Value();
  // Null is not a duplicate: several rows may leave the field empty.
  if (value.IsNull() || value.IsEmpty()) return;
  const std::string text = VarToText(value);
  const bool inserting = State() == TDataSetState::kInsert;
  const int32_t index = recordset->GetFieldIndex(def.Name());
  for (int32_t row = 0; row < recordset->GetRecordCount(); ++row) {
    // The stored form of the row being edited would match itself; during an insert there is no
    // such row to skip.
    if (row == current_row_ && !inserting) continue;
    recordset->SetRecNo(row);
    if (recordset->IsFieldNull(index)) continue;
    // Compared by exact text, so "abc" and "ABC" are two different values. The scan leaves the
    // recordset on another row, and DoBeforePost sets it back.
    if (VarToText(recordset->GetFieldValue(index)) == text)
      throw EDatabaseError(Ansi("O valor do campo ") + field.DisplayName() +
                           Ansi(" já está cadastrado.Não são permitidos valores duplicados."));
  }
}

// Runs the checks of the definitions over the buffer; the first failure raises and the row is not
// written. Without a recordset they are skipped, and InternalPost then refuses the post.
void TqelCustomMethodView::DoBeforePost() {
  TqelRecordset* recordset = Recordset();
  if (recordset != nullptr) {
    for (int32_t i = 0; i < FieldCount(); ++i) {
      TField& field = Field(i);
      const TQELSymbolDef* found = DefinitionOf(field);
      if (field.calculated || found == nullptr) continue;
      const TQELSymbolDef& def = *found;
      // In a "B" field the same flag means one true row at most, which MakeExclusive has already
      // arranged when the value was set.
      if ((def.Flags() & view_flags::kUnique) != 0 && field.TypeLetter() != 'B') CheckUnique(field, def);
      if ((def.Flags() & view_flags::kNotNegative) != 0 && field.IsNumeric() && !field.IsNull() &&
          VarToDouble(field.Value()) < 0)
        throw EDatabaseError(Ansi("O valor do campo ") + field.DisplayName() + Ansi(" não pode ser negativo."));
      // For a required nested recordset, having text is not enough: it is loaded into a temporary
      // recordset and must hold at least one row.
      if (field.TypeLetter() == 'R' && field.required && field.visible) {
        TqelRecordset nested(TStructureKind::kParameters);
        if (!def.RecordTypeName().empty()) nested.SetStructure(def.RecordTypeName());
        const Variant value = field.Value();
        if (!value.IsNull() && !value.IsEmpty()) nested.LoadFromString(VarToText(value));
        if (nested.GetRecordCount() == 0)
          throw EDatabaseError("Field '" + field.DisplayName() + "' must have a value");
      }
    }
    // CheckUnique may have left the recordset elsewhere; the constraints should run with it on the
    // view's row.
    if (current_row_ >= 0 && current_row_ < recordset->GetRecordCount()) recordset->SetRecNo(current_row_);
    // A second loop, so the external libraries are asked only after the built-in checks have
    // passed for the whole row.
    for (int32_t i = 0; i < FieldCount(); ++i)
      if (const TQELSymbolDef* def = DefinitionOf(Field(i))) ValidateFieldConstraint(*this, Field(i), *def);
  }
  TDataSet::DoBeforePost();
}

// Fills a new row with the defaults of the definitions. A default that fails is shown to the user
// and passed over, so it stops neither the other defaults nor the insert.
void TqelCustomMethodView::DoOnNewRecord() {
  const TQELSymbolDefs* definitions = definitions_.get();
  // Also covers values that handlers set meanwhile, so MakeExclusive leaves the other rows alone
  // while defaults are applied.
  applying_defaults_ = true;
  if (definitions != nullptr) {
    for (int32_t i = 0; i < definitions->GetCount(); ++i) {
      const TQELSymbolDef& def = definitions->GetItem(i);
      if (TrimmedView(def.Default()).empty()) continue;
      Variant value;
      try {
        EvaluateDefault(def, nullptr, value, def.Default(), GetAddress());
      } catch (const std::exception& e) {
        ShowViewError(e.what());
        continue;
      }
      // An empty result leaves the field as it is; a null result is assigned.
      if (value.IsEmpty()) continue;
      TField* field = FindField(def.Name());
      if (field == nullptr) continue;
      try {
        TDataSet::SetFieldValue(*field, value);
      } catch (const std::exception& e) {
        MessageBox(Ansi("Erro atribuindo default ao campo ") + def.Name() + " (" + e.what() + ")", "Warning",
                   MB_OK | MB_ICONWARNING);
      }
    }
  }
  applying_defaults_ = false;
  // The inherited step comes last, so it finds the defaults in place.
  TDataSet::DoOnNewRecord();
}

// Writes the buffer to the recordset: over the current row when editing, else as a new row at the
// end, wherever the insert began. Fields and recordset columns are paired by index.
void TqelCustomMethodView::InternalPost() {
  TqelRecordset* recordset = Recordset();
  if (recordset == nullptr) DatabaseError("Cannot modify a dataset without a recordset");
  const bool editing = State() == TDataSetState::kEdit;
  // Set before the first write, as it governs how the recordset treats the changes that follow.
  recordset->SetNoDataShift(soft_updates);
  if (editing) {
    recordset->SetRecNo(current_row_);
  } else {
    recordset->Append();
  }
  for (int32_t i = 0; i < FieldCount() && i < recordset->GetFieldCount(); ++i) {
    TField& field = Field(i);
    // Results of expressions are worked out on reading and are not stored.
    if (field.calculated) continue;
    const Variant value = field.Value();
    if (value.IsNull() || value.IsEmpty() || IsBlankMaskText(field, value)) {
      recordset->SetFieldNull(i);
    } else {
      recordset->WriteField(i, value);
    }
  }
  if (editing) {
    recordset->UpdateRow();
  } else {
    // Storing a null marks the new row as changed, so a row of nulls is posted too.
    if (!recordset->RowModified() && recordset->GetFieldCount() > 0) recordset->StoreFieldValue(0, Variant::Null());
    recordset->Post();
    // With 5 rows before the post, the new row is number 5 counted from 0, and the cursor follows
    // it there.
    current_row_ = recordset->GetRecordCount() - 1;
  }
  ActiveBuffer().row = current_row_;
}

void TqelCustomMethodView::InternalDelete() {
  TqelRecordset* recordset = Recordset();
  if (recordset == nullptr) return;
  recordset->SetNoDataShift(soft_updates);
  recordset->SetRecNo(current_row_);
  recordset->DeleteRow();
  // The cursor keeps its number and so stands on the row that followed. Deleting the last of 3
  // rows moves it from 2 to 1, and deleting a sole row gives -1.
  if (current_row_ >= recordset->GetRecordCount()) current_row_ = recordset->GetRecordCount() - 1;
  ActiveBuffer().row = current_row_;
}

void TqelCustomMethodView::InternalAddRecord(const std::vector<Variant>&, bool) {
  // Rows are added with Append (or Insert), field values and Post, which run the defaults
  // and the checks of a new row.
  DatabaseError("Adding a record from a list of values is not supported by a method view; "
                "use Append, set the fields and Post");
}

void TqelCustomMethodView::DoAfterCancel() {
  TDataSet::DoAfterCancel();
  DataEvent(TDataEvent::kViewChanged, nullptr);
}

void TqelCustomMethodView::DoAfterInsert() {
  TDataSet::DoAfterInsert();
  DataEvent(TDataEvent::kViewChanged, nullptr);
}

void TqelCustomMethodView::DoAfterDelete() {
  TDataSet::DoAfterDelete();
  DataEvent(TDataEvent::kViewChanged, nullptr);
}

// --- TqelMethodView ---

TqelMethodView::TqelMethodView() = default;

TqelMethodView::~TqelMethodView() {
  // Closing here, while the derived part still exists, lets the virtual calls reach it. An
  // exception must not leave a destructor, so failures are dropped.
  try {
    Close();
  } catch (...) {
  }
}

TqelClientRecordset* TqelMethodView::GetClientRecordset() {
  // Made on first need. Blobs are loaded from the start, so nested recordsets and long texts come
  // with the rows.
  if (!client_recordset_) {
    client_recordset_ = std::make_unique<TqelClientRecordset>();
    client_recordset_->SetLoadBlobs(true);
  }
  return client_recordset_.get();
}

void TqelMethodView::SetClientRecordset(std::unique_ptr<TqelClientRecordset> recordset) {
  // Closes on the old recordset before it is destroyed by the assignment. After passing null, the
  // next GetClientRecordset makes a new one.
  Close();
  client_recordset_ = std::move(recordset);
  MarkDefinitionsStale();
}

void TqelMethodView::CloseDependents() {
  // Walks a copy, because closing a view may change the list of dependents; the other loops over
  // dependents do the same.
  for (TqelMethodView* view : std::vector<TqelMethodView*>(dependents_)) view->Close();
}

void TqelMethodView::ReopenDependents() {
  for (TqelMethodView* view : std::vector<TqelMethodView*>(dependents_))
    if (view->Active() && !view->Refreshing()) {
      // A view reads its structure and rows on opening, so a closed and reopened dependent picks
      // up the new parameters. Closed dependents stay closed.
      view->Close();
      view->Open();
    }
}

// Closes the dependents, changes the structure of the result and of the parameters, and opens the
// dependents again, so none of them reads a half-changed structure.
void TqelMethodView::SetTransaction(const std::string& name) {
  CloseDependents();
  GetClientRecordset();
  TqelCustomMethodView::SetTransaction(name);
  // Made once and kept over later name changes, so its address stays the same for those that hold
  // it.
  if (!params_) {
    params_ = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
    // Nested recordsets and long texts are read back by record views and GetParam.
    params_->SetLoadBlobs(true);
  }
  if (!name.empty()) {
    params_->SetStructure(name);
    params_->SetName(name);
  }
  // Values given for the earlier method do not carry over.
  params_->ClearData();
  for (TqelMethodView* view : std::vector<TqelMethodView*>(dependents_)) view->Open();
}

void TqelMethodView::SetParam(int32_t index, const Variant& value) {
  if (!params_) DatabaseError("The view has no parameters");
  // Parameters live in a single row, which the first value creates.
  if (params_->GetRecordCount() == 0 && !params_->AppendPending()) params_->Append();
  params_->StoreFieldValue(index, value);
  ReopenDependents();
}

// Sets one parameter in the single parameter row. A row still being appended just collects the
// value, while a stored row is selected with First, written and updated.
void TqelMethodView::SetParam(const std::string& name, const Variant& value) {
  if (!params_) DatabaseError("The view has no parameters");
  const int32_t index = params_->GetFieldIndex(name);
  if (index < 0) DatabaseError("Parameter '" + name + "' not found");
  if (params_->GetRecordCount() == 0 && !params_->AppendPending()) params_->Append();
  if (params_->GetRecordCount() > 0 && !params_->AppendPending()) params_->First();
  params_->WriteField(index, value);
  // A pending append must stay pending, so that more parameters can be added to the same row.
  if (!params_->AppendPending()) params_->UpdateRow();
  ReopenDependents();
}

Variant TqelMethodView::GetParam(const std::string& name) {
  if (!params_) return Variant::Null();
  const int32_t index = params_->GetFieldIndex(name);
  if (index < 0) DatabaseError("Parameter '" + name + "' not found");
  // Before a first value there is no row to read, and each known parameter is null. An unknown
  // name raises even then.
  if (params_->GetRecordCount() == 0 && !params_->AppendPending()) return Variant::Null();
  if (params_->IsFieldNull(index)) return Variant::Null();
  return params_->GetFieldValue(index);
}

// Writes the tags and the address anew for each request, so changed properties take effect with
// the next call, and then leaves the sending to the base class.
void TqelMethodView::ExecuteRequest() {
  TqelClientRecordset* client = GetClientRecordset();
  TqelTagBag& tags = client->Tags();
  tags.SetTag("SERVER_FILTER", server_filter);
  tags.SetTag("QELRESULT/DYNAMIC/1.0", std::to_string(GetDynamic() ? 1 : 0));
  tags.SetTag("QELREQUEST/CACHETYPE/1.0", std::to_string(static_cast<int>(cache_type)));
  tags.SetTag("QELREQUEST/CACHETAG/1.0", cache_tag);
  tags.SetTag("QELREQUEST/DESCRIPTION/1.0", description);
  tags.SetTag("QELREQUEST/INTENT/1.0", std::to_string(intent));
  client->SetAddress(address);
  TqelCustomMethodView::ExecuteRequest();
  if (filtered_ && !filter_.empty()) client->Filter(filter_, false);
}

// A change of the master refills the parameters before the request that uses them.
void TqelMethodView::MasterChanged(TMVDataLink&, TField*) {
  ParamsFromMaster();
  Requery();
}

void TqelMethodView::ParamsFromMaster() {
  TDataSet* master = Link().DataSet();
  if (master == nullptr || !params_) return;
  for (int32_t i = 0; i < params_->GetFieldCount(); ++i) {
    // Parameters and master fields are paired by name; a parameter without a namesake keeps its
    // value.
    TField* field = master->FindField(params_->GetFieldDef(i).Name());
    if (field == nullptr) continue;
    if (params_->GetRecordCount() == 0 && !params_->AppendPending()) params_->Append();
    if (params_->GetRecordCount() > 0 && !params_->AppendPending()) params_->First();
    const Variant value = field->Value();
    if (value.IsNull() || value.IsEmpty()) {
      // A null in the master clears the parameter, so the value of the previous master row is not
      // sent.
      params_->SetFieldNull(i);
    } else {
      params_->WriteField(i, value);
    }
    if (!params_->AppendPending()) params_->UpdateRow();
  }
}

// Makes a view on another method at the same address. It comes back with its structure and empty
// parameters but closed, and the caller owns it.
std::unique_ptr<TqelCustomMethodView> TqelMethodView::CreateDetailView(const std::string& name) {
  auto view = std::make_unique<TqelMethodView>();
  view->address = address;
  view->SetTransaction(name);
  return view;
}

// Asks without GetClientRecordset, so a mere question does not create a client.
bool TqelMethodView::IsExecuting() { return client_recordset_ && client_recordset_->IsExecuting(); }

void TqelMethodView::ApplyFilter() {
  TqelClientRecordset* client = GetClientRecordset();
  // An empty expression takes the filter away when filtering is off.
  client->Filter(filtered_ ? filter_ : std::string(), true);
  // The filter may leave fewer rows, so the cursor is brought into range and the links are told.
  RefreshFromResult();
}

void TqelMethodView::SetFilter(const std::string& expression) {
  filter_ = expression;
  // While the view is closed or filtering is off, the text is just kept; ExecuteRequest applies it
  // once filtering is on.
  if (filtered_ && Active()) ApplyFilter();
}

void TqelMethodView::SetFiltered(bool filtered) {
  filtered_ = filtered;
  // Runs for switching off as well, since that has to bring the hidden rows back.
  if (Active()) ApplyFilter();
}

}  // namespace qel
