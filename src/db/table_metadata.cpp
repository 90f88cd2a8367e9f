/*
 * Holds descriptions of tables, their fields and indexes, and keeps finished ones in a cache
 * shared by all threads. A description runs its loaders when its fields or indexes are first asked
 * for. GetCachedTableMetadata looks a table up under a shared lock, reads it from the database
 * without the lock, completes it with LoadAll and then inserts it under the exclusive lock. The
 * cache keys begin with the database's identity, which lets ClearCachedTableMetadata drop one
 * database's entries as a single range.
 */
#include "db/table_metadata.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "db/factory_pool.h"
#include "foundation/light_list.h"
#include "foundation/text_compare.h"

namespace qel {
namespace {

// The cast to Interface matters because the objects have two bases: the caller must receive the
// address of the interface part, not that of the object. The reference added here belongs to the
// caller; on a mismatch the output is set to null.
template <typename Interface, typename Object>
HRESULT AnswerInterface(Object* self, const TGUID& wanted, const TGUID& own, void** object) {
  if (wanted == IID_IUnknown || wanted == own) {
    *object = static_cast<Interface*>(self);
    self->AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

[[noreturn]] void IndexError(int32_t index) {
  throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

template <typename Item>
Item& At(std::vector<ComPtr<Item>>& items, int32_t index) {
  // The sign is tested before the conversion to size_t, which would turn -1 into a huge index.
  if (index < 0 || index >= static_cast<int32_t>(items.size())) IndexError(index);
  return *items[static_cast<std::size_t>(index)];
}

// Splits an index's fields text at "," and ";": blanks before an item are skipped, empty
// items dropped, and a part in quotes is never split.
std::vector<std::string> SplitFieldsText(std::string_view text) {
  std::vector<std::string> names;
  std::string current;
  char quote = 0;
  auto flush = [&] {
    if (!current.empty()) names.push_back(std::move(current));
    // A moved-from string has no guaranteed content, so it is cleared before the next item is
    // collected.
    current.clear();
  };
  for (char c : text) {
    // Inside quotes only the same quote character ends the part, and the quotes stay in the item:
    // a; "b,c",,d gives a, "b,c" and d.
    if (quote) {
      current += c;
      if (c == quote) quote = 0;
    } else if (c == ',' || c == ';') {
      flush();
    } else if ((c == ' ' || c == '\t') && current.empty()) {
      continue;
    } else {
      if (c == '"' || c == '\'') quote = c;
      current += c;
    }
  }
  flush();
  return names;
}

// Changes only the 26 ASCII letters, whatever the locale, so the bytes of other characters pass
// through unaltered.
std::string AsciiCase(std::string_view text, bool upper) {
  std::string result(text);
  for (char& c : result) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

}  // namespace

HRESULT TqelFieldMetadata::QueryInterface(const TGUID& iid, void** object) {
  return AnswerInterface<IqelFieldMetadata>(this, iid, IID_IqelFieldMetadata, object);
}

HRESULT TqelIndexMetadata::QueryInterface(const TGUID& iid, void** object) {
  return AnswerInterface<IqelIndexMetadata>(this, iid, IID_IqelIndexMetadata, object);
}

void TqelIndexMetadata::GetFieldName(int32_t index, IqelString** result) {
  if (index < 0 || index >= GetFieldCount()) IndexError(index);
  PutQelString(FieldNames[static_cast<std::size_t>(index)], result);
}

std::string TqelIndexMetadata::FieldsText() const {
  std::string text;
  for (const std::string& name : FieldNames) {
    if (!text.empty()) text += ';';
    text += name;
  }
  return text;
}

void TqelIndexMetadata::GetFieldsText(IqelString** result) { PutQelString(FieldsText(), result); }

ComPtr<TqelTableMetadata> TqelTableMetadata::Create(std::string table_name) {
  ComPtr<TqelTableMetadata> metadata(new TqelTableMetadata());
  metadata->table_name_ = std::move(table_name);
  return metadata;
}

HRESULT TqelTableMetadata::QueryInterface(const TGUID& iid, void** object) {
  return AnswerInterface<IqelTableMetadata>(this, iid, IID_IqelTableMetadata, object);
}

// The flag is set before the loader runs, so a loader that reads the field count does not
// run itself again; a loader that fails leaves what it filled so far.
void TqelTableMetadata::EnsureFieldsLoaded() {
  if (fields_loaded_) return;
  fields_loaded_ = true;
  if (OnLoadFields) OnLoadFields(*this);
}

void TqelTableMetadata::EnsureIndexesLoaded() {
  if (indexes_loaded_) return;
  indexes_loaded_ = true;
  if (OnLoadIndexes) OnLoadIndexes(*this);
}

int32_t TqelTableMetadata::GetFieldCount() {
  EnsureFieldsLoaded();
  return static_cast<int32_t>(fields_.size());
}

// The reference does not add to the field's count: it must not be used after ClearFields, or an
// AddField of the same name, has released the field.
TqelFieldMetadata& TqelTableMetadata::Field(int32_t index) {
  EnsureFieldsLoaded();
  return At(fields_, index);
}

TqelIndexMetadata& TqelTableMetadata::Index(int32_t index) {
  EnsureIndexesLoaded();
  return At(indexes_, index);
}

void TqelTableMetadata::GetField(int32_t index, IqelFieldMetadata** result) {
  TqelFieldMetadata& field = Field(index);
  // The caller gets a counted reference of its own and must release it; the field then outlives a
  // clearing of the list.
  field.AddRef();
  *result = &field;
}

int32_t TqelTableMetadata::GetIndexCount() {
  EnsureIndexesLoaded();
  return static_cast<int32_t>(indexes_.size());
}

void TqelTableMetadata::GetIndex(int32_t index, IqelIndexMetadata** result) {
  TqelIndexMetadata& item = Index(index);
  item.AddRef();
  *result = &item;
}

// An unknown name arrives at GetField as -1 and so raises "List index out of bounds (-1)" instead
// of answering null.
void TqelTableMetadata::FieldByName(const char* name, IqelFieldMetadata** result) {
  GetField(IndexOfField(name), result);
}

// Compares without regard to case, unlike field_positions_, so where two names differ only in case
// the first one added is found.
int32_t TqelTableMetadata::IndexOfField(const char* name) {
  EnsureFieldsLoaded();
  const std::string_view wanted = TextArg(name);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (CompareTextAscii(fields_[i]->Name, wanted) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

// The primary key is recognised by its name alone: a back end must give that index the table's own
// name, or -1 is answered.
int32_t TqelTableMetadata::PrimaryKeyIndex() {
  EnsureIndexesLoaded();
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    if (CompareTextAscii(indexes_[i]->Name, table_name_) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

// Resetting the flag makes the next access run the loader again. After LoadAll there is no loader
// left, and the list stays empty until AddIndex fills it.
void TqelTableMetadata::ClearIndexes() {
  indexes_.clear();
  indexes_loaded_ = false;
}

void TqelTableMetadata::ClearFields() {
  fields_.clear();
  // The positions must go together with the list: a stale one would make AddField write to a slot
  // that no longer exists.
  field_positions_.clear();
  fields_loaded_ = false;
}

void TqelTableMetadata::LoadAll() {
  // Unless load_indexes_ is set, indexes not yet asked for are left unread, and once the loaders
  // are dropped below they can no longer be fetched on demand.
  if (load_indexes_) EnsureIndexesLoaded();
  EnsureFieldsLoaded();
  OnLoadFields = nullptr;
  OnLoadIndexes = nullptr;
}

void TqelTableMetadata::AddField(const std::string& name, TFieldType data_type, int32_t size,
                                 int32_t precision, bool required, bool computed,
                                 const std::string& default_value, const std::string& caption,
                                 const std::string& description, bool visible) {
  ComPtr<TqelFieldMetadata> field(new TqelFieldMetadata());
  field->Name = name;
  field->DataType = data_type;
  field->Size = size;
  field->Precision = precision;
  field->Required = required;
  field->Computed = computed;
  field->DefaultValue = default_value;
  field->Caption = caption;
  field->Description = description;
  field->Visible = visible;
  // The position is recorded only for a new name. Adding ID, NAME and ID again finds position 0
  // the second time, replaces that slot and leaves NAME at 1, with a count of 2.
  const auto [position, added] =
      field_positions_.try_emplace(name, static_cast<int32_t>(fields_.size()));
  if (added) {
    fields_.push_back(std::move(field));
  } else {
    fields_[static_cast<std::size_t>(position->second)] = std::move(field);
  }
}

// Indexes are appended without a look at their names, so adding the same one twice lists it twice.
void TqelTableMetadata::AddIndex(const std::string& name, std::string_view fields_text,
                                 const std::string& filter, bool clustered, bool descending,
                                 bool unique) {
  ComPtr<TqelIndexMetadata> index(new TqelIndexMetadata());
  index->Name = name;
  index->FieldNames = SplitFieldsText(fields_text);
  index->Filter = filter;
  index->Clustered = clustered;
  index->Descending = descending;
  index->Unique = unique;
  indexes_.push_back(std::move(index));
}

// The cache. Keys are the database's identity, a zero byte and the table name in upper
// case (ASCII), so "orders" finds "ORDERS" of the same database only.
namespace {

struct TMetadataCache {
  std::shared_mutex lock;  // shared by lookups, which every call that reads a table makes
  // The map has to be an ordered one: ClearCachedTableMetadata relies on the keys of one database
  // lying side by side.
  std::map<std::string, ComPtr<IqelTableMetadata>> entries;
};

TMetadataCache& Cache() {
  static TMetadataCache cache;
  return cache;
}

// Appends the database's identity to `out`: its GUID, else its dialect and alias.
void AppendDatabaseIdentity(IqelConnection* connection, std::string& out) {
  ComPtr<IqelString> guid;
  connection->GetDatabaseGuid(guid.Receive());
  if (guid && guid->GetLength() > 0) {
    out.append("GUID:").append(guid->GetText(), static_cast<std::size_t>(guid->GetLength()));
    return;
  }
  // The different leading words keep a GUID from ever matching an alias. The alias is upper-cased,
  // so its spelling does not split one database's entries.
  out.append("ALIAS:")
      .append(ReadText([&](IqelString** r) { connection->GetDialect(r); }))
      .append(1, ':')
      .append(AsciiCase(ReadText([&](IqelString** r) { connection->GetDataSourceName(r); }), true));
}

// The identity and the table name upper-cased, in one string: the lookup of every table a
// call reads makes one, in the calling thread's own buffer.
const std::string& CacheKey(IqelConnection* connection, std::string_view table_name) {
  // The reference returned is good only until the next call on the same thread, which overwrites
  // the buffer; whoever needs the key longer must copy it.
  thread_local std::string key;
  key.clear();
  AppendDatabaseIdentity(connection, key);
  key.append(1, '\0');
  for (const char c : table_name) key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  return key;
}

ComPtr<IqelTableMetadata> ReadMetadata(IqelConnection* connection, const std::string& table,
                                       bool with_indexes) {
  ComPtr<IqelTableMetadata> metadata;
  connection->GetTableMetadata(table.c_str(), with_indexes, metadata.Receive());
  return metadata;
}

}  // namespace

ComPtr<IqelTableMetadata> GetCachedTableMetadata(IqelConnection* connection,
                                                  std::string_view table_name,
                                                  bool with_indexes) {
  TMetadataCache& cache = Cache();
  {
    // The key is built before the lock is taken, because building it calls into the connection.
    const std::string& key = CacheKey(connection, table_name);
    std::shared_lock guard(cache.lock);
    if (auto found = cache.entries.find(key); found != cache.entries.end()) return found->second;
  }
  // The database is read without the lock: two threads may load one table at once, and
  // the first to insert wins.
  ComPtr<IqelTableMetadata> metadata =
      ReadMetadata(connection, AsciiCase(table_name, true), with_indexes);
  // Asking for the count runs a pending field loader. No fields under the upper-case name leads to
  // a second try in lower case, for databases that tell the two apart.
  if (!metadata || metadata->GetFieldCount() == 0) {
    metadata = ReadMetadata(connection, AsciiCase(table_name, false), with_indexes);
  }
  if (!metadata) return metadata;
  // Loaders may read the database too: finish them before taking the lock.
  metadata->LoadAll();
  // Built anew and copied, since the reads in between may have reused this thread's key buffer.
  const std::string key = CacheKey(connection, table_name);

  std::lock_guard guard(cache.lock);
  // Another thread may have inserted the table meanwhile; its entry is returned and this one
  // dropped, so that callers share one object.
  if (auto found = cache.entries.find(key); found != cache.entries.end()) return found->second;
  // A table without fields is returned but not kept, so that one created later under this name is
  // read afresh.
  if (metadata->GetFieldCount() > 0 && table_name.find("TMP_") == std::string_view::npos) {
    cache.entries.emplace(key, metadata);
  }
  return metadata;
}

void ClearCachedTableMetadata(IqelConnection* connection) {
  std::string prefix;
  AppendDatabaseIdentity(connection, prefix);
  // The closing zero byte keeps an alias SALES from also clearing the entries of SALES2.
  prefix.append(1, '\0');
  {
    TMetadataCache& cache = Cache();
    std::lock_guard guard(cache.lock);
    // Starts at the first key not below the prefix and stops at the first that lacks it. Erasing
    // invalidates the iterator, so the loop goes on from the one erase returns.
    for (auto it = cache.entries.lower_bound(prefix);
         it != cache.entries.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
      it = cache.entries.erase(it);
    }
  }
  // The translator keeps the fields of the tables it checked: a table made or changed now
  // must be read again.
  ForgetTranslatedSql();
}

void ClearAllCachedTableMetadata() {
  TMetadataCache& cache = Cache();
  std::lock_guard guard(cache.lock);
  // Callers that still hold an entry keep it alive through their own reference.
  cache.entries.clear();
}

// Asks the connection on every call and bypasses the cache, so the answer does not depend on what
// was read earlier.
bool TableNameExists(IqelConnection* connection, std::string_view table_name) {
  ComPtr<IqelString> packed;
  connection->GetTableNames(true, false, packed.Receive());
  for (const std::string& name : ReadTableNames(packed.Get())) {
    if (CompareTextAscii(name, table_name) == 0) return true;
  }
  return false;
}

}  // namespace qel
