// A long-text or blob value handed out as an operating-system stream: the stream reads
// the value in place in its recordset, so the adapter keeps the recordset adapter it came
// from (and with it the recordset) alive until the stream is released.
#pragma once

#include <memory>

#include "stream/ole_stream_adapter.h"

namespace qel {

class TqelRetainedStreamAdapter final : public TqelStreamAdapter {
 public:
  TqelRetainedStreamAdapter(IUnknown* owner, std::unique_ptr<TStream> stream);
  // The stream goes first, then the owner.
  ~TqelRetainedStreamAdapter() override;

 private:
  ComPtr<IUnknown> owner_;
};

}  // namespace qel
