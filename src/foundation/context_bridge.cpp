/*
 * Routes a thread's current context through three entry points held as atomic pointers, taken from
 * a library or from the in-process store. A null entry turns its call into a no-op. Setting a
 * context hands the previous one back with its reference, so the caller must keep it to restore it
 * later.
 */
#include "foundation/context_bridge.h"

#include <memory>
#include <utility>

#include "platform/program.h"

namespace qel {
namespace {

// The in-process store keeps the same counts as the library.
thread_local IUnknown* in_process_context = nullptr;

void InProcessSetContext(void* context, void** previous) {
  auto* next = static_cast<IUnknown*>(context);
  // Counted before the old context is let go, so setting the same context again cannot drop its
  // last reference.
  if (next) next->AddRef();
  IUnknown* old = std::exchange(in_process_context, next);
  // The store's reference on the old context either moves to the caller or is released here.
  if (previous) {
    *previous = old;
  } else if (old) {
    old->Release();
  }
}

void InProcessGetContext(void** context) {
  if (!context) return;
  if (in_process_context) in_process_context->AddRef();
  *context = in_process_context;
}

void InProcessSetInServerEnv(int32_t) {}

template <typename Entry>
Entry Bind(const platform::DynamicLibrary& library, const char* name) {
  return reinterpret_cast<Entry>(library.Symbol(name));
}

}  // namespace

thread_local LogContext* ContextBridge::current_log_context_ = nullptr;

ContextBridge& ContextBridge::Instance() {
  // Never destroyed: the logs may still ask for the context while the process exits.
  static ContextBridge& bridge = []() -> ContextBridge& {
    auto& made = *std::make_unique<ContextBridge>(
                      platform::DynamicLibrary(platform::ProgramFolder() + "libqelbrokerbridge.so"))
                      .release();
    // The mirror is one static per thread, shared by all bridges; a second bridge writing it would
    // give the logs a wrong request.
    made.mirrors_log_context_ = true;
    return made;
  }();
  return bridge;
}

ContextBridge::ContextBridge(platform::DynamicLibrary library) : library_(std::move(library)) {
  library_.Pin();
  set_ = Bind<SetContextEntry>(library_, "SetContext");
  get_ = Bind<GetContextEntry>(library_, "GetContext");
  set_in_server_env_ = Bind<SetInServerEnvEntry>(library_, "SetInServerEnv");
}

ComPtr<IUnknown> ContextBridge::SetContext(IUnknown* context) {
  if (!set_.load(std::memory_order_acquire)) return {};
  return SetContext(context, AsLogContext(context));
}

ComPtr<IUnknown> ContextBridge::SetContext(IUnknown* context, LogContext* request) {
  // Loaded once into a local, so that the pointer tested is the pointer called.
  const SetContextEntry set = set_.load(std::memory_order_acquire);
  if (!set) return {};
  void* previous = nullptr;
  set(context, &previous);
  if (mirrors_log_context_) current_log_context_ = request;
  // Attach takes over the reference handed back, without counting a new one.
  return ComPtr<IUnknown>::Attach(static_cast<IUnknown*>(previous));
}

ComPtr<IUnknown> ContextBridge::GetContext() const {
  const GetContextEntry get = get_.load(std::memory_order_acquire);
  if (!get) return {};
  void* context = nullptr;
  get(&context);
  return ComPtr<IUnknown>::Attach(static_cast<IUnknown*>(context));
}

void ContextBridge::SetInServerEnv(bool in_server) {
  if (const SetInServerEnvEntry entry = set_in_server_env_.load(std::memory_order_acquire))
    entry(in_server ? 1 : 0);
}

void ContextBridge::UseInProcessStoreForTesting() {
  // get_ is stored last: a thread that sees this value through ContextAvailable also sees the set_
  // entry stored before it.
  set_in_server_env_.store(&InProcessSetInServerEnv, std::memory_order_release);
  set_.store(&InProcessSetContext, std::memory_order_release);
  get_.store(&InProcessGetContext, std::memory_order_release);
}

}  // namespace qel
