// The reference-counted interfaces through which a running method sees its call: its
// input and output, the per-request data pool, the data it reads and writes, field
// descriptions built at run time, materialization into a table and event registration.
//
// Extension libraries are compiled separately against this header, so every interface's
// identifier, the order of its operations (the virtual table slots noted below, after
// QueryInterface, AddRef and Release in slots 0 to 2) and each operation's arguments are
// a binary contract: change nothing here, append nowhere but at the end of the last
// interface of a chain.
//
// Argument forms (the platform's C calling convention for every operation):
// - Integer: int32_t. Boolean: bool (one byte, 0 or 1). LongBool: int32_t, all bits set
//   for true. Char: char. Type codes and type letters as the recordset defines them.
// - A text argument is a zero-terminated const char*; a null pointer is an empty text.
// - A text result is an IqelString** out-parameter (boundary_string.h); an interface
//   result is an I...** out-parameter; a value result is a TqelVarData* out-parameter
//   (var_data.h). The caller passes an empty holder; the callee stores one counted
//   reference (or null) without looking at the old content; the caller releases it.
// - A value argument is a const TqelVarData*, which stays the caller's.
// - An open array is two arguments: a pointer to the first element and the index of the
//   last one (-1 for an empty array).
// - "COM interface" arguments are IUnknown*; callers ask them for what they need.
// Operations report failures by raising the system's exceptions (C++ exceptions through
// the shared runtime); an extension library's entry catches them and answers a result
// code (lib_entry.h), so no exception leaves a library.
#pragma once

#include <cstdint>

#include "foundation/com.h"
#include "recordset/boundary_string.h"
#include "recordset/var_data.h"

namespace qel {

static_assert(sizeof(bool) == 1, "Boolean arguments are one byte");

using LongBool = int32_t;
inline constexpr LongBool kLongTrue = -1;
inline constexpr LongBool kLongFalse = 0;

// Database field-type numbers used where an operation speaks of a type code.
namespace field_type_code {
inline constexpr int32_t kOther = 0;
inline constexpr int32_t kString = 1;
inline constexpr int32_t kInteger = 3;
inline constexpr int32_t kBoolean = 5;
inline constexpr int32_t kFloat = 6;
inline constexpr int32_t kCurrency = 7;
inline constexpr int32_t kDate = 9;
inline constexpr int32_t kTime = 10;
inline constexpr int32_t kDateTime = 11;
inline constexpr int32_t kBlob = 15;
inline constexpr int32_t kLongText = 16;
}  // namespace field_type_code

inline constexpr TGUID IID_IqelData{
    0x64564541, 0x5309, 0x11D2, {0xA6, 0xAD, 0x00, 0xC0, 0xDF, 0x46, 0xC8, 0xB4}};
inline constexpr TGUID IID_IqelWriteData{
    0xB48B64A2, 0x8213, 0x11D3, {0xA6, 0xAE, 0x00, 0xC0, 0xDF, 0x46, 0xC8, 0xB3}};
inline constexpr TGUID IID_IqelCommand{
    0xB48B64A1, 0x8213, 0x11D3, {0xA6, 0xAE, 0x00, 0xC0, 0xDF, 0x46, 0xC8, 0xB3}};
inline constexpr TGUID IID_IqelInput{
    0x65632231, 0x5309, 0x11D2, {0xA6, 0xAD, 0x00, 0xC0, 0xDF, 0x46, 0xC8, 0xB3}};
inline constexpr TGUID IID_IqelOutput{
    0x34576741, 0x5309, 0x11D2, {0xA6, 0xAD, 0x00, 0xC0, 0xDF, 0x46, 0xC8, 0xB6}};
inline constexpr TGUID IID_IqelDataPool{
    0x34563441, 0x5309, 0x11D2, {0xA6, 0xAD, 0x00, 0xC0, 0xDF, 0x46, 0xC8, 0xB5}};
inline constexpr TGUID IID_IqelDynamicStruct{
    0x7AAED746, 0x6C73, 0x484A, {0x80, 0x1A, 0xF1, 0x7D, 0x39, 0x59, 0xD8, 0xF1}};
inline constexpr TGUID IID_IqelMaterializeToTable{
    0x5826C959, 0x124A, 0x4EF4, {0x9D, 0xF5, 0x49, 0xF7, 0x7C, 0x4C, 0xD8, 0xD0}};
// The event manager has no identifier of its own: it is reached only through
// IqelInput::GetEventManager, never asked for.
inline constexpr TGUID IID_IqelEventManager{};
inline constexpr TGUID IID_IqelReferenceable{
    0x34572957, 0x3289, 0x11D2, {0xA6, 0xAD, 0x00, 0xC0, 0xDF, 0x46, 0xC8, 0xB6}};
// The list of field descriptions that stands for a dynamic array of them.
inline constexpr TGUID IID_IqelDynamicStructArray{
    0x2D8DB20E, 0x093E, 0x410C, {0xA1, 0xB7, 0x6C, 0x88, 0xCB, 0x77, 0xDB, 0x7F}};

class IqelDataPool;
class IqelEventManager;
class IqelDynamicStructArray;
class IqelInput;
class IqelOutput;

// A read cursor over a result.
class IqelData : public IUnknown {
 public:
  virtual int32_t GetFieldCount() = 0;                                          // 3
  virtual int32_t GetFieldType(int32_t index) = 0;                              // 4
  virtual void GetNestedData(const char* name, IqelData** result) = 0;          // 5
  virtual void GetFieldValue(int32_t index, TqelVarData* result) = 0;           // 6
  virtual void GetFieldValueByName(const char* name, TqelVarData* result) = 0;  // 7
  virtual void GetFieldAsString(const char* name, IqelString** result) = 0;     // 8
  virtual void First() = 0;                                                     // 9
  virtual void GetBookmark(IqelString** result) = 0;                            // 10
  virtual void GotoBookmark(const char* bookmark) = 0;                          // 11
  virtual void GetFieldName(int32_t index, IqelString** result) = 0;            // 12
  virtual int32_t GetFieldIndex(const char* name) = 0;  // 13: -1 when absent
  virtual LongBool GetEof() = 0;                        // 14
  virtual void Next() = 0;                              // 15
  virtual int32_t GetFieldSize(int32_t index) = 0;      // 16
  virtual bool IsRecordsetField(int32_t index) = 0;     // 17

