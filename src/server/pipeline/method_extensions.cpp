// Class ids and object identity for method extensions.
#include "server/pipeline/method_extensions.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "contract/interface_registry.h"
#include "contract/library_name.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "recordset/recordset.h"
#include "recordset/server_objects.h"
#include "recordset/tag_bag.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"
#include "server/seams/data_pool_services.h"
#include "server/server_errors.h"

namespace qel {

// "main:sample.customers.list" gives "sample.customers": everything up to the first colon is
// dropped before the split, so the same method called through two data sources has one class name.
// A name without a library gives the object alone, with no leading dot.
std::string ExtensionClassName(const std::string& method) {
  // A name may come with its data source ("alias:library.object.method").
  const size_t colon = method.find(':');
  const TQELQualifiedName name =
      SplitQualifiedName(colon == std::string::npos ? method : method.substr(colon + 1));
  return name.library.empty() ? name.object : name.library + "." + name.object;
}

TqelClassIds& TqelClassIds::Instance() {
  static TqelClassIds ids;
  return ids;
}

void TqelClassIds::Clear() {
  std::lock_guard guard(lock_);
  ids_.clear();
}

// The key joins the upper-cased alias and class, so "main" with "sample.customers.list" is kept
// under "MAIN|SAMPLE.CUSTOMERS" however the caller spells it. The database is chosen by the alias
// argument alone; an alias written inside the method name plays no part.
int32_t TqelClassIds::ClassIdOf(const std::string& alias, const std::string& method) {
  const std::string class_name = AnsiUpperCase(ExtensionClassName(method));
  const std::string key = AnsiUpperCase(alias) + "|" + class_name;
  {
    std::lock_guard guard(lock_);
    const auto found = ids_.find(key);
    if (found != ids_.end()) return found->second;
  }
  // Two threads may both miss and both get here, and the named lock in ReadOrRecord then makes
  // them take turns. If this throws, nothing is remembered and the next call tries again.
  const int32_t id = ReadOrRecord(alias, class_name);
  std::lock_guard guard(lock_);
  ids_.emplace(key, id);  // a concurrent look-up found the same committed row
  return id;
}

// Looks the row up and inserts it only when the look-up is at its end. Both statements answer a
// column named OID, so one read below serves either case. The class name must come in upper case
// already, as ClassIdOf passes it, because the comparison is left to the database.
int32_t TqelClassIds::ReadOrRecord(const std::string& alias, const std::string& class_name) {
  ComPtr<IqelDataPool> pool = DataPoolServices().CreateDataPool(nullptr, nullptr, 0);
  pool->SetDefaultAlias(alias.c_str());
  pool->StartTransaction();
  try {
    ComPtr<IUnknown> lock_object;
    // The lock has to be held before the SELECT. Taken later, two callers could both find no row
    // and both insert one.
    pool->Mutex("QELSYS_CLASS", lock_object.Receive());
    const ComPtr<IqelNamedLock> lock = QueryAs<IqelNamedLock>(lock_object.Get(), IID_IqelNamedLock);
    if (!lock) throw EqelServerError("The data pool gave no named lock");
    lock->LockAndKeep();  // until the transaction ends: the row is committed by then
    // Each run makes a data object of its own and binds the class name as a parameter, so the name
    // never becomes part of the statement text.
    auto run = [&](const char* text) {
      ComPtr<IqelData> data;
      pool->CreateData("", data.Receive());
      const ComPtr<IqelCommand> command = QueryAs<IqelCommand>(data.Get(), IID_IqelCommand);
      if (!command) throw EqelServerError("The data pool gave no command");
      command->SetParam("QELSYS_CLASS", VarData(class_name).In());
      command->Execute(text);
      return command;
    };
    ComPtr<IqelCommand> command =
        run("SELECT OID FROM QELSYS_CLASS WHERE QELSYS_CLASS=:QELSYS_CLASS");
    if (command->GetEof()) {
      command = run("INSERT INTO QELSYS_CLASS(QELSYS_CLASS) VALUES(:QELSYS_CLASS) #RETURN(OID);");
      WriteLog(1, "CLASS_RECORDED NAME:" + class_name);
    }
    VarData oid;
    command->GetFieldValueByName("OID", oid.Out());
    // Checked before the commit, so that an insert that answered no id is rolled back along with
    // everything else.
    if (oid.IsNull() || oid.IsEmpty())
      throw EqelServerError("No class id for " + class_name);
    const int32_t id = static_cast<int32_t>(oid.AsInt64());
    // The command goes first, then the pool's data, then the commit, so that no open result of
    // this function reaches past its transaction.
    command.Reset();
    pool->ReleaseAllData();
    pool->Commit();
    return id;
  } catch (...) {
    // A failure while rolling back is swallowed here, so that the rethrow below still carries the
    // error that caused it.
    try {
      pool->ReleaseAllData();
      pool->Rollback();
    } catch (...) {
    }
    throw;
  }
}

// Only the first key field counts, and a field with the auto-increment flag is a key as much as
// one of type '+'. The value is read from the row the recordset stands on, so the caller must have
// placed it. Without a key field the key stays empty and only the tag can give the id.
TqelObjectIdentity ObjectIdentityOf(TqelRecordset& work) {
  TqelObjectIdentity identity;
  for (int32_t i = 0; i < work.GetFieldCount(); ++i) {
    const TQELSymbolDef& field = work.GetFieldDef(i);
    if (field.Format() != '+' && (field.Flags() & kSymbolAutoIncrement) == 0) continue;
    identity.key = field.Name();
    if (work.GetRecordCount() > 0 && !work.IsFieldNull(i))
      identity.id = VarToText(work.GetFieldValue(i));
    break;
  }
  // Reached with an empty id when there is no key field, no row, or a null or empty key value. The
  // key name found above is kept even when the id comes from the tag.
  if (identity.id.empty()) identity.id = work.Tags().GetTag(extension_tags::kObject);
  return identity;
}

// The kinds kCreate, kMergeParent and kVoid are not among these, so they answer false.
bool method_kinds::IsTableKind(uint8_t contract_type) {
  return contract_type == 5 || contract_type == 8 || contract_type == 14 || contract_type == 18;
}

namespace {

// Guards each name that is joined into statement text, where no parameter can stand for it.
// "order_2$" passes; "2nd", "a b", an empty name and one of 64 characters do not.
bool IsPlainIdentifier(const std::string& name) {
  if (name.empty() || name.size() > 63) return false;
  // The character functions are undefined for negative values, which a plain char can hold for
  // bytes above 127, hence the cast.
  const auto first = static_cast<unsigned char>(name[0]);
  if (!std::isalpha(first) && first != '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // The limit to ASCII also covers the first character, whatever letters the current locale
    // would let through above.
    return u < 0x80 && (std::isalnum(u) || u == '_' || u == '$');
  });
}

// Chooses the SQL type by the field's type letter. A letter without a column type raises, which
// happens while the column list is built and so before any table is made.
std::string ResultColumnType(const TQELSymbolDef& field) {
  switch (field.Format()) {
    case '+': return "INTEGER";
    // A text field of size 20 becomes VARCHAR(40), though FillResultTable cuts the value to 20
    // bytes; size 0 means an unlimited text and becomes MEMO.
    case 'A': return field.Size() == 0 ? "MEMO" : "VARCHAR(" + std::to_string(2 * field.Size()) + ")";
    case 'B': return "VARCHAR(1)";
    case 'D':
    case 'T': return "DATE";
    case 'H': return "TIMESTAMP";
    case 'I': return "BLOB";
    case 'R':
      // A nested recordset keeps its own rows and definitions, which no column holds.
      throw EqelServerError("The nested recordset field " + field.Name() +
                            " can not pass through a temporary table");
    case 'M': return "DOUBLE PRECISION";
    case 'N': return field.Decimals() == 0 ? "INTEGER" : "DOUBLE PRECISION";
    default: break;
  }
  throw EqelServerError("No table column for the field " + field.Name() + " of type " +
                        std::string(1, field.Format()));
}

// The command is another interface of the data object and holds its own reference, so it stays
// usable after the local data pointer is gone.
ComPtr<IqelCommand> ResultTableCommand(IqelDataPool& pool) {
  ComPtr<IqelData> data;
  pool.CreateData("", data.Receive());
  ComPtr<IqelCommand> command = QueryAs<IqelCommand>(data.Get(), IID_IqelCommand);
  if (!command) throw EqelServerError("The data pool gave no command");
  return command;
}

}  // namespace

