/*
 * Runs a method call inside the current process, through the caller registered by
 * SetInProcessCaller or, when there is none, through the context's own IqelInput. The registered
 * caller is shared by all threads and guarded by a mutex.
 */
#include "wire/in_process_call.h"

#include <mutex>

#include "foundation/component_interfaces.h"
#include "foundation/exception.h"
#include "foundation/stream_adapters.h"
#include "recordset/server_objects.h"

namespace qel {
namespace {

constexpr int32_t kCallFailed = 2;

std::mutex caller_mutex;
TInProcessCaller registered_caller;

TInProcessReply CallThroughInput(IUnknown& context, const std::string& method_name,
                                 const std::string& context_text, TStream& parameters) {
  const ComPtr<IqelInput> input = QueryAs<IqelInput>(&context, IID_IqelInput);
  if (!input) throw Exception("The running request takes no method calls");
  const ComPtr<IStream> params = StreamToIStream(parameters);
  ComPtr<IUnknown> result;
  // Starts as a failure, so a CallMethod that returns without setting a status is answered as kind
  // 2.
  int32_t status = kCallFailed;
  input->CallMethod(method_name.c_str(), context_text.c_str(), params.Get(), result.Receive(),
                    &status);
  TInProcessReply reply;
  reply.kind = static_cast<uint8_t>(status);
  reply.result = IStreamToStream(QueryAs<IStream>(result.Get(), IID_IStream));
  return reply;
}

}  // namespace

void SetInProcessCaller(TInProcessCaller caller) {
  const std::lock_guard lock(caller_mutex);
  registered_caller = std::move(caller);
}

TInProcessReply CallInProcess(IUnknown& context, const std::string& method_name,
                              const std::string& context_text, TStream& parameters) {
  TInProcessCaller caller;
  {
    // Only the copy is made under the lock. The call runs outside it, so it may itself come back
    // here without blocking on the mutex.
    const std::lock_guard lock(caller_mutex);
    caller = registered_caller;
  }
  if (caller) return caller(context, method_name, context_text, parameters);
  return CallThroughInput(context, method_name, context_text, parameters);
}

}  // namespace qel