 protected:
  ~IqelData() = default;
};

// A writable recordset.
class IqelWriteData : public IqelData {
 public:
  virtual void SetFieldValueByName(const char* name, const TqelVarData* value) = 0;  // 18
  virtual void SetFieldValue(int32_t index, const TqelVarData* value) = 0;           // 19
  virtual void Append() = 0;                                                         // 20
  virtual void UpdateRow() = 0;                                                      // 21
  virtual void DeleteRow() = 0;                                                      // 22
  virtual void Post() = 0;                                                           // 23
  virtual int32_t GetRecordCount() = 0;                                              // 24
  virtual void GetStructure(IqelString** result) = 0;                                // 25
  virtual void SaveToString(IqelString** result) = 0;                                // 26
  virtual void OrderBy(const char* fields) = 0;                                      // 27
  virtual void GroupBy(const char* fields) = 0;                                      // 28
  virtual void AppendData(IqelData* source) = 0;                                     // 29
  virtual void Clear() = 0;                                                          // 30
  virtual bool Locate(const char* const* key_fields, int32_t key_fields_high,        // 31
                      const TqelVarData* key_values, int32_t key_values_high,
                      int32_t key_count) = 0;
  // Source must answer the component object layer's stream interface.
  virtual void LoadFromStream(IUnknown* source) = 0;                              // 32
  virtual void GetFilter(IqelString** result) = 0;                                // 33
  virtual void SetFilter(const char* expression) = 0;                             // 34
  virtual void MergeJoinKeys(IqelWriteData* right, const char* const* left_keys,  // 35
                             int32_t left_keys_high, const char* const* right_keys,
                             int32_t right_keys_high, bool matched_only,
                             IqelWriteData** result) = 0;
  virtual void MergeJoin(IqelWriteData* right, const char* const* keys,  // 36
                         int32_t keys_high, bool matched_only, IqelWriteData** result) = 0;
  virtual void AppendDataChained(IqelData* source, IqelWriteData** result) = 0;    // 37
  virtual void FilterChained(const char* expression, IqelWriteData** result) = 0;  // 38
  virtual void OrderByChained(const char* const* fields, int32_t fields_high,      // 39
                              IqelWriteData** result) = 0;
  virtual void GroupByChained(const char* const* fields, int32_t fields_high,  // 40
                              IqelWriteData** result) = 0;
  virtual void OrderByText(const char* fields) = 0;                                // 41
  virtual void GroupByText(const char* fields) = 0;                                // 42
  virtual void AddField(const char* name, const char* caption, int32_t type_code,  // 43
                        int32_t size) = 0;

