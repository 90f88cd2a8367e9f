// A small headless dataset layer: what the method views need of a data-aware dataset
// framework, without any control or grid. A dataset has a state (inactive, browsing,
// editing, inserting ...), fields, one active record buffer over the current row, a
// cursor moved by First/Next/Prior/Last, bookmarks, and data links through which
// data sources tell linked datasets (details, record views) what happened.
//
// Subclasses supply the storage through the Internal* operations; the public operations
// here keep the order of events a data-aware application relies on: before-event,
// internal operation, state change, after-event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/exception.h"
#include "foundation/variant.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EDatabaseError, Exception);
// A silent stop: the operation ends and nothing is shown to the user.
QEL_DECLARE_EXCEPTION(EAbort, Exception);

[[noreturn]] void DatabaseError(const std::string& message);
[[noreturn]] void Abort();

enum class TDataSetState : uint8_t {
  kInactive, kBrowse, kEdit, kInsert, kSetKey, kCalcFields, kFilter, kNewValue, kOpening
};

enum class TGetMode : uint8_t { kCurrent, kNext, kPrior };
enum class TGetResult : uint8_t { kOk, kBOF, kEOF, kError };

enum class TDataEvent : int32_t {
  kFieldChange = 0, kRecordChange, kDataSetChange, kDataSetScroll, kLayoutChange,
  kUpdateRecord, kUpdateState, kCheckBrowseMode,
  // Sent by the method views after a cancel, an insert and a delete.
  kViewChanged = 110
};

enum class TBookmarkFlag : uint8_t { kCurrent, kBOF, kEOF, kInserted };

class TDataSet;
class TDataSource;

// One column of a dataset.
class TField {
 public:
  TField(TDataSet& dataset, std::string name, char letter, int32_t size, int32_t decimals,
         int32_t index);

  TDataSet& DataSet() const { return dataset_; }
  const std::string& FieldName() const { return name_; }
  // Position among the dataset's fields.
  int32_t Index() const { return index_; }
  char TypeLetter() const { return letter_; }
  int32_t Size() const { return size_; }
  int32_t Decimals() const { return decimals_; }
  bool IsBlob() const;
  bool IsNumeric() const { return letter_ == 'N' || letter_ == 'M' || letter_ == '+'; }
  // A nested recordset shown as a dataset of its own (the view's ObjectView).
  bool IsDataSetField() const { return dataset_field_; }
  void SetDataSetField(bool value) { dataset_field_ = value; }

  Variant Value() const;
  void SetValue(const Variant& value);
  bool IsNull() const;
  void Clear() { SetValue(Variant::Null()); }
  std::string AsString() const;
  void SetAsString(const std::string& text) { SetValue(Variant(text)); }
  // The display label, else the name.
  const std::string& DisplayName() const { return display_label.empty() ? name_ : display_label; }

  bool required = false;
  bool read_only = false;
  bool visible = true;
  bool calculated = false;
  std::string display_label;
  std::string default_expression;
  std::string custom_constraint;
  std::string constraint_error_message;
  std::string edit_mask;
  std::string display_format;
  std::string valid_chars_removed;  // characters refused while editing

 private:
  TDataSet& dataset_;
  std::string name_;
  char letter_;
  int32_t size_;
  int32_t decimals_;
  int32_t index_;
  bool dataset_field_ = false;
};

// A link from a data source to something that follows its dataset.
class TDataLink {
 public:
  virtual ~TDataLink();
  TDataSource* DataSource() const { return source_; }
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const;
  bool Active() const;

 protected:
  friend class TDataSource;
  virtual void ActiveChanged() {}
  virtual void RecordChanged(TField* /*field*/) {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled() { DataSetChanged(); }
  virtual void EditingChanged() {}

 private:
  // Calls ActiveChanged when the dataset's active state differs from the last one seen.
  void UpdateActive();

  TDataSource* source_ = nullptr;
  bool was_active_ = false;
};

// The meeting point of a dataset and the links that follow it.
class TDataSource {
 public:
  explicit TDataSource(TDataSet* dataset = nullptr);
  ~TDataSource();
  TDataSource(const TDataSource&) = delete;
  TDataSource& operator=(const TDataSource&) = delete;

  TDataSet* DataSet() const { return dataset_; }
  void SetDataSet(TDataSet* dataset);
  // Sends a data event to every link.
  void Notify(TDataEvent event, TField* field);

 private:
  friend class TDataLink;
  friend class TDataSet;
  TDataSet* dataset_ = nullptr;
  std::vector<TDataLink*> links_;
};

// The record buffer of the current row: one value per field (Null for a null field), the
// changed bytes of blob fields, the row number that is the bookmark, and its flag.
struct TRecordBuffer {
  std::vector<Variant> values;
  std::vector<std::optional<std::string>> blobs;
  int32_t row = -1;
  TBookmarkFlag flag = TBookmarkFlag::kCurrent;
};

struct TLocateOptions {
  bool case_insensitive = false;
  bool partial_key = false;
};

class TDataSet {
 public:
  using TNotify = std::function<void(TDataSet& sender)>;

