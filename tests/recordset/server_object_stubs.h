// Small in-memory stand-ins for a call's input, output and data pool, enough to drive
// methods in tests: the input holds named parameter values, the output records the
// rows it is given, the data pool counts. Operations a test does not use do nothing.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/exception.h"
#include "recordset/server_objects.h"

namespace qel::test {

// The number of references an object holds right now.
inline int32_t RefCountOf(IUnknown* object) {
  // Relies on Release returning the count that is left: an object with one reference goes to 2 and
  // back, and the answer is 1. The object must not be null and is left as it was.
  object->AddRef();
  return object->Release();
}

// Gives the stubs below reference counting and QueryInterface, so that they implement just their
// own interface. The derived class passes in the identifier it answers to.
template <typename Interface>
class StubBase : public RefCounted, public Interface {
 public:
  // Answers to IUnknown and the stub's own identifier. The added reference goes to the caller, who
  // must release it.
  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == own_iid_) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

 protected:
  explicit StubBase(const TGUID& own_iid) : own_iid_(own_iid) {}

 private:
  TGUID own_iid_;
};

class StubInput final : public StubBase<IqelInput> {
 public:
  // Open to the test: the getters read these at the time of the call, so a change takes effect
  // even after the stub has been handed to a method.
  std::string user_name = "SYSDBA";
  std::string user_group;
  std::string workstation_id;

  explicit StubInput(std::string full_method_name = "lib.obj.method")
      : StubBase(IID_IqelInput), full_method_name_(std::move(full_method_name)) {}

  // The order of adding is the parameter's index. A second one of the same name can be reached by
  // index only, since lookup by name stops at the first.
  void AddParam(std::string name, VarData value) {
    params_.emplace_back(std::move(name), std::move(value));
  }
  // What GetParamData answers for that name (null for any other).
  void SetParamData(std::string name, ComPtr<IqelWriteData> data) {
    param_data_[std::move(name)] = std::move(data);
  }

  void GetFullMethodName(IqelString** result) override { PutQelString(full_method_name_, result); }
  // Everything before the last dot: "lib.obj.method" gives "lib.obj", and GetMethodName gives
  // "method". Without a dot both give the whole name, because npos + 1 wraps to 0 in the latter.
  void GetInterfaceName(IqelString** result) override {
    PutQelString(full_method_name_.substr(0, full_method_name_.rfind('.')), result);
  }
  void GetMethodName(IqelString** result) override {
    PutQelString(full_method_name_.substr(full_method_name_.rfind('.') + 1), result);
  }
  void GetUserName(IqelString** result) override { PutQelString(user_name, result); }
  void GetUserGroup(IqelString** result) override { PutQelString(user_group, result); }
  void GetWorkstationId(IqelString** result) override { PutQelString(workstation_id, result); }
  void GetWorkstationType(IqelString** result) override { PutQelString("", result); }
  int32_t GetSessionId() override { return 7; }
  int32_t GetParamIndex(const char* name) override {
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (params_[i].first == TextArg(name)) return static_cast<int32_t>(i);
    }
    return -1;
  }
  void GetParamValue(int32_t index, TqelVarData* result) override {
    // The -1 that GetParamIndex returns for an unknown name ends up in the else branch, so a
    // missing parameter reads as an empty VarData and not as an error.
    if (index >= 0 && static_cast<std::size_t>(index) < params_.size()) {
      params_[static_cast<std::size_t>(index)].second.CopyTo(result);
    } else {
      VarData().CopyTo(result);
    }
  }
  void GetParamValueByName(const char* name, TqelVarData* result) override {
    GetParamValue(GetParamIndex(name), result);
  }
  void GetParamData(const char* name, IqelWriteData** result) override {
    // Copying the ComPtr takes a new reference and Detach passes it to the caller, while the map
    // keeps its own. The same data can therefore be asked for again.
    const auto found = param_data_.find(std::string(TextArg(name)));
    *result = found == param_data_.end() ? nullptr : ComPtr<IqelWriteData>(found->second).Detach();
  }
  // Overwrites an existing parameter, which later reads then see. An index out of range is
  // ignored, so writing by an unknown name adds nothing.
  void WriteParamField(int32_t index, const TqelVarData* value) override {
    if (index >= 0 && static_cast<std::size_t>(index) < params_.size()) {
      params_[static_cast<std::size_t>(index)].second = VarData(*value);
    }
  }
  void WriteParamFieldByName(const char* name, const TqelVarData* value) override {
    WriteParamField(GetParamIndex(name), value);
  }
  // The value is real but the type is reported as 0 whatever it holds, so code that branches on
  // the type cannot be driven by this.
  void GetParamTyped(const char* name, TqelVarData* value, int32_t* data_type) override {
    GetParamValueByName(name, value);
    *data_type = 0;
  }
  void GetParamAsString(const char* name, IqelString** result) override {
    VarData value;
    GetParamValueByName(name, value.Out());
    PutQelString(value.AsString(), result);
  }
  void GetServerController(IUnknown** result) override { *result = nullptr; }
  // A method that polls this between steps runs to its end; cancelling cannot be simulated.
  bool CanContinue() override { return true; }
  // Calls nothing: the caller gets a null result along with status 0.
  void CallMethod(const char*, const char*, IUnknown*, IUnknown** result,
                  int32_t* status) override {
    *result = nullptr;
    *status = 0;
  }
  void SetDataFilter(const char*) override {}
  void GetSessionTags(IqelString** result) override { PutQelString("", result); }
  void AddToNameList(const char*) override {}
  void GetNameList(IqelString** result) override { PutQelString("", result); }
  int32_t GetParamsCrc() override { return 0; }
  void GetSessionKey(IqelString** result) override { PutQelString("", result); }
  void GetClientAddress(IqelString** result) override { PutQelString("127.0.0.1", result); }
  void GetEventManager(IqelEventManager** result) override { *result = nullptr; }
  int32_t GetRequestId() override { return 0; }
  int32_t GetParamCount() override { return static_cast<int32_t>(params_.size()); }
  void GetParamName(int32_t index, IqelString** result) override {
    // Both bounds are tested before the cast is used as an index; outside them the name is empty.
    const bool inside = index >= 0 && static_cast<std::size_t>(index) < params_.size();
    PutQelString(inside ? params_[static_cast<std::size_t>(index)].first : std::string(), result);
  }
  void GetAppName(IqelString** result) override { PutQelString("", result); }
  int32_t GetTraceLevel() override { return 0; }
  int32_t GetTraceLimit() override { return 0; }
  int32_t GetTraceType() override { return 0; }

 private:
  std::string full_method_name_;
  // A vector and not a map, because parameters are also addressed by position.
  std::vector<std::pair<std::string, VarData>> params_;
  std::map<std::string, ComPtr<IqelWriteData>> param_data_;
};

