// Outriggers and their list; see outrigger.h.
#include "multidim/model/outrigger.h"

#include "multidim/model/mdo.h"
#include "multidim/model/model_text.h"
#include "multidim/model/small_lists.h"

namespace qel {

// Without an owning object the relations list is made with a null universe.
TOutrigger::TOutrigger(TMDO* mdo)
    : mdo_(mdo),
      relations_(std::make_unique<TMDORelationsList>(mdo != nullptr ? mdo->Universe() : nullptr,
                                                     true, mdo)) {}

TOutrigger::~TOutrigger() { Forget(); }

// The notifier is removed first, so that the target cannot later call back into a freed outrigger.
// The target's owner link is cleared only when it still points here.
void TOutrigger::Forget() {
  if (target_ == nullptr) return;
  target_->RemoveDestroyNotifier(&TargetDestroyed, this);
  if (target_->OwnerOutrigger() == this) target_->SetOwnerOutrigger(nullptr);
  target_ = nullptr;
}

// "A$$C" gives Name and TargetAlias "A" and TargetName "C"; "A$B" gives both target fields "B".
void TOutrigger::SetText(std::string_view text) {
  const size_t dollar = text.find('$');
  if (dollar == std::string_view::npos) {
    Name.clear();
    TargetAlias = TargetName = std::string(text);
    return;
  }
  Name = TrimText(text.substr(0, dollar));
  const std::string rest = TrimText(text.substr(dollar + 1));
  if (!rest.empty() && rest[0] == '$') {
    TargetAlias = Name;
    TargetName = rest.substr(1);
  } else {
    TargetAlias = TargetName = rest;
  }
}

// The target is already going away, so the pointer is just dropped; Forget would call into it.
void TOutrigger::TargetDestroyed(void* data, TNotifyingObject*) {
  static_cast<TOutrigger*>(data)->target_ = nullptr;
}

// Setting the held target again changes nothing, which keeps a single notifier registered.
void TOutrigger::SetTarget(TMDO* target) {
  if (target == target_) return;
  Forget();
  target_ = target;
  if (target_ != nullptr) target_->AddDestroyNotifier(&TargetDestroyed, this);
}

// Without a held target the owning object must not be null.
TMDO& TOutrigger::GetTarget() {
  if (target_ == nullptr) SetTarget(&mdo_->MaterializeOutrigger(*this));
  return *target_;
}

bool TOutrigger::IsToMany() {
  for (int32_t i = 0; i < relations_->Count(); ++i) {
    const std::string cardinality = relations_->GetItem(i).GetCardinality();
    // The third character is the right side, as in "1:N"; shorter texts count as not to-many.
    if (cardinality.size() > 2 && cardinality[2] == 'N') return true;
  }
  return false;
}

}  // namespace qel