  TDataSet();
  virtual ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  // --- Opening ---
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  virtual void SetActive(bool active);
  bool Active() const { return state_ != TDataSetState::kInactive && state_ != TDataSetState::kOpening; }
  TDataSetState State() const { return state_; }
  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }

  // --- Fields ---
  int32_t FieldCount() const { return static_cast<int32_t>(fields_.size()); }
  TField& Field(int32_t index) const { return *fields_.at(static_cast<size_t>(index)); }
  TField* FindField(std::string_view name) const;
  // Raises "Field '<name>' not found".
  TField& FieldByName(std::string_view name) const;

  // --- Moving ---
  void First();
  void Last();
  void Next();
  void Prior();
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  bool IsEmpty() const { return Active() && eof_ && bof_ && state_ != TDataSetState::kInsert; }
  virtual int32_t RecordCount() { return 0; }
  virtual int32_t RecNo() { return -1; }
  virtual void SetRecNo(int32_t /*number*/) {}
  virtual bool Locate(const std::string& key_fields, const std::vector<Variant>& values,
                      TLocateOptions options);
  virtual Variant Lookup(const std::string& key_fields, const std::vector<Variant>& values,
                         const std::string& result_fields);
  int32_t Bookmark() const { return buffer_.row; }
  void GotoBookmark(int32_t bookmark);
  virtual int32_t CompareBookmarks(int32_t a, int32_t b) const { return a - b; }
  // Reads the current row again, around the cursor's position.
  void Resync();

  // --- Changing ---
  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  // A whole new row from its values.
  void AppendRecord(const std::vector<Variant>& values);
  // Posts a pending edit or insert; a dataset that is not active raises.
  void CheckBrowseMode();
  virtual bool CanModify() const { return true; }

  // --- Links ---
  void DisableControls() { ++disabled_controls_; }
  void EnableControls();
  bool ControlsDisabled() const { return disabled_controls_ > 0; }
  // Sends the event to every data source of this dataset (nothing while disabled, but
  // a whole-dataset change is sent once controls are enabled again).
  virtual void DataEvent(TDataEvent event, TField* field);

  // --- Values (used by TField) ---
  virtual Variant GetFieldValue(const TField& field) const;
  virtual void SetFieldValue(TField& field, const Variant& value);

  TNotify before_open, after_open, before_close, after_close, before_insert, after_insert,
      before_edit, after_edit, before_post, after_post, before_cancel, after_cancel,
      before_delete, after_delete, before_scroll, after_scroll, on_new_record;

 protected:
  // Storage.
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual TGetResult GetRecord(TRecordBuffer& buffer, TGetMode mode, bool check) = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalPost() = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalInsert() {}
  virtual void InternalAddRecord(const std::vector<Variant>& values, bool append) = 0;
  virtual void InternalInitRecord(TRecordBuffer& buffer);
  virtual void InternalGotoBookmark(int32_t bookmark) = 0;
  virtual void InternalSetToRecord(const TRecordBuffer& buffer) { InternalGotoBookmark(buffer.row); }
  virtual void InternalCancel() {}
  virtual void InternalEdit() {}

  // Events, in the framework's order.
  virtual void DoBeforePost();
  virtual void DoOnNewRecord();
  virtual void DoAfterOpen();
  virtual void DoAfterInsert();
  virtual void DoAfterCancel();
  virtual void DoAfterDelete();
  virtual void DoAfterPost();
  virtual void DoAfterEdit();
  // Checks the required fields before the row is written.
  virtual void CheckRequiredFields();

  // Field list management for subclasses.
  TField& AddField(std::string name, char letter, int32_t size, int32_t decimals);
  void ClearFields();
  void SetState(TDataSetState state);
  TRecordBuffer& ActiveBuffer() { return buffer_; }
  const TRecordBuffer& ActiveBuffer() const { return buffer_; }
  void SetEof(bool eof) { eof_ = eof; }
  void SetBof(bool bof) { bof_ = bof; }
  // The record buffer is read for the current row (an empty one at the end).
  void ReadCurrent();

 private:
  friend class TDataSource;
  void OpenCursor();
  void CloseCursor();
  void Fire(const TNotify& handler) {
    if (handler) handler(*this);
  }
  void CheckActive() const;

  std::string name_;
  TDataSetState state_ = TDataSetState::kInactive;
  std::vector<std::unique_ptr<TField>> fields_;
  TRecordBuffer buffer_;
  bool eof_ = true;
  bool bof_ = true;
  bool modified_ = false;
  int32_t disabled_controls_ = 0;
  bool changed_while_disabled_ = false;
  std::vector<TDataSource*> sources_;
};

}  // namespace qel
