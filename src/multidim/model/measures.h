// Measures and KPIs of a universe. Measures are the universe's named aggregate expressions
// (attributes whose AggregateExpression holds the text); KPIs are measures with a target,
// gathered in KPI groups whose targets live in one target table per group. Each group
// becomes a fact of its own ("kpigroup_<group>_target") joined to the dimensions it names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "multidim/model/attribute.h"
#include "multidim/model/small_lists.h"

namespace pugi {
class xml_node;
}

namespace qel {

class TMDUniverse;

class TMDOMeasure : public TMDOAttribute {
 public:
  using TMDOAttribute::TMDOAttribute;
};

class TMDOMeasureList : public TMDOAttributeList {
 public:
  explicit TMDOMeasureList(TMDUniverse* universe)
      : TMDOAttributeList(nullptr), universe_(universe) {}

  TMDUniverse* Universe() const { return universe_; }
  // By name; a miss of "measures.<path>" has the universe materialize the path (loading)
  // and looks again. Null when absent.
  TMDOAttribute* FindMeasure(const std::string& name) const;
  // Raises "Measure X not found".
  TMDOAttribute& GetMeasure(const std::string& name) const;

 protected:
  std::unique_ptr<TMDOAttribute> NewAttribute() override;

 private:
  TMDUniverse* universe_;
};

class TMDKPI {
 public:
  TMDKPI(TMDUniverse* universe, std::string name) : Name(std::move(name)), universe_(universe) {}

  // Reads expression, targetexpression, lowlevelexpression, highlevelexpression, name,
  // description, perspective and groupname, in that order.
  void LoadFromXML(const pugi::xml_node& element);
  // Through the caption rule.
  void SetDescription(std::string_view text);
  // Moves the KPI's name from its group's list to the list of the group named; raises
  // "KPIGroup X not found" for a group that is not loaded (the name is stored first).
  void SetGroupName(const std::string& name);
  // The same with the KPI lists of the perspectives ("Perspectiva X não encontrada").
  void SetPerspective(const std::string& name);

  std::string LowLevelExpression;
  std::string Expression;
  std::string HighLevelExpression;
  std::string TargetExpression;
  std::string Description;
  std::string Name;
  std::string Perspective;
  std::string GroupName;

 private:
  TMDUniverse* universe_;
};

class TMDKPIList : public TOwnedList<TMDKPI> {
 public:
  TMDKPI& Append(std::unique_ptr<TMDKPI> kpi) { return *items_.emplace_back(std::move(kpi)); }
  // Raises "KPI X not found".
  TMDKPI& GetByName(std::string_view name) const;
};

struct TMDKpiDimension {
  std::string Name;       // "object.attribute" path of the universe
  std::string FieldName;  // column of the target table
};

class TMDKpiListDimensions : public TOwnedList<TMDKpiDimension> {};

class TMDKPIGroup {
 public:
  TMDKPIGroup(TMDUniverse* universe, std::string name) : Name(std::move(name)), universe_(universe) {}

  // name, timedimension and the dimensions of the last direct child "dimensions".
  void LoadFromXML(const pugi::xml_node& element);
  // The group's target fact with its relations to the dimensions and the target measures
  // of its KPIs; asks the universe for the columns of the target table.
  void BuildTargetFact();
  // "kpigroup_<name>_target".
  std::string TargetName() const;

  std::string Name;
  TMDKpiListDimensions Dimensions;
  std::vector<std::string> KpiNames;  // sorted, case ignored
  std::string TimeDimension;

 private:
  TMDUniverse* universe_;
};

class TMDKPIGroupList : public TOwnedList<TMDKPIGroup> {
 public:
  TMDKPIGroup& AddGroup(TMDUniverse* universe, std::string name) {
    return Emplace(universe, std::move(name));
  }
  // Raises "KPIGroup X not found".
  TMDKPIGroup& GetByName(std::string_view name) const;
};

// K with "." and "/" made "_", then ".value" / ".target".
std::string KpiValueMeasureName(std::string_view kpi_name);
std::string KpiTargetMeasureName(std::string_view kpi_name);

// Defines a KPI from its element: appended to the universe's KPIs, with its value measure.
TMDKPI& DefineKPI(TMDUniverse& universe, const pugi::xml_node& element);

// Appends name unless the list has it (case ignored): a perspective lists a KPI once,
// however many of its items name it.
void AddUniqueName(std::vector<std::string>& names, const std::string& name);

// Adds name to a sorted list of names (case ignored) unless it is there; removes it.
void AddSortedName(std::vector<std::string>& names, const std::string& name);
void RemoveSortedName(std::vector<std::string>& names, const std::string& name);

}  // namespace qel