 protected:
  ~IqelWriteData() = default;
};

// A data command of the data pool.
class IqelCommand : public IqelData {
 public:
  virtual void SetParamInterface(const char* name, IUnknown* value) = 0;  // 18
  virtual void SetParam(const char* name, const TqelVarData* value) = 0;  // 19
  virtual void Execute(const char* text) = 0;                             // 20
  virtual void GetDataPool(IqelDataPool** result) = 0;                    // 21
  virtual void CopyToRecordset(IqelData** result) = 0;                    // 22
  virtual void ExecuteChained(const char* text, IqelData** result) = 0;   // 23

 protected:
  ~IqelCommand() = default;
};

// What the event manager calls for a fired event: code and object of a method. The
// return values are a variant tag bag (asked for through its identifier) or null.
using TqelEventHandlerProc = void (*)(void* object, const char* event_name, IqelDataPool* data_pool,
                                      IqelOutput* output, IqelInput* input, IUnknown* return_values,
                                      const char* event_data);
struct TqelEventHandler {
  TqelEventHandlerProc code;
  void* object;
};

// The return values an event handler receives: names with values, under the identifier
// of the tag bag interface ({B7248910-DB6F-44B1-8627-7BC28A24168F}) but with "any value"
// operations in its slots. A value that is absent reads as empty.
inline constexpr TGUID IID_IqelVariantTagBag{
    0xB7248910, 0xDB6F, 0x44B1, {0x86, 0x27, 0x7B, 0xC2, 0x8A, 0x24, 0x16, 0x8F}};

class IqelVariantTagBag : public IUnknown {
 public:
  virtual void SetValue(const char* name, const TqelVarData* value) = 0;  // 3
  virtual void GetValue(const char* name, TqelVarData* result) = 0;       // 4
  virtual int32_t GetCount() = 0;                                         // 5
  virtual void GetName(int32_t index, IqelString** result) = 0;           // 6

 protected:
  ~IqelVariantTagBag() = default;
};

// Event registration of one call.
class IqelEventManager : public IUnknown {
 public:
  virtual void AddHandler(const TGUID& handler_class, TqelEventHandler handler) = 0;     // 3
  virtual void RemoveHandler(const TGUID& handler_class, TqelEventHandler handler) = 0;  // 4
  // Event name optionally preceded by a data-source alias and ":"; one value per
  // argument name.
  virtual void RegisterEvent(const char* event_name, const char* const* arg_names,  // 5
                             int32_t arg_names_high, const char* const* ret_names,
                             int32_t ret_names_high, const TqelVarData* arg_values,
                             int32_t arg_values_high, const TGUID& handler_class,
                             const char* event_data, bool auto_reset) = 0;
  virtual void UnregisterEvent(const char* event_name, const TGUID& handler_class,  // 6
                               const char* event_data) = 0;

