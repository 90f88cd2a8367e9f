// The levels of an object: a named group of attributes with its key, display and code
// attributes (full names) and the attribute that refers to the owning object. The level
// with an empty name is the default level; one level may be the main level.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "multidim/model/small_lists.h"

namespace qel {

class TMDO;

class TMDOLevel {
 public:
  explicit TMDOLevel(TMDO* mdo) : mdo_(mdo) {}

  TMDO* MDO() const { return mdo_; }
  bool IsMain() const { return is_main_; }
  // Making a level main makes it its object's main level.
  void SetMain(bool flag);
  void SetCaption(std::string text) { Caption = std::move(text); }

  std::string Caption;
  std::string Name;
  std::string OwnerAttribute;
  std::string KeyAttribute;
  std::string DisplayAttribute;
  std::string CodeAttribute;
  std::string TableName;
  std::string Path;
  uint8_t HasVisible = 0;
  uint8_t HasVisibleDim = 0;

 private:
  TMDO* mdo_;
  bool is_main_ = false;
};

class TMDOLevelList : public TOwnedList<TMDOLevel> {
 public:
  explicit TMDOLevelList(TMDO* mdo) : mdo_(mdo) {}

  TMDOLevel& AddLevel() { return Emplace(mdo_); }
  // Linear, case ignored; null when absent.
  TMDOLevel* FindByName(std::string_view name) const { return FindNamed(&TMDOLevel::Name, name); }
  // Raises "Dimension Level X not found".
  TMDOLevel& GetByName(std::string_view name) const;

 private:
  TMDO* mdo_;
};

}  // namespace qel
