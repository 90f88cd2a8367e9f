/*
 * Keeps one process-wide table of connection functions behind a mutex and fills it at the first
 * bind, from the installed loader or else from the built-in socket functions. Callers get a copy
 * of the table, so a loader installed later affects only the binds that follow.
 */
#include "wire/conn_functions.h"

#include <mutex>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/exception.h"
#include "wire/conn_library.h"

namespace qel {
namespace {

struct TBinding {
  std::mutex lock;
  TConnLibraryLoader loader;
  TConnFunctions functions;
  bool bound = false;
};

TBinding& Binding() {
  static TBinding binding;
  return binding;
}

// ConnSetPoolSize is not checked, so a bound table may hold null there.
bool Complete(const TConnFunctions& f) {
  return f.UseConn != nullptr && f.ReleaseConn != nullptr && f.WriteConn != nullptr &&
         f.ReadConn != nullptr && f.SetConnTimeout != nullptr && f.ConnReconnect != nullptr;
}

}  // namespace

void SetConnLibraryLoader(TConnLibraryLoader loader) {
  TBinding& binding = Binding();
  std::lock_guard guard(binding.lock);
  binding.loader = std::move(loader);
  binding.functions = {};
  binding.bound = false;
}

TConnFunctions BindConnFunctions() {
  TBinding& binding = Binding();
  std::lock_guard guard(binding.lock);
  if (binding.bound) return binding.functions;
  TConnFunctions functions;
  // The loader runs with the lock held and must not call back into this binding, because
  // std::mutex cannot be locked twice by one thread.
  const bool loaded =
      binding.loader ? binding.loader(functions) : (functions = SocketConnFunctions(), true);
  if (!loaded || !Complete(functions)) {
    static const std::string& message = LastingAnsi("Não foi possível carregar qelconn.dll");
    throw Exception(message);
  }
  binding.functions = functions;
  binding.bound = true;
  return functions;
}

}  // namespace qel
