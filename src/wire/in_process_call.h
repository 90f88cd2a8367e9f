// The road of a client call made inside a broker request: the parameters are handed to
// the running request, which runs the method in the same process and answers with a reply
// kind and a stream, without touching the wire. The server core registers the caller when
// it starts; client code below it only knows this seam.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/byte_stream.h"

namespace qel {

class LogContext;

struct TInProcessReply {
  uint8_t kind = 1;
  // Kind 2: the error text, the whole stream. Otherwise the result recordset's stream form.
  std::unique_ptr<TStream> result;
};

// context: the request the calling thread runs; parameters: the parameter recordset's
// stream form with its definitions, from position 0.
using TInProcessCaller =
    std::function<TInProcessReply(LogContext& context, const std::string& method_name,
                                  const std::string& context_text, TStream& parameters)>;

// Registers the caller (an empty one removes it).
void SetInProcessCaller(TInProcessCaller caller);
// Runs the registered caller; raises Exception when none is registered.
TInProcessReply CallInProcess(LogContext& context, const std::string& method_name,
                              const std::string& context_text, TStream& parameters);

}  // namespace qel
