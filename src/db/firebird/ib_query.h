// Statements, result fields and parameters of the Firebird back end: TqelIBQuery serves
// IqelQuery over one TIBSQL; TqelIBXFields and TqelIBXParams serve the descriptor lists
// of its result columns and of its parameters, mapped to the system's field types and
// record-buffer layout. A released statement may go back to its connection's cache
// instead of being freed (see TqelIBConnection).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "db/db_interfaces.h"
#include "db/firebird/ib_sql.h"
#include "foundation/field_type.h"
#include "foundation/hash_list.h"

namespace qel {

class TqelIBConnection;

// The system's field type of a described column.
TFieldType IBFieldType(const TIBColumn& column);

// The common part of the two descriptor lists: a name map built once, at the first
// Rebind, and the reads every column has (type, value, name, null, blob), over the
// accessors of the side each list describes. Each accessor is called only with an index
// that CheckIndex let through.
template <class Interface>
class TqelIBXSQLDA : public RefCounted, public Interface {
 public:
  explicit TqelIBXSQLDA(TIBSQL& sql) : sql_(&sql) {}

  int32_t AddRef() override { return this->AddRefImpl(); }
  int32_t Release() override { return this->ReleaseImpl(); }

  int32_t GetDataType(int32_t index) override;
  void GetValue(int32_t index, TqelVarData* result) override;
  void GetValueByName(const char* name, TqelVarData* result) override;
  void GetName(int32_t index, IqelString** result) override;
  int32_t GetCount() override { return count_; }
  bool IsNull(int32_t index) override;
  bool IsBlob(int32_t index) override;
  int32_t IndexOf(const char* name) override;

 protected:
  // Raises "Field index out of range: N" or "Parameter index out of range: N".
  virtual void CheckIndex(int32_t index) = 0;
  virtual const TIBColumn& ColumnAt(size_t i) = 0;
  virtual const std::string& NameAt(size_t i) = 0;
  virtual Variant ValueAt(size_t i) = 0;
  virtual bool NullAt(size_t i) = 0;

  void BuildNameMap(size_t count, const std::string& (*name_of)(TIBSQL&, size_t));
  TIBSQL* sql_;
  bool map_pending_ = true;
  std::unique_ptr<THashList> names_;
  int32_t count_ = 0;
};

class TqelIBXFields final : public TqelIBXSQLDA<IqelFields> {
 public:
  using TqelIBXSQLDA::TqelIBXSQLDA;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;

  void GetBlobValue(int32_t index, TqelVarData* result) override;
  int32_t GetBlobBytes(int32_t index, IqelString** result) override;
  void Rebind() override;
  void GetData(int32_t index, void* buffer, int32_t buffer_size) override;
  int32_t GetSize(int32_t index) override;
  bool GetRequired(int32_t index) override;

 private:
  void CheckIndex(int32_t index) override { Column(index); }
  const TIBColumn& ColumnAt(size_t i) override { return sql_->Field(i); }
  const std::string& NameAt(size_t i) override { return sql_->Field(i).name; }
  Variant ValueAt(size_t i) override { return sql_->FieldAsVariant(i); }
  bool NullAt(size_t i) override { return sql_->FieldIsNull(i); }
  const TIBColumn& Column(int32_t index);
};

class TqelIBXParams final : public TqelIBXSQLDA<IqelParams> {
 public:
  using TqelIBXSQLDA::TqelIBXSQLDA;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;

  void GetBlobValue(int32_t index, TqelVarData* result) override;
  int32_t GetBlobBytes(int32_t index, IqelString** result) override;
  void Rebind() override;

  void SetValue(int32_t index, int32_t type_code, const TqelVarData* value) override;
  void SetBlob(int32_t index, const void* data, int32_t length) override;
  void CloneParams(IqelParams** result) override;
  void AssignFrom(IqelBaseFields* source) override;

 private:
  void CheckIndex(int32_t index) override;
  const TIBColumn& ColumnAt(size_t i) override { return sql_->ParamColumn(i); }
  const std::string& NameAt(size_t i) override { return sql_->ParamName(i); }
  Variant ValueAt(size_t i) override { return sql_->ParamAsVariant(i); }
  bool NullAt(size_t i) override { return sql_->ParamIsNull(i); }
};

class TqelIBQuery final : public IqelQuery {
 public:
  TqelIBQuery(TqelIBConnection& connection, TIBTransaction* transaction);
  ~TqelIBQuery();

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return ++references_; }
  // At 0 the statement goes to its connection's cache or is freed.
  int32_t Release() override;

  void GetParams(IqelParams** result) override;
  void GetFields(IqelFields** result) override;
  bool GetActive() override { return sql_.Open(); }
  int32_t MoveBy(int32_t rows) override;
  void First() override;
  void GetBookmark(IqelString** result) override { PutQelString("", result); }
  void SetBookmark(const char* bookmark) override;
  bool Eof() override { return sql_.Eof(); }
  void Prepare() override;
  void UnPrepare() override {}
  void Open() override;
  void Close() override { sql_.Close(); }
  void Reserved1() override {}
  void GetSQL(IqelString** result) override { PutQelString(sql_.SQL(), result); }
  void SetSQL(const char* sql) override;
  void ExecSQL() override;
  void SetCacheable(bool cacheable) override { cacheable_ = cacheable; }
  bool Cacheable() const { return cacheable_; }
  int32_t RowsAffected() override;
  void Materialize(IqelData** result) override;
  int32_t GetRowsFetched() override { return rows_moved_; }
  bool GetUniDirectional() override { return true; }
  void SetUniDirectional(bool uni_directional) override;
  void Refresh() override;
  void Reserved2() override { sql_.Close(); }
  bool GetPrepared() override { return sql_.Prepared(); }
  int32_t GetTransactionId() override;

  TIBSQL& SQL() { return sql_; }
  const std::string& Text() const { return text_; }
  // Average prepare time over average execution time (0 when either was never done).
  double QueryPrepareRatio() const;
  // The connection is going: the statement stays usable only for its release.
  void Detach() { connection_ = nullptr; }

 private:
  // Binds the statement to the transaction it runs in: a subtransaction's statement keeps
  // its own; the default transaction's reads may run in the connection's reading one.
  void BindForReading();
  void BindForWriting();

  TqelIBConnection* connection_;
  TIBSQL sql_;
  bool on_default_ = false;  // made for the default transaction
  ComPtr<TqelIBXFields> fields_;
  ComPtr<TqelIBXParams> params_;
  bool rows_fetched_ = false;
  std::string text_;
  int32_t references_ = 0;
  int64_t prepare_us_ = 0, prepare_count_ = 0, exec_us_ = 0, exec_count_ = 0;
  bool cacheable_ = true;
  int32_t rows_moved_ = 0;
};

}  // namespace qel
