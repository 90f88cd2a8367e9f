// An adapter over a recordset derived from another adapter's (a nested value, a second
// cursor): it keeps the adapter it came from alive, so the value stays valid after the
// caller lets go of the origin. Asked for an operating-system stream, it answers one
// holding its recordset's stream form, which is how a nested value reads as text.
#pragma once

#include <memory>

#include "recordset/recordset_adapter.h"

namespace qel {

class TqelRetainedRecordsetAdapter final : public TqelRecordsetAdapter {
 public:
  TqelRetainedRecordsetAdapter(IUnknown* owner, std::unique_ptr<TqelRecordset> recordset);
  ~TqelRetainedRecordsetAdapter() override;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;

 private:
  ComPtr<IUnknown> owner_;
};

}  // namespace qel
