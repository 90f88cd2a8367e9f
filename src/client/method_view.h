// Method views: a broker method's result as a dataset (dataset.h) that an application
// browses and edits. TqelCustomMethodView holds the mechanics over any recordset;
// TqelMethodView binds it to a named method (its transaction) with a parameter
// recordset, request tags, a server filter and master/detail links; TMVDataLink links a
// view to a master dataset. Edits change the local recordset only: sending them to the
// broker is the application's business (it calls another method).
//
// A new row takes the default values of its field definitions (field_defaults.h); a post
// checks unique fields (on booleans: one true row), non-negative numbers, required
// nested recordsets and the fields' validation constraints (field_validation.h) before
// anything is written.
//
// Views live on one thread (the main one). The process-wide list of views and the lock
// taken while a view rebuilds its fields are the only shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/dataset.h"
#include "foundation/byte_stream.h"
#include "recordset/recordset.h"
#include "wire/client_recordset.h"

namespace qel {

class TqelCustomMethodView;

// Flag bits of a field definition that the views read.
namespace view_flags {
inline constexpr uint16_t kVisible = 0x0001;
inline constexpr uint16_t kRequired = 0x0010;
inline constexpr uint16_t kNotNegative = 0x0020;
inline constexpr uint16_t kUnique = 0x0040;  // on boolean fields: exclusive
inline constexpr uint16_t kReadOnly = 0x0080;
}  // namespace view_flags

enum class TCacheType : uint8_t { ctNone, ctInvalidade, ctUseCache };

// Links a view to its master dataset.
class TMVDataLink : public TDataLink {
 public:
  explicit TMVDataLink(TqelCustomMethodView& view) : view_(view) {}
  TqelCustomMethodView& View() const { return view_; }

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* field) override;
  void DataSetChanged() override { RecordChanged(nullptr); }

 private:
  TqelCustomMethodView& view_;
};

class TqelCustomMethodView : public TDataSet {
 public:
  TqelCustomMethodView();
  ~TqelCustomMethodView() override;

  // The recordset the view shows (not owned by the base; a method view's client recordset).
  virtual TqelRecordset* Recordset();
  void SetRecordset(TqelRecordset* recordset);

  // Own operations, in their slot order.
  virtual bool GetDynamic() const { return dynamic_; }
  virtual void SetDynamic(bool dynamic) { dynamic_ = dynamic; }
  virtual bool GetResultError();
  virtual std::string GetResultErrorText();
  // Raises "Constraint error. Field not fount(<name>) in <transaction>".
  virtual Variant GetConstraintFieldValue(const std::string& name);
  // Calls the method with the values by position and drops the result.
  virtual void CallConstraintFunction(const std::string& method, const std::vector<Variant>& arguments);
  virtual void RefreshFromResult();
  virtual void ExecuteRequest();
  // Raises "Circular datalinks are not allowed" for a source on this view.
  virtual void SetDataSource(TDataSource* source);
  virtual void SetTransaction(const std::string& name);
  virtual std::string GetTransaction() const { return transaction_; }
  virtual bool GetTypedRecordsets() const { return typed_recordsets_; }
  virtual void SetClientRecordset(std::unique_ptr<TqelClientRecordset> /*recordset*/) {}
  virtual TqelClientRecordset* GetClientRecordset() { return nullptr; }
  virtual TqelRecordset* GetParams() { return nullptr; }
  virtual void MasterChanged(TMVDataLink& /*link*/, TField* /*field*/) {}
  virtual void ParamsFromMaster() {}
  virtual void WriteBackHook() {}
  virtual void Requery();
  virtual std::unique_ptr<TqelCustomMethodView> CreateDetailView(const std::string& name);

  // Closes, forgets the field definitions and opens again, without a request and with
  // controls disabled.
  virtual void Reload();

  TDataSource* GetDataSource() const { return link_.DataSource(); }
  TMVDataLink& Link() { return link_; }
  // The address of the broker (host:port), given to defaults that call methods.
  virtual std::string GetAddress() const { return {}; }

  int32_t RecordCount() override;
  int32_t RecNo() override;
  void SetRecNo(int32_t number) override;
  bool Locate(const std::string& key_fields, const std::vector<Variant>& values,
              TLocateOptions options) override;
  Variant Lookup(const std::string& key_fields, const std::vector<Variant>& values,
                 const std::string& result_fields) override;
  bool CanModify() const override { return !read_only_; }
  void SetFieldValue(TField& field, const Variant& value) override;
  // A change of a data field computes the calculated fields again before the links hear
  // of it.
  void DataEvent(TDataEvent event, TField* field) override;
  // A stream over a blob field of the active row (mode TqelBlobStream::kReadMode or
  // kWriteMode). Reading gives the bytes changed in the record buffer, else a private copy
  // of the row's value in the recordset, else an empty stream. Writing (edit or insert
  // only) collects the bytes in a blob stream of the recordset; when it finishes they
  // become the field's value in the record buffer, as SetValue would make them. Raises
  // Exception "Blob fields can not be calculated (<name>)" for a calculated field.
  std::unique_ptr<TStream> CreateBlobStream(TField& field, int32_t mode);
  uint8_t InterfaceType() const { return interface_type_; }
  // The field definitions the fields were made from, kept as the view opened: a reply
  // may bring shorter definitions of its own. Null before the first open.
  const TQELSymbolDefs* Definitions() const { return definitions_.get(); }
  // The kept definition of the field, or null.
  const TQELSymbolDef* DefinitionOf(const TField& field) const;

