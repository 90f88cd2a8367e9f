#include "server/script_engine.h"

#include <mutex>

#include "server/server_errors.h"

namespace qel {
namespace {

struct Registration {
  std::mutex lock;
  TScriptEngineFactory factory;
};

Registration& TheRegistration() {
  static Registration registration;
  return registration;
}

TScriptEngineFactory Factory() {
  Registration& registration = TheRegistration();
  std::lock_guard guard(registration.lock);
  return registration.factory;
}

}  // namespace

void RegisterScriptEngine(TScriptEngineFactory factory) {
  Registration& registration = TheRegistration();
  std::lock_guard guard(registration.lock);
  registration.factory = std::move(factory);
}

bool ScriptEngineAvailable() {
  return static_cast<bool>(Factory());
}

std::unique_ptr<TqelScriptEngine> CreateScriptEngine(IqelDataPool* pool) {
  const TScriptEngineFactory factory = Factory();
  if (!factory) throw EqelServerError("Script engine not available in this broker");
  return factory(pool);
}

}  // namespace qel
