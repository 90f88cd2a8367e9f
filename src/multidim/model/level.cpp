// Levels and their list; see level.h.
#include "multidim/model/level.h"

#include "foundation/exception.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/small_lists.h"

namespace qel {

void TMDOLevel::SetMain(bool flag) {
  if (flag == is_main_) return;
  is_main_ = flag;
  if (flag && mdo_ != nullptr) mdo_->SetMainLevel(this);
}

TMDOLevel& TMDOLevelList::GetItem(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return *items_[static_cast<size_t>(index)];
}

TMDOLevel& TMDOLevelList::AddLevel() { return *items_.emplace_back(std::make_unique<TMDOLevel>(mdo_)); }

TMDOLevel* TMDOLevelList::FindByName(std::string_view name) const {
  for (const auto& level : items_) {
    if (SameName(level->Name, name)) return level.get();
  }
  return nullptr;
}

TMDOLevel& TMDOLevelList::GetByName(std::string_view name) const {
  if (TMDOLevel* level = FindByName(name)) return *level;
  throw Exception("Dimension Level " + std::string(name) + " not found");
}

}  // namespace qel
