// A read cursor that serves another cursor's rows: every IqelData operation goes to the
// cursor it holds. The holder may swap that cursor at any time (for instance for a
// private copy of the rows), and readers see the swap at their next call. Reference
// counting and QueryInterface stay with the class that derives from it.
#pragma once

#include <utility>

#include "foundation/com.h"
#include "recordset/server_objects.h"

namespace qel {

class TqelForwardingData : public IqelData {
 public:
  int32_t GetFieldCount() override { return data_->GetFieldCount(); }
  int32_t GetFieldType(int32_t index) override { return data_->GetFieldType(index); }
  void GetNestedData(const char* name, IqelData** result) override {
    data_->GetNestedData(name, result);
  }
  void GetFieldValue(int32_t index, TqelVarData* result) override {
    data_->GetFieldValue(index, result);
  }
  void GetFieldValueByName(const char* name, TqelVarData* result) override {
    data_->GetFieldValueByName(name, result);
  }
  void GetFieldAsString(const char* name, IqelString** result) override {
    data_->GetFieldAsString(name, result);
  }
  void First() override { data_->First(); }
  void GetBookmark(IqelString** result) override { data_->GetBookmark(result); }
  void GotoBookmark(const char* bookmark) override { data_->GotoBookmark(bookmark); }
  void GetFieldName(int32_t index, IqelString** result) override {
    data_->GetFieldName(index, result);
  }
  int32_t GetFieldIndex(const char* name) override { return data_->GetFieldIndex(name); }
  LongBool GetEof() override { return data_->GetEof(); }
  void Next() override { data_->Next(); }
  int32_t GetFieldSize(int32_t index) override { return data_->GetFieldSize(index); }
  bool IsRecordsetField(int32_t index) override { return data_->IsRecordsetField(index); }

 protected:
  explicit TqelForwardingData(ComPtr<IqelData> data) : data_(std::move(data)) {}
  ~TqelForwardingData() = default;

  IqelData& Data() const { return *data_; }
  void SetData(ComPtr<IqelData> data) { data_ = std::move(data); }

 private:
  ComPtr<IqelData> data_;
};

}  // namespace qel
