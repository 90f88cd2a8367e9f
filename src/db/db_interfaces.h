// The contract between everything that reaches a database (the data pool, the script
// engine, the dataset indexer, the change log, table metadata, the schema patcher) and
// the back ends that do it. Nobody above this header names a back-end class: a data
// source's DbType picks a connection factory from the registry
// (connection_factory_registry.h), the factory opens an IqelConnection, the connection
// hands out IqelQuery statements whose results are read through IqelFields and whose
// inputs are set through IqelParams.
//
// Slot order is fixed (QueryInterface, AddRef and Release in slots 0 to 2, then the
// operations in the order noted beside them) and the argument forms are those of the
// server-object interfaces (recordset/server_objects.h):
// - texts go in as const char* (null is empty) and come back through IqelString**;
// - values cross as TqelVarData (null for a database null, text for texts, the date type
//   for dates and times); a value result is a TqelVarData* that the caller passes empty;
// - positions of fields and parameters count from 0;
// - failures are raised as exceptions carrying the database's or the back end's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/com.h"
#include "foundation/field_type.h"
#include "recordset/boundary_string.h"
#include "recordset/server_objects.h"
#include "recordset/var_data.h"

namespace qel {

inline constexpr TGUID IID_IqelConnection{
    0x444396FD, 0xA711, 0x4A29, {0x8C, 0xD7, 0x60, 0x05, 0xAC, 0xEA, 0xA0, 0xFA}};
inline constexpr TGUID IID_IqelQuery{
    0xEA2442B3, 0xA843, 0x45E7, {0xB2, 0x58, 0xFD, 0x01, 0xCC, 0x32, 0x6C, 0x76}};
inline constexpr TGUID IID_IqelBaseFields{
    0xECBF1272, 0xBDD1, 0x4332, {0x9E, 0xA8, 0x38, 0x51, 0x5E, 0xC3, 0xC2, 0xAF}};
inline constexpr TGUID IID_IqelFields{
    0xEB8F6B03, 0x4C16, 0x417D, {0xB5, 0xC8, 0x3C, 0x40, 0xD7, 0xE7, 0x5C, 0x14}};
inline constexpr TGUID IID_IqelParams{
    0x5651EF68, 0x0237, 0x4888, {0x8C, 0xC2, 0x24, 0xE6, 0x0B, 0xAC, 0xF3, 0x42}};
inline constexpr TGUID IID_IqelTableMetadata{
    0x0AAE9F43, 0x5FFC, 0x4483, {0xAC, 0x7D, 0x59, 0xEA, 0x73, 0x47, 0xD2, 0xC9}};
inline constexpr TGUID IID_IqelFieldMetadata{
    0x19456CF9, 0x20E6, 0x4A20, {0x87, 0xF6, 0xBB, 0xC8, 0x63, 0xF9, 0xD9, 0xCC}};
inline constexpr TGUID IID_IqelIndexMetadata{
    0xA679CCE0, 0x79EE, 0x425E, {0x83, 0x5A, 0x69, 0x59, 0xC6, 0x6C, 0xF1, 0x5A}};
inline constexpr TGUID IID_IqelConnectionFactory{
    0x45767BC8, 0x8B54, 0x4438, {0x96, 0x8A, 0xB0, 0xFA, 0xA0, 0xFE, 0xE8, 0xA3}};

// Table or view names. They cross an interface as one IqelString holding every name
// followed by a zero byte (PutTableNames / ReadTableNames).
using TqelTableNames = std::vector<std::string>;

inline void PutTableNames(const TqelTableNames& names, IqelString** result) {
  std::string packed;
  for (const std::string& name : names) {
    packed += name;
    packed += '\0';
  }
  PutQelString(packed, result);
}

inline TqelTableNames ReadTableNames(IqelString* packed) {
  TqelTableNames names;
  const std::string text = ToStdString(packed);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    names.emplace_back(text, start, stop - start);
    start = stop + 1;
  }
  return names;
}

