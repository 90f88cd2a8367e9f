/*
 * Maps a target to its extension interfaces; both methods upper-case the target first, and adding
 * the same extension object twice to one target keeps one entry.
 */
#include "contract/extensions.h"

#include <algorithm>

#include "foundation/ansi_case.h"

namespace qel {

void TQELExtensions::Add(std::string_view target, TQELInterface& extension) {
  TQELExtensionItems& items = items_[AnsiUpperCase(target)];
  if (std::find(items.begin(), items.end(), &extension) == items.end()) items.push_back(&extension);
}

const TQELExtensionItems* TQELExtensions::Find(std::string_view target) const {
  const auto it = items_.find(AnsiUpperCase(target));
  return it == items_.end() ? nullptr : &it->second;
}

}  // namespace qel
