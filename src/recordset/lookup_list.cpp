/*
 * Parses the inline lookup text into items and writes it back. Parsing looks at quotes alone: the
 * prefix, commas and semicolons between them are skipped unchecked, so callers test IsListText
 * first if the form matters.
 */
#include "recordset/lookup_list.h"

#include <utility>

#include "foundation/ansi_case.h"

namespace qel {

namespace {

constexpr std::string_view kPrefix = "list:";

// The texts between successive pairs of quotes.
std::vector<std::string> QuotedStrings(std::string_view text) {
  std::vector<std::string> strings;
  std::size_t open = text.find('\'');
  while (open != std::string_view::npos) {
    const std::size_t close = text.find('\'', open + 1);
    // An opening quote without a partner ends the scan, and the text after it is dropped.
    if (close == std::string_view::npos) break;
    strings.emplace_back(text.substr(open + 1, close - open - 1));
    open = text.find('\'', close + 1);
  }
  return strings;
}

}  // namespace

bool TLookupList::IsListText(std::string_view text) {
  return text.size() >= kPrefix.size() && AnsiSameText(text.substr(0, kPrefix.size()), kPrefix);
}

void TLookupList::LoadFromText(std::string_view text) {
  items_.clear();
  const std::vector<std::string> strings = QuotedStrings(text);
  // With three strings, i = 0 takes the first two and i = 2 stops, since 3 < 3 fails.
  for (std::size_t i = 0; i + 1 < strings.size(); i += 2) Add(strings[i], strings[i + 1]);
}

std::string TLookupList::ToText() const {
  std::string text(kPrefix);
  for (const TLookupListItem& item : items_) text += "'" + item.key + "','" + item.caption + "';";
  return text;
}

void TLookupList::Add(std::string key, std::string caption) {
  items_.push_back(TLookupListItem{std::move(key), std::move(caption)});
}

int32_t TLookupList::IndexOfKey(std::string_view key) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // Keys compare exactly, case included, and the first of several equal keys wins.
    if (items_[i].key == key) return static_cast<int32_t>(i);
  }
  return -1;
}

void TLookupList::Merge(const TLookupList& other) {
  for (const TLookupListItem& item : other.items_) {
    // The check sees items appended by earlier rounds, so a key repeated in the other list is
    // added once. For a shared key this list's caption stays.
    if (IndexOfKey(item.key) < 0) items_.push_back(item);
  }
}

}  // namespace qel
