// The expression functions a universe offers (the aggregates, list, literal, relation,
// prompt and what a bound universe adds), found by name and by the name of the script
// function that implements them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/hash_list.h"

namespace qel {

struct TMDFunction {
  // Each "name" or "name=description".
  std::vector<std::string> Parameters;
  std::string Description;
  std::string Name;
  std::string ResultCaption;
  std::string Category;
  // 0 aggregate, 1 other, 2 replaced by the variable ScriptName when written for a script.
  uint8_t Kind = 1;
  uint8_t CheckArity = 0;
  uint8_t ResultType = 0;
  int32_t ResultSize = 0;
  std::string ScriptName;
};

class TMDFunctionList {
 public:
  TMDFunctionList();
  TMDFunctionList(const TMDFunctionList&) = delete;
  TMDFunctionList& operator=(const TMDFunctionList&) = delete;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TMDFunction& GetItem(int32_t index) const;
  // A name (or a script name) already present raises the hash list's duplicate error.
  TMDFunction& AddFunction(const std::string& name, const std::string& script_name);
  // Null when absent, or raises "Função X não encontrada" when asked to.
  TMDFunction* FindFunction(std::string_view name, bool raise_if_missing) const;
  TMDFunction* FindByScriptName(std::string_view script_name, bool raise_if_missing) const;

 private:
  std::vector<std::unique_ptr<TMDFunction>> items_;
  THashList names_;
  THashList script_names_;
};

// Adds the built-in catalogue, in its order.
void RegisterBuiltinFunctions(TMDFunctionList& functions);

}  // namespace qel
