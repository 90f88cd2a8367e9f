#include "server/script_engine.h"

#include <atomic>

#include "server/server_errors.h"

namespace qel {
namespace {

// Read by every script call: kept where a reader never waits for another.
std::atomic<std::shared_ptr<const TScriptEngineFactory>> g_factory;

}  // namespace

void RegisterScriptEngine(TScriptEngineFactory factory) {
  g_factory.store(factory ? std::make_shared<const TScriptEngineFactory>(std::move(factory))
                          : nullptr);
}

bool ScriptEngineAvailable() {
  return g_factory.load() != nullptr;
}

std::unique_ptr<TqelScriptEngine> CreateScriptEngine(IqelDataPool* pool) {
  const std::shared_ptr<const TScriptEngineFactory> factory = g_factory.load();
  if (!factory) throw EqelServerError("Script engine not available in this broker");
  return (*factory)(pool);
}

}  // namespace qel