 protected:
  ~IqelEventManager() = default;
};

// The input of a running method.
class IqelInput : public IUnknown {
 public:
  virtual void GetFullMethodName(IqelString** result) = 0;             // 3: "library.object.method"
  virtual void GetInterfaceName(IqelString** result) = 0;              // 4: "library.object"
  virtual void GetMethodName(IqelString** result) = 0;                 // 5
  virtual void GetUserName(IqelString** result) = 0;                   // 6
  virtual void GetUserGroup(IqelString** result) = 0;                  // 7
  virtual void GetWorkstationId(IqelString** result) = 0;              // 8
  virtual void GetWorkstationType(IqelString** result) = 0;            // 9
  virtual int32_t GetSessionId() = 0;                                  // 10
  virtual int32_t GetParamIndex(const char* name) = 0;                 // 11
  virtual void GetParamValue(int32_t index, TqelVarData* result) = 0;  // 12
  virtual void GetParamValueByName(const char* name, TqelVarData* result) = 0;               // 13
  virtual void GetParamData(const char* name, IqelWriteData** result) = 0;                   // 14
  virtual void WriteParamField(int32_t index, const TqelVarData* value) = 0;                 // 15
  virtual void WriteParamFieldByName(const char* name, const TqelVarData* value) = 0;        // 16
  virtual void GetParamTyped(const char* name, TqelVarData* value, int32_t* data_type) = 0;  // 17
  virtual void GetParamAsString(const char* name, IqelString** result) = 0;                  // 18
  virtual void GetServerController(IUnknown** result) = 0;                                   // 19
  virtual bool CanContinue() = 0;                                                            // 20
  // Params and result are streams of the component object layer.
  virtual void CallMethod(const char* param_structure, const char* method_name,  // 21
                          IUnknown* params, IUnknown** result, int32_t* status) = 0;
  virtual void SetDataFilter(const char* value) = 0;                  // 22
  virtual void GetSessionTags(IqelString** result) = 0;               // 23
  virtual void AddToNameList(const char* names) = 0;                  // 24
  virtual void GetNameList(IqelString** result) = 0;                  // 25
  virtual int32_t GetParamsCrc() = 0;                                 // 26
  virtual void GetSessionKey(IqelString** result) = 0;                // 27
  virtual void GetClientAddress(IqelString** result) = 0;             // 28
  virtual void GetEventManager(IqelEventManager** result) = 0;        // 29
  virtual int32_t GetRequestId() = 0;                                 // 30
  virtual int32_t GetParamCount() = 0;                                // 31
  virtual void GetParamName(int32_t index, IqelString** result) = 0;  // 32
  virtual void GetAppName(IqelString** result) = 0;                   // 33
  virtual int32_t GetTraceLevel() = 0;                                // 34
  virtual int32_t GetTraceLimit() = 0;                                // 35
  virtual int32_t GetTraceType() = 0;                                 // 36

 protected:
  ~IqelInput() = default;
};

// The output of a running method.
class IqelOutput : public IUnknown {
 public:
  virtual int32_t AddResult(IqelData* source) = 0;                                   // 3
  virtual void CopyFieldFrom(const char* name, IqelData* source) = 0;                // 4
  virtual void SetFieldValue(int32_t index, const TqelVarData* value) = 0;           // 5
  virtual void SetFieldValueByName(const char* name, const TqelVarData* value) = 0;  // 6
  virtual void Post() = 0;                                                           // 7
  virtual void RaiseError(int32_t code, const char* message) = 0;            // 8: code unused
  virtual void GetNestedData(const char* name, IqelWriteData** result) = 0;  // 9
  virtual void Flush() = 0;                                                  // 10
  virtual void SaveToFile(const char* file_name) = 0;                        // 11
  virtual void LoadFromFile(const char* file_name) = 0;                      // 12
  // The result is a tag bag, asked for through its identifier.
  virtual void LoadTagsFromFile(const char* file_name, IUnknown** result) = 0;  // 13
  virtual void SetResultOrder(const char* text) = 0;                            // 14
  virtual void SetResultGrouping(const char* text) = 0;                         // 15
  virtual int32_t GetFieldCount() = 0;                                          // 16
  virtual void GetFieldName(int32_t index, IqelString** result) = 0;            // 17
  virtual void SetMaxRows(int32_t count) = 0;                                   // 18
  virtual void SetKeepStructure(bool value) = 0;                                // 19
  virtual int32_t GetFieldIndex(const char* name) = 0;                          // 20
  virtual void GetStructureTitle(IqelString** result) = 0;                      // 21
  virtual void GetFieldValue(int32_t index, TqelVarData* result) = 0;           // 22
  virtual void Reserved23() = 0;                                                // 23
  virtual void Reserved24() = 0;                                                // 24
  virtual void GetFieldValueByName(const char* name, TqelVarData* result) = 0;  // 25
  virtual void SaveToStream(IUnknown* target) = 0;                              // 26
  virtual void LoadFromStream(IUnknown* source) = 0;                            // 27
  virtual int32_t GetFieldType(int32_t index) = 0;                              // 28

