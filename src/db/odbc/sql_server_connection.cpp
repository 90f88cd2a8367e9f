// The SQL Server dialect and its factory.
#include "db/odbc/sql_server_connection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "db/ascii_names.h"
#include "db/connection_factory_registry.h"
#include "db/data_source.h"
#include "db/table_metadata.h"
#include "foundation/exception.h"
#include "foundation/log_files.h"
#include "foundation/secure_random.h"
#include "foundation/trimmed.h"
#include "platform/message_loop.h"
#include "recordset/var_data.h"

namespace qel {
namespace {

// Connects to SQL Server through ODBC and answers the questions that need this server's own SQL:
// catalogue, temporary tables, savepoints and named locks. The factory reads the data source
// record and calls CreateMSSQLConnection, which configures the object, tries driver names in turn
// and then opens the database. AfterConnect sets up the session and finds the compatibility level,
// which later decides the translator options and the aggregate LoadIndexes uses. Table metadata is
// loaded lazily through callbacks into the connection, with one query object shared by most
// catalogue reads. Named locks live on a second connection and are released when the transaction
// ends.
constexpr const char* kMssqlDialect = "MSSQL";
// The vendor's drivers, newest first, tried when the data source names none.
constexpr const char* kMssqlVendorDrivers[] = {"ODBC Driver 17 for SQL Server",
                                               "ODBC Driver 13 for SQL Server",
                                               "ODBC Driver 11 for SQL Server"};
// Translator options of every level: qualified names and grouping as the server writes
// them, string_agg (32) from level 14 on; older levels take 26 and 33 instead.
constexpr int kMssqlOptions[] = {5, 7, 8, 16, 20, 24, 27, 28, 29, 30, 32, 35, 36};

// Works byte by byte and never changes the length, which MssqlReplaceNoCase relies on. The cast to
// unsigned char is needed because std::tolower is undefined for negative values, which bytes above
// 127 can be in a plain char.
std::string MssqlLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool MssqlContainsNoCase(const std::string& text, const std::string& part) {
  return MssqlLower(text).find(MssqlLower(part)) != std::string::npos;
}

// Replaces every occurrence of `from` (any ASCII case) with `to`.
std::string MssqlReplaceNoCase(const std::string& text, const std::string& from, const std::string& to) {
  // The search runs on a lower-case copy while the pieces are cut from the original, so text
  // outside the matches keeps its case. Positions agree because both have the same length. `from`
  // must not be empty, since the search would then never move forward.
  const std::string lower = MssqlLower(text);
  const std::string key = MssqlLower(from);
  std::string out;
  size_t at = 0;
  for (size_t found; (found = lower.find(key, at)) != std::string::npos; at = found + key.size())
    out += text.substr(at, found - at) + to;
  return out + text.substr(at);
}

// A cell of a catalogue row as text ("" when null).
std::string MssqlCellText(IqelFields& fields, int32_t index) {
  VarData value;
  fields.GetValue(index, value.Out());
  if (value.IsNull() || value.IsEmpty()) return {};
  if (value.IsText()) return value.AsString();
  // Whole numbers are written without decimals so that they compare and parse as integers: 140.0
  // gives "140", while 12.5 gives "12.500000".
  const double real = value.AsDouble();
  if (real == static_cast<double>(value.AsInt64())) return std::to_string(value.AsInt64());
  return std::to_string(real);
}

// A catalogue flag: a bit, a number or "true"/"1" as text.
bool MssqlCellFlag(IqelFields& fields, int32_t index) {
  VarData value;
  fields.GetValue(index, value.Out());
  // Text other than "true" counts by its numeric value: "1" is true, while "0", "false" and "" are
  // false, because std::atof returns 0 for text that does not start with a number.
  if (value.IsText()) {
    const std::string text = MssqlLower(Trimmed(value.AsString()));
    return text == "true" || (!text.empty() && std::atof(text.c_str()) != 0.0);
  }
  return value.AsBool();
}

int32_t MssqlCellInt(IqelFields& fields, int32_t index) {
  VarData value;
  fields.GetValue(index, value.Out());
  if (value.IsText()) return static_cast<int32_t>(std::atol(value.AsString().c_str()));
  return static_cast<int32_t>(value.AsInt64());
}

// Sets the first parameter only, so the statement must already have its text and take the name as
// its one parameter. The name travels as a value, so quotes in it cannot change the statement.
void SetMssqlTextParam(IqelQuery& query, const std::string& value) {
  ComPtr<IqelParams> params;
  query.GetParams(params.Receive());
  const VarData text(value);
  params->SetValue(0, FieldTypeCode(TFieldType::kString), text.In());
}

// The type of a temporary table's column from its declaration ("VARCHAR(10)",
// "numeric(15,2)", "varchar(max)", "INTEGER").
void ReadMssqlDeclaredType(const std::string& declaration, TTmpFieldDef& field) {
  // The type name is the leading run of letters, digits and underscores; `at` stops on the first
  // character after it, and the search for a size starts there.
  size_t at = 0;
  while (at < declaration.size() &&
         (std::isalnum(static_cast<unsigned char>(declaration[at])) || declaration[at] == '_'))
    ++at;
  std::string type = MssqlLower(declaration.substr(0, at));
  // Synonyms are turned into the names the catalogue uses, because MssqlFieldType compares names
  // exactly.
  if (type == "integer") type = "int";
  if (type == "double") type = "float";
  if (type == "dec") type = "decimal";
  field.TypeName = type;
  const size_t open = declaration.find('(', at);
  // Only a parenthesis directly after the type name, blanks aside, holds a size. In "int default
  // (0)" the word "default" lies between them, so the 0 is not taken for a length.
  if (open == std::string::npos || Trimmed(declaration.substr(at, open - at)).size() > 0) return;
  const size_t close = declaration.find(')', open);
  if (close == std::string::npos) return;
  const std::string inside = Trimmed(declaration.substr(open + 1, close - open - 1));
  if (MssqlLower(inside) == "max") {
    // The catalogue also reports -1 as the length of a "max" column, so MssqlFieldType treats
    // declared and catalogued columns alike.
    field.Size = -1;
    return;
  }
  const size_t comma = inside.find(',');
  const int32_t first = static_cast<int32_t>(std::atol(inside.substr(0, comma).c_str()));
  // For these two types the first number is the precision and Size holds the scale:
  // "numeric(15,2)" gives Precision 15 and Size 2, and "numeric(15)" gives Size 0. For other types
  // the first number is the length, as 10 in "varchar(10)".
  if (type == "numeric" || type == "decimal") {
    field.Precision = first;
    field.Size = comma == std::string::npos ? 0 : static_cast<int32_t>(std::atol(inside.substr(comma + 1).c_str()));
  } else {
    field.Size = first;
  }
}

// The record may separate the port with '@', where the driver wants a comma: "db1@1433" becomes
// "db1,1433".
std::string MssqlServerOfEntry(std::string server) {
  std::replace(server.begin(), server.end(), '@', ',');
  return server;
}

std::string MssqlRandomNumber() { return std::to_string(SecureRandomBelow(2147483647)); }

}  // namespace

// ---- rules without a connection ----

TMssqlTempTableBody RewriteMssqlTempTableBody(const std::string& body) {
  // Splits the body at commas outside parentheses, so "price numeric(15,2)" stays one item. The
  // depth never drops below zero, so a stray ")" cannot make later commas look nested.
  std::vector<std::string> items;
  std::string item;
  int depth = 0;
  for (const char c : body) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      items.push_back(item);
      item.clear();
      continue;
    }
    item += c;
  }
  items.push_back(item);

  TMssqlTempTableBody result;
  for (std::string& text : items) {
    text = Trimmed(text);
    if (text.empty()) continue;
    // The added comma marks the end of the item: the replacements below include it, so they change
    // a type only where it ends the item. It also joins the items in result.Sql, where the last
    // one is taken off again.
    text += ",";
    for (const auto& [from, to] : {std::pair<const char*, const char*>{"BLOB SUB_TYPE 1 SEGMENT SIZE 80,", "varchar(max),"},
                                   {"MEMO,", "varchar(max),"},
                                   {"BLOB,", "varbinary(max),"},
                                   {"timestamp,", "datetime,"}})
      text = MssqlReplaceNoCase(text, from, to);
    TTmpFieldDef field;
    const size_t blank = text.find_first_of(" \t\r\n");
    // The size less one leaves out the added comma. For "price numeric(15,2)," the blank is at 5
    // and the length is 20, so the name is "price" and the declaration is cut from the 14
    // characters after it.
    field.Name = Trimmed(text.substr(0, blank == std::string::npos ? text.size() - 1 : blank));
    if (blank != std::string::npos) {
      const std::string declaration = Trimmed(text.substr(blank, text.size() - 1 - blank));
      ReadMssqlDeclaredType(declaration, field);
      // A primary key column cannot be null on the server, so it counts as required even when "not
      // null" is not written.
      field.Required = MssqlContainsNoCase(declaration, "not null") || MssqlContainsNoCase(declaration, "primary key");
    }
    result.Definition.Fields.push_back(std::move(field));
    result.Sql += text;
  }
  if (!result.Sql.empty()) result.Sql.pop_back();
  return result;
}

