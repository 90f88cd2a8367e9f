// What the pipeline needs to run a method's extensions after it: the class ids that
// identify the object an extension works on, kept per database in the table QELSYS_CLASS,
// and the object's identity within a call.
//
// A class id is looked up, and recorded when missing, in a transaction of its own under
// the database's named lock "QELSYS_CLASS", so that concurrent requests and broker
// processes on one database record each class once; it is remembered only after that
// transaction committed, and the process-wide memory is locked only while it is read or
// written, never across the database work.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel {

class IqelDataPool;
class TqelRecordset;
class TqelTagBag;

namespace extension_tags {
inline constexpr const char* kClass = "QELSYS_CLASS";
inline constexpr const char* kClassName = "QELSYS_CLASS_NAME";
inline constexpr const char* kClassKey = "QELSYS_CLASS_KEY";
inline constexpr const char* kObjectName = "QELSYS_OBJECT_NAME";
inline constexpr const char* kObject = "QELSYS_OBJECT";
// The temporary table that holds the rows of the step before (table kinds).
inline constexpr const char* kParentResult = "parent_result";
}  // namespace extension_tags

// Contract types that change how a method runs with its parent and its extensions.
namespace method_kinds {
// The object's identity comes from the result, and a derived method records that its
// object is an instance of the parent's.
inline constexpr uint8_t kCreate = 1;
// The parent's single row fills what the method's single row leaves empty.
inline constexpr uint8_t kMergeParent = 6;
// No body runs: only the parent and the extensions.
inline constexpr uint8_t kVoid = 16;
// Rows pass between a method, its parent and its extensions through temporary tables.
bool IsTableKind(uint8_t contract_type);
}  // namespace method_kinds

// The class of a method: its library, ".", and its object ("sample.customers").
std::string ExtensionClassName(const std::string& method);

class TqelClassIds {
 public:
  static TqelClassIds& Instance();

  // The id of the method's class in the database of the alias (empty: the default data
  // source), read or recorded through a data context of its own.
  int32_t ClassIdOf(const std::string& alias, const std::string& method);
  // Forgets every id (a database made anew).
  void Clear();

 private:
  int32_t ReadOrRecord(const std::string& alias, const std::string& class_name);

  std::mutex lock_;
  std::unordered_map<std::string, int32_t> ids_;  // alias "|" upper-cased class name
};

// The object a call works on: the first field of the recordset that is a key (type '+')
// names it and holds its id; an empty id is taken from the tag "QELSYS_OBJECT".
struct TqelObjectIdentity {
  std::string key;
  std::string id;
};
TqelObjectIdentity ObjectIdentityOf(TqelRecordset& work);

// The tags that tell an extension which object it works on.
void WriteClassTags(TqelTagBag& tags, int32_t class_id, const std::string& method,
                    const TqelObjectIdentity& object);

// The column list of a temporary table for a result's fields: per field its name, a blank
// and its SQL type; a field that an extension added is left out unless keep_extension
// says yes for that extension's name. Raises EqelServerError for a field name that is no
// plain identifier, since the names become part of the statements.
std::string ResultTableColumns(const TqelRecordset& rows,
                               const std::function<bool(const std::string&)>& keep_extension);
// The names of a column list, in order.
std::vector<std::string> ResultTableColumnNames(const std::string& columns);
// A new temporary table of the pool's default data source with the columns; its name
// starts from the prefix (the method's name, and a step number after the first).
std::string CreateResultTable(IqelDataPool& pool, const std::string& prefix,
                              const std::string& columns);
// Copies the rows from first_row on into the table's columns, in the pool's transaction.
void FillResultTable(IqelDataPool& pool, const std::string& table,
                     const std::vector<std::string>& columns, TqelRecordset& rows,
                     int32_t first_row);
// The temporary tables of one call, by the prefix and columns they were made for: the
// parameter rows of a call take the tables the first row made, emptied, rather than new
// ones (each new one costs metadata statements and, past a few, a table of its own).
// The tables go back to the connection with the call's transaction, committed or not.
class TqelCallTables {
 public:
  std::string Acquire(IqelDataPool& pool, const std::string& prefix, const std::string& columns);
  size_t Count() const { return tables_.size(); }

 private:
  std::unordered_map<std::string, std::string> tables_;  // prefix "|" columns -> table
};

// A field of a method's contract that an extension brought: kind 0 a result field, 1 a
// parameter.
struct TqelFieldOrigin {
  uint8_t kind = 0;
  std::string field;
  std::string origin;
};

// An extension that a field of the call names as its origin (and that its method does not
// list as its own): an extension of a method it derives from, or one merged in under its
// contract type. The origins are the method's contract's, for the fields the call has: a
// client's definitions name no method to run.
struct TqelFieldExtension {
  std::string name;
  uint8_t contract_type = 0;
};
std::vector<TqelFieldExtension> FieldNamedExtensions(const std::string& method,
                                                     const std::vector<std::string>& listed,
                                                     const std::vector<TqelFieldOrigin>& origins,
                                                     const TqelRecordset& params,
                                                     const TqelRecordset& result);

// Records in QELSYS_INSTANCE, in the pool's transaction, that the object of the base class
// is also an instance of the inherited class.
void RecordInstance(IqelDataPool& pool, const std::string& base_class, const std::string& object,
                    int32_t inherited_class);
// Removes the rows from first_row on, keeping the tags.
void RemoveRowsFrom(TqelRecordset& rows, int32_t first_row);

}  // namespace qel
