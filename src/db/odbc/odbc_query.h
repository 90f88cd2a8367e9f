// Statements, result fields and parameters of the ODBC back end: TqelODBCQuery serves
// IqelQuery over one TOdbcStatement; odbc::TqelFields and odbc::TqelParams present its
// current row and its parameters. On a connection whose driver keeps one active result
// only, TqelODBCQueryWithCursor copies an older result into memory (a TDataSetIndexer)
// before another statement of the connection runs, so the older one stays readable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "db/db_interfaces.h"
#include "db/odbc/odbc_statement.h"

namespace qel {

class TqelODBCConnection;
class TqelODBCQuery;

namespace odbc {

// The current row of a query's result.
class TqelFields final : public RefCounted, public IqelFields {
 public:
  explicit TqelFields(TOdbcStatement& statement) : statement_(&statement) {}

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  int32_t GetDataType(int32_t index) override;
  void GetValue(int32_t index, TqelVarData* result) override;
  void GetValueByName(const char* name, TqelVarData* result) override;
  void GetName(int32_t index, IqelString** result) override;
  int32_t GetCount() override;
  bool IsNull(int32_t index) override;
  bool IsBlob(int32_t index) override;
  int32_t IndexOf(const char* name) override;
  void GetBlobValue(int32_t index, TqelVarData* result) override;
  int32_t GetBlobBytes(int32_t index, IqelString** result) override;
  void Rebind() override {}
  void GetData(int32_t index, void* buffer, int32_t buffer_size) override;
  int32_t GetSize(int32_t index) override;
  bool GetRequired(int32_t index) override;

 private:
  const TOdbcColumn& Column(int32_t index) const {
    const std::vector<TOdbcColumn>& columns = statement_->Columns();
    if (static_cast<uint32_t>(index) >= columns.size()) ThrowIndexOutOfRange(index);
    return columns[static_cast<size_t>(index)];
  }
  [[noreturn]] static void ThrowIndexOutOfRange(int32_t index);
  TOdbcStatement* statement_;
};

// A statement's parameters, set before it runs.
class TqelParams final : public RefCounted, public IqelParams {
 public:
  explicit TqelParams(TOdbcStatement& statement) : statement_(&statement) {}

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  int32_t GetDataType(int32_t index) override;
  void GetValue(int32_t index, TqelVarData* result) override;
  void GetValueByName(const char* name, TqelVarData* result) override;
  void GetName(int32_t index, IqelString** result) override;
  int32_t GetCount() override;
  bool IsNull(int32_t index) override;
  bool IsBlob(int32_t index) override;
  int32_t IndexOf(const char* name) override;
  void GetBlobValue(int32_t index, TqelVarData* result) override;
  int32_t GetBlobBytes(int32_t index, IqelString** result) override;
  void Rebind() override {}
  void SetValue(int32_t index, int32_t type_code, const TqelVarData* value) override;
  void SetBlob(int32_t index, const void* data, int32_t length) override;
  void CloneParams(IqelParams** result) override;
  void AssignFrom(IqelBaseFields* source) override;

 private:
  TOdbcParam& Param(int32_t index);
  TOdbcStatement* statement_;
};

// The value of a row cell or parameter as the interfaces carry it; the name is the field's
// or parameter's, for the message of a decimal that does not fit.
VarData OdbcValueToVar(const TOdbcValue& value, TFieldType type, const std::string& name);

}  // namespace odbc

class TqelODBCQuery final : public IqelQuery {
 public:
  explicit TqelODBCQuery(TqelODBCConnection& connection);
  ~TqelODBCQuery();

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return ++references_; }
  int32_t Release() override;

  void GetParams(IqelParams** result) override;
  void GetFields(IqelFields** result) override;
  bool GetActive() override { return statement_.Open(); }
  int32_t MoveBy(int32_t rows) override;
  void First() override;
  void GetBookmark(IqelString** result) override { PutQelString("", result); }
  void SetBookmark(const char* bookmark) override;
  bool Eof() override { return statement_.Eof(); }
  void Prepare() override;
  void UnPrepare() override { statement_.UnPrepare(); }
  void Open() override;
  void Close() override { statement_.Close(); }
  void Reserved1() override {}
  void GetSQL(IqelString** result) override;
  void SetSQL(const char* sql) override;
  void ExecSQL() override;
  void SetCacheable(bool cacheable) override { cacheable_ = cacheable; }
  int32_t RowsAffected() override;
  void Materialize(IqelData** result) override;
  int32_t GetRowsFetched() override { return rows_fetched_; }
  bool GetUniDirectional() override { return true; }
  void SetUniDirectional(bool) override {}
  void Refresh() override;
  void Reserved2() override {}
  bool GetPrepared() override { return statement_.Prepared(); }
  int32_t GetTransactionId() override;

