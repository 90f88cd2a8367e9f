// The texts the event registry matches listeners by.
//
// Signature: every non-empty argument name in sorted order, each followed by ","
// (arguments NAME and CODE give "CODE,NAME,").
// Keys: for every name of a signature, in its order, the call's value of that name as
// text followed by "|" (values 10 and abc give "10|abc|"). Inside a value "\" is written
// "\\" and "|" is written "\|", so that values holding "|" cannot make the keys of other
// values; values without either keep the plain form, and listeners stored with it match
// as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recordset/variant_tag_bag.h"

namespace qel {

// The keys text is stored in five columns of 150 characters.
inline constexpr size_t kEventKeyPieceLength = 150;
inline constexpr size_t kEventKeyPieces = 5;
inline constexpr size_t kMaxEventKeysLength = kEventKeyPieceLength * kEventKeyPieces;

// Sorted, without duplicates or empty names.
std::vector<std::string> SortedEventArgNames(const std::vector<std::string>& names);
std::string EventSignature(const std::vector<std::string>& sorted_names);
// The names of a signature text, in its order.
std::vector<std::string> SplitEventSignature(std::string_view signature);
// One value's item of a keys text: escaped, followed by "|".
std::string EventKeyItem(std::string_view value);
// The five stored pieces of a keys text (empty pieces past its end); the text must not be
// longer than kMaxEventKeysLength.
std::vector<std::string> EventKeyPieces(std::string_view keys);

// Reading the bags of the coordination messages: a value's text, a value as a number (0
// when empty or no number), and the numbered names ("nm_0", ...) of their lists.
std::string EventBagText(const TqelVariantTagBag& bag, const char* name);
int32_t EventBagInt(const TqelVariantTagBag& bag, const char* name);
inline std::string EventNumbered(const char* prefix, int32_t n) { return prefix + std::to_string(n); }

}  // namespace qel