// The SQL translator's options that fit a dialect: bit n set means option n (0 to 39).
using TFilterOptionBits = uint64_t;

// IqelConnection::GetCapabilities bits.
inline constexpr int32_t kCapabilityBatchParams = 1;  // parameter arrays run in one batch

// IqelConnection::GetAccessIntent of a connection that serves any intent.
inline constexpr int32_t kAnyAccessIntent = -1;

class IqelTableMetadata;
class IqelFieldMetadata;
class IqelIndexMetadata;
class IqelQuery;
class IqelParams;
class IqelFields;

// The common part of result fields and parameters.
class IqelBaseFields : public IUnknown {
 public:
  virtual int32_t GetDataType(int32_t index) = 0;                            // 3: code & 127
  virtual void GetValue(int32_t index, TqelVarData* result) = 0;            // 4
  virtual void GetValueByName(const char* name, TqelVarData* result) = 0;   // 5: raises if absent
  virtual void GetName(int32_t index, IqelString** result) = 0;             // 6
  virtual int32_t GetCount() = 0;                                           // 7
  virtual bool IsNull(int32_t index) = 0;                                   // 8
  virtual bool IsBlob(int32_t index) = 0;                                   // 9
  virtual int32_t IndexOf(const char* name) = 0;                            // 10: -1 if absent
  virtual void GetBlobValue(int32_t index, TqelVarData* result) = 0;        // 11: a text value
  // 12: the blob's bytes in *result (which may hold zero bytes); answers their number.
  virtual int32_t GetBlobBytes(int32_t index, IqelString** result) = 0;
  virtual void Rebind() = 0;  // 13

 protected:
  ~IqelBaseFields() = default;
};

// The fields of a statement's result.
class IqelFields : public IqelBaseFields {
 public:
  // 14: the value in the record-buffer layout of its field type: texts followed by a zero
  // byte when shorter than the declared size; integers in 2, 4 or 8 bytes; floating values
  // in 8 bytes; currency as an 8-byte integer of ten-thousandths; date-times as an 8-byte
  // floating count of milliseconds since 0001-01-01; dates as a 4-byte day number in that
  // counting; times as 4-byte milliseconds since midnight; Booleans in one byte; a null
  // writes a single zero byte. Never writes more than buffer_size bytes (raises instead).
  virtual void GetData(int32_t index, void* buffer, int32_t buffer_size) = 0;
  virtual int32_t GetSize(int32_t index) = 0;     // 15: the declared size
  virtual bool GetRequired(int32_t index) = 0;    // 16: declared not null

 protected:
  ~IqelFields() = default;
};

// The parameters of a statement.
class IqelParams : public IqelBaseFields {
 public:
  // 14: sets the parameter from the value, converted to the type code.
  virtual void SetValue(int32_t index, int32_t type_code, const TqelVarData* value) = 0;
  virtual void SetBlob(int32_t index, const void* data, int32_t length) = 0;  // 15
  virtual void CloneParams(IqelParams** result) = 0;                          // 16: detached copy
  // 17: each parameter, in order, from the source's value of the same name.
  virtual void AssignFrom(IqelBaseFields* source) = 0;

 protected:
  ~IqelParams() = default;
};

