// Functions of expressions come from function modules that other units register with the
// one manager of the process. A call asks the modules in registration order until one
// knows the name. Calls are serialized by the manager's lock; the lock is re-entrant, so
// a module may evaluate arguments that call functions themselves (f(g(1))).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/variant.h"

namespace qel {

class TExprParser;
class TExprFunc;

class TExprFunctionModule {
 public:
  TExprFunctionModule() = default;
  virtual ~TExprFunctionModule() = default;
  TExprFunctionModule(const TExprFunctionModule&) = delete;
  TExprFunctionModule& operator=(const TExprFunctionModule&) = delete;

  virtual void SetName(std::string name) { name_ = std::move(name); }
  const std::string& Name() const { return name_; }
  // Answers true and sets value when the module knows the function's name.
  virtual bool Invoke(TExprParser& parser, TExprFunc& func, Variant& value) = 0;
  // Adds the names of the module's functions.
  virtual void RegisterFunctions(std::vector<std::string>& names) = 0;

 private:
  std::string name_;
};

class TExprFunctionModuleManager {
 public:
  void RegisterModule(std::unique_ptr<TExprFunctionModule> module);
  // Removes and frees a module; false when it is not registered.
  bool UnregisterModule(const TExprFunctionModule* module);
  bool Invoke(TExprParser& parser, TExprFunc& func, Variant& value);
  std::vector<std::string> FunctionNames() const;

 private:
  mutable std::recursive_mutex lock_;
  std::vector<std::unique_ptr<TExprFunctionModule>> modules_;
  std::vector<std::string> names_;
};

// The process's manager, made on first use with the standard modules of expressions
// registered (the direct-storage module first, then the broker-universe module).
TExprFunctionModuleManager& GetExprFunctionModuleManager();

}  // namespace qel
