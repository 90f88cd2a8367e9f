/*
 * Adapts the plain tag bag to the binary interface: C text goes in through TextArg, and results
 * leave as IqelString through PutQelString.
 */
#include "server/pipeline/tag_bag_impl.h"

namespace qel {

HRESULT TqelTagBagImpl::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelTagBag) {
    *object = static_cast<IqelTagBag*>(this);
    // The caller owns this reference and must Release it.
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TqelTagBagImpl::SetTag(const char* name, const char* value) {
  TqelTagBag::SetTag(TextArg(name), TextArg(value));
}

void TqelTagBagImpl::GetTag(const char* name, IqelString** value) {
  PutQelString(TqelTagBag::GetTag(TextArg(name)), value);
}

void TqelTagBagImpl::GetTagName(int32_t index, IqelString** name) {
  PutQelString(GetName(index), name);
}

}  // namespace qel
