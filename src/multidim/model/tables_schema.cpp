// Table schemas and their list; see tables_schema.h.
#include "multidim/model/tables_schema.h"

#include <algorithm>

#include "foundation/exception.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_loader.h"
#include "multidim/model/model_text.h"
#include "multidim/model/small_lists.h"
#include "multidim/model/universe.h"

namespace qel {

// Holds the names and columns of a model object's tables and answers look-ups over them. A schema
// enters the universe's table list on construction and leaves it on destruction, so the object and
// its universe must still be there at that moment. Columns are fetched late: counting and finding
// go through LoadFields, which asks the loader's cache, then the universe, and remembers that it
// tried. List look-ups run front to back and return pointers the list still owns.
TTablesSchema::TTablesSchema(TMDO* mdo) : mdo_(mdo) {
  if (mdo_ != nullptr && mdo_->Universe() != nullptr) mdo_->Universe()->RegisterTable(this);
}

TTablesSchema::~TTablesSchema() {
  if (mdo_ != nullptr && mdo_->Universe() != nullptr) mdo_->Universe()->UnregisterTable(this);
}

std::string TTablesSchema::SourceName() const {
  return ColumnSource.empty() ? ColumnPart(name_) : ColumnSource;
}

std::string TTablesSchema::PhysicalTableName() const {
  return PhysicalName.empty() ? ColumnPart(name_) : PhysicalName;
}

void TTablesSchema::LoadFields() {
  if (fields_loaded_) return;
  // Set before any work, so the attempt is made once even when it stops early or GetTableFields
  // throws; later calls see whatever fields_ holds by then.
  fields_loaded_ = true;
  // Columns put in by AddField win over those of the source, and a contract or method table does
  // not ask the source at all.
  if (mdo_ == nullptr || name_.empty() || !fields_.empty() || IsContract != 0 ||
      !MethodName.empty() || mdo_->Universe() == nullptr) {
    return;
  }
  TMDUniverse& universe = *mdo_->Universe();
  const std::string source = ColumnSource.empty() ? ColumnPart(name_) : ColumnSource;
  const std::string key = "dbschema.fields." + source;
  TMDModelLoader* loader = universe.Loader();
  std::shared_ptr<const TFieldsList> columns = loader != nullptr ? loader->FindColumns(key) : nullptr;
  if (columns == nullptr) {
    auto asked = std::make_shared<TFieldsList>();
    universe.GetTableFields(source, *asked);
    columns = std::move(asked);
  }
  // Copied before the shared list moves on to the loader, so AddField or ClearFields on this
  // schema leaves the shared list alone.
  fields_ = *columns;
  if (loader != nullptr) loader->KeepColumns(key, std::move(columns));
}

void TTablesSchema::Assign(TTablesSchema& source) {
  if (&source == this) return;
  source.LoadFields();
  // Already true after the load above, so the copy does not query the source again, even when the
  // source had no columns.
  fields_loaded_ = source.fields_loaded_;
  ContractName = source.ContractName;
  name_ = source.name_;
  QualifiedName = source.QualifiedName;
  PhysicalName = source.PhysicalName;
  ColumnSource = source.ColumnSource;
  MethodName = source.MethodName;
  IsContract = source.IsContract;
  TemporaryName = source.TemporaryName;
  ClassUnion = source.ClassUnion;
  SourceText = source.SourceText;
  fields_.clear();
  for (const TFieldsSchema& field : source.fields_) AddField(field.Name, field.DataType, field.Size);
}

void TTablesSchema::AddField(std::string name, uint8_t data_type, int32_t size) {
  TFieldsSchema field;
  field.Name = std::move(name);
  field.DataType = data_type;
  field.Size = size;
  fields_.push_back(std::move(field));
}

int32_t TTablesSchema::FieldCount() {
  LoadFields();
  return static_cast<int32_t>(fields_.size());
}

const TFieldsSchema& TTablesSchema::GetField(int32_t index) {
  LoadFields();
  if (index < 0 || index >= static_cast<int32_t>(fields_.size())) RaiseListIndexError(index);
  // The reference points into fields_, so a later AddField or ClearFields can invalidate it.
  return fields_[static_cast<size_t>(index)];
}

const TFieldsSchema* TTablesSchema::FindField(std::string_view name) {
  LoadFields();
  for (const TFieldsSchema& field : fields_) {
    if (SameName(field.Name, name)) return &field;
  }
  return nullptr;
}

const TFieldsSchema& TTablesSchema::FieldByName(std::string_view name) {
  if (const TFieldsSchema* field = FindField(name)) return *field;
  throw Exception("Field " + std::string(name) + " not found in table " + name_);
}

// ---- TMDOTablesList ----

void TMDOTablesList::Assign(const TMDOTablesList& other) {
  if (&other == this) return;
  Clear();
  // Each new table is made with this list's own mdo_, so it registers in that object's universe
  // and not in the one of the list copied from.
  for (const auto& table : other.items_) AddTable().Assign(*table);
}

int32_t TMDOTablesList::CountBySource(std::string_view source) const {
  return static_cast<int32_t>(std::count_if(items_.begin(), items_.end(), [&](const auto& table) {
    return SameName(table->SourceName(), source);
  }));
}

TTablesSchema* TMDOTablesList::GetBySource(int32_t n, std::string_view source) const {
  for (const auto& table : items_) {
    // The && lowers n on a match only: with sources A, B, A and n = 1, the first A brings n to 0,
    // B is passed over and the second A is returned.
    if (SameName(table->SourceName(), source) && n-- == 0) return table.get();
  }
  return nullptr;
}

TTablesSchema* TMDOTablesList::FindByName(std::string_view name) const {
  for (const auto& table : items_) {
    if (SameName(ModelPart(table->Name()), name) ||
        (!table->QualifiedName.empty() && SameName(table->QualifiedName, name))) {
      return table.get();
    }
  }
  return nullptr;
}

TTablesSchema* TMDOTablesList::FindTable(std::string_view physical_name,
                                         std::string_view source) const {
  for (const auto& table : items_) {
    if (!SameName(table->PhysicalTableName(), physical_name)) continue;
    if (source.empty() || table->SourceName() == source) return table.get();
  }
  return nullptr;
}

}  // namespace qel
