/*
 * Answers a universe's questions about table names and columns from the database connection its
 * owner has set, and takes its documents from a meta storage handed over at construction.
 */
#include "datapool/direct_universe.h"

#include "foundation/exception.h"
#include "multidim/documents/meta_loader.h"
#include "multidim/storage/meta_storage_direct.h"

namespace qel {

TqelMDUniverseDirect::TqelMDUniverseDirect()
    : TqelMDUniverseDirect(TMDOMetaStorageDirect::Create()) {}

TqelMDUniverseDirect::TqelMDUniverseDirect(ComPtr<IMDOMetaStorage> storage) {
  UseMetaStorage(*this, std::move(storage));
}

// Looks at the connection on each call, since the owner may set or clear it between uses; the
// error names the universe's file.
IqelConnection& TqelMDUniverseDirect::Connected() {
  if (!Connection) {
    throw Exception("The universe " + FileName() + " has no database connection");
  }
  return *Connection;
}

void TqelMDUniverseDirect::GetTableNames(std::vector<std::string>& names) {
  IqelConnection& connection = Connected();
  ComPtr<IqelString> packed;
  connection.GetTableNames(true, true, packed.Receive());
  // Names are added behind whatever the caller's list already holds; it is not cleared.
  for (std::string& name : ReadTableNames(packed.Get())) names.push_back(std::move(name));
}

void TqelMDUniverseDirect::GetTableFields(const std::string& table_name, TFieldsList& fields) {
  IqelConnection& connection = Connected();
  ComPtr<IqelTableMetadata> metadata;
  connection.GetTableMetadata(table_name.c_str(), false, metadata.Receive());
  const int32_t count = metadata->GetFieldCount();
  for (int32_t i = 0; i < count; ++i) {
    ComPtr<IqelFieldMetadata> field;
    metadata->GetField(i, field.Receive());
    TFieldsSchema& schema = fields.emplace_back();
    schema.Name = ReadText([&](IqelString** r) { field->GetName(r); });
    // The type code is narrowed to one byte in the schema.
    schema.DataType = static_cast<uint8_t>(field->GetDataType());
    schema.Size = field->GetSize();
  }
}

}  // namespace qel
