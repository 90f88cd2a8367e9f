/*
 * Builds a new in-memory stream from the recordset's current content each time an IOleStream is
 * asked for, turns a standard exception into E_UNEXPECTED, and leaves other interfaces to the base
 * adapter.
 */
#include "recordset/retained_recordset_adapter.h"

#include "stream/ole_stream_adapter.h"
#include "recordset/recordset.h"

namespace qel {

TqelRetainedRecordsetAdapter::TqelRetainedRecordsetAdapter(
    IUnknown* owner, std::unique_ptr<TqelRecordset> recordset)
    : TqelRecordsetAdapter(std::move(recordset)), owner_(owner) {}

// The recordset is freed in the body, before the member owner_ is released, so its origin is still
// held while it goes.
TqelRetainedRecordsetAdapter::~TqelRetainedRecordsetAdapter() { FreeRecordset(); }

HRESULT TqelRetainedRecordsetAdapter::QueryInterface(const TGUID& iid, void** object) {
  if (!(iid == IID_IOleStream)) return TqelRecordsetAdapter::QueryInterface(iid, object);
  *object = nullptr;
  try {
    auto form = std::make_unique<TMemoryStream>();
    const std::string bytes = Recordset().SaveToString();
    form->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    form->SetPosition(0);
    *object = MakeOleStream(std::move(form)).Detach();
    return S_OK;
  } catch (const std::exception&) {
    return E_UNEXPECTED;
  }
}

}  // namespace qel
