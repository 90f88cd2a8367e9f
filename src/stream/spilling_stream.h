// A typed stream over a buffered temporary stream that lives inside it: the stream a
// recordset keeps its rows and directory in costs one allocation instead of two, which
// counts on a road that makes several recordsets per call.
#pragma once

#include <cstdint>

#include "stream/buffered_temp_stream.h"
#include "stream/qel_stream.h"

namespace qel {

namespace spilling_stream_detail {
// A base of its own so that the inner stream is made before the typed stream that reads
// its type.
struct TSpillStorage {
  explicit TSpillStorage(int32_t buffer_size) : spill(buffer_size) {}
  TqelBufferedTempStream spill;
};
}  // namespace spilling_stream_detail

class TqelSpillingStream final : private spilling_stream_detail::TSpillStorage, public TqelStream {
 public:
  explicit TqelSpillingStream(int32_t buffer_size)
      : TSpillStorage(buffer_size), TqelStream(static_cast<TStream&>(spill)) {}
  TqelSpillingStream(const TqelSpillingStream&) = delete;
  TqelSpillingStream& operator=(const TqelSpillingStream&) = delete;
};

}  // namespace qel
