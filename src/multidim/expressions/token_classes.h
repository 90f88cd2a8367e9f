// The fifteen token classes every rule of the MDQ and OData grammars asks about, as
// bits of one 16-bit set, and the names the "Esperado ..." messages give them. Shared by
// both expression dialects: only which tokens fall in a class differs between them.
#pragma once

#include <cstdint>
#include <string>

namespace qel::expr_tree {

enum TTokenClass : int {
  kClassIdentifier = 0,
  kClassOpenBlock = 1,
  kClassCloseBlock = 2,
  kClassValue = 3,
  kClassBoolean = 4,
  kClassComparison = 5,
  kClassEnd = 6,
  kClassSemicolon = 7,
  kClassBegin = 8,
  kClassEndWord = 9,
  kClassColon = 10,
  kClassExpression = 11,
  kClassOption = 12,
  kClassComma = 13,
  kClassCommand = 14,
};

using TTokenClasses = uint16_t;

constexpr TTokenClasses ClassBit(TTokenClass c) {
  return static_cast<TTokenClasses>(1u << static_cast<unsigned>(c));
}
template <typename... Rest>
constexpr TTokenClasses Classes(TTokenClass first, Rest... rest) {
  return static_cast<TTokenClasses>(ClassBit(first) | (ClassBit(rest) | ... | 0));
}

// "Esperado <names joined by ou> mas encontrado "<text>"", the token's text empty and
// absent for the end of the text.
std::string ExpectMessage(TTokenClasses expected, const std::string* found);

}  // namespace qel::expr_tree
