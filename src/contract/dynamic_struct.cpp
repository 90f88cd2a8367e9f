/*
 * Implements a reference-counted field description whose values can be read and changed through
 * its interface, and two factory functions that return it in an owning pointer. Nested recordset
 * fields differ only in their type letter and in the children they hold.
 */
#include "contract/dynamic_struct.h"

namespace qel {

TqelDynamicStruct::TqelDynamicStruct(std::string_view name, char field_type, int32_t size,
                                     int32_t decimals, IqelDynamicStructArray* children)
    : name_(name), field_type_(field_type), size_(size), decimals_(decimals), children_(children) {}

// Success adds a reference that the caller must release; an unknown interface sets the result to
// null.
HRESULT TqelDynamicStruct::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelDynamicStruct) {
    *object = static_cast<IqelDynamicStruct*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TqelDynamicStruct::GetName(IqelString** result) {
  PutQelString(name_, result);
}

void TqelDynamicStruct::SetName(const char* value) {
  name_ = TextArg(value);
}

void TqelDynamicStruct::GetChildren(IqelDynamicStructArray** result) {
  *result = ComPtr<IqelDynamicStructArray>(children_).Detach();
}

ComPtr<IqelDynamicStruct> CreateDynamicStruct(std::string_view name, char field_type, int32_t size,
                                              int32_t decimals) {
  return ComPtr<IqelDynamicStruct>(new TqelDynamicStruct(name, field_type, size, decimals));
}

ComPtr<IqelDynamicStruct> CreateRecordDynamicStruct(std::string_view name,
                                                    IqelDynamicStructArray* children) {
  return ComPtr<IqelDynamicStruct>(new TqelDynamicStruct(name, 'R', 0, 0, children));
}

}  // namespace qel
