#include "wire/in_process_call.h"

#include <mutex>

#include "foundation/exception.h"

namespace qel {
namespace {

std::mutex caller_mutex;
TInProcessCaller registered_caller;

}  // namespace

void SetInProcessCaller(TInProcessCaller caller) {
  const std::lock_guard lock(caller_mutex);
  registered_caller = std::move(caller);
}

TInProcessReply CallInProcess(LogContext& context, const std::string& method_name,
                              const std::string& context_text, TStream& parameters) {
  TInProcessCaller caller;
  {
    const std::lock_guard lock(caller_mutex);
    caller = registered_caller;
  }
  if (!caller) throw Exception("No in-process method caller is registered");
  return caller(context, method_name, context_text, parameters);
}

}  // namespace qel
