/*
 * Reads, counts and inserts the rows of QELSEC_ITEMS through one of two back ends behind the same
 * interface. OpenDataSource picks the back end from the data source's type: Firebird files are
 * driven directly, other types through a connection from the factory registry. Both classes start
 * their transaction in the constructor, so counting, loading and inserting share it. An object
 * destroyed before Commit rolls its inserts back, which is how a failure halfway leaves the table
 * unchanged.
 */
#include "item_table.h"

#include <stdexcept>

#include "db/ascii_names.h"
#include "db/connection_factory_registry.h"
#include "db/data_source.h"
#include "db/db_interfaces.h"
#include "db/firebird/ib_database.h"
#include "db/firebird/ib_sql.h"
#include "db/odbc/odbc_connection.h"
#include "foundation/field_type.h"
#include "recordset/boundary_string.h"
#include "recordset/var_data.h"

namespace qelmkusers {
namespace {

constexpr char kCount[] = "select count(*) from QELSEC_ITEMS";
constexpr char kLoad[] = "select NOME, DATA from QELSEC_ITEMS";
constexpr char kInsert[] =
    "insert into QELSEC_ITEMS (NOME, DATA, CHECKSUM, LOGIN, GRUPO, FUNCIONARIO) "
    "values (:nome, :data, :checksum, :login, :grupo, :funcionario)";
// Starts with a line break because it is appended to the database's own message.
constexpr char kMissingTable[] =
    "\n(a database made before the table QELSEC_ITEMS existed lacks it: delete the database "
    "to make it anew)";

// The value of a text column: null when absent or empty.
const std::string* TextValue(const qel::TStorageValues& values, const char* name) {
  const auto found = values.find(name);
  return found == values.end() || found->second.empty() ? nullptr : &found->second;
}

class TFirebirdItems final : public TItemTable {
 public:
  explicit TFirebirdItems(const std::string& path) : transaction_(db_) {
    db_.DatabaseName = path;
    // With the character set NONE, Firebird passes text through as bytes, without converting it.
    db_.Params = {"user_name=SYSDBA", "lc_ctype=NONE"};
    db_.Open();
    transaction_.StartTransaction();
  }
  ~TFirebirdItems() override {
    if (transaction_.InTransaction()) transaction_.Rollback();
  }
  int64_t Count() override {
    qel::TIBSQL sql(db_, &transaction_);
    sql.SetSQL(kCount);
    // A missing table first shows when the statement runs, so the hint is added to whatever error
    // comes, whatever its cause.
    try {
      sql.ExecQuery();
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(e.what()) + kMissingTable);
    }
    // A count without grouping yields exactly one row, even for an empty table, so no end check is
    // needed.
    return sql.FieldAsInt64(0);
  }
  std::map<std::string, std::string> Load() override {
    std::map<std::string, std::string> items;
    qel::TIBSQL sql(db_, &transaction_);
    sql.SetSQL(kLoad);
    sql.ExecQuery();
    // Columns go by their position in kLoad: 0 is NOME, 1 is DATA. Should a name occur twice, the
    // row read last wins.
    for (; !sql.Eof(); sql.Next()) items[sql.FieldAsString(0)] = sql.ReadBlob(1);
    return items;
  }
  void Insert(const std::string& name, const std::string& bytes,
              const qel::TStorageValues& values) override {
    qel::TIBSQL sql(db_, &transaction_);
    sql.SetSQL(kInsert);
    sql.Prepare();
    auto text = [&sql](const char* param, const std::string* value) {
      const size_t index = static_cast<size_t>(sql.ParamIndex(param));
      if (value == nullptr) sql.SetParamNull(index);
      else sql.SetParamString(index, *value);
    };
    text("nome", &name);
    // The blob is written first; the row then stores only its id.
    sql.SetParamBlobId(static_cast<size_t>(sql.ParamIndex("data")), sql.WriteBlob(bytes));
    // Taken over the same bytes that go into DATA; the two must change together.
    sql.SetParamInt64(static_cast<size_t>(sql.ParamIndex("checksum")), qel::ItemChecksum(bytes));
    text("login", TextValue(values, "LOGIN"));
    // The column and the value differ in name here: GRUPO is filled from GROUP.
    text("grupo", TextValue(values, "GROUP"));
    text("funcionario", TextValue(values, "FUNCIONARIO"));
    sql.ExecQuery();
  }
  // Closes the database too, so this must be the last call on the object.
  void Commit() override {
    transaction_.Commit();
    db_.Close();
  }