// Expects the type name in lower case; a name in none of the lists gives kUnknown. The size
// matters only for varchar and char, where -1 ("max") makes a memo instead of a string.
TFieldType MssqlFieldType(const std::string& type_name, int32_t size) {
  auto is = [&](std::initializer_list<const char*> names) {
    for (const char* name : names)
      if (type_name == name) return true;
    return false;
  };
  if (is({"image", "varbinary"})) return TFieldType::kBlob;
  if (is({"text", "nvarchar"})) return TFieldType::kFmtMemo;
  if (is({"date", "time", "datetime2", "datetimeoffset", "datetime", "timestamp"})) return TFieldType::kDateTime;
  if (is({"tinyint", "smallint", "int"})) return TFieldType::kInteger;
  if (is({"real", "money", "float", "decimal", "numeric", "smallmoney"})) return TFieldType::kFloat;
  if (is({"varchar", "char"})) return size == -1 ? TFieldType::kMemo : TFieldType::kString;
  return TFieldType::kUnknown;
}

std::string MssqlColumnDefault(std::string definition) {
  // The catalogue wraps a default in parentheses, constants twice: "((0))", "(getdate())".
  for (;;) {
    // Each turn takes off one outer pair, and only when the first "(" is closed by the last
    // character. "((0))" becomes "(0)" and then "0", and "(getdate())" becomes "getdate()".
    // "(1)+(2)" stays whole, because its first "(" closes at index 2.
    definition = Trimmed(definition);
    if (definition.size() < 2 || definition.front() != '(' || definition.back() != ')') break;
    int depth = 0;
    size_t closes = std::string::npos;
    bool quoted = false;
    for (size_t i = 0; i < definition.size(); ++i) {
      const char c = definition[i];
      // Parentheses inside a string constant do not count. A doubled quote within the constant
      // flips the flag twice and so leaves it as it was.
      if (c == '\'') quoted = !quoted;
      if (quoted) continue;
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) {
        closes = i;
        break;
      }
    }
    if (closes != definition.size() - 1) break;
    definition = definition.substr(1, definition.size() - 2);
  }
  return definition;
}