// An integer key ID and a text NAME of size 20 give "ID INTEGER,NAME VARCHAR(40)".
// ResultTableColumnNames takes this text apart again, so the single blank after a name and the
// bare comma between columns must stay as they are.
std::string ResultTableColumns(const TqelRecordset& rows,
                               const std::function<bool(const std::string&)>& keep_extension) {
  std::string columns;
  for (int32_t i = 0; i < rows.GetFieldCount(); ++i) {
    const TQELSymbolDef& field = rows.GetFieldDef(i);
    // Tested before the name and the type, so a field that is left out can not raise for either of
    // them.
    if (!field.ExtensionOrigin().empty() && !keep_extension(field.ExtensionOrigin())) continue;
    if (!IsPlainIdentifier(field.Name()))
      throw EqelServerError("The field name " + field.Name() + " can not name a table column");
    if (!columns.empty()) columns += ",";
    columns += field.Name() + " " + ResultColumnType(field);
  }
  // Also reached when the recordset has fields but keep_extension turned all of them away.
  if (columns.empty()) throw EqelServerError("A result without fields has no table");
  return columns;
}

std::vector<std::string> ResultTableColumnNames(const std::string& columns) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < columns.size()) {
    // The first blank ends the name. The search for the comma starts from there, so the second
    // blank in "DOUBLE PRECISION" is never taken for the end of a name.
    const size_t blank = columns.find(' ', at);
    if (blank == std::string::npos) break;
    names.push_back(columns.substr(at, blank - at));
    // Types hold commas only inside their parentheses, which VARCHAR's size never has.
    const size_t comma = columns.find(',', blank);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return names;
}

