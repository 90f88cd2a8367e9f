// The inline form of a field's lookup: instead of naming the interface that supplies the
// values, the lookup text lists them as "list:" followed, per item, by 'key','caption';
// for example list:'1','Sim';'0','Não'; (a quote inside a key or caption is not supported).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct TLookupListItem {
  std::string key;
  std::string caption;
};

class TLookupList {
 public:
  // True for a lookup text in the inline form (starting "list:", in any case).
  static bool IsListText(std::string_view text);

  // Replaces the items with the quoted strings of the text taken in pairs (key, caption);
  // an unpaired last string is dropped.
  void LoadFromText(std::string_view text);
  std::string ToText() const;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  const TLookupListItem& Item(int32_t index) const {
    return items_.at(static_cast<std::size_t>(index));
  }
  void Add(std::string key, std::string caption);
  // -1 when no item has the key.
  int32_t IndexOfKey(std::string_view key) const;
  // Appends the items of the other list whose keys this one lacks.
  void Merge(const TLookupList& other);

 private:
  std::vector<TLookupListItem> items_;
};

}  // namespace qel
