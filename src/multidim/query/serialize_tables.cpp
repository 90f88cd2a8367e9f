// Sorted, case-ignoring name lists; see serialize_tables.h.
#include "multidim/query/serialize_tables.h"

#include <algorithm>

#include "multidim/model/model_text.h"
#include "multidim/model/small_lists.h"

namespace qel {

namespace {

// The entry named name in a list sorted by names, made by make on first use.
template <class List, class NameOf, class Make>
auto& FindOrInsert(List& list, const std::string& name, NameOf name_of, Make make) {
  // Finds the first entry not below name, which is either the match or the place to insert. With A
  // and C in the list, b lands before C; a later B finds that same entry, which keeps its first
  // spelling.
  auto it = std::lower_bound(list.begin(), list.end(), name,
                             [&](const auto& entry, const std::string& key) {
                               return CompareNames(name_of(entry), key) < 0;
                             });
  // The entry is made only on a miss, and insert's result replaces the old iterator, which the
  // insertion made invalid.
  if (it == list.end() || CompareNames(name_of(*it), name) != 0) it = list.insert(it, make());
  return *it;
}

template <class List>
void CheckIndex(const List& list, int32_t index) {
  // The sign is tested before the cast, which would turn a negative index into a huge one. Callers
  // index right after this, so RaiseListIndexError must not return.
  if (index < 0 || static_cast<size_t>(index) >= list.size()) RaiseListIndexError(index);
}

}  // namespace

TSerializeField& TSerializeTbls::GetField(const std::string& name) {
  // Entries are held by pointer, so a returned reference stays good when later columns move the
  // vector's contents.
  return *FindOrInsert(
      fields_, name, [](const auto& field) -> const std::string& { return field->Name; },
      [&] {
        return std::make_unique<TSerializeField>(TSerializeField{name, ""});
      });
}

TSerializeField& TSerializeTbls::GetFieldItem(int32_t index) const {
  CheckIndex(fields_, index);
  return *fields_[static_cast<size_t>(index)];
}

TSerializeTbls& TSerializeTblsList::GetTable(const std::string& name) {
  return *FindOrInsert(
      tables_, name, [](const auto& table) -> const std::string& { return table->TableName(); },
      [&] { return std::make_unique<TSerializeTbls>(name); });
}

TSerializeTbls& TSerializeTblsList::GetItem(int32_t index) const {
  CheckIndex(tables_, index);
  return *tables_[static_cast<size_t>(index)];
}

std::vector<std::string> TSerializeTblsList::GetNames() const {
  std::vector<std::string> names;
  for (const auto& table : tables_) names.push_back(table->TableName());
  return names;
}

std::vector<std::string>& TDimTablesList::GetFields(const std::string& table_name) {
  // Entries are stored by value here, so the returned reference holds only until another table is
  // added. Callers that change the list must keep it sorted for AddField.
  return FindOrInsert(
             tables_, table_name,
             [](const TEntry& entry) -> const std::string& { return entry.Name; },
             [&] {
               return TEntry{table_name, {}};
             })
      .Fields;
}

void TDimTablesList::AddField(const std::string& table_name, const std::string& field_name) {
  // No table is added between finding the list and searching it, so the reference stays good; a
  // field already present changes nothing.
  FindOrInsert(
      GetFields(table_name), field_name,
      [](const std::string& field) -> const std::string& { return field; },
      [&] { return field_name; });
}

const std::string& TDimTablesList::Name(int32_t index) const {
  CheckIndex(tables_, index);
  return tables_[static_cast<size_t>(index)].Name;
}

const std::vector<std::string>& TDimTablesList::Fields(int32_t index) const {
  CheckIndex(tables_, index);
  return tables_[static_cast<size_t>(index)].Fields;
}

int32_t TDimTablesList::IndexOf(std::string_view table_name) const {
  // A plain scan that, unlike GetFields, adds nothing for an unknown table and answers -1.
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (SameName(tables_[i].Name, table_name)) return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace qel
