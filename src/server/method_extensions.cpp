// Class ids and object identity for method extensions.
#include "server/method_extensions.h"

#include "contract/library_name.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "recordset/recordset.h"
#include "recordset/server_objects.h"
#include "recordset/tag_bag.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"
#include "server/data_pool_services.h"
#include "server/server_errors.h"

namespace qel {

// For example "main:sample.customers.list" gives "sample.customers"; a name without a library
// gives the object alone.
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

int32_t TqelClassIds::ClassIdOf(const std::string& alias, const std::string& method) {
  // Alias and class are both upper-cased, so spellings that differ only in case share one
  // remembered id and one row.
  const std::string class_name = AnsiUpperCase(ExtensionClassName(method));
  const std::string key = AnsiUpperCase(alias) + "|" + class_name;
  {
    std::lock_guard guard(lock_);
    const auto found = ids_.find(key);
    if (found != ids_.end()) return found->second;
  }
  // Runs without the lock: two threads may both get here for the same class, and the database's
  // named lock then makes one wait for the other.
  const int32_t id = ReadOrRecord(alias, class_name);
  std::lock_guard guard(lock_);
  ids_.emplace(key, id);  // a concurrent look-up found the same committed row
  return id;
}

// Returns the id only after the commit, so ClassIdOf cannot remember the id of a row that was
// rolled back.
int32_t TqelClassIds::ReadOrRecord(const std::string& alias, const std::string& class_name) {
  ComPtr<IqelDataPool> pool = DataPoolServices().CreateDataPool(nullptr, nullptr, 0);
  pool->SetDefaultAlias(alias.c_str());
  pool->StartTransaction();
  try {
    ComPtr<IUnknown> lock_object;
    pool->Mutex("QELSYS_CLASS", lock_object.Receive());
    const ComPtr<IqelNamedLock> lock = QueryAs<IqelNamedLock>(lock_object.Get(), IID_IqelNamedLock);
    if (!lock) throw EqelServerError("The data pool gave no named lock");
    lock->LockAndKeep();  // until the transaction ends: the row is committed by then
    // Gives each statement a data set of its own with the class name as parameter; the returned
    // command pointer keeps that data set alive while its fields are read.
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
    // The row is missing, and no other holder of the named lock can add it meanwhile. #RETURN(OID)
    // makes the insert give its new id as a field, so both statements are read by the same lines
    // below.
    if (command->GetEof()) {
      command = run("INSERT INTO QELSYS_CLASS(QELSYS_CLASS) VALUES(:QELSYS_CLASS) #RETURN(OID);");
      WriteLog(1, "CLASS_RECORDED NAME:" + class_name);
    }
    VarData oid;
    command->GetFieldValueByName("OID", oid.Out());
    if (oid.IsNull() || oid.IsEmpty())
      throw EqelServerError("No class id for " + class_name);
    const int32_t id = static_cast<int32_t>(oid.AsInt64());
    // The last reference to the data goes before the pool releases its data sets and commits.
    command.Reset();
    pool->ReleaseAllData();
    pool->Commit();
    return id;
  } catch (...) {
    // A failure while rolling back is swallowed, so that the caller gets the error that caused the
    // rollback.
    try {
      pool->ReleaseAllData();
      pool->Rollback();
    } catch (...) {
    }
    throw;
  }
}

// Looks at the current record only. Without a key field, key stays empty and the id can come only
// from the tag.
TqelObjectIdentity ObjectIdentityOf(TqelRecordset& work) {
  TqelObjectIdentity identity;
  for (int32_t i = 0; i < work.GetFieldCount(); ++i) {
    const TQELSymbolDef& field = work.GetFieldDef(i);
    if (field.Format() != '+' && (field.Flags() & kSymbolAutoIncrement) == 0) continue;
    identity.key = field.Name();
    if (work.GetRecordCount() > 0 && !work.IsFieldNull(i))
      identity.id = VarToText(work.GetFieldValue(i));
    // The first key field decides even when it is null or there is no record; later key fields are
    // not tried, and the tag supplies the id.
    break;
  }
  if (identity.id.empty()) identity.id = work.Tags().GetTag(extension_tags::kObject);
  return identity;
}

// With class id 12, method "sample.customers.list" and object ID = 7 the tags become 12,
// "sample.customers", "ID", "customers" and "7", in the order set below.
void WriteClassTags(TqelTagBag& tags, int32_t class_id, const std::string& method,
                    const TqelObjectIdentity& object) {
  const std::string class_name = ExtensionClassName(method);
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
