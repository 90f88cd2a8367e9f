// Measures, KPIs and KPI groups; see measures.h.
#include "multidim/model/measures.h"

#include <algorithm>

#include <pugixml.hpp>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/model_text.h"
#include "multidim/model/universe.h"

namespace qel {

namespace {

// Turns KPI definitions into measures and target facts of the universe. DefineKPI loads a KPI,
// which enters its name in its perspective and group, and adds a value measure that refers to the
// group's target fact. BuildTargetFact builds that fact, joins it to the group's dimensions and
// adds a target measure for each KPI listed in the group at that moment. Groups and perspectives
// must therefore exist before the KPIs that name them, and the KPIs before their group's fact is
// built.
constexpr std::string_view kMeasuresPrefix = "measures.";

// An attribute's value as the system's text (the tree holds UTF-8).
std::string KpiAttr(const pugi::xml_node& element, const char* name) {
  return Ansi(element.attribute(name).value());
}

bool KpiNameLess(const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; }

}  // namespace

TMDOAttribute* TMDOMeasureList::FindMeasure(const std::string& name) const {
  if (TMDOAttribute* found = Find(name)) return found;
  if (universe_ == nullptr || !StartsWithName(name, kMeasuresPrefix)) return nullptr;
  // The path is passed without its prefix, so "measures.sales.amount" asks for "sales.amount". The
  // second Find still uses the full name, so a path that yields no measure under it returns null.
  universe_->MaterializePath(name.substr(kMeasuresPrefix.size()), true);
  return Find(name);
}

TMDOAttribute& TMDOMeasureList::GetMeasure(const std::string& name) const {
  if (TMDOAttribute* found = FindMeasure(name)) return *found;
  throw Exception("Measure " + name + " not found");
}

std::unique_ptr<TMDOAttribute> TMDOMeasureList::NewAttribute() {
  return std::make_unique<TMDOMeasure>(this);
}

void AddSortedName(std::vector<std::string>& names, const std::string& name) {
  // The binary search needs a list already sorted by the same comparison. It yields the insertion
  // point, and a duplicate can only sit exactly there.
  const auto at = std::lower_bound(names.begin(), names.end(), name, KpiNameLess);
  if (at == names.end() || !SameName(*at, name)) names.insert(at, name);
}

void AddUniqueName(std::vector<std::string>& names, const std::string& name) {
  const bool known = std::any_of(names.begin(), names.end(),
                                 [&](const std::string& item) { return SameName(item, name); });
  // The list keeps its order of arrival, so the whole of it is scanned rather than searched by
  // halves.
  if (!known) names.push_back(name);
}

void RemoveSortedName(std::vector<std::string>& names, const std::string& name) {
  const auto at = std::lower_bound(names.begin(), names.end(), name, KpiNameLess);
  if (at != names.end() && SameName(*at, name)) names.erase(at);
}

void TMDKPI::LoadFromXML(const pugi::xml_node& element) {
  Expression = KpiAttr(element, "expression");
  TargetExpression = KpiAttr(element, "targetexpression");
  LowLevelExpression = KpiAttr(element, "lowlevelexpression");
  HighLevelExpression = KpiAttr(element, "highlevelexpression");
  // Must be set before SetPerspective and SetGroupName, which list the KPI under its current Name.
  Name = KpiAttr(element, "name");
  SetDescription(KpiAttr(element, "description"));
  SetPerspective(KpiAttr(element, "perspective"));
  SetGroupName(KpiAttr(element, "groupname"));
}

void TMDKPI::SetDescription(std::string_view text) { Description = NameToCaption(text); }

void TMDKPI::SetGroupName(const std::string& name) {
  TMDKPIGroupList& groups = universe_->GetKpiGroups();
  // The old entry goes while GroupName still tells which group holds it. An empty new name leaves
  // the KPI in no group.
  if (!GroupName.empty()) RemoveSortedName(groups.GetByName(GroupName).KpiNames, Name);
  GroupName = name;
  if (!GroupName.empty()) AddSortedName(groups.GetByName(GroupName).KpiNames, Name);
}

// The perspective's own list, not GetKpis: the perspective is still being read, and the
// first look through its getters resolves it once and for all.
void TMDKPI::SetPerspective(const std::string& name) {
  TMDPerspectives& perspectives = universe_->GetPerspectives();
  if (!Perspective.empty()) {
    std::vector<std::string>& kpis = perspectives.GetByName(Perspective).Kpis;
    const auto at = std::find_if(kpis.begin(), kpis.end(),
                                 [&](const std::string& kpi) { return SameName(kpi, Name); });
    if (at != kpis.end()) kpis.erase(at);
  }
  Perspective = name;
  if (!Perspective.empty()) AddUniqueName(perspectives.GetByName(Perspective).Kpis, Name);
}

TMDKPI& TMDKPIList::GetByName(std::string_view name) const {
  if (TMDKPI* found = FindNamed(&TMDKPI::Name, name)) return *found;
  throw Exception("KPI " + std::string(name) + " not found");
}

void TMDKPIGroup::LoadFromXML(const pugi::xml_node& element) {
  Name = KpiAttr(element, "name");
  TimeDimension = KpiAttr(element, "timedimension");
  pugi::xml_node dimensions;
  // Each match overwrites the one before, so the last "dimensions" child wins. With none, the node
  // stays null and the loop below has nothing to visit.
  for (pugi::xml_node child : element.children("dimensions")) dimensions = child;
  for (pugi::xml_node node : dimensions.children()) {
    // Comments and text between the elements are nodes too, and would otherwise become dimensions
    // with empty names.
    if (node.type() != pugi::node_element) continue;
    TMDKpiDimension& dimension = Dimensions.Add();
    dimension.Name = KpiAttr(node, "name");
    dimension.FieldName = KpiAttr(node, "fieldname");
  }
}

std::string TMDKPIGroup::TargetName() const { return "kpigroup_" + Name + "_target"; }

void TMDKPIGroup::BuildTargetFact() {
  const std::string target = TargetName();
  auto made = std::make_unique<TMDO>(universe_, target, target, "");
  // The reference stays valid after the pointer is moved into the universe's list, since only
  // ownership changes hands.
  TMDO& fact = *made;
  fact.SetKind(kMDOFact);
  TTablesSchema& table = fact.GetTables().AddTable();
  table.SetName(target);
  // Alias and name are both the target name, so for group "Sales" this gives
  // "kpigroup_Sales_target$kpigroup_Sales_target%kpigroup_Sales_target".
  table.QualifiedName = fact.Key() + "%" + target;
  fact.BuildAttributesFromTables();
  // The fact joins the universe before its relations are registered, because their left sides
  // refer to it by key.
  universe_->GetObjects().Add(std::move(made));
  for (const auto& dimension : Dimensions) {
    TMDORelation& relation = universe_->Relations().AddRelation();
    relation.Left().SideText = fact.Key() + "." + NameToIdentifier(dimension->FieldName);
    if (TMDOAttribute* attribute = universe_->FindAttribute(dimension->Name, false)) {
      relation.Right().SideText = attribute->GetMDO().Key() + "." + attribute->FullName;
    }
    universe_->RegisterRelation(relation);
  }
  for (const std::string& kpi : KpiNames) {
    TMDOAttribute& measure =
        universe_->GetMeasures().AddAttribute("", KpiTargetMeasureName(kpi), true);
    // For KPI "Net.Margin" in group "Sales" this is
    // "sum(kpigroup_Sales_target.Net_Margin_target)", so the target table needs a column named
    // after the KPI's identifier plus "_target".
    measure.AggregateExpression = "sum(" + target + "." + NameToIdentifier(kpi) + "_target)";
  }
}

TMDKPIGroup& TMDKPIGroupList::GetByName(std::string_view name) const {
  if (TMDKPIGroup* found = FindNamed(&TMDKPIGroup::Name, name)) return *found;
  throw Exception("KPIGroup " + std::string(name) + " not found");
}

std::string KpiValueMeasureName(std::string_view kpi_name) {
  return NameToIdentifier(kpi_name) + ".value";
}

std::string KpiTargetMeasureName(std::string_view kpi_name) {
  return NameToIdentifier(kpi_name) + ".target";
}

TMDKPI& DefineKPI(TMDUniverse& universe, const pugi::xml_node& element) {
  auto made = std::make_unique<TMDKPI>(&universe, "");
  made->LoadFromXML(element);
  // Appended only after loading succeeds, so a KPI whose group or perspective is not found never
  // enters the universe's list.
  TMDKPI& kpi = universe.GetKpis().Append(std::move(made));
  TMDOAttribute& measure =
      universe.GetMeasures().AddAttribute("", KpiValueMeasureName(kpi.Name), true);
  // The name inside the filter must match what TargetName builds: group "Sales" gives "{f: exists
  // kpigroup_Sales_target}". A change to one needs the same change to the other.
  measure.AggregateExpression =
      kpi.Expression + "{f: exists kpigroup_" + kpi.GroupName + "_target}";
  return kpi;
}

}  // namespace qel
