// A data command: what a method holds when it runs SQL. It is a script engine bound to the
// connection of one alias of a data context: it takes named parameters, runs a script on
// that connection inside the context's transaction, is read as a cursor, and answers the
// engine's events from the context (variables, transaction ids, table use, data changes).
// It keeps its connection reference for its whole life, across the context's commits, and
// brings the connection back into the context when it runs again.
//
// Made only by the context (TqelCustomDataPool::CreateData); handed out as IqelCommand.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "datapool/data_pool.h"
#include "script/script_engine.h"

namespace qel {

class TqelConnectionItem;

// A parameter: its value and field kind (0: taken from the value's type).
struct TAmbientVar {
  Variant value;
  uint8_t field_kind = 0;
};

class TqelCustomData : public TqelCustomScriptEngine, public IqelCommand, public TqelPoolCommand {
 public:
  // Joins the context's live commands; takes one reference on the context and keeps the
  // item's reference, which the caller hands over.
  TqelCustomData(TqelCustomDataPool& pool, TqelConnectionItem* item);
  ~TqelCustomData() override;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  // Runs a script; the parameters set since the last run belong to it.
  virtual void Execute(const std::string& text);
  void Cancel() override;
  // On the context: every connection it holds, and those that join later.
  void BeginSavePoint(const std::string& name) override;
  void RollBackToSavePoint(const std::string& name) override;

  // IqelData: refused once the command was abandoned by its context.
  int32_t GetFieldCount() override;
  int32_t GetFieldType(int32_t index) override;
  void GetNestedData(const char* name, IqelData** result) override;
  void GetFieldValue(int32_t index, TqelVarData* result) override;
  void GetFieldValueByName(const char* name, TqelVarData* result) override;
  void GetFieldAsString(const char* name, IqelString** result) override;
  void First() override;
  void GetBookmark(IqelString** result) override;
  void GotoBookmark(const char* bookmark) override;
  void GetFieldName(int32_t index, IqelString** result) override;
  int32_t GetFieldIndex(const char* name) override;
  LongBool GetEof() override;
  void Next() override;
  int32_t GetFieldSize(int32_t index) override;
  bool IsRecordsetField(int32_t index) override;

  // IqelCommand
  void SetParamInterface(const char* name, IUnknown* value) override;
  void SetParam(const char* name, const TqelVarData* value) override;
  void Execute(const char* text) override;
  void GetDataPool(IqelDataPool** result) override;
  void CopyToRecordset(IqelData** result) override;
  void ExecuteChained(const char* text, IqelData** result) override;

  // IqelMaterializeToTable, IqelReferenceable, IqelFieldLists
  bool GetMaterialized() override;
  void SetMaterializeTable(const char* table) override;
  void GetMaterializeTable(IqelString** result) override;
  void CreateReference(IUnknown** result) override;
  void GetOrderFields(IqelString** result) override;
  void GetGroupFields(IqelString** result) override;

  // TqelPoolCommand
  IUnknown* CommandUnknown() override { return static_cast<IqelCommand*>(this); }
  void TakeSettings(const TqelPoolSettings& settings) override;
  void CancelCommand() override { Cancel(); }
  void BufferOpenResults() override;
  void ClearVariablesAndParams() override;
  void Abandon() override;
  std::string CreatedIn() const override { return created_in_; }
  std::string LastScript() const override { return last_script_; }

  // ---- Kept with the connection between calls ------------------------------------------
  // Leaves the context and waits with the connection, its statements parsed, for the
  // next call of the same script on it; false, and nothing changed, when it cannot be kept.
  // The caller's reference must be the last one outside the connection.
  bool Park();
  // Joins the context again over the item, whose reference the caller hands over.
  void Reattach(TqelCustomDataPool& pool, TqelConnectionItem* item);
  // Whether a parked command serves a script text on this connection.
  bool Serves(const std::string& text, const IqelConnection* connection) const;

  void SetParamValue(const std::string& name, const Variant& value);
  const std::string& DataSourceAlias() const { return alias_; }
  TqelCaller* CallerCallback() const { return caller_callback_; }
  bool HasChanged() const { return has_changed_; }
  bool Abandoned() const { return abandoned_; }

 private:
  void CheckAlive() const;
  void ClearParams();
  void DataChanged(const std::string& table);
  void ResolveParam(const std::string& name, bool& found, int32_t& field_kind, Variant& value);
  void LeaveContext();
  // Leaves the context, shuts the engine down and gives the connection back to the pool;
  // failures are logged, never raised.
  void LeaveAndRelease();

  std::map<std::string, TAmbientVar, TAnsiTextLess> params_;
  TqelCustomDataPool* pool_;
  ComPtr<IqelDataPool> pool_reference_;
  TqelConnectionItem* item_;
  bool change_logging_ = false;
  std::string caller_method_name_;
  std::string dialect_;
  std::string session_blob_;
  TqelCaller* caller_callback_ = nullptr;
  ComPtr<IqelInput> caller_input_;
  std::string alias_;
  std::mutex cancel_lock_;
  bool has_changed_ = false;
  uint64_t changed_in_transaction_ = 0;  // the context's transaction serial of the change
  std::string last_script_;
  std::string created_in_;
  bool executed_ = false;
  bool abandoned_ = false;
  bool parked_ = false;

  // Both Execute overloads, without a copy of the text.
  void Run(std::string_view text);
};

}  // namespace qel
