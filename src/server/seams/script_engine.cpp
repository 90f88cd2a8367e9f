#include "server/seams/script_engine.h"

#include "foundation/published_value.h"
#include "server/server_errors.h"

namespace qel {
namespace {

// Read by every script call: readers neither lock nor count references.
TPublishedValue<TScriptEngineFactory>& Factory() {
  static TPublishedValue<TScriptEngineFactory>& factory =
      *new TPublishedValue<TScriptEngineFactory>();  // outlives every call made at exit
  return factory;
}

}  // namespace

void RegisterScriptEngine(TScriptEngineFactory factory) {
  Factory().Set(factory ? std::make_unique<const TScriptEngineFactory>(std::move(factory))
                        : nullptr);
}

bool ScriptEngineAvailable() {
  return Factory().Get() != nullptr;
}

std::unique_ptr<TqelScriptEngine> CreateScriptEngine(IqelDataPool* pool) {
  const TScriptEngineFactory* factory = Factory().Get();
  if (factory == nullptr) throw EqelServerError("Script engine not available in this broker");
  return (*factory)(pool);
}

}  // namespace qel
