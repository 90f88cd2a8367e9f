// What the model works out about an expression: its kind, caption, data type, size and
// display details. Kind 0 means not worked out yet; the expression analysis fills the
// rest.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

struct TExprInfo {
  uint8_t Kind = 0;
  std::string Caption;
  uint8_t DataType = 0;
  int32_t Size = 0;
  std::string DataHint;
  std::string DisplayFormat;
  // The attribute or measure has an ordering expression.
  uint8_t HasOrdering = 0;
  // The fourth argument of a prompt call.
  std::string PromptExtra;

  bool Resolved() const { return Kind != 0; }
  void Reset() { *this = TExprInfo(); }
};

}  // namespace qel
