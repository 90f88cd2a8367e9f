// Levels and their list; see level.h.
#include "multidim/model/level.h"

#include "foundation/exception.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/small_lists.h"

namespace qel {

// The flag is set before the object is told, so a call back with the same flag returns at once.
// Clearing the flag does not notify the object.
void TMDOLevel::SetMain(bool flag) {
  if (flag == is_main_) return;
  is_main_ = flag;
  if (flag && mdo_ != nullptr) mdo_->SetMainLevel(this);
}

TMDOLevel& TMDOLevelList::GetByName(std::string_view name) const {
  if (TMDOLevel* level = FindByName(name)) return *level;
  throw Exception("Dimension Level " + std::string(name) + " not found");
}

}  // namespace qel