  // Settings.
  bool raise_errors = true;
  uint8_t execution_mode = 0;  // 0 synchronous, 1 queued, 2 queued with a message-loop wait
  int32_t page_size = 0;
  std::string thread_name;
  bool apply_required = true;
  bool read_only_setting = false;
  bool typed_recordsets_setting = false;
  bool requests_enabled = true;
  bool follow_master = true;
  bool reread_from_first = false;
  bool object_view = false;
  bool soft_updates = false;
  TCacheType cache_type = TCacheType::ctNone;
  std::string cache_tag;
  TNotify on_refresh_done;

  // Every live view of the process.
  static std::vector<TqelCustomMethodView*> LiveViews();

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override;
  TGetResult GetRecord(TRecordBuffer& buffer, TGetMode mode, bool check) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalPost() override;
  void InternalDelete() override;
  void InternalAddRecord(const std::vector<Variant>& values, bool append) override;
  void InternalGotoBookmark(int32_t bookmark) override;
  void InternalInitRecord(TRecordBuffer& buffer) override;
  void DoBeforePost() override;
  void DoOnNewRecord() override;
  void DoAfterOpen() override;
  void DoAfterInsert() override;
  void DoAfterCancel() override;
  void DoAfterDelete() override;

  // The fields of the recordset's definitions, with their properties.
  void CreateFieldsFromDefinitions();
  void MarkDefinitionsStale() { definitions_stale_ = true; }
  bool RefreshSuppressed() const { return refresh_suppressed_; }
  int32_t CurrentRow() const { return current_row_; }
  void SetCurrentRow(int32_t row) { current_row_ = row; }
  bool Refreshing() const { return refreshing_; }

  // Calculated fields (those whose definitions carry an expression) live in the record
  // buffer beside the row's data: ClearCalcFields empties them, RefreshInternalCalcFields
  // computes them from the buffer's data fields in a one-row recordset of the view's
  // definitions (the internal-calc recordset, made on demand and freed whenever the result
  // or the fields change). So a calculated field follows an edit before it is posted, and
  // its value is never written into the recordset's rows.
  virtual void ClearCalcFields(TRecordBuffer& buffer);
  virtual void RefreshInternalCalcFields(TRecordBuffer& buffer);
  // Both, on a buffer.
  void CalculateFields(TRecordBuffer& buffer);
  bool HasCalculatedFields() const;

  std::string transaction_;
  bool dynamic_ = false;
  bool typed_recordsets_ = false;
  uint8_t interface_type_ = 0;
  bool read_only_ = false;

 private:
  void CheckUnique(TField& field, const TQELSymbolDef& def);
  void MakeExclusive(TField& field);
  void RunRequestQuietly();
  // Whether a field of the internal-calc recordset is computed there from one row (ranking
  // fields need every row and keep what the recordset's row holds).
  bool ComputedFromBuffer(int32_t index) const;
  void MakeInternalCalcRecordset();

  TMVDataLink link_;
  TqelRecordset* recordset_ = nullptr;
  std::unique_ptr<TQELSymbolDefs> definitions_;
  std::unique_ptr<TqelRecordset> internal_calc_;
  // Held by the view while it lives; a write-mode blob stream that outlives the view sees
  // it gone and stores nothing.
  std::shared_ptr<TqelCustomMethodView*> blob_work_;
  int32_t current_row_ = -1;
  bool opened_ = false;
  bool definitions_stale_ = true;
  bool refresh_suppressed_ = false;
  bool refreshing_ = false;
  bool applying_defaults_ = false;
  bool in_exclusive_ = false;
  bool reload_ = false;
};

// A view of a named broker method.
class TqelMethodView : public TqelCustomMethodView {
 public:
  TqelMethodView();
  ~TqelMethodView() override;

  TqelRecordset* Recordset() override { return GetClientRecordset(); }
  void SetTransaction(const std::string& name) override;
  void SetClientRecordset(std::unique_ptr<TqelClientRecordset> recordset) override;
  TqelClientRecordset* GetClientRecordset() override;
  TqelRecordset* GetParams() override { return params_.get(); }
  void ExecuteRequest() override;
  void MasterChanged(TMVDataLink& link, TField* field) override;
  void ParamsFromMaster() override;
  std::unique_ptr<TqelCustomMethodView> CreateDetailView(const std::string& name) override;
  virtual bool IsExecuting();

  // Starts the parameter row when there is none, stores the value and marks it changed.
  void SetParam(const std::string& name, const Variant& value);
  void SetParam(int32_t index, const Variant& value);
  Variant GetParam(const std::string& name);

  // The recordset keeps the rows the filter expression accepts; RefreshFromResult follows.
  void SetFilter(const std::string& expression);
  void SetFiltered(bool filtered);
  const std::string& Filter() const { return filter_; }

  std::string GetAddress() const override { return address; }
  void AddDependentView(TqelMethodView* view) { dependents_.push_back(view); }

  std::string address;  // host:port of the broker; empty asks the locator
  std::string server_filter;
  std::string description;
  int32_t intent = 0;

 private:
  void CloseDependents();
  void ReopenDependents();
  void ApplyFilter();

  std::vector<TqelMethodView*> dependents_;
  std::unique_ptr<TqelClientRecordset> client_recordset_;
  std::unique_ptr<TqelRecordset> params_;
  std::string filter_;
  bool filtered_ = false;
};

}  // namespace qel
