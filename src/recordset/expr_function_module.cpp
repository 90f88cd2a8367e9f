/*
 * Owns the registered modules and the names they report, both guarded by one lock, and builds the
 * process's manager on first use.
 */
#include "recordset/expr_function_module.h"

#include <algorithm>

#include "recordset/expr_base_module.h"

namespace qel {

void TExprFunctionModuleManager::RegisterModule(std::unique_ptr<TExprFunctionModule> module) {
  std::lock_guard guard(lock_);
  // The names are asked for before the move, because the pointer is empty afterwards.
  module->RegisterFunctions(names_);
  modules_.push_back(std::move(module));
}

bool TExprFunctionModuleManager::UnregisterModule(const TExprFunctionModule* module) {
  std::lock_guard guard(lock_);
  // Matching is by address, so the caller's pointer must not be used once the erase has freed the
  // module.
  auto it = std::find_if(modules_.begin(), modules_.end(),
                         [&](const auto& m) { return m.get() == module; });
  if (it == modules_.end()) return false;
  modules_.erase(it);
  return true;
}

bool TExprFunctionModuleManager::Invoke(TExprParser& parser, TExprFunc& func, Variant& value) {
  std::lock_guard guard(lock_);
  for (const auto& module : modules_) {
    if (module->Invoke(parser, func, value)) return true;
  }
  return false;
}

std::vector<std::string> TExprFunctionModuleManager::FunctionNames() const {
  std::lock_guard guard(lock_);
  return names_;
}

TExprFunctionModuleManager& GetExprFunctionModuleManager() {
  // The lambda runs once, while the static is initialised, so no caller gets the manager before
  // both modules are in.
  static TExprFunctionModuleManager* manager = [] {
    static TExprFunctionModuleManager instance;
    instance.RegisterModule(std::make_unique<TExprBaseModule>(TExprBaseModule::kDirectStorage));
    instance.RegisterModule(std::make_unique<TExprBaseModule>(TExprBaseModule::kBrokerUniverse));
    return &instance;
  }();
  return *manager;
}

}  // namespace qel
