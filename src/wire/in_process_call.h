// The road of a client call made inside a broker request: the parameters are handed to
// the running request, which runs the method in the same process and answers with a reply
// kind and a stream, without touching the wire. The request is the thread's context, the
// call's IqelInput, and its CallMethod does the work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/byte_stream.h"
#include "foundation/com.h"

namespace qel {

struct TInProcessReply {
  uint8_t kind = 1;
  // Kind 2: the error text, the whole stream. Otherwise the result recordset's stream form.
  std::unique_ptr<TStream> result;
};

// context: the request the calling thread runs; parameters: the parameter recordset's
// stream form with its definitions, from position 0.
using TInProcessCaller =
    std::function<TInProcessReply(IUnknown& context, const std::string& method_name,
                                  const std::string& context_text, TStream& parameters)>;

// Puts another caller in place of the context's IqelInput.CallMethod (an empty one goes
// back to it); for tests that run calls without a server.
void SetInProcessCaller(TInProcessCaller caller);
// Runs the call through the context's IqelInput (or the caller put in its place); raises
// Exception when the context takes no method calls.
TInProcessReply CallInProcess(IUnknown& context, const std::string& method_name,
                              const std::string& context_text, TStream& parameters);

}  // namespace qel