 private:
  qel::TIBDatabase db_;
  // Declared after db_, which it refers to, so that it is built after it and destroyed before it.
  qel::TIBTransaction transaction_;
};

class TConnectionItems final : public TItemTable {
 public:
  explicit TConnectionItems(qel::ComPtr<qel::IqelConnection> connection)
      : connection_(std::move(connection)) {
    connection_->StartTransaction();
  }
  ~TConnectionItems() override {
    if (connection_->InTransaction()) connection_->Rollback();
  }
  int64_t Count() override {
    qel::ComPtr<qel::IqelQuery> query;
    try {
      // Creating the query is inside the try as well, so an error raised while the statement is
      // set also gets the hint.
      query = Query(kCount);
      query->Open();
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(e.what()) + kMissingTable);
    }
    return Value(query, 0).AsInt64();
  }
  std::map<std::string, std::string> Load() override {
    std::map<std::string, std::string> items;
    qel::ComPtr<qel::IqelQuery> query = Query(kLoad);
    query->Open();
    qel::ComPtr<qel::IqelFields> fields;
    query->GetFields(fields.Receive());
    for (; !query->Eof(); query->MoveBy(1)) {
      qel::ComPtr<qel::IqelString> bytes;
      fields->GetBlobBytes(1, bytes.Receive());
      items[Value(query, 0).AsString()] = qel::ToStdString(bytes.Get());
    }
    return items;
  }
  void Insert(const std::string& name, const std::string& bytes,
              const qel::TStorageValues& values) override {
    qel::ComPtr<qel::IqelQuery> query = Query(kInsert);
    qel::ComPtr<qel::IqelParams> params;
    query->GetParams(params.Receive());
    auto set = [&params](const char* param, qel::TFieldType type, const qel::VarData& value) {
      params->SetValue(params->IndexOf(param), qel::FieldTypeCode(type), value.In());
    };
    // A null still goes with the string type, so the parameter is typed even without a value.
    auto text = [&set](const char* param, const std::string* value) {
      set(param, qel::TFieldType::kString, value ? qel::VarData(*value) : qel::VarData::Null());
    };
    text("NOME", &name);
    set("DATA", qel::TFieldType::kBlob, qel::VarData(bytes));
    set("CHECKSUM", qel::TFieldType::kInteger, qel::VarData(qel::ItemChecksum(bytes)));
    text("LOGIN", TextValue(values, "LOGIN"));
    text("GRUPO", TextValue(values, "GROUP"));
    text("FUNCIONARIO", TextValue(values, "FUNCIONARIO"));
    query->ExecSQL();
  }
  void Commit() override { connection_->Commit(); }

 private:
  qel::ComPtr<qel::IqelQuery> Query(const char* sql) {
    qel::ComPtr<qel::IqelQuery> query;
    connection_->NewQuery(query.Receive());
    query->SetSQL(sql);
    return query;
  }
  static qel::VarData Value(qel::ComPtr<qel::IqelQuery>& query, int32_t index) {
    qel::ComPtr<qel::IqelFields> fields;
    query->GetFields(fields.Receive());
    qel::VarData value;
    fields->GetValue(index, value.Out());
    return value;
  }

  qel::ComPtr<qel::IqelConnection> connection_;
};

}  // namespace

std::unique_ptr<TItemTable> OpenFirebirdFile(const std::string& path) {
  return std::make_unique<TFirebirdItems>(path);
}

std::unique_ptr<TItemTable> OpenDataSource(const std::string& alias) {
  qel::TDataSourceInfo info;
  qel::GetDataSourceInfo(alias, info);
  if (info.Database.empty())
    throw std::runtime_error("unknown data source \"" + alias + "\" in " +
                             qel::GetDataSourcesFileName());
  const std::string type = qel::UpperAscii(info.DbType);
  // The first test matches a prefix, the second the whole name: "Firebird3" becomes "FIREBIRD3"
  // and passes, while "INTRBASE2" would go on to the factories. Only the database path is taken
  // from the data source here.
  if (type.rfind("FIREBIRD", 0) == 0 || type == "INTRBASE") return OpenFirebirdFile(info.Database);
  // Must come before the lookup below, which can find only registered factories.
  qel::RegisterODBCConnectionFactories();
  qel::ComPtr<qel::IqelConnectionFactory> factory = qel::GetConnectionFactory(info.DbType);
  if (!factory) throw std::runtime_error("no database access of the type " + info.DbType);
  qel::ComPtr<qel::IqelConnection> connection;
  // The factory gets the alias, not the path.
  factory->CreateConnection(alias.c_str(), 0, connection.Receive());
  return std::make_unique<TConnectionItems>(std::move(connection));
}

}  // namespace qelmkusers
