// A result that also names the fields it wants its rows ordered and grouped by: the rows
// of another cursor with an order list and a group list beside them, as the output and
// the result copy read them.
#pragma once

#include <string>
#include <utility>

#include "recordset/boundary_string.h"
#include "recordset/forwarding_data.h"
#include "server/pipeline/field_lists.h"

namespace qel::test {

class TListedData final : public RefCounted, public TqelForwardingData, public IqelFieldLists {
 public:
  TListedData(ComPtr<IqelData> rows, std::string order, std::string groups)
      : TqelForwardingData(std::move(rows)), order_(std::move(order)), groups_(std::move(groups)) {}

  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IqelFieldLists) {
      *object = static_cast<IqelFieldLists*>(this);
    } else if (iid == IID_IUnknown || iid == IID_IqelData) {
      *object = static_cast<IqelData*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  void GetOrderFields(IqelString** result) override { PutQelString(order_, result); }
  void GetGroupFields(IqelString** result) override { PutQelString(groups_, result); }

 private:
  std::string order_;
  std::string groups_;
};

}  // namespace qel::test
