/*
 * Builds and takes apart the texts that decide which stored listeners a call matches, and reads
 * request bags leniently. Registration and look-up must get the same text from the same names and
 * values, so a change to the sorting, separators or escapes would leave rows stored earlier
 * unfound.
 */
#include "server/events/event_keys.h"

#include <algorithm>

#include "recordset/variant_convert.h"

namespace qel {

std::vector<std::string> SortedEventArgNames(const std::vector<std::string>& names) {
  std::vector<std::string> sorted;
  for (const std::string& name : names)
    if (!name.empty()) sorted.push_back(name);
  // Needed before unique, which drops only neighbouring equals. The comparison minds case: CODE
  // and code both stay.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

std::string EventSignature(const std::vector<std::string>& sorted_names) {
  std::string text;
  for (const std::string& name : sorted_names) {
    if (name.empty()) continue;
    text += name;
    text += ',';
  }
  return text;
}

// The closing comma yields no empty name, and a last name without a comma is still taken.
std::vector<std::string> SplitEventSignature(std::string_view signature) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < signature.size()) {
    size_t comma = signature.find(',', start);
    if (comma == std::string_view::npos) comma = signature.size();
    if (comma > start) names.emplace_back(signature.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

std::string EventKeyItem(std::string_view value) {
  std::string item;
  item.reserve(value.size() + 1);
  for (const char c : value) {
    // Unescaped, the values "a|b" and "c" would give the same "a|b|c|" as "a" and "b|c".
    if (c == '\\' || c == '|') item += '\\';
    item += c;
  }
  item += '|';
  return item;
}

std::vector<std::string> EventKeyPieces(std::string_view keys) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i < kEventKeyPieces; ++i) {
    const size_t start = i * kEventKeyPieceLength;
    // A text of 320 characters gives pieces of 150, 150 and 20 and two empty ones. The test
    // matters because substr raises when it starts past the end.
    pieces.emplace_back(start < keys.size() ? keys.substr(start, kEventKeyPieceLength)
                                            : std::string_view());
  }
  return pieces;
}

std::string EventBagText(const TqelVariantTagBag& bag, const char* name) {
  return VarToText(bag.GetValue(name));
}

int32_t EventBagInt(const TqelVariantTagBag& bag, const char* name) {
  const Variant value = bag.GetValue(name);
  if (value.IsEmpty() || value.IsNull()) return 0;
  try {
    return VarToInteger(value);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace qel
