// The shared list of field descriptions that the data pool turns into the fields of an
// empty recordset. Holders share one list, as the dynamic array it stands for is shared.
#pragma once

#include <vector>

#include "recordset/server_objects.h"

namespace qel {

class TqelDynamicStructArray final : public RefCounted, public IqelDynamicStructArray {
 public:
  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  int32_t GetCount() override { return static_cast<int32_t>(items_.size()); }
  void GetItem(int32_t index, IqelDynamicStruct** result) override;
  void Add(IqelDynamicStruct* item) override { items_.emplace_back(item); }

 private:
  std::vector<ComPtr<IqelDynamicStruct>> items_;
};

ComPtr<IqelDynamicStructArray> CreateDynamicStructArray();

}  // namespace qel