std::vector<std::pair<std::string, std::string>> MssqlConnectionParams(const TDataSourceInfo& info,
                                                                       int32_t access_intent,
                                                                       bool mars,
                                                                       const std::string& driver) {
  std::vector<std::pair<std::string, std::string>> params;
  if (info.Cluster) params.emplace_back("MultiSubnetFailover", "Yes");
  if (access_intent == 1) params.emplace_back("ApplicationIntent", "ReadOnly");
  params.emplace_back("Driver", driver);
  params.emplace_back("Server", MssqlServerOfEntry(info.Server));
  params.emplace_back("Database", info.DatabaseName);
  if (mars) params.emplace_back("Mars_Connection", "yes");
  // The user "_" stands for none: the connection then logs in with the process's own Windows or
  // Kerberos identity instead of Uid and Pwd. The factory puts "_" in before it reads the record.
  if (info.User != "_") {
    params.emplace_back("Uid", info.User);
    params.emplace_back("Pwd", info.Password);
  } else {
    params.emplace_back("Trusted_Connection", "Yes");
  }
  return params;
}

bool MssqlDriverMissing(const ESQLerror& error) {
  // "IM002": no such driver. unixODBC takes a name it does not know for the path of the
  // driver's library and fails to load it ("01000", "Can't open lib").
  return error.SqlState() == "IM002" ||
         (error.SqlState() == "01000" && error.Message().find("Can't open lib") != std::string::npos);
}

// A driver named in the data source is the only candidate, so when it is missing the connection
// fails rather than quietly using another. The list is never empty, which the loop in
// CreateMSSQLConnection depends on.
std::vector<std::string> MssqlDriverCandidates(const TDataSourceInfo& info) {
  const std::string driver = Trimmed(GetDataSourceOption(info, "driver", ""));
  if (!driver.empty()) return {driver};
  return {std::begin(kMssqlVendorDrivers), std::end(kMssqlVendorDrivers)};
}

// ---- the connection ----

TqelSQLSERVERConnection::TqelSQLSERVERConnection()
    : table_lock_([this] {
        // A lock is a write: its connection is a read-write one whatever this one serves.
        ComPtr<IqelConnectionFactory> factory = GetConnectionFactory(dialect_);
        // This runs only when a lock needs its second connection, so the dialect and data source
        // name are read then and not at construction. SetLockHolderOpener replaces this opener for
        // connections made by CreateMSSQLConnection.
        if (!factory) throw Exception("Could not find a driver for " + dialect_);
        ComPtr<IqelConnection> holder;
        factory->CreateConnection(data_source_name_.c_str(), 0, holder.Receive());
        return holder;
      }),
      alive_(std::make_shared<TqelSQLSERVERConnection*>(this)) {
  mars_ = true;
}