// Values set by name gather in the current row, and Post moves that row to the list a test reads
// through Rows(). Fields set but not posted do not show there.
class StubOutput final : public StubBase<IqelOutput> {
 public:
  using Row = std::map<std::string, VarData>;

  StubOutput() : StubBase(IID_IqelOutput) {}

  // Refers to the live list, so a reference to a single row may be left dangling by a later Post.
  const std::vector<Row>& Rows() const { return rows_; }
  const std::vector<ComPtr<IqelData>>& Results() const { return results_; }

  // Keeps the cursor in a ComPtr and returns its zero-based place in Results(): 0 for the first, 1
  // for the second.
  int32_t AddResult(IqelData* source) override {
    results_.emplace_back(source);
    return static_cast<int32_t>(results_.size()) - 1;
  }
  void CopyFieldFrom(const char*, IqelData*) override {}
  // Writes by index are dropped, so a method has to set its fields by name for a test to see them.
  void SetFieldValue(int32_t, const TqelVarData*) override {}
  // Stores its own copy, as the caller's value may be a temporary. Setting a name twice before
  // Post keeps the later value.
  void SetFieldValueByName(const char* name, const TqelVarData* value) override {
    current_[std::string(TextArg(name))] = VarData(*value);
  }
  // The exchange leaves an empty row behind, so a field not set again is absent from the next row
  // instead of carrying its old value over. Posting with nothing set records an empty row.
  void Post() override { rows_.push_back(std::exchange(current_, Row())); }
  // Leaves by an exception, so the statements after the call in the method do not run. The error
  // number is dropped and just the message travels on.
  void RaiseError(int32_t, const char* message) override {
    throw Exception(std::string(TextArg(message)));
  }
  // What GetNestedData answers for that name (null for any other).
  void SetNestedData(std::string name, ComPtr<IqelWriteData> data) {
    nested_[std::move(name)] = std::move(data);
  }
  void GetNestedData(const char* name, IqelWriteData** result) override {
    // As with the input's parameter data, the caller receives a reference of its own and the map
    // keeps the other.
    const auto found = nested_.find(std::string(TextArg(name)));
    *result = found == nested_.end() ? nullptr : ComPtr<IqelWriteData>(found->second).Detach();
  }
  void Flush() override {}
  void SaveToFile(const char*) override {}
  void LoadFromFile(const char*) override {}
  void LoadTagsFromFile(const char*, IUnknown** result) override { *result = nullptr; }
  void SetResultOrder(const char*) override {}
  void SetResultGrouping(const char*) override {}
  // The output reports no fields even after some were set; a method that loops over them does
  // nothing here.
  int32_t GetFieldCount() override { return 0; }
  void GetFieldName(int32_t, IqelString** result) override { PutQelString("", result); }
  void SetMaxRows(int32_t) override {}
  void SetKeepStructure(bool) override {}
  int32_t GetFieldIndex(const char*) override { return -1; }
  void GetStructureTitle(IqelString** result) override { PutQelString("", result); }
  void GetFieldValue(int32_t, TqelVarData* result) override { VarData().CopyTo(result); }
  void Reserved23() override {}
  void Reserved24() override {}
  // Does not look at the current row, so a method that reads back what it has just set gets an
  // empty value.
  void GetFieldValueByName(const char*, TqelVarData* result) override { VarData().CopyTo(result); }
  void SaveToStream(IUnknown*) override {}
  void LoadFromStream(IUnknown*) override {}
  int32_t GetFieldType(int32_t) override { return 0; }

