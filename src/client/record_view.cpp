/*
 * Keeps a recordset of nested rows in step with the text form stored in a field or parameter of
 * the master. Loading runs from the master through LoadFromMaster into the recordset; editing runs
 * back through ArmWriteBack and, after a post or delete, WriteBackHook. Three flags keep the
 * directions apart: armed_ marks rows still to be written back, while writing_back_ and posting_
 * stop the master's reaction from reloading rows in the middle of a write. The structure must be
 * bound before rows are loaded, which is the order InternalOpen follows.
 */
#include "client/record_view.h"

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "recordset/symbol_def.h"
#include "recordset/variant_convert.h"

namespace qel {

std::string FieldClassName(const TField& field) {
  switch (field.TypeLetter()) {
    case 'A':
      return field.Size() == 0 ? "TMemoField" : "TStringField";
    case 'N':
    case '+':
      // A number counts as an integer only without decimals and with a size up to 4: size 4 gives
      // TIntegerField, size 5 gives TFloatField.
      return field.Decimals() > 0 || field.Size() > 4 ? "TFloatField" : "TIntegerField";
    case 'B':
      return "TBooleanField";
    case 'D':
      return "TDateField";
    case 'H':
      return "TDateTimeField";
    case 'T':
      return "TTimeField";
    case 'M':
      return "TCurrencyField";
    case 'R':
      return field.IsDataSetField() ? "TDataSetField" : "TBlobField";
    default:
      return "TBlobField";
  }
}

TqelRecordView::TqelRecordView(TField* owner)
    : recordset_(std::make_unique<TqelRecordset>(TStructureKind::kParameters)) {
  reread_from_first = true;
  follow_master = false;
  if (owner == nullptr) return;
  if (!owner->IsDataSetField())
    throw Exception(Ansi("Can´t create a TqelRecordView for a ") + FieldClassName(*owner) + " field");
  // The name has to be set before SetDataSource, which calls BindStructure, and that looks the
  // field up by this name.
  field_name_ = owner->FieldName();
  own_source_ = std::make_unique<TDataSource>(&owner->DataSet());
  SetDataSource(own_source_.get());
}

TqelRecordView::~TqelRecordView() {
  // An exception leaving a destructor would end the process, so a failing Close is dropped.
  try {
    Close();
  } catch (...) {
  }
  // Members are destroyed after this body and before the base class, so without this step the
  // base's link would still point to own_source_ when that is freed.
  Link().SetDataSource(nullptr);
}

// Null both when no dataset is linked and when the linked one is not a method view; callers must
// test for it.
TqelCustomMethodView* TqelRecordView::MasterView() const {
  return dynamic_cast<TqelCustomMethodView*>(const_cast<TqelRecordView*>(this)->Link().DataSet());
}

void TqelRecordView::SetFieldName(const std::string& name) {
  if (name == field_name_) return;
  field_name_ = name;
  BindStructure();
}

void TqelRecordView::SetParamName(const std::string& name) {
  if (name == param_name_) return;
  param_name_ = name;
  BindStructure();
}

void TqelRecordView::SetDataSource(TDataSource* source) {
  TqelCustomMethodView::SetDataSource(source);
  BindStructure();
}

std::string TqelRecordView::GetTransaction() const { return recordset_->GetStructureName(); }

bool TqelRecordView::GetTypedRecordsets() const {
  const TqelCustomMethodView* master = MasterView();
  return master != nullptr && master->GetTypedRecordsets();
}

bool TqelRecordView::GetDynamic() const {
  const TqelCustomMethodView* master = MasterView();
  return master != nullptr && master->GetDynamic();
}

std::string TqelRecordView::GetAddress() const {
  const TqelCustomMethodView* master = MasterView();
  return master == nullptr ? std::string() : master->GetAddress();
}

std::unique_ptr<TqelCustomMethodView> TqelRecordView::CreateDetailView(const std::string& name) {
  TqelCustomMethodView* master = MasterView();
  return master == nullptr ? nullptr : master->CreateDetailView(name);
}

void TqelRecordView::BindStructure() {
  // Field definitions already present are kept. Until there are some, each call tries again, so
  // names and data source may be set in any order before opening.
  if (recordset_->GetFieldDefs() != nullptr && recordset_->GetFieldCount() > 0) return;
  TqelCustomMethodView* master = MasterView();
  if (master == nullptr) return;
  std::string structure;
  TqelRecordset* params = master->GetParams();
  TqelRecordset* rows = master->Recordset();
  // The parameter name takes precedence: once it is set and the master has parameters, the field
  // name is not tried, even if no such parameter is found.
  if (!param_name_.empty() && params != nullptr) {
    const int32_t index = params->GetFieldIndex(param_name_);
    if (index >= 0) structure = params->GetFieldDef(index).RecordTypeName();
  } else if (!field_name_.empty()) {
    const TQELSymbolDefs* definitions =
        master->Definitions() != nullptr ? master->Definitions() : rows == nullptr ? nullptr : rows->GetFieldDefs();
    const int32_t index = definitions == nullptr ? -1 : definitions->IndexOf(field_name_);
    if (index >= 0) structure = definitions->GetItem(index).RecordTypeName();
  }
  if (structure.empty()) return;
  recordset_->SetStructure(structure);
  transaction_ = structure;
}

void TqelRecordView::LoadFromMaster() {
  TqelCustomMethodView* master = MasterView();
  TqelRecordset* params = master == nullptr ? nullptr : master->GetParams();
  Variant value;
  if (!param_name_.empty() && params != nullptr) {
    const int32_t index = params->GetFieldIndex(param_name_);
    if (index >= 0 && (params->GetRecordCount() > 0 || params->AppendPending())) {
      // A pending appended row is read where it stands; otherwise the value comes from the first
      // parameter row.
      if (!params->AppendPending()) params->First();
      if (!params->IsFieldNull(index)) value = params->GetFieldValue(index);
    }
  } else if (!field_name_.empty() && Link().DataSet() != nullptr) {
    TField* field = Link().DataSet()->FindField(field_name_);
    if (field != nullptr) value = field->Value();
  }
  // Cleared before the null test, so a master without a value shows no rows instead of those of
  // its previous row.
  recordset_->ClearData();
  if (value.IsNull() || value.IsEmpty()) return;
  const std::string form = VarToText(value);
  if (!form.empty()) recordset_->LoadFromString(form);
}

void TqelRecordView::InternalOpen() {
  BindStructure();
  LoadFromMaster();
  TqelCustomMethodView::InternalOpen();
}

void TqelRecordView::ExecuteRequest() {
  // While this view posts or writes back, its own changes to the master can lead here again;
  // reloading then would replace the rows being written.
  if ((!Active() && !Refreshing()) || writing_back_ || posting_) return;
  if (State() == TDataSetState::kEdit && Modified() && !Refreshing()) {
    Post();
  } else if (State() == TDataSetState::kEdit || State() == TDataSetState::kInsert) {
    Cancel();
  }
  if (Link().DataSet() != nullptr && Link().DataSet()->Active()) LoadFromMaster();
  SetCurrentRow(recordset_->GetRecordCount() > 0 ? 0 : -1);
  if (recordset_->GetRecordCount() > 0) recordset_->First();
  if (after_load_recordset) after_load_recordset(*this);
  // Tested again because a refresh may enter with the view inactive, and the hook above may have
  // closed it.
  if (Active()) RefreshFromResult();
}

void TqelRecordView::ArmWriteBack() {
  armed_ = true;
  TDataSet* master = Link().DataSet();
  // Only a browsing master is put into edit state; one already editing or inserting keeps its
  // pending changes.
  if (master != nullptr && master->Active() && master->State() == TDataSetState::kBrowse) master->Edit();
}

void TqelRecordView::InternalDelete() {
  ArmWriteBack();
  TqelCustomMethodView::InternalDelete();
}

void TqelRecordView::InternalPost() {
  posting_ = true;
  try {
    TqelCustomMethodView::InternalPost();
  } catch (...) {
    // Reset on failure too, or ExecuteRequest would ignore each later reload.
    posting_ = false;
    throw;
  }
  posting_ = false;
}

void TqelRecordView::DoAfterPost() {
  TqelCustomMethodView::DoAfterPost();
  ArmWriteBack();
  WriteBackHook();
}

void TqelRecordView::DoAfterDelete() {
  TqelCustomMethodView::DoAfterDelete();
  WriteBackHook();
}

void TqelRecordView::WriteBackHook() {
  if (before_post_recordset) before_post_recordset(*this, 0);
  // Posting here leads through DoAfterPost into a nested run of this method. That run writes the
  // rows and clears armed_, so the outer run stops at the test below.
  if ((State() == TDataSetState::kEdit || State() == TDataSetState::kInsert) && Modified() && !posting_) Post();
  TDataSet* master = Link().DataSet();
  if (!armed_ || writing_back_ || master == nullptr || !master->Active()) return;
  writing_back_ = true;
  try {
    // No rows are stored as null, which LoadFromMaster reads back as an empty recordset.
    const bool empty = recordset_->GetRecordCount() == 0;
    // Rows of no named structure keep their definitions, or nobody could read them again.
    const bool with_definitions = GetTypedRecordsets() || recordset_->GetStructureName().empty();
    const std::string form = with_definitions ? recordset_->SaveToStringWithDefs() : recordset_->SaveToString();
    auto* method_master = dynamic_cast<TqelMethodView*>(master);
    if (!param_name_.empty() && method_master != nullptr && method_master->GetParams() != nullptr) {
      method_master->SetParam(param_name_, empty ? Variant::Null() : Variant(form));
    } else if (!field_name_.empty()) {
      if (master->State() != TDataSetState::kEdit && master->State() != TDataSetState::kInsert) master->Edit();
      master->FieldByName(field_name_).SetValue(empty || form.empty() ? Variant::Null() : Variant(form));
    }
  } catch (...) {
    // armed_ stays set after a failure, so the next hook call tries the write again.
    writing_back_ = false;
    throw;
  }
  writing_back_ = false;
  armed_ = false;
}

void TqelRecordView::DataEvent(TDataEvent event, TField* field) {
  TqelCustomMethodView::DataEvent(event, field);
  if (event != TDataEvent::kFieldChange || !Modified()) return;
  TDataSet* master = Link().DataSet();
  // An edit of a nested row also counts as a change of the master's row, but only if that row is
  // already being edited or inserted.
  if (master != nullptr && (master->State() == TDataSetState::kEdit || master->State() == TDataSetState::kInsert))
    master->SetModified(true);
}

void TqelRecordView::MasterChanged(TMVDataLink&, TField* field) {
  // A null field means the change is not tied to one field and always reloads; a named field
  // matters only if it is the one this view reads.
  if (field != nullptr && !AnsiSameText(field->FieldName(), field_name_) &&
      !AnsiSameText(field->FieldName(), param_name_))
    return;
  if (FieldCount() > 0) {
    ExecuteRequest();
  } else {
    // With no fields yet a reload is not enough: reopening runs InternalOpen, which tries to bind
    // the structure first.
    Close();
    Open();
  }
}

void TqelRecordView::Requery() {
  if (!writing_back_) TqelCustomMethodView::Requery();
}

}  // namespace qel
