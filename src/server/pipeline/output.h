// The output of one running method. The method writes result rows into it field by field
// (SetFieldValue, Post) or hands it whole results (AddResult) that Flush merges into the
// result recordset by field name, and sets the result's tags, row limit, sort and grouping.
// The request pipeline makes one over the result recordset of each call, flushes it after
// the method and sends the recordset to the client.
//
// Besides IqelOutput it answers IqelTagBag (the result recordset's tags) and, on request,
// IqelWriteData for the result recordset (an adapter made on first use).
//
// One output belongs to one request and one thread; it takes no lock.
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "foundation/com.h"
#include "recordset/server_objects.h"
#include "recordset/var_data.h"
#include "server/pipeline/tag_bag_interface.h"

namespace qel {

class TqelRecordset;

class TqelOutput final : public RefCounted, public IqelOutput, public IqelTagBag {
 public:
  // Called while Flush merges rows. The handler may set the interval (ms) between calls;
  // clearing `go_on` stops the merge with "A requisição foi cancelada".
  using TProgressHandler = std::function<void(TqelOutput& output, int32_t& interval, bool& go_on)>;

  // The recordset stays the caller's and must outlive the output.
  static ComPtr<TqelOutput> Create(TqelRecordset& recordset, TProgressHandler progress = {});

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  // --- IqelOutput ---
  // Answers the source's position among the result sources.
  int32_t AddResult(IqelData* source) override;
  void CopyFieldFrom(const char* name, IqelData* source) override;
  // Raises "Invalid field index writing in Output: <index>".
  void SetFieldValue(int32_t index, const TqelVarData* value) override;
  // Raises "Field "<name>" does not exists in Output at <structure>".
  void SetFieldValueByName(const char* name, const TqelVarData* value) override;
  void Post() override;
  void RaiseError(int32_t code, const char* message) override;
  void GetNestedData(const char* name, IqelWriteData** result) override;
  void Flush() override;
  void SaveToFile(const char* file_name) override;
  void LoadFromFile(const char* file_name) override;
  void LoadTagsFromFile(const char* file_name, IUnknown** result) override;
  void SetResultOrder(const char* text) override { order_list_ = TextArg(text); }
  void SetResultGrouping(const char* text) override { group_list_ = TextArg(text); }
  int32_t GetFieldCount() override;
  void GetFieldName(int32_t index, IqelString** result) override;
  void SetMaxRows(int32_t count) override { max_rows_ = count; }
  void SetKeepStructure(bool value) override { keep_structure_ = value; }
  int32_t GetFieldIndex(const char* name) override;
  void GetStructureTitle(IqelString** result) override;
  // Raises "Invalid field index reading from Output: <index>" while a row is pending.
  void GetFieldValue(int32_t index, TqelVarData* result) override;
  void Reserved23() override {}
  void Reserved24() override {}
  // Raises "Invalid field name reading from Output: <name>".
  void GetFieldValueByName(const char* name, TqelVarData* result) override;
  void SaveToStream(IUnknown* target) override;
  void LoadFromStream(IUnknown* source) override;
  int32_t GetFieldType(int32_t index) override;

  // --- IqelTagBag ---
  void SetTag(const char* name, const char* value) override;
  void GetTag(const char* name, IqelString** value) override;
  int32_t GetTagCount() override;
  void GetTagName(int32_t index, IqelString** name) override;

  TqelRecordset& Recordset() { return recordset_; }
  bool RowPending() const { return row_pending_; }
  bool LimitReached() const { return limit_reached_; }
  int32_t MaxRows() const { return max_rows_; }
  int32_t SourceCount() const { return static_cast<int32_t>(sources_.size()); }

 private:
  TqelOutput(TqelRecordset& recordset, TProgressHandler progress);
  ~TqelOutput() override;

  void ResetPending();
  void AppendPending();
  // Flush without the clean-up that always follows it.
  void MergeAndFinish();
  void MergeSources();
  void RebuildStructureFromSources();
  void MergeRows();
  void ReportProgress();
  void ApplyOrder(const std::vector<std::string>& fields);
  void ApplyGrouping(const std::vector<std::string>& fields);
  IqelWriteData& WriteData();

  // A short text of the pending row, copied into the output's own buffer so that the row
  // neither counts a reference per text nor keeps the method's text: the row's value points
  // here (its references are not counted), and only the recordset reads it, as it appends
  // the row.
  class TPendingText final : public IqelString {
   public:
    static constexpr std::size_t kCapacity = 63;

    void Assign(const char* text, std::size_t length);
    HRESULT QueryInterface(const TGUID& iid, void** object) override;
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    const char* GetText() override { return bytes_; }
    int32_t GetLength() override { return length_; }

   private:
    char bytes_[kCapacity + 1];
    int32_t length_ = 0;
  };

  // Keeps the value of field `index` in the pending row, in place.
  void StorePending(std::size_t index, const TqelVarData* value);
  // Whether the pending value holds a reference of its own (not one of pending_texts_).
  bool OwnsReference(const TqelVarData& value) const;
  // Lets go of the references the pending row holds and empties its values.
  void ClearPendingValues();
  // One pending value per field, keeping those of the fields that stay.
  void FitPending(std::size_t count);

  bool row_pending_ = false;
  // One for each of the first fields (later fields keep the method's text); declared
  // before pending_, which refers to them, so that they go last.
  std::array<TPendingText, 16> pending_texts_;
  // As the method gave them, short texts copied (pending_texts_); the recordset encodes
  // them straight into its row image when the row is appended. A value that refers to
  // anything else (a longer text, an interface) holds one counted reference, let go by
  // ClearPendingValues.
  std::vector<TqelVarData> pending_;
  int32_t max_rows_ = 0;
  bool limit_reached_ = false;
  bool keep_structure_ = false;
  int32_t progress_interval_ = 0;
  uint32_t last_progress_ = 0;
  TProgressHandler progress_;
  std::vector<ComPtr<IqelData>> sources_;
  TqelRecordset& recordset_;
  std::string order_list_;
  std::string group_list_;
  ComPtr<IqelWriteData> write_data_;
};

}  // namespace qel