TqelSQLSERVERConnection::~TqelSQLSERVERConnection() {
  // Metadata objects may outlive the connection and hold weak references to alive_. Once it is
  // reset, their loaders raise an error instead of calling into a destroyed object. The query is
  // released while the base class is still whole.
  alive_.reset();
  metadata_query_.Reset();
}

// Must be called before the connection is opened, because AfterConnect looks up the compatibility
// level by database_name_.
void TqelSQLSERVERConnection::Configure(bool mars, bool cache_queries, const std::string& database_name) {
  mars_ = mars;
  // Prepared statements live for the transaction that prepared them.
  cache_queries_ = cache_queries;
  cache_across_transactions_ = false;
  database_name_ = database_name;
}

void TqelSQLSERVERConnection::SetLockHolderOpener(TOdbcTableLock::TOpenHolder open_holder) {
  table_lock_.SetOpenHolder(std::move(open_holder));
}

void TqelSQLSERVERConnection::AfterConnect() {
  // The dates, counts and lock wait set here hold for the whole session. A statement that waits
  // 60000 ms for a lock fails. A lock's second connection is of this class too, so a wait for a
  // held name ends the same way.
  for (const char* sql : {"SET DATEFORMAT mdy", "SET NOCOUNT ON", "SET LOCK_TIMEOUT 60000"})
    RunDDL(sql, false);
  ComPtr<IqelQuery> query = NewOwnQuery();
  query->SetCacheable(false);
  query->SetSQL("select @@version ");
  query->Open();
  ComPtr<IqelFields> fields;
  query->GetFields(fields.Receive());
  const std::string version = query->Eof() ? std::string() : MssqlLower(MssqlCellText(*fields, 0));
  query->Close();
  if (version.find("azure") != std::string::npos) {
    // On Azure the level is not looked up; 14 is assumed, which enables STRING_AGG.
    compatibility_level_ = 14;
  } else {
    // The database's name is a value here, never part of the statement.
    query->SetSQL("SELECT compatibility_level FROM sys.databases WHERE name = :name");
    SetMssqlTextParam(*query, database_name_);
    query->Open();
    query->GetFields(fields.Receive());
    const std::string level = query->Eof() ? std::string() : Trimmed(MssqlCellText(*fields, 0));
    query->Close();
    char* end = nullptr;
    const double value = std::strtod(level.c_str(), &end);
    // The whole text must be a number, otherwise 120 is assumed. The level is kept in tens,
    // rounded: 150 gives 15, and a missing row gives 12.
    const bool number = !level.empty() && end && *end == '\0';
    compatibility_level_ = static_cast<int32_t>((number ? value : 120.0) / 10.0 + 0.5);
  }
  query.Reset();
  // The reads above may have started a transaction; it is ended here so that the first caller does
  // not inherit it. The query is released first.
  if (InTransaction()) Database().Commit();
}

void TqelSQLSERVERConnection::GetFilterOptions(bool, TFilterOptionBits* result) {
  TFilterOptionBits bits = 0;
  // The shift is made in TFilterOptionBits because option numbers above 31 do not fit in a 32-bit
  // int. LoadIndexes reads bit 32 of the result to choose its aggregate, so a change here also
  // changes the catalogue statement.
  for (const int n : kMssqlOptions) bits |= TFilterOptionBits{1} << n;
  if (compatibility_level_ < 14) {
    bits &= ~(TFilterOptionBits{1} << 32);
    bits |= (TFilterOptionBits{1} << 26) | (TFilterOptionBits{1} << 33);
  }
  *result = bits;
}

IqelQuery& TqelSQLSERVERConnection::MetadataQuery() {
  if (!metadata_query_) {
    metadata_query_ = NewOwnQuery();
    metadata_query_->SetCacheable(false);
    // A new query has no text yet. Clearing the remembered text makes the next SetMetadataSql set
    // it, even if the same statement was used before.
    metadata_sql_.clear();
  }
  return *metadata_query_;
}

void TqelSQLSERVERConnection::SetMetadataSql(const std::string& sql) {
  IqelQuery& query = MetadataQuery();
  // An earlier read that failed halfway may have left the query open, so it is closed before
  // reuse. The query is fetched before the texts are compared because MetadataQuery may clear
  // metadata_sql_. Parameters must be set after this call.
  query.Close();
  // The catalogue statements stay prepared while the same one is read again.
  if (sql != metadata_sql_) {
    query.SetSQL(sql.c_str());
    metadata_sql_ = sql;
  }
}