  // Called before a statement that is not prepared yet is prepared or run, and before a
  // refresh (the cursor wrapper's hook).
  std::function<void()> BeforeExecute;
  bool Moved() const { return moved_; }
  // The connection is going: the query stays usable only for its release.
  void Detach() {
    connection_ = nullptr;
    statement_.Forget();
  }
  bool Cacheable() const { return cacheable_; }
  // The average prepare time over the average execution time since the last SetSQL: 0
  // when either was never done, 1 when executions took no measurable time.
  double PrepareToExecuteRatio() const;
  const std::string& SqlText() const { return sql_text_; }
  // OdbcTextHash of the text, worked out once per text.
  size_t SqlTextHash() {
    if (!sql_text_hashed_) {
      sql_text_hash_ = OdbcTextHash(sql_text_);
      sql_text_hashed_ = true;
    }
    return sql_text_hash_;
  }
  // Closes the query for the connection's cache; false when it cannot be kept.
  bool ResetForCache();
  // Taken out of the cache for a caller that asked for a new query of its text.
  void Reused() { reused_ = true; }

 private:
  void RunBeforeExecute() {
    if (BeforeExecute) BeforeExecute();
  }
  void Execute();

  TqelODBCConnection* connection_;
  TOdbcStatement statement_;
  ComPtr<odbc::TqelFields> fields_;
  ComPtr<odbc::TqelParams> params_;
  bool moved_ = false;
  std::string sql_text_;
  size_t sql_text_hash_ = 0;
  bool sql_text_hashed_ = false;
  int32_t references_ = 0;
  uint32_t prepare_time_ = 0, prepare_count_ = 0, exec_time_ = 0, exec_count_ = 0;
  bool cacheable_ = true;
  bool reused_ = false;
  int32_t rows_fetched_ = 0;
};

// A query whose older result is copied into memory when another statement of the same
// connection is about to run (drivers with one active result per connection).
class TqelODBCQueryWithCursor final : public RefCounted, public IqelQuery {
 public:
  explicit TqelODBCQueryWithCursor(TqelODBCConnection& connection, ComPtr<TqelODBCQuery> query);
  ~TqelODBCQueryWithCursor() override;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void GetParams(IqelParams** result) override { query_->GetParams(result); }
  void GetFields(IqelFields** result) override;
  bool GetActive() override { return query_->GetActive() || copy_; }
  int32_t MoveBy(int32_t rows) override;
  void First() override;
  void GetBookmark(IqelString** result) override;
  void SetBookmark(const char* bookmark) override;
  bool Eof() override;
  void Prepare() override { query_->Prepare(); }
  void UnPrepare() override { query_->UnPrepare(); }
  void Open() override { query_->Open(); }
  void Close() override;
  void Reserved1() override {}
  void GetSQL(IqelString** result) override { query_->GetSQL(result); }
  void SetSQL(const char* sql) override { query_->SetSQL(sql); }
  void ExecSQL() override { query_->ExecSQL(); }
  void SetCacheable(bool cacheable) override { query_->SetCacheable(cacheable); }
  int32_t RowsAffected() override { return query_->RowsAffected(); }
  void Materialize(IqelData** result) override;
  int32_t GetRowsFetched() override { return query_->GetRowsFetched(); }
  bool GetUniDirectional() override { return true; }
  void SetUniDirectional(bool flag) override { query_->SetUniDirectional(flag); }
  void Refresh() override { query_->Refresh(); }
  void Reserved2() override {}
  bool GetPrepared() override { return query_->GetPrepared(); }
  int32_t GetTransactionId() override { return query_->GetTransactionId(); }

  // Another statement of the connection is about to run: the rest of this result is
  // copied into memory, unless it is at its end.
  void MakeCopy();
  void ConnectionGone() { connection_ = nullptr; }

 private:
  void OwnStatementRuns();

  TqelODBCConnection* connection_;
  ComPtr<TqelODBCQuery> query_;
  ComPtr<IqelData> copy_;
  class CopyFields;
  ComPtr<IqelFields> fields_view_;
  bool copy_after_move_ = false;
};

}  // namespace qel