 private:
  Row current_;
  std::vector<Row> rows_;
  // Holds the cursors for as long as the stub lives, so a test can read them after the method has
  // let go of its own pointers.
  std::vector<ComPtr<IqelData>> results_;
  std::map<std::string, ComPtr<IqelWriteData>> nested_;
};

// The counters are its only state. Transactions and save points do nothing, so a rollback leaves a
// counter where it was, and requests for data or commands answer null.
class StubDataPool final : public StubBase<IqelDataPool> {
 public:
  StubDataPool() : StubBase(IID_IqelDataPool) {}

  void Cancel() override {}
  void Reserved4() override {}
  void Reserved5() override {}
  void NotifyCaller(const char*, TqelVarData*, int32_t*) override {}
  // A name not seen before starts at 0 and is raised before it is returned, so its calls give 1,
  // 2, 3. Names count separately.
  int32_t GetCounter(const char* name) override { return ++counters_[std::string(TextArg(name))]; }
  void CreateData(const char*, IqelData** result) override { *result = nullptr; }
  void StartTransaction() override {}
  void Rollback() override {}
  void Commit() override {}
  void ReleaseAllData() override {}
  void CreateDataFromText(const char*, bool, IqelData** result) override { *result = nullptr; }
  void SetSessionBlob(const void*, int32_t) override {}
  void Reserved15() override {}
  void SetCaller(IUnknown*) override {}
  void GetCaller(IUnknown** result) override { *result = nullptr; }
  bool GetDataChanged() override { return false; }
  // False goes with a null text, so the caller has no string to release.
  bool GetPendingVersions(IqelString** text) override {
    *text = nullptr;
    return false;
  }
  void CommitRetaining() override {}
  void CommitWork() override {}
  int32_t Reserved22() override { return 0; }
  bool GetChangeLogging() override { return false; }
  void SetChangeLogging(bool) override {}
  void CreateMDData(const char*, IqelCommand** result) override { *result = nullptr; }
  void GetNamedObject(const char*, IUnknown** result) override { *result = nullptr; }
  void PutNamedObject(const char*, IUnknown*) override {}
  void QueryMetadata(const char*, const char*, const char*, IqelData** result) override {
    *result = nullptr;
  }
  void EvolveDatabase(const char*, const char*) override {}
  void BeginSavePoint(const char*) override {}
  void RollBackToSavePoint(const char*) override {}
  bool TableExists(const char*, const char*) override { return false; }
  void SetDefaultAlias(const char*) override {}
  void GetDefaultAlias(IqelString** result) override { PutQelString("", result); }
  void KeyValue(const char*, IUnknown** result) override { *result = nullptr; }
  void Mutex(const char*, IUnknown** result) override { *result = nullptr; }
  // Runs no statement and returns 0. The result pointer may be null here, unlike in the methods
  // above that write to theirs without a test.
  int32_t ExecSQL(const char*, const char* const*, int32_t, const TqelVarData*, int32_t,
                  IqelCommand** result) override {
    if (result) *result = nullptr;
    return 0;
  }
  void SetUserData(int32_t) override {}
  int32_t GetUserData() override { return 0; }
  void CreateStructArrayData(IqelDynamicStructArray*, IqelData** result) override {
    *result = nullptr;
  }

 private:
  // Belongs to the stub, so a new pool starts its counters over.
  std::map<std::string, int32_t> counters_;
};

// Makes a stub with one reference held by the answer.
template <typename Stub, typename... Args>
ComPtr<Stub> MakeStub(Args&&... args) {
  // Arguments go on to the stub's constructor: MakeStub<StubInput>("lib.obj.echo") makes an input
  // whose method name is "echo". The object is freed when its last reference goes, so it must not
  // be deleted by hand.
  return ComPtr<Stub>(new Stub(std::forward<Args>(args)...));
}

}  // namespace qel::test
