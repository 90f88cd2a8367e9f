// Table fields and translator options read from a connection.
#include "script/connection_fields.h"

#include "db/table_metadata.h"

namespace qel {

TTableFieldsSource TableFieldsOfConnection(IqelConnection* connection) {
  TTableFieldsSource source;
  source.database = ReadText([&](IqelString** r) { connection->GetDatabaseGuid(r); });
  source.load = [connection](const std::string& table, std::vector<TTableFieldInfo>& fields) {
    ComPtr<IqelTableMetadata> metadata;
    connection->GetTableMetadata(table.c_str(), false, metadata.Receive());
    if (!metadata) return false;
    const int32_t count = metadata->GetFieldCount();
    for (int32_t i = 0; i < count; ++i) {
      ComPtr<IqelFieldMetadata> field;
      metadata->GetField(i, field.Receive());
      if (!field) continue;
      TTableFieldInfo info;
      info.name = ReadText([&](IqelString** r) { field->GetName(r); });
      info.data_type = field->GetDataType() & 0x7F;
      info.size = field->GetSize();
      fields.push_back(std::move(info));
    }
    // A table has at least one column: none means the database has no such table (yet),
    // and a table made later must not be remembered as empty.
    return !fields.empty();
  };
  source.changed = [connection] { ClearCachedTableMetadata(connection); };
  return source;
}

TTranslatorOptions ToTranslatorOptions(TFilterOptionBits bits) {
  TTranslatorOptions options;
  for (size_t n = 0; n < options.size(); ++n) {
    if (bits & (TFilterOptionBits{1} << n)) options.set(n);
  }
  return options;
}

}  // namespace qel