 protected:
  ~IqelOutput() = default;
};

// A field description built at run time.
class IqelDynamicStruct : public IUnknown {
 public:
  virtual void GetName(IqelString** result) = 0;                  // 3
  virtual void SetName(const char* value) = 0;                    // 4
  virtual char GetFieldType() = 0;                                // 5: type letter
  virtual void SetFieldType(char value) = 0;                      // 6
  virtual int32_t GetSize() = 0;                                  // 7
  virtual void SetSize(int32_t value) = 0;                        // 8
  virtual int32_t GetDecimals() = 0;                              // 9
  virtual void SetDecimals(int32_t value) = 0;                    // 10
  virtual void GetChildren(IqelDynamicStructArray** result) = 0;  // 11
  virtual void SetChildren(IqelDynamicStructArray* value) = 0;    // 12: held by reference

 protected:
  ~IqelDynamicStruct() = default;
};

// A shared, growable list of field descriptions: whoever holds it sees every change.
class IqelDynamicStructArray : public IUnknown {
 public:
  virtual int32_t GetCount() = 0;  // 3
  virtual void GetItem(int32_t index,
                       IqelDynamicStruct** result) = 0;  // 4: null outside 0..count-1
  virtual void Add(IqelDynamicStruct* item) = 0;         // 5

 protected:
  ~IqelDynamicStructArray() = default;
};

// A lock by name, handed out by IqelDataPool::Mutex: the database's own, so that it
// serialises work across requests and broker processes that use the same name.
inline constexpr TGUID IID_IqelNamedLock{
    0xB63D09B6, 0xDB9F, 0x483A, {0x92, 0x57, 0xEA, 0x39, 0xA7, 0x54, 0xE8, 0x67}};

class IqelNamedLock : public IUnknown {
 public:
  virtual void Lock() = 0;         // 3
  virtual void LockAndKeep() = 0;  // 4
  virtual void Unlock() = 0;       // 5

 protected:
  ~IqelNamedLock() = default;
};

inline constexpr TGUID IID_IqelKeyValueStore{
    0x0A0E142B, 0xAB43, 0x4B66, {0x9D, 0x17, 0x5B, 0x42, 0x8A, 0x1A, 0x97, 0xB9}};

// Typed values by namespace and name that a data source keeps for methods, handed out by
// IqelDataPool::KeyValue. Namespaces and names are texts; timeouts are whole seconds, 0
// meaning no expiry; a date-time is a floating day count.
class IqelKeyValueStore : public IUnknown {
 public:
  virtual void SetInteger(const char* ns, const char* name, int32_t value,  // 3
                          int32_t timeout) = 0;
  virtual void SetString(const char* ns, const char* name, const char* value,  // 4
                         int32_t timeout) = 0;
  virtual void SetBoolean(const char* ns, const char* name, bool value,  // 5
                          int32_t timeout) = 0;
  virtual void SetDateTime(const char* ns, const char* name, double value,  // 6
                           int32_t timeout) = 0;
  virtual void ClearNamespace(const char* ns) = 0;                   // 7
  virtual void DeleteKey(const char* ns, const char* name) = 0;      // 8
  virtual bool CompareAndSubtract(const char* ns, const char* name,  // 9
                                  int32_t expected, int32_t amount) = 0;
  // 10: true when the caller must compute and store the value (the key stays locked).
  virtual bool GetValueOrLock(const char* ns, const char* name, TqelVarData* value) = 0;
  virtual void GetValue(const char* ns, const char* name, TqelVarData* value) = 0;  // 11
  // 12: true when the caller must store a starting value (the key stays locked).
  virtual bool Increment(const char* ns, const char* name, int32_t* value, int32_t delta) = 0;
  virtual bool KeyExists(const char* ns, const char* name) = 0;               // 13
  virtual int32_t CountKeys(const char* ns) = 0;                              // 14
  virtual void SetStream(const char* ns, const char* name, IUnknown* stream,  // 15
                         int32_t timeout) = 0;
  virtual void GetValueAndLock(const char* ns, const char* name, TqelVarData* value) = 0;  // 16