std::string CreateResultTable(IqelDataPool& pool, const std::string& prefix,
                              const std::string& columns) {
  const ComPtr<IqelCommand> command = ResultTableCommand(pool);
  // The name is answered as one row of an aggregate over QELSYS_CLASS, a table every
  // dialect has here (the class ids were read from it before the call began), where a
  // one-row table of the system ("dual") is not there in every dialect.
  command->Execute(("#set(tbl, ${#createtable(&" + prefix + "," + columns +
                    ")});select count(*) as class_count, #replacet(tbl) as tmp_table from QELSYS_CLASS")
                       .c_str());
  VarData name;
  command->GetFieldValueByName("tmp_table", name.Out());
  // A null answer becomes an empty name, which the identifier check refuses. Trailing blanks are
  // cut first, since a fixed-width column would pad the name and make it fail that check.
  std::string table = name.IsNull() || name.IsEmpty() ? std::string() : name.AsString();
  while (!table.empty() && table.back() == ' ') table.pop_back();
  // The name is later joined into the insert and delete statements, so it must pass the same test
  // as a field name.
  if (!IsPlainIdentifier(table))
    throw EqelServerError("The database gave no usable temporary table for " + prefix);
  WriteLog(5, "RESULT_TABLE " + table + " FOR:" + prefix);
  return table;
}

