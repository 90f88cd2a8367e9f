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
#include <mutex>
#include <string>
#include <unordered_map>

namespace qel {

class TqelRecordset;
class TqelTagBag;

namespace extension_tags {
inline constexpr const char* kClass = "QELSYS_CLASS";
inline constexpr const char* kClassName = "QELSYS_CLASS_NAME";
inline constexpr const char* kClassKey = "QELSYS_CLASS_KEY";
inline constexpr const char* kObjectName = "QELSYS_OBJECT_NAME";
inline constexpr const char* kObject = "QELSYS_OBJECT";
}  // namespace extension_tags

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

}  // namespace qel
