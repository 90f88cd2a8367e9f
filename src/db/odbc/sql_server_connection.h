// The SQL Server dialect of the ODBC back end: its own connection string (the driver
// named by the data source, else the newest of the vendor's drivers installed), session
// settings, table metadata read lazily from the catalogue views, temporary tables made
// from the script engine's column notation and remembered with their columns, savepoints,
// database-wide named locks (rows of qelsys_mutex held by a second connection), and the
// translator options that the database's compatibility level allows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/data_source.h"
#include "db/odbc/odbc_connection.h"
#include "foundation/field_type.h"
#include "db/odbc/odbc_table_lock.h"

namespace qel {

// A column of a temporary table as this connection made it.
struct TTmpFieldDef {
  std::string Name;
  int32_t Size = 0;
  int32_t Precision = 0;
  std::string TypeName;
  bool Required = false;
};

struct TTmpDef {
  std::vector<TTmpFieldDef> Fields;
};

// A temporary table's column body in the script engine's notation rewritten for SQL
// Server, and its columns.
struct TMssqlTempTableBody {
  std::string Sql;
  TTmpDef Definition;
};
TMssqlTempTableBody RewriteMssqlTempTableBody(const std::string& body);

// The field type of a catalogue type name (compared with case) and column size.
TFieldType MssqlFieldType(const std::string& type_name, int32_t size);

// A column default as the catalogue keeps it, without its enclosing parentheses.
std::string MssqlColumnDefault(std::string definition);

// The connection-string entries of a data source read with its server part, for a driver
// name ("ODBC Driver 17 for SQL Server", "FreeTDS", ...).
std::vector<std::pair<std::string, std::string>> MssqlConnectionParams(const TDataSourceInfo& info,
                                                                       int32_t access_intent,
                                                                       bool mars,
                                                                       const std::string& driver);

// The drivers tried in order: the data source's option "driver" alone when given, else
// the vendor's drivers 17, 13 and 11 (the next one only when the driver manager does not
// know the former).
std::vector<std::string> MssqlDriverCandidates(const TDataSourceInfo& info);
// Whether a refused connection says that its driver is not installed.
bool MssqlDriverMissing(const ESQLerror& error);

class TqelSQLSERVERConnection final : public TqelODBCConnection {
 public:
  TqelSQLSERVERConnection();
  ~TqelSQLSERVERConnection() override;

  void GetTableNames(bool reserved, bool include_views, IqelString** result) override;
  void AcquireTempTable(const char* body, const char* global, IqelString** table) override;
  void BeginSavePoint(const char* name) override;
  void RollBackToSavePoint(const char* name) override;
  void GetFilterOptions(bool force_compatibility, TFilterOptionBits* result) override;
  int32_t GetCapabilities() override { return kCapabilityBatchParams; }
  void DbLock(const char* name) override;
  void DbUnlock() override;
  bool GetModified() override;
  void CancelRunningStatements() override;

  // Set by the factory before the connection opens.
  void Configure(bool mars, bool cache_queries, const std::string& database_name);
  // How the second connection that holds database locks is opened (by default through the
  // registered factory of the dialect, for the same data source).
  void SetLockHolderOpener(TOdbcTableLock::TOpenHolder open_holder);
  int32_t CompatibilityLevel() const { return compatibility_level_; }
  int32_t DbLockDepth() const { return table_lock_.Depth(); }
  // The columns of a temporary table this connection made; null when it made none so named.
  const TTmpDef* TempTableDef(const std::string& name) const;

 protected:
  void LoadTableMetadata(const std::string& table, TqelTableMetadata& metadata) override;
  void EndTransactionCleanup() override;
  void DropWorkTables() override;
  void AfterConnect() override;

 private:
  void LoadFields(TqelTableMetadata& metadata);
  void LoadIndexes(TqelTableMetadata& metadata);
  IqelQuery& MetadataQuery();
  // Closes the catalogue query and gives it the text unless it has it already.
  void SetMetadataSql(const std::string& sql);

  int32_t compatibility_level_ = 12;
  std::string database_name_;
  ComPtr<IqelQuery> metadata_query_;
  std::string metadata_sql_;
  std::unordered_map<std::string, TTmpDef> temp_table_defs_;
  TOdbcTableLock table_lock_;
  // Metadata loaders outlive nothing: they hold this token's weak side and refuse to run
  // once the connection is gone.
  std::shared_ptr<TqelSQLSERVERConnection*> alive_;
};

// The "MSSQL" factory.
ComPtr<IqelConnectionFactory> MakeMSSQLConnectionFactory();

// What the factory does once the data source is read (tests give the record directly).
ComPtr<IqelConnection> CreateMSSQLConnection(const std::string& alias, int32_t access_intent,
                                             const TDataSourceInfo& info);

}  // namespace qel
