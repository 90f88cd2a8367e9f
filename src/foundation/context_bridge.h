// The request context of the calling thread, kept by the optional library
// "libqelbrokerbridge.so" beside the program so that code far from a method call (the
// logs, client calls made inside a method, extension libraries built apart from the
// broker) can find the call it runs in. For a running call the context is the call's
// IqelInput. The library is never unloaded; when it is absent every call is skipped, as
// if no context were ever current.
//
// Contexts are counted references: the library holds one on the current context of each
// thread, SetContext hands back the one it held on the previous context, and GetContext
// hands out a new one. Only the same thread ever reads its context.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/com.h"
#include "foundation/log_context.h"
#include "platform/dynamic_library.h"

namespace qel {

class ContextBridge {
 public:
  // The process's bridge: "libqelbrokerbridge.so" from the program's folder, bound on
  // first use.
  static ContextBridge& Instance();

  // A bridge over this library (tests bind their own).
  explicit ContextBridge(platform::DynamicLibrary library);
  ContextBridge(const ContextBridge&) = delete;
  ContextBridge& operator=(const ContextBridge&) = delete;

  // Whether the library was loaded at all: the sign of running inside the broker.
  bool Loaded() const { return library_.Loaded(); }
  // Whether GetContext is bound, i.e. whether a context can ever be current.
  bool ContextAvailable() const { return get_.load(std::memory_order_acquire) != nullptr; }

  // Makes the context current on this thread and answers the one it replaces; does
  // nothing and answers none when SetContext is not bound.
  ComPtr<IUnknown> SetContext(IUnknown* context);
  // The same for a caller that knows the request behind the context (null for none), so
  // that the logs' view of it needs no look-up.
  ComPtr<IUnknown> SetContext(IUnknown* context, LogContext* request);
  // The request behind this thread's current context as set through the process's bridge,
  // without a call into the library: what the logs ask on every line. Valid while that
  // context stays current (the library holds a reference on it).
  static LogContext* CurrentLogContext() { return current_log_context_; }
  ComPtr<IUnknown> GetContext() const;
  void SetInServerEnv(bool in_server);

  // Binds the entries to a per-thread store inside this process, in place of the library,
  // so that tests can run requests with a context without the library.
  void UseInProcessStoreForTesting();

  using SetContextEntry = void (*)(void* context, void** previous);
  using GetContextEntry = void (*)(void** context);
  using SetInServerEnvEntry = void (*)(int32_t in_server);

 private:
  static thread_local LogContext* current_log_context_;

  platform::DynamicLibrary library_;
  bool mirrors_log_context_ = false;  // only the process's own bridge
  std::atomic<SetContextEntry> set_{nullptr};
  std::atomic<GetContextEntry> get_{nullptr};
  std::atomic<SetInServerEnvEntry> set_in_server_env_{nullptr};
};

// What the logs read of a context: the request behind it, when it is one of ours.
inline LogContext* AsLogContext(IUnknown* context) {
  return dynamic_cast<LogContext*>(context);
}

// Makes a context current for a scope and puts the previous one back at its end, so that
// nested calls restore the outer call's context.
class ScopedRequestContext {
 public:
  explicit ScopedRequestContext(IUnknown* context,
                                ContextBridge& bridge = ContextBridge::Instance())
      : bridge_(bridge), previous_(bridge.SetContext(context)) {}
  // For a context whose request the caller knows.
  ScopedRequestContext(IUnknown* context, LogContext* request,
                       ContextBridge& bridge = ContextBridge::Instance())
      : bridge_(bridge), previous_(bridge.SetContext(context, request)) {}
  ~ScopedRequestContext() { bridge_.SetContext(previous_.Get()); }
  ScopedRequestContext(const ScopedRequestContext&) = delete;
  ScopedRequestContext& operator=(const ScopedRequestContext&) = delete;

 private:
  ContextBridge& bridge_;
  ComPtr<IUnknown> previous_;
};

}  // namespace qel
