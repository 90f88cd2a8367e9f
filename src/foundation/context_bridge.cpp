#include "foundation/context_bridge.h"

#include <memory>
#include <utility>

namespace qel {
namespace {

thread_local void* in_process_context = nullptr;

void InProcessSetContext(void* context, void** previous) {
  if (previous) *previous = in_process_context;
  in_process_context = context;
}

void InProcessGetContext(void** context) {
  if (context) *context = in_process_context;
}

void InProcessSetInServerEnv(int32_t) {}

template <typename Entry>
Entry Bind(const platform::DynamicLibrary& library, const char* name) {
  return reinterpret_cast<Entry>(library.Symbol(name));
}

}  // namespace

ContextBridge& ContextBridge::Instance() {
  // Never destroyed: the logs may still ask for the context while the process exits.
  static ContextBridge& bridge =
      *std::make_unique<ContextBridge>(platform::DynamicLibrary::OpenByName("qelbrokerbridge"))
           .release();
  return bridge;
}

ContextBridge::ContextBridge(platform::DynamicLibrary library) : library_(std::move(library)) {
  library_.Pin();
  set_ = Bind<SetContextEntry>(library_, "SetContext");
  get_ = Bind<GetContextEntry>(library_, "GetContext");
  set_in_server_env_ = Bind<SetInServerEnvEntry>(library_, "SetInServerEnv");
}

LogContext* ContextBridge::SetContext(LogContext* context) {
  const SetContextEntry set = set_.load(std::memory_order_acquire);
  if (!set) return nullptr;
  void* previous = nullptr;
  set(context, &previous);
  return static_cast<LogContext*>(previous);
}

LogContext* ContextBridge::GetContext() const {
  const GetContextEntry get = get_.load(std::memory_order_acquire);
  if (!get) return nullptr;
  void* context = nullptr;
  get(&context);
  return static_cast<LogContext*>(context);
}

void ContextBridge::SetInServerEnv(bool in_server) {
  if (const SetInServerEnvEntry entry = set_in_server_env_.load(std::memory_order_acquire))
    entry(in_server ? 1 : 0);
}

void ContextBridge::UseInProcessStoreForTesting() {
  set_in_server_env_.store(&InProcessSetInServerEnv, std::memory_order_release);
  set_.store(&InProcessSetContext, std::memory_order_release);
  get_.store(&InProcessGetContext, std::memory_order_release);
}

}  // namespace qel