// ---- catalogue ----

void TqelSQLSERVERConnection::GetTableNames(bool, bool include_views, IqelString** result) {
  std::string sql = "select name from sys.objects as t where type='U'";
  if (include_views) sql += " or type='V'";
  SetMetadataSql(sql);
  IqelQuery& query = MetadataQuery();
  query.Open();
  ComPtr<IqelFields> fields;
  query.GetFields(fields.Receive());
  TqelTableNames names;
  // Room for 5000 names only saves regrowth; it is no limit.
  names.reserve(5000);
  while (!query.Eof()) {
    names.push_back(MssqlCellText(*fields, 0));
    query.MoveBy(1);
  }
  query.Close();
  PutTableNames(names, result);
}

void TqelSQLSERVERConnection::LoadTableMetadata(const std::string&, TqelTableMetadata& metadata) {
  // Nothing is read until the fields or indexes are asked for.
  std::weak_ptr<TqelSQLSERVERConnection*> alive = alive_;
  // Wraps a loader so that it first checks that the connection still exists. The weak pointer
  // covers only a connection already gone when the load starts; locking it does not keep the
  // connection alive, so it must not be destroyed during a load.
  auto bound = [alive](void (TqelSQLSERVERConnection::*load)(TqelTableMetadata&)) {
    return [alive, load](TqelTableMetadata& target) {
      const std::shared_ptr<TqelSQLSERVERConnection*> connection = alive.lock();
      if (!connection)
        throw EDatabaseError("The connection of the metadata of " + target.TableName() + " is closed");
      ((*connection)->*load)(target);
    };
  };
  metadata.OnLoadFields = bound(&TqelSQLSERVERConnection::LoadFields);
  metadata.OnLoadIndexes = bound(&TqelSQLSERVERConnection::LoadIndexes);
}

void TqelSQLSERVERConnection::LoadFields(TqelTableMetadata& metadata) {
  const std::string table = metadata.TableName();
  // string_split is a function of the server and has no row among the tables and views read below,
  // so its single column is described here.
  if (SameAscii(table, "string_split")) {
    metadata.AddField("value", TFieldType::kString, 8000, 0, false, false, {}, {}, {}, false);
    return;
  }
  try {
    // Without the extended form, defaults and computed flags are replaced by constants and two
    // joins are spared. Each form of the statement returns the same eight columns in the same
    // order, because the loop below reads them by position.
    const bool extended = metadata.GetLoadIndexes();
    std::string sql;
    if (Trimmed(table).rfind('#', 0) != 0) {
      if (extended) {
        SetMetadataSql("select lock_escalation_desc from sys.tables where name=:name");
        IqelQuery& query = MetadataQuery();
        SetMssqlTextParam(query, table);
        query.Open();
        ComPtr<IqelFields> fields;
        query.GetFields(fields.Receive());
        // sys.tables does not list views, so for a view there is no row and "AUTO" is used.
        const std::string escalation = query.Eof() ? std::string("AUTO") : MssqlCellText(*fields, 0);
        metadata.SetLockEscalation(escalation.c_str());
      }
      sql = " select c.name, s.name as type, c.max_length as size, c.precision, c.is_nullable, ";
      sql += extended ? " coalesce(d.definition, cc.definition) as definition, c.is_computed "
                      : " null as definition, 0 as is_computed ";
      sql += ", t.type_desc ";
      sql += "  from sys.objects as t with (nolock) ";
      sql += "    join sys.columns as c with (nolock) on t.object_id = C.object_id ";
      sql += "    join sys.types as s with (nolock) on c.user_type_id = S.user_type_id ";
      if (extended) {
        sql += "    left outer join sys.default_constraints as d with (nolock) on c.object_id = "
               "d.parent_object_id  and c.column_id = d.parent_column_id ";
        sql += "    left outer join sys.computed_columns as cc with (nolock) on c.is_computed=1 and "
               "cc.object_id = c.object_id and cc.column_id = c.column_id ";
      }
      sql += "  where ((t.type = 'U') or (t.type='V')) ";
      sql += "  and t.name = :name";
      WriteLog(5, "OPENING_META_QUERY " + table + " EXTENDED:" + (extended ? "1" : "0"));
    } else {
      // A table made by AcquireTempTable is described from the definition kept at its creation,
      // without asking the server. Other names starting with '#' are looked up in tempdb.
      if (const TTmpDef* definition = TempTableDef(table)) {
        for (const TTmpFieldDef& field : definition->Fields)
          metadata.AddField(field.Name, MssqlFieldType(field.TypeName, field.Size), field.Size,
                            field.Precision, field.Required, false, {});
        MetadataQuery().Close();
        return;
      }
      WriteLog(5, "OPENING_META_QUERY_TEMPDB NAME:" + table);
      // The server stores a local temporary table in tempdb under its name with a suffix added, so
      // the name is matched as a prefix.
      sql = " select c.name, s.name as type, c.max_length as size, c.precision, c.is_nullable, "
            "null as definition, 0 as is_computed, t.type_desc   from tempdb.sys.objects as t with "
            "(nolock)     join tempdb.sys.columns as c with (nolock)  on t.object_id = C.object_id "
            "    join tempdb.sys.types as s with (nolock)  on c.user_type_id = S.user_type_id   "
            "where ((t.type = 'U') or (t.type='V'))   and t.name like :name + '%' ";
    }
    SetMetadataSql(sql);
    IqelQuery& query = MetadataQuery();
    SetMssqlTextParam(query, table);
    query.Open();
    ComPtr<IqelFields> fields;
    query.GetFields(fields.Receive());
    // The type is the same on each row of one object, so the first is enough. A name the catalogue
    // does not know gives no rows and therefore no fields, and raises no error here.
    if (!query.Eof()) metadata.SetIsView(SameAscii(MssqlCellText(*fields, 7), "VIEW"));
    while (!query.Eof()) {
      const int32_t size = MssqlCellInt(*fields, 2);
      // Column 4 tells whether nulls are allowed and is inverted into "required". The size is the
      // catalogue's length in bytes, or -1 for "max".
      metadata.AddField(MssqlCellText(*fields, 0), MssqlFieldType(MssqlCellText(*fields, 1), size), size,
                        MssqlCellInt(*fields, 3), !MssqlCellFlag(*fields, 4), MssqlCellFlag(*fields, 6),
                        MssqlColumnDefault(MssqlCellText(*fields, 5)));
      query.MoveBy(1);
    }
    query.Close();
  } catch (const std::exception& e) {
    // The shared query may still be open at this point; SetMetadataSql closes it before the next
    // catalogue read.
    WriteLog(0, "SQL_SERVER_METADATA_ERROR TABLE=" + table + " ERROR:" + e.what(), "CRITICAL");
    throw EDatabaseError("Erro lendo metadados de " + table + ":" + e.what());
  }
}