// Moves the recordset's cursor through the copied rows and leaves it on the last one; a caller
// that needs its old position must restore it.
void FillResultTable(IqelDataPool& pool, const std::string& table,
                     const std::vector<std::string>& columns, TqelRecordset& rows,
                     int32_t first_row) {
  if (rows.GetRecordCount() <= first_row || columns.empty()) return;
  std::string names;
  std::string values;
  for (const std::string& column : columns) {
    names += (names.empty() ? "" : ",") + column;
    values += (values.empty() ? ":" : ",:") + column;
  }
  // Columns ID and NAME give "insert into T (ID,NAME) values (:ID,:NAME)" for a table T: each
  // parameter bears its column's name, which is how SetParam below finds it.
  const std::string insert = "insert into " + table + " (" + names + ") values (" + values + ")";
  const ComPtr<IqelCommand> command = ResultTableCommand(pool);
  // Long values are read with their rows, for their bytes to go into the table.
  struct TBlobsLoaded {
    TqelRecordset& rows;
    // Members are initialized in the order they are declared, so the reference must stay above
    // this line, which reads through it.
    const bool before = rows.GetLoadBlobs();
    // Puts the setting back on every way out, also when a row raises halfway.
    ~TBlobsLoaded() { rows.SetLoadBlobs(before); }
  } blobs_loaded{rows};
  rows.SetLoadBlobs(true);
  for (int32_t row = first_row; row < rows.GetRecordCount(); ++row) {
    rows.SetRecNo(row);
    for (const std::string& column : columns) {
      const int32_t index = rows.GetFieldIndex(column);
      // A column the recordset lacks is bound as null, like a null value. A negative index
      // therefore never gets as far as GetFieldDef below.
      const Variant value = index < 0 || rows.IsFieldNull(index) ? Variant::Null() : rows.GetFieldValue(index);
      VarData bound = VarData::Null();
      if (value.IsInterface()) {
        // A long text or binary value: its bytes, read from the row's stream.
        std::string bytes;
        if (!TqelRecordset::ReadStreamInterface(value.AsInterface(), bytes))
          throw EqelServerError("The value of " + column + " can not pass through a temporary table");
        bound = VarData(bytes);
      } else if (!value.IsNull() && !value.IsEmpty()) {
        const TQELSymbolDef& field = rows.GetFieldDef(index);
        // The table's texts are as long as the field allows, as the field itself keeps them.
        bound = field.Format() == 'A' && field.Size() > 0
                    ? VarData(VarToText(value).substr(0, field.Size()))
                    : FromVariant(value);
      }
      // Set for each column of each row, nulls included, because one command serves all the rows
      // and a skipped parameter could keep the value of the row before.
      command->SetParam(column.c_str(), bound.In());
    }
    command->Execute(insert.c_str());
  }
}

// The pool is not part of the key, so one object must serve one pool and one transaction. The same
// prefix with another column list gets a table of its own.
std::string TqelCallTables::Acquire(IqelDataPool& pool, const std::string& prefix,
                                    const std::string& columns) {
  const std::string key = prefix + "|" + columns;
  const auto found = tables_.find(key);
  // The table is made before the entry is stored, so a failed creation leaves the map as it was.
  if (found == tables_.end()) return tables_.emplace(key, CreateResultTable(pool, prefix, columns)).first->second;
  // The name is a plain identifier the database gave (CreateResultTable checked it).
  ResultTableCommand(pool)->Execute(("delete from " + found->second).c_str());
  WriteLog(5, "RESULT_TABLE_REUSED " + found->second + " FOR:" + prefix);
  return found->second;
}

