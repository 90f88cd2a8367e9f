// Perspectives; see perspective.h.
#include "multidim/model/perspective.h"

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/model_text.h"
#include "multidim/model/small_lists.h"

namespace qel {

TMDPerspective& TMDPerspectives::GetItem(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return *items_[static_cast<size_t>(index)];
}

TMDPerspective& TMDPerspectives::AddPerspective() {
  return *items_.emplace_back(std::make_unique<TMDPerspective>());
}

TMDPerspective* TMDPerspectives::Find(std::string_view name) const {
  for (const auto& perspective : items_) {
    if (SameName(perspective->Name, name)) return perspective.get();
  }
  return nullptr;
}

TMDPerspective& TMDPerspectives::GetByName(std::string_view name) const {
  if (TMDPerspective* found = Find(name)) return *found;
  throw Exception(Ansi("Perspectiva ") + std::string(name) + Ansi(" não encontrada"));
}

}  // namespace qel