void TqelSQLSERVERConnection::LoadIndexes(TqelTableMetadata& metadata) {
  const std::string table = metadata.TableName();
  try {
    // Bit 32 is set from level 14 on, where STRING_AGG exists. Below that the statement calls
    // dbo.GROUP_CONCAT_d, which is not built into the server and so must exist in the database.
    TFilterOptionBits options = 0;
    GetFilterOptions(false, &options);
    const std::string aggregate =
        (options & (TFilterOptionBits{1} << 32)) != 0 ? "STRING_AGG" : "dbo.GROUP_CONCAT_d";
    ComPtr<IqelQuery> query = NewOwnQuery();
    query->SetCacheable(false);
    // Grouping gives one row per index, with its columns folded into one text of "ordinal:name"
    // items. The maximum over the descending flags marks the index as descending as soon as one of
    // its columns is.
    const std::string sql =
        "select sys.indexes.name, " + aggregate +
        "(cast(sys.index_columns.key_ordinal as varchar(5)) +':'+sys.columns.name,';') as fields, "
        "sys.indexes.is_unique, "
        "       max(iif(sys.index_columns.is_descending_key=1,1,0)) as is_descending_key, "
        "sys.indexes.type_desc, min(sys.indexes.filter_definition) as filter_definition "
        "from sys.indexes with (nolock) "
        "    inner join sys.objects with (nolock) on sys.objects.object_id=sys.indexes.object_id "
        "    inner join sys.index_columns with (nolock) on sys.index_columns.index_id=sys.indexes.index_id and "
        "                                    sys.index_columns.object_id=sys.objects.object_id "
        "    inner join sys.columns with (nolock) on sys.columns.object_id=sys.indexes.object_id and "
        "                              sys.columns.column_id=sys.index_columns.column_id "
        "  where sys.objects.name=:name "
        " group by sys.indexes.name, sys.indexes.is_unique, sys.indexes.type, sys.indexes.type_desc ";
    query->SetSQL(sql.c_str());
    SetMssqlTextParam(*query, table);
    WriteLog(5, "OPENING_META_QUERY_IDX");
    query->Open();
    ComPtr<IqelFields> fields;
    query->GetFields(fields.Receive());
    while (!query->Eof()) {
      // "2:B;1:A" in whatever order the aggregate gave: the key order decides.
      std::vector<std::pair<long, std::string>> keys;
      const std::string list = MssqlCellText(*fields, 1);
      size_t at = 0;
      // For "2:B;1:A" the first turn reads (2, "B") and the second (1, "A"); sorting then gives
      // "A;B". An empty list takes one turn, finds an empty item and adds no key.
      while (at <= list.size()) {
        size_t end = list.find(';', at);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(at, end - at);
        // For an item of blanks only, the search returns npos and the erase empties it, so it is
        // skipped below.
        item.erase(0, item.find_first_not_of(' '));
        if (!item.empty()) {
          const size_t colon = item.find(':');
          keys.emplace_back(std::atol(item.substr(0, colon).c_str()),
                            colon == std::string::npos ? item : item.substr(colon + 1));
        }
        at = end + 1;
      }
      std::stable_sort(keys.begin(), keys.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string names;
      for (const auto& key : keys) names += (names.empty() ? "" : ";") + key.second;
      // The whole type text is compared, so "NONCLUSTERED" is not taken for clustered.
      metadata.AddIndex(MssqlCellText(*fields, 0), names, MssqlCellText(*fields, 5),
                        SameAscii(MssqlCellText(*fields, 4), "CLUSTERED"), MssqlCellInt(*fields, 3) == 1,
                        MssqlCellFlag(*fields, 2));
      query->MoveBy(1);
    }
    query->Close();
  } catch (const std::exception& e) {
    throw EDatabaseError(std::string("Error reading sqlserver metadata:") + e.what());
  }
}

// ---- temporary tables ----

const TTmpDef* TqelSQLSERVERConnection::TempTableDef(const std::string& name) const {
  // The returned pointer leads into temp_table_defs_ and must not be kept beyond DropWorkTables,
  // which erases the entry.
  auto found = temp_table_defs_.find(name);
  return found == temp_table_defs_.end() ? nullptr : &found->second;
}

void TqelSQLSERVERConnection::AcquireTempTable(const char* body, const char* global, IqelString** table) {
  std::string name = "#TMP_TABLE_" + std::to_string(platform::GetCurrentThreadId()) + "_" + MssqlRandomNumber();
  // Any text in `global` gives the name a second '#', which makes the table visible to other
  // sessions. The thread id and random number keep such shared names apart.
  if (!std::string(TextArg(global)).empty()) name = "#" + name;
  TMssqlTempTableBody rewritten = RewriteMssqlTempTableBody(std::string(TextArg(body)));
  RunDDL("create table " + name + "(" + rewritten.Sql + ")", false);
  // The table is recorded only after its creation succeeded, so DropWorkTables does not try to
  // drop one that was never made.
  temp_table_defs_[name] = std::move(rewritten.Definition);
  work_tables_.push_back(name);
  PutQelString(name, table);
}

void TqelSQLSERVERConnection::DropWorkTables() {
  for (auto it = work_tables_.begin(); it != work_tables_.end();) {
    // Global tables outlive a commit that keeps the transaction going.
    if (InCommitRetaining() && it->rfind("##", 0) == 0) {
      ++it;
      continue;
    }
    try {
      WriteLog(1, "DROP_TABLE:" + *it);
      RunDDL("DROP TABLE IF EXISTS " + *it, false);
      // The definition is erased first because the name is still needed as its key; erasing from
      // work_tables_ invalidates the iterator.
      temp_table_defs_.erase(*it);
      it = work_tables_.erase(it);
    } catch (...) {
      // A table that could not be dropped stays in the list for the next call, and the failure
      // does not reach the caller.
      ++it;
    }
  }
}

bool TqelSQLSERVERConnection::GetModified() {
  // A local temporary table lives with this database connection.
  for (const std::string& name : work_tables_)
    if (name.rfind('#', 0) == 0 && name.rfind("##", 0) != 0) return true;
  return TqelODBCConnection::GetModified();
}

void TqelSQLSERVERConnection::EndTransactionCleanup() {
  // Both steps must run: a failure of the base cleanup must not leave the named lock held, as
  // others would go on waiting for it. The first failure is kept and raised at the end, and a
  // later one gives way to it.
  std::exception_ptr failure;
  try {
    TqelODBCConnection::EndTransactionCleanup();
  } catch (...) {
    failure = std::current_exception();
  }
  // A lock lives no longer than the transaction that took it.
  if (table_lock_.Depth() > 0) {
    WriteLog(5, "MSSQL_DBUNLOCK " + Database().Name());
    try {
      table_lock_.ReleaseAll();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- savepoints and locks ----

void TqelSQLSERVERConnection::BeginSavePoint(const char* name) {
  RunBeginSavePoint("SAVE TRANSACTION ", name);
}

void TqelSQLSERVERConnection::RollBackToSavePoint(const char* name) {
  // With a savepoint's name this statement undoes the work since that point and leaves the
  // transaction open.
  RunRollBackToSavePoint("ROLLBACK TRANSACTION ", name);
}

void TqelSQLSERVERConnection::DbLock(const char* name) {
  const std::string lock_name(TextArg(name));
  // Logged only when the outermost lock is taken; DbUnlock likewise logs only the last release, so
  // nested pairs write nothing.
  if (table_lock_.Depth() == 0) WriteLog(5, "MSSQL_DBLOCK " + lock_name);
  table_lock_.Lock(lock_name);
}

void TqelSQLSERVERConnection::DbUnlock() {
  // An unlock without a lock to undo does nothing.
  if (table_lock_.Depth() == 1) WriteLog(5, "MSSQL_DBUNLOCK " + Database().Name());
  table_lock_.Unlock();
}

void TqelSQLSERVERConnection::CancelRunningStatements() {
  // A call waiting for a lock waits on the lock's connection.
  table_lock_.Cancel();
  TqelODBCConnection::CancelRunningStatements();
}

// ---- the factory ----

ComPtr<IqelConnection> CreateMSSQLConnection(const std::string& alias, int32_t access_intent,
                                             const TDataSourceInfo& info) {
  // The steps below depend on their order: the settings and the lock opener come before SetUp, and
  // OpenDatabase follows a successful Connect. The opener holds its own copies of alias and info,
  // so it works after this call returns. It runs only when a lock is taken, so making a connection
  // does not make a second one.
  ComPtr<TqelSQLSERVERConnection> connection(new TqelSQLSERVERConnection());
  // MARS is on unless the option says otherwise, and query caching is off unless asked for. A
  // value other than "true", such as "1", means off.
  const bool mars = SameAscii(GetDataSourceOption(info, "mars", "true"), "true");
  const bool cache_queries = SameAscii(GetDataSourceOption(info, "cache_queries", "false"), "true");
  connection->Configure(mars, cache_queries, info.DatabaseName);
  // The lock's connection is made from the same record, read-write.
  connection->SetLockHolderOpener([alias, info] { return CreateMSSQLConnection(alias, 0, info); });
  const std::string dialect = SameAscii(info.DbType, kMssqlDialect) ? info.DbType : kMssqlDialect;
  connection->Database().SetName("database_" + MssqlRandomNumber());
  const std::vector<std::string> drivers = MssqlDriverCandidates(info);
  // If the first driver is missing and the second is installed, attempt 0 continues and attempt 1
  // connects. Other errors, such as a refused login, end the loop at once. It is left only by a
  // successful connect or an exception.
  for (size_t attempt = 0; attempt < drivers.size(); ++attempt) {
    connection->SetUp(dialect, alias, MssqlConnectionParams(info, access_intent, mars, drivers[attempt]),
                      access_intent);
    try {
      connection->Database().Connect();
      break;
    } catch (const ESQLerror& e) {
      if (MssqlDriverMissing(e) && attempt + 1 < drivers.size()) continue;
      // An error after the first attempt is passed on unchanged. One from the first attempt gains
      // the MultiSubnetFailover setting in its message and keeps its SQLSTATE and native code.
      if (attempt > 0) throw;
      throw ESQLerror(e.Message() + ". MultiSubnetFailover=" + (info.Cluster ? "1" : "0"), e.SqlState(),
                      e.NativeError());
    }
  }
  connection->OpenDatabase();
  return ComPtr<IqelConnection>(static_cast<IqelConnection*>(connection.Get()));
}

namespace {

class TqelMSSQLConnectionFactory final : public RefCounted, public IqelConnectionFactory {
 public:
  // The pointer handed out carries a reference that the caller must release; an unknown interface
  // id sets the result to null.
  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IqelConnectionFactory) {
      *object = static_cast<IqelConnectionFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void CreateConnection(const char* alias, int32_t access_intent, IqelConnection** result) override {
    const std::string name(TextArg(alias));
    TDataSourceInfo info;
    // Without USER the connection is a trusted one: no default user applies.
    info.User = "_";
    // "_" must be in place before this call. Where it is still there afterwards,
    // MssqlConnectionParams asks for a trusted connection. The finished connection is detached
    // below, so its reference passes to the caller.
    GetDataSourceInfoWithServer(name, info);
    *result = CreateMSSQLConnection(name, access_intent, info).Detach();
  }
};

}  // namespace

ComPtr<IqelConnectionFactory> MakeMSSQLConnectionFactory() {
  return ComPtr<IqelConnectionFactory>(new TqelMSSQLConnectionFactory());
}

}  // namespace qel