// Walks the origins in order and keeps each extension once: if two fields name the same origin,
// the second finds it among those already found. Names are compared without regard to case.
std::vector<TqelFieldExtension> FieldNamedExtensions(const std::string& method,
                                                     const std::vector<std::string>& listed,
                                                     const std::vector<TqelFieldOrigin>& origins,
                                                     const TqelRecordset& params,
                                                     const TqelRecordset& result) {
  std::vector<TqelFieldExtension> found;
  auto known = [&](const std::string& name) {
    if (AnsiSameText(name, method)) return true;
    for (const std::string& other : listed)
      if (AnsiSameText(other, name)) return true;
    for (const TqelFieldExtension& other : found)
      if (AnsiSameText(other.name, name)) return true;
    return false;
  };
  for (const TqelFieldOrigin& origin : origins) {
    // Kind 0 looks for the field in the result, any other kind in the parameters. An origin whose
    // field is absent there is passed over.
    const TqelRecordset& set = origin.kind == 0 ? result : params;
    if (known(origin.origin) || set.GetFieldIndex(origin.field) < 0) continue;
    TQELInterface* extension = QELInterfaces().FindInterface(origin.origin);
    // Interfaces that extend another: kind 2 (of one method) and kind 0 (merged in by an
    // extension library, also under a contract type).
    if (extension == nullptr || extension->ExtensionKind() == 1 || extension->ExtensionTarget().empty())
      continue;
    found.push_back({origin.origin, extension->GetContractType()});
  }
  return found;
}

void RecordInstance(IqelDataPool& pool, const std::string& base_class, const std::string& object,
                    int32_t inherited_class) {
  const ComPtr<IqelCommand> command = ResultTableCommand(pool);
  // The base class arrives as text, as a tag holds it: "12" becomes 12, and text that does not
  // start with a number becomes 0.
  const VarData base(static_cast<int32_t>(std::strtol(base_class.c_str(), nullptr, 10)));
  // An object without an id is recorded as null rather than as an empty text.
  const VarData instance = object.empty() ? VarData::Null() : VarData(object);
  const VarData inherited(inherited_class);
  command->SetParam("BASE_CLASS", base.In());
  command->SetParam("INSTANCE_BASE_CLASS", instance.In());
  command->SetParam("INHERITED_CLASS", inherited.In());
  command->Execute(
      "INSERT INTO QELSYS_INSTANCE(BASE_CLASS,INSTANCE_BASE_CLASS,INHERITED_CLASS) VALUES "
      "(:BASE_CLASS,:INSTANCE_BASE_CLASS,:INHERITED_CLASS) #RETURN (QELSYS_INSTANCE)");
  WriteLog(1, "INSTANCE_RECORDED CLASS:" + std::to_string(inherited_class) + " OBJECT:" + object);
}

// Deletes from the end, so the numbers of the rows still to go do not shift: with five rows and
// first_row 2, rows 4, 3 and 2 go and rows 0 and 1 stay. The second condition ends the loop at an
// empty recordset if first_row is negative.
void RemoveRowsFrom(TqelRecordset& rows, int32_t first_row) {
  while (rows.GetRecordCount() > first_row && rows.GetRecordCount() > 0) {
    rows.SetRecNo(rows.GetRecordCount() - 1);
    rows.DeleteRow();
  }
}

// Writes all five tags each time, empty values included, so nothing of an object described earlier
// stays behind. The kObject tag is the one ObjectIdentityOf falls back on when a recordset gives
// no id.
void WriteClassTags(TqelTagBag& tags, int32_t class_id, const std::string& method,
                    const TqelObjectIdentity& object) {
  const std::string class_name = ExtensionClassName(method);
  // Split again because the class name joins library and object, while the object name tag needs
  // the object alone.
  const size_t colon = method.find(':');
  const TQELQualifiedName name =
      SplitQualifiedName(colon == std::string::npos ? method : method.substr(colon + 1));
  tags.SetTag(extension_tags::kClass, std::to_string(class_id));
  tags.SetTag(extension_tags::kClassName, class_name);
  tags.SetTag(extension_tags::kClassKey, object.key);
  tags.SetTag(extension_tags::kObjectName, name.object);
  tags.SetTag(extension_tags::kObject, object.id);
}

}  // namespace qel
