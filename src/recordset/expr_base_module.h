// The standard functions of expressions, in the two modules the multidimensional model
// registers: the direct-storage module (numeric functions and "extenso") and the
// broker-universe module, which adds powers, null_to_z, date parts, today's date and the
// check digits of bar codes ("codean", "calculadigitobarra").
// Names match exactly, with case.
#pragma once

#include "recordset/expr_function_module.h"

namespace qel {

class TExprBaseModule : public TExprFunctionModule {
 public:
  enum Kind { kDirectStorage, kBrokerUniverse };

  explicit TExprBaseModule(Kind kind);
  bool Invoke(TExprParser& parser, TExprFunc& func, Variant& value) override;
  void RegisterFunctions(std::vector<std::string>& names) override;

 private:
  Kind kind_;
};

}  // namespace qel