// One statement; its cursor moves forward only unless the back end supports more.
class IqelQuery : public IUnknown {
 public:
  virtual void GetParams(IqelParams** result) = 0;        // 3: valid after Prepare
  virtual void GetFields(IqelFields** result) = 0;        // 4: valid after Open
  virtual bool GetActive() = 0;                           // 5
  virtual int32_t MoveBy(int32_t rows) = 0;               // 6
  virtual void First() = 0;                               // 7
  virtual void GetBookmark(IqelString** result) = 0;      // 8: empty where not supported
  virtual void SetBookmark(const char* bookmark) = 0;     // 9: raises where not supported
  virtual bool Eof() = 0;                                 // 10
  virtual void Prepare() = 0;                             // 11
  virtual void UnPrepare() = 0;                           // 12
  virtual void Open() = 0;                                // 13
  virtual void Close() = 0;                               // 14
  virtual void Reserved1() = 0;                           // 15: does nothing
  virtual void GetSQL(IqelString** result) = 0;           // 16
  virtual void SetSQL(const char* sql) = 0;               // 17
  virtual void ExecSQL() = 0;                             // 18: EKeyViolation on a duplicate
  virtual void SetCacheable(bool cacheable) = 0;          // 19: default true
  virtual int32_t RowsAffected() = 0;                     // 20
  virtual void Materialize(IqelData** result) = 0;        // 21: the whole result, indexed
  virtual int32_t GetRowsFetched() = 0;                   // 22
  virtual bool GetUniDirectional() = 0;                   // 23
  virtual void SetUniDirectional(bool uni_directional) = 0;  // 24
  virtual void Refresh() = 0;                             // 25
  virtual void Reserved2() = 0;                           // 26: before new parameter values
  virtual bool GetPrepared() = 0;                         // 27
  virtual int32_t GetTransactionId() = 0;                 // 28

 protected:
  ~IqelQuery() = default;
};

// One open database connection with one default transaction.
class IqelConnection : public IUnknown {
 public:
  virtual void GetTag(IqelString** result) = 0;             // 3
  virtual void GetDialect(IqelString** result) = 0;         // 4: the data source's DbType
  virtual void GetDataSourceName(IqelString** result) = 0;  // 5: the alias
  virtual void SetTag(const char* tag) = 0;                 // 6
  virtual void Commit() = 0;                                // 7
  virtual void CommitRetaining(bool restart) = 0;           // 8
  virtual void Rollback() = 0;                              // 9
  virtual void StartTransaction() = 0;                      // 10
  virtual bool InTransaction() = 0;                         // 11
  virtual void CloseDatabase() = 0;                         // 12
  virtual void OpenDatabase() = 0;                          // 13
  virtual void CheckConnection() = 0;                       // 14
  virtual void NewQuery(IqelQuery** result) = 0;            // 15
  virtual void PrepareQuery(const char* sql, IqelQuery** result) = 0;  // 16
  virtual void GetTableMetadata(const char* table, bool with_indexes,  // 17
                                IqelTableMetadata** result) = 0;
  // 18: user tables (and views when include_views); TqelTableNames packed in *result.
  virtual void GetTableNames(bool reserved, bool include_views, IqelString** result) = 0;
  virtual bool TableExists(const char* table) = 0;                      // 19
  virtual void ExecuteDDL(const char* sql) = 0;                         // 20
  virtual void CreateView(const char* view, const char* columns,        // 21
                          const char* select) = 0;
  virtual void AcquireTempTable(const char* body, const char* global,   // 22
                                IqelString** table) = 0;
  virtual void GetDatabaseGuid(IqelString** result) = 0;                // 23
  virtual void CleanupTemporaryObjects() = 0;                           // 24
  virtual void CancelRunningStatements() = 0;                           // 25: from any thread
  virtual void BeginSavePoint(const char* name) = 0;                    // 26
  virtual void RollBackToSavePoint(const char* name) = 0;               // 27
  virtual void GetFilterOptions(bool force_compatibility,               // 28
                                TFilterOptionBits* result) = 0;
  virtual int32_t GetCapabilities() = 0;                                // 29
  virtual int32_t GetAccessIntent() = 0;                                // 30
  virtual void BeginTempTableScope() = 0;                               // 31
  virtual void EndTempTableScope() = 0;                                 // 32
  virtual void BeginSubTransaction() = 0;                               // 33
  virtual void CommitSubTransaction() = 0;                              // 34
  virtual void RollbackSubTransaction() = 0;                            // 35
  virtual void SuspendSubTransaction() = 0;                             // 36
  virtual void ResumeSubTransaction() = 0;                              // 37
  virtual void DbLock(const char* name) = 0;                            // 38
  virtual void DbUnlock() = 0;                                          // 39
  virtual void SetModified(bool modified) = 0;                          // 40
  virtual bool GetModified() = 0;                                       // 41
  virtual bool GetPooled() = 0;                                         // 42
  virtual void SetPooled(bool pooled) = 0;                              // 43
  virtual int32_t GetTransactionId() = 0;                               // 44

