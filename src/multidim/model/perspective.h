// Perspectives: named views of a universe that list the dimensions, measures and KPIs a
// user sees together.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "multidim/model/small_lists.h"

namespace qel {

class TMDUniverse;

class TMDO;
class TMDPerspectives;

// The lists as the file gives them; the first look at any of them resolves the
// dimensions into the objects a user reaches (the targets of a fact's outriggers among
// them) and adds the measures of the facts' additive attributes. Resolution runs once,
// even when it fails part-way.
class TMDPerspective {
 public:
  explicit TMDPerspective(TMDPerspectives* owner) : owner_(owner) {}

  const std::vector<std::string>& GetDimensions();
  const std::vector<std::string>& GetMeasures();
  const std::vector<std::string>& GetKpis();

  std::string Name;
  std::string Caption;
  std::vector<std::string> Dimensions;  // object aliases
  std::vector<std::string> Measures;    // measure full names
  std::vector<std::string> Kpis;
  uint8_t Resolved = 0;

 private:
  void Resolve();
  void AddObject(TMDO& mdo, TMDO& root);

  TMDPerspectives* owner_;
};

class TMDPerspectives : public TOwnedList<TMDPerspective> {
 public:
  explicit TMDPerspectives(TMDUniverse* universe) : universe_(universe) {}

  TMDUniverse* Universe() const { return universe_; }
  TMDPerspective& AddPerspective() { return Emplace(this); }
  // Linear, case ignored; null when absent.
  TMDPerspective* Find(std::string_view name) const {
    return FindNamed(&TMDPerspective::Name, name);
  }
  // Raises "Perspectiva X não encontrada".
  TMDPerspective& GetByName(std::string_view name) const;

 private:
  TMDUniverse* universe_;
};

}  // namespace qel
