// The dataset indexer: copies the whole result of a statement (of any back end) into
// temporary files and serves the copy as a read cursor (IqelData), so that the statement
// and its connection may move on while the rows are still read. Rows have a fixed size in
// a row file (a null bitmap, then one slot per field in the record-buffer layout of
// IqelFields::GetData); blob values lie in a blob file of their own and are read only when
// asked for. Memory holds only the 64-bit start position of each row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/db_interfaces.h"
#include "foundation/field_type.h"
#include "foundation/byte_stream.h"
#include "recordset/bits.h"

namespace qel {

// IqelData and three operations more; it has no identifier of its own.
class IDataSetIndexer : public IqelData {
 public:
  virtual bool IsRowFlagged(int32_t index) = 0;                               // 18
  virtual bool GetFieldFlag(int32_t index) = 0;                               // 19
  virtual void GetFieldValueByNameStr(const std::string& name, TqelVarData* result) = 0;  // 20

 protected:
  ~IDataSetIndexer() = default;
};

class TDataSetIndexer final : public RefCounted, public IDataSetIndexer {
 public:
  // Copies the open result of the statement (which is left at its end).
  static ComPtr<TDataSetIndexer> Create(IqelQuery* query, bool blobs_as_streams);
  ~TDataSetIndexer() override;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  int32_t GetFieldCount() override { return field_count_; }
  int32_t GetFieldType(int32_t index) override;
  void GetNestedData(const char* name, IqelData** result) override;
  void GetFieldValue(int32_t index, TqelVarData* result) override;
  void GetFieldValueByName(const char* name, TqelVarData* result) override;
  void GetFieldAsString(const char* name, IqelString** result) override;
  void First() override { GoToRow(0); }
  void GetBookmark(IqelString** result) override;
  void GotoBookmark(const char* bookmark) override;
  void GetFieldName(int32_t index, IqelString** result) override;
  int32_t GetFieldIndex(const char* name) override;
  LongBool GetEof() override { return eof_ ? -1 : 0; }
  void Next() override;
  int32_t GetFieldSize(int32_t index) override;
  bool IsRecordsetField(int32_t) override { return false; }

  bool IsRowFlagged(int32_t index) override { return nulls_.Get(index); }
  bool GetFieldFlag(int32_t index) override;
  void GetFieldValueByNameStr(const std::string& name, TqelVarData* result) override;

  int32_t RowCount() const { return static_cast<int32_t>(rows_.size()); }

 private:
  struct Field {
    std::string name;
    bool is_blob = false;
    TFieldType type = TFieldType::kUnknown;
    uint32_t offset = 0;
    uint32_t width = 0;
    bool required = false;
  };

  explicit TDataSetIndexer(bool blobs_as_streams) : blobs_as_streams_(blobs_as_streams) {}
  void BuildIndex(IqelQuery* query);
  void GoToRow(int32_t row);
  void LoadCurrentRow();
  const Field& FieldAt(int32_t index) const;
  std::string ValueText(int32_t index);

  int64_t position_ = 0;
  std::vector<int64_t> rows_;
  std::unique_ptr<TStream> row_file_;
  std::shared_ptr<TStream> blob_file_;
  bool row_loaded_ = false;
  bool blobs_as_streams_;
  TBits nulls_;
  std::vector<Field> fields_;
  std::vector<unsigned char> buffer_;
  int32_t current_ = 0;
  int32_t field_count_ = 0;
  bool eof_ = true;
};

}  // namespace qel
