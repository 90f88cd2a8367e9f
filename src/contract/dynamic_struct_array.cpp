/*
 * Keeps counted references to field descriptions and hands them out under COM rules.
 */
#include "contract/dynamic_struct_array.h"

namespace qel {

HRESULT TqelDynamicStructArray::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelDynamicStructArray) {
    *object = static_cast<IqelDynamicStructArray*>(this);
    // The caller receives its own reference and must release it.
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// Detach passes one reference to the caller; a negative or too large index gives null.
void TqelDynamicStructArray::GetItem(int32_t index, IqelDynamicStruct** result) {
  const bool inside = index >= 0 && static_cast<std::size_t>(index) < items_.size();
  *result = inside ? ComPtr<IqelDynamicStruct>(items_[static_cast<std::size_t>(index)]).Detach()
                   : nullptr;
}

ComPtr<IqelDynamicStructArray> CreateDynamicStructArray() {
  return ComPtr<IqelDynamicStructArray>(new TqelDynamicStructArray());
}

}  // namespace qel