 protected:
  ~IqelKeyValueStore() = default;
};

// The per-request data context.
class IqelDataPool : public IUnknown {
 public:
  virtual void Cancel() = 0;                                                                 // 3
  virtual void Reserved4() = 0;                                                              // 4
  virtual void Reserved5() = 0;                                                              // 5
  // Handed on unchanged to the caller's IqelInput::GetParamTyped.
  virtual void NotifyCaller(const char* name, TqelVarData* value, int32_t* data_type) = 0;  // 6
  virtual int32_t GetCounter(const char* name) = 0;                                          // 7
  virtual void CreateData(const char* alias, IqelData** result) = 0;                         // 8
  virtual void StartTransaction() = 0;                                                       // 9
  virtual void Rollback() = 0;                                                               // 10
  virtual void Commit() = 0;                                                                 // 11
  virtual void ReleaseAllData() = 0;                                                         // 12
  virtual void CreateDataFromText(const char* structure, bool kind, IqelData** result) = 0;  // 13
  virtual void SetSessionBlob(const void* data, int32_t length) = 0;                         // 14
  virtual void Reserved15() = 0;                                                             // 15
  virtual void SetCaller(IUnknown* caller) = 0;                                              // 16
  virtual void GetCaller(IUnknown** result) = 0;                                             // 17
  virtual bool GetDataChanged() = 0;                                                         // 18
  virtual bool GetPendingVersions(IqelString** text) = 0;                                    // 19
  virtual void CommitRetaining() = 0;                                                        // 20
  virtual void CommitWork() = 0;                                                             // 21
  virtual int32_t Reserved22() = 0;                                       // 22: always 0
  virtual bool GetChangeLogging() = 0;                                    // 23
  virtual void SetChangeLogging(bool value) = 0;                          // 24
  virtual void CreateMDData(const char* name, IqelCommand** result) = 0;  // 25
  virtual void GetNamedObject(const char* name, IUnknown** result) = 0;   // 26
  virtual void PutNamedObject(const char* name, IUnknown* value) = 0;     // 27
  // Metadata of the alias's database: what kind of object, which one, the answer rows.
  virtual void QueryMetadata(const char* alias, const char* kind, const char* name,  // 28
                             IqelData** result) = 0;
  virtual void EvolveDatabase(const char* alias, const char* dictionary) = 0;  // 29
  virtual void BeginSavePoint(const char* name) = 0;                           // 30
  virtual void RollBackToSavePoint(const char* name) = 0;                      // 31
  virtual bool TableExists(const char* alias, const char* table) = 0;          // 32
  virtual void SetDefaultAlias(const char* alias) = 0;                         // 33
  virtual void GetDefaultAlias(IqelString** result) = 0;                       // 34
  virtual void KeyValue(const char* alias, IUnknown** result) = 0;             // 35
  virtual void Mutex(const char* name, IUnknown** result) = 0;                 // 36
  // Runs a script on the default alias; the command that ran it comes back in result
  // (when given), holding what the script selected. Always 0.
  virtual int32_t ExecSQL(const char* sql, const char* const* param_names,  // 37
                          int32_t param_names_high, const TqelVarData* param_values,
                          int32_t param_values_high, IqelCommand** result) = 0;
  virtual void SetUserData(int32_t value) = 0;                                                // 38
  virtual int32_t GetUserData() = 0;                                                          // 39
  virtual void CreateStructArrayData(IqelDynamicStructArray* fields, IqelData** result) = 0;  // 40

 protected:
  ~IqelDataPool() = default;
};

// Makes a script write its result into a table.
class IqelMaterializeToTable : public IUnknown {
 public:
  virtual bool GetMaterialized() = 0;                         // 3
  virtual void SetMaterializeTable(const char* table) = 0;    // 4
  virtual void GetMaterializeTable(IqelString** result) = 0;  // 5

 protected:
  ~IqelMaterializeToTable() = default;
};

// A new, independent reference to the same data.
class IqelReferenceable : public IUnknown {
 public:
  virtual void CreateReference(IUnknown** result) = 0;  // 3

 protected:
  ~IqelReferenceable() = default;
};

}  // namespace qel