 protected:
  ~IqelConnection() = default;
};

// Opens connections of one back end.
class IqelConnectionFactory : public IUnknown {
 public:
  // 3: reads the alias's data source, connects and answers the open connection. The
  // access intent is the back end's to read (0 default; 1 asks SQL Server for a
  // read-only replica).
  virtual void CreateConnection(const char* alias, int32_t access_intent,
                                IqelConnection** result) = 0;

 protected:
  ~IqelConnectionFactory() = default;
};

// One column of a table (table_metadata.h implements it).
class IqelFieldMetadata : public IUnknown {
 public:
  virtual void GetName(IqelString** result) = 0;          // 3
  virtual int32_t GetDataType() = 0;                      // 4: a TFieldType number
  virtual int32_t GetSize() = 0;                          // 5
  virtual int32_t GetPrecision() = 0;                     // 6
  virtual bool GetRequired() = 0;                         // 7
  virtual void GetCaption(IqelString** result) = 0;       // 8
  virtual void GetDescription(IqelString** result) = 0;   // 9
  virtual bool GetVisible() = 0;                          // 10
  virtual void GetDefaultValue(IqelString** result) = 0;  // 11
  virtual bool GetComputed() = 0;                         // 12

 protected:
  ~IqelFieldMetadata() = default;
};

// One index of a table.
class IqelIndexMetadata : public IUnknown {
 public:
  virtual void GetName(IqelString** result) = 0;                        // 3
  virtual void GetFieldName(int32_t index, IqelString** result) = 0;    // 4
  virtual int32_t GetFieldCount() = 0;                                  // 5
  virtual bool GetUnique() = 0;                                         // 6
  virtual bool GetDescending() = 0;                                     // 7
  virtual void GetFieldsText(IqelString** result) = 0;                  // 8: joined with ";"
  virtual bool GetClustered() = 0;                                      // 9
  virtual void GetFilter(IqelString** result) = 0;                      // 10

 protected:
  ~IqelIndexMetadata() = default;
};

// A table's fields and indexes, loaded on first use.
class IqelTableMetadata : public IUnknown {
 public:
  virtual void GetTableName(IqelString** result) = 0;                         // 3
  virtual int32_t GetFieldCount() = 0;                                        // 4
  virtual void GetField(int32_t index, IqelFieldMetadata** result) = 0;       // 5
  virtual int32_t GetIndexCount() = 0;                                        // 6
  virtual void GetIndex(int32_t index, IqelIndexMetadata** result) = 0;       // 7
  virtual void FieldByName(const char* name, IqelFieldMetadata** result) = 0; // 8
  virtual int32_t IndexOfField(const char* name) = 0;                         // 9: -1 if absent
  virtual int32_t PrimaryKeyIndex() = 0;                                      // 10: -1 if none
  virtual void SetLockEscalation(const char* value) = 0;                      // 11
  virtual void GetLockEscalation(IqelString** result) = 0;                    // 12
  virtual bool IsView() = 0;                                                  // 13
  virtual void ClearIndexes() = 0;                                            // 14
  virtual void ClearFields() = 0;                                             // 15
  virtual void LoadAll() = 0;                                                 // 16

 protected:
  ~IqelTableMetadata() = default;
};

// For callers inside the system: the text an operation answers, e.g.
//   ReadText([&](IqelString** r) { connection->GetDialect(r); })
template <typename Fill>
std::string ReadText(Fill&& fill) {
  ComPtr<IqelString> text;
  fill(text.Receive());
  return ToStdString(text.Get());
}

}  // namespace qel
