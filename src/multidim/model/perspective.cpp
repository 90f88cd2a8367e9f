// Perspectives; see perspective.h.
#include "multidim/model/perspective.h"

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/model_text.h"
#include "multidim/model/small_lists.h"
#include "multidim/model/universe.h"

namespace qel {

// Hands out the dimensions, measures and KPIs of a perspective, resolving them at the first
// request. The getters go through Resolve, which replaces the listed aliases by what AddObject
// reaches from them. AddObject calls itself for the outrigger targets of facts and adds measures
// as it goes, so Dimensions and Measures grow together. Reading the public fields directly skips
// all this.
const std::vector<std::string>& TMDPerspective::GetDimensions() {
  Resolve();
  return Dimensions;
}

const std::vector<std::string>& TMDPerspective::GetMeasures() {
  Resolve();
  return Measures;
}

const std::vector<std::string>& TMDPerspective::GetKpis() {
  Resolve();
  return Kpis;
}

void TMDPerspective::Resolve() {
  if (Resolved != 0 || owner_ == nullptr || owner_->Universe() == nullptr) return;
  Resolved = 1;
  // The aliases are moved aside because AddObject appends to Dimensions while the loop runs.
  const std::vector<std::string> aliases = std::move(Dimensions);
  Dimensions.clear();
  for (const std::string& alias : aliases) {
    TMDO& mdo = owner_->Universe()->GetObjects().GetByAlias(alias);
    AddObject(mdo, mdo);
  }
}

void TMDPerspective::AddObject(TMDO& mdo, TMDO& root) {
  TMDUniverse& universe = *owner_->Universe();
  if (!mdo.IsToMany()) {
    TMDO* shown = &mdo;
    if (TOutrigger* outrigger = mdo.OwnerOutrigger()) {
      // A derived object is shown as its base object when root relates to that directly:
      // "vendas.cliente" becomes "cliente" if vendas has a relation to it.
      TMDO* base =
          universe.GetObjects().FindByKey(outrigger->TargetAlias + "$" + outrigger->TargetName);
      if (base != nullptr && universe.HasRelationBetween(root, *base)) shown = base;
    }
    Dimensions.push_back(shown->Alias());
  }
  if (mdo.GetKind() != kMDOFact) return;
  mdo.AddRelatedOutriggers();
  TOutriggerList& outriggers = mdo.GetOutriggers();
  for (int32_t i = 0; i < outriggers.Count(); ++i) {
    TOutrigger& outrigger = outriggers.GetItem(i);
    if (outrigger.Automatic == 0) AddObject(outrigger.GetTarget(), root);
  }
  for (const auto& attribute : mdo.GetAttributes()) {
    if (attribute->Additive == 0) continue;
    const std::string measure =
        universe.FindMeasureName("measures." + mdo.Alias() + "." + attribute->FullName);
    if (!measure.empty()) Measures.push_back(measure);
  }
}

TMDPerspective& TMDPerspectives::GetByName(std::string_view name) const {
  if (TMDPerspective* found = Find(name)) return *found;
  throw Exception(Ansi("Perspectiva ") + std::string(name) + Ansi(" não encontrada"));
}

}  // namespace qel
