// A recordset presented through the server-object interfaces: methods, extension
// libraries, the JavaScript bridge and the data pool read and build recordsets through
// IqelData and IqelWriteData without knowing the class, and ask IqelReferenceable for a
// second cursor over the same data. The server's input object derives from it.
//
// Values leave as the boundary's 16-byte values: nested recordsets as an IqelData inside
// the value, long texts and blobs as an operating-system stream (IOleStream) that reads
// the bytes in place. Both keep this adapter, and with it the recordset, alive for as long
// as they are held, and the adapter makes open blob streams take a private copy before it
// changes the recordset's data, so a value handed out never changes under its reader.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/variant.h"
#include "recordset/server_objects.h"

namespace qel {

class TqelRecordset;

class TqelRecordsetAdapter : public RefCounted, public IqelWriteData, public IqelReferenceable {
 public:
  // Puts the recordset into no-data-shift mode, moves to its first row and refreshes it.
  explicit TqelRecordsetAdapter(std::unique_ptr<TqelRecordset> recordset);
  // The recordset stays the caller's and must outlive the adapter.
  explicit TqelRecordsetAdapter(TqelRecordset& recordset);
  ~TqelRecordsetAdapter() override;

  TqelRecordset& Recordset() const { return *recordset_; }
  IqelWriteData* AsWriteData() { return this; }

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  // IqelData
  int32_t GetFieldCount() override;
  int32_t GetFieldType(int32_t index) override;
  void GetNestedData(const char* name, IqelData** result) override;
  void GetFieldValue(int32_t index, TqelVarData* result) override;
  void GetFieldValueByName(const char* name, TqelVarData* result) override;
  void GetFieldAsString(const char* name, IqelString** result) override;
  void First() override;
  void GetBookmark(IqelString** result) override;
  void GotoBookmark(const char* bookmark) override;
  void GetFieldName(int32_t index, IqelString** result) override;
  int32_t GetFieldIndex(const char* name) override;
  LongBool GetEof() override;
  void Next() override;
  int32_t GetFieldSize(int32_t index) override;
  bool IsRecordsetField(int32_t index) override;

  // IqelWriteData
  void SetFieldValueByName(const char* name, const TqelVarData* value) override;
  void SetFieldValue(int32_t index, const TqelVarData* value) override;
  void Append() override;
  void UpdateRow() override;
  void DeleteRow() override;
  // Stores the row buffers as a new row at the end, whether or not Append started one.
  void Post() override;
  int32_t GetRecordCount() override;
  void GetStructure(IqelString** result) override;
  void SaveToString(IqelString** result) override;
  void OrderBy(const char* fields) override;
  void GroupBy(const char* fields) override;
  void AppendData(IqelData* source) override;
  void Clear() override;
  bool Locate(const char* const* key_fields, int32_t key_fields_high,
              const TqelVarData* key_values, int32_t key_values_high, int32_t key_count) override;
  void LoadFromStream(IUnknown* source) override;
  void GetFilter(IqelString** result) override;
  void SetFilter(const char* expression) override;
  void MergeJoinKeys(IqelWriteData* right, const char* const* left_keys, int32_t left_keys_high,
                     const char* const* right_keys, int32_t right_keys_high, bool matched_only,
                     IqelWriteData** result) override;
  void MergeJoin(IqelWriteData* right, const char* const* keys, int32_t keys_high,
                 bool matched_only, IqelWriteData** result) override;
  void AppendDataChained(IqelData* source, IqelWriteData** result) override;
  void FilterChained(const char* expression, IqelWriteData** result) override;
  void OrderByChained(const char* const* fields, int32_t fields_high,
                      IqelWriteData** result) override;
  void GroupByChained(const char* const* fields, int32_t fields_high,
                      IqelWriteData** result) override;
  void OrderByText(const char* fields) override;
  void GroupByText(const char* fields) override;
  // The second argument is the field's calculation expression (empty for a plain field).
  void AddField(const char* name, const char* calc_expression, int32_t type_code,
                int32_t size) override;

  // IqelReferenceable: a second cursor over a shared copy of the data.
  void CreateReference(IUnknown** result) override;

  // The value of a field of the current row as the interfaces hand it out.
  VarData FieldValue(int32_t index);

 protected:
  // Whatever changes the recordset's data calls this first.
  void BeforeDataChange();
  // Frees an owned recordset before the adapter goes (for adapters whose other members
  // must outlive it).
  void FreeRecordset();

 private:
  void Attach();
  void SetValue(int32_t index, const TqelVarData* value);
  void ApplyOrder(const std::vector<std::string>& fields);
  void ApplyGrouping(const std::vector<std::string>& fields);
  void ApplyFilter(std::string_view expression, bool narrow);
  VarData NestedValue(int32_t index);
  VarData BlobValue(int32_t index);
  void PostRowBuffers();

  std::unique_ptr<TqelRecordset> owned_;
  TqelRecordset* recordset_;
  std::string filter_;
  // Append was called and its row is not stored yet.
  bool append_started_ = false;
};

// "NAME desc; 'CODE'" -> {"NAME desc", "CODE"}: split at ";", leading blanks of each part
// skipped, quoted parts taken without their quotes.
std::vector<std::string> SplitFieldList(std::string_view text);

// A value handed in through the interfaces, as the recordset takes it: an operating-system
// stream is offered to the recordset through the component layer's stream interface.
Variant RecordsetValueOf(const TqelVarData& value);

// Whether a value stands for a null field: empty, null, or of a type no Variant holds.
bool IsNullVarData(const TqelVarData& value);

// The whole content of an operating-system stream, read from its start.
std::string OleStreamText(IUnknown* stream);

}  // namespace qel
