// Outriggers: links from an object to another object, declared in its file, made for an
// attribute whose type names an object, or found from its relations. The target is an
// object of the universe, materialized on first use under the dotted alias of the link;
// the outrigger holds it without owning it and forgets it when the universe frees it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "multidim/model/relation.h"
#include "multidim/model/small_lists.h"

namespace qel {

class TMDO;
class TNotifyingObject;

class TOutrigger {
 public:
  explicit TOutrigger(TMDO* mdo);
  ~TOutrigger();
  TOutrigger(const TOutrigger&) = delete;
  TOutrigger& operator=(const TOutrigger&) = delete;

  TMDO* MDO() const { return mdo_; }
  // Sets Name, TargetAlias and TargetName from "T", "A$B" or "A$$C".
  void SetText(std::string_view text);
  // Has the owning object build the target when none is held.
  TMDO& GetTarget();
  TMDO* PeekTarget() const { return target_; }
  // Holds target (made for this outrigger) until it is destroyed.
  void SetTarget(TMDO* target);
  // Some relation's right side is "N".
  bool IsToMany();
  TMDORelationsList& Relations() const { return *relations_; }

  uint8_t Materializing = 0;
  std::string TargetAlias;
  std::string TargetName;
  std::string Name;
  // The class file that declared the outrigger, without extension; empty for object files.
  std::string SourceClass;
  uint8_t Automatic = 0;

 private:
  static void TargetDestroyed(void* data, TNotifyingObject* sender);
  void Forget();

  TMDO* mdo_;
  TMDO* target_ = nullptr;
  std::unique_ptr<TMDORelationsList> relations_;
};

class TOutriggerList : public TOwnedList<TOutrigger> {
 public:
  explicit TOutriggerList(TMDO* mdo) : mdo_(mdo) {}

  TOutrigger& AddOutrigger() { return Emplace(mdo_); }
  // By Name, case ignored; null when absent.
  TOutrigger* Find(std::string_view name) const { return FindNamed(&TOutrigger::Name, name); }

 private:
  TMDO* mdo_;
};

}  // namespace qel
