// What the model tells about an MDQ expression before a query uses it: its kind (an
// attribute path, a measure or aggregate, a constant, a prompt ...), its caption, type
// and size, and the aggregate calls it holds. Each question parses the text anew with
// the plain expression parser and walks the tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "multidim/model/expr_info.h"

namespace qel {

class TMDUniverse;

// Expression kinds.
enum TExprKind : uint8_t {
  kExprUnknown = 0,
  kExprAttribute = 1,
  kExprMeasure = 2,
  kExprConstant = 3,
  kExprPrompt = 4,
  kExprSubSelect = 6,
  kExprAggregateExpr = 7,
  kExprAttributeExpr = 8,
  kExprObject = 9,
};

// "sum", "min", ... "none": exact comparison; callers lower-case first.
bool IsAggregateName(std::string_view name);
// The text before the first "(" (empty without one), trimmed and lower-cased, is an
// aggregate name, "prompt" or "literal".
bool IsAggregateCall(std::string_view text);
bool IsPromptCall(std::string_view text);
bool IsLiteralCall(std::string_view text);

uint8_t GetExprKind(TMDUniverse& universe, std::string_view text);
void GetExprInfo(TMDUniverse& universe, std::string_view text, TExprInfo& info);
void InferType(TMDUniverse& universe, std::string_view text, uint8_t& data_type, int32_t& size);
// Kind 4, type and size from the last prompt call of text (defaults: integer, size 0).
void ReadPromptInfo(std::string_view text, TExprInfo& info);
// The type two operand types give; raises "Tipos incompatíveis" when they do not mix.
uint8_t CombineTypes(uint8_t a, uint8_t b);
int32_t CombineSizes(uint8_t a, int32_t size_a, uint8_t b, int32_t size_b);
// "sum(valor)" gives "valor"; anything but one aggregate call raises.
std::string InnerOfAggregate(std::string_view text);
// The aggregate calls at nesting level depth (0 the outermost), each with the table
// options of the nodes above it; prompt calls too when include_prompts.
void ListAggregateCalls(std::string_view text, std::vector<std::string>& list,
                        bool include_prompts, int32_t depth);

}  // namespace qel
