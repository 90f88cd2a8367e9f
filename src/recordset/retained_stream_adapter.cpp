/*
 * Ties a stream to its owner's lifetime: the destructor body frees the stream before the member
 * owner_ is released.
 */
#include "recordset/retained_stream_adapter.h"

namespace qel {

TqelRetainedStreamAdapter::TqelRetainedStreamAdapter(IUnknown* owner,
                                                     std::unique_ptr<TStream> stream)
    : TqelStreamAdapter(std::move(stream)), owner_(owner) {}

TqelRetainedStreamAdapter::~TqelRetainedStreamAdapter() { FreeStream(); }

}  // namespace qel
