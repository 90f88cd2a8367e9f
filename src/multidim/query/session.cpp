// The query run context; see session.h.
#include "multidim/query/session.h"

#include <algorithm>

#include "multidim/model/universe.h"

namespace qel {

namespace {
constexpr int32_t kBuckets = 1000;
}  // namespace

TMDSession::TMDSession(TMDUniverse* universe, bool clear_names_at_end)
    : universe_(universe),
      name_cache_(kBuckets),
      used_names_(kBuckets),
      once_per_run_(kBuckets),
      clear_names_at_end_(clear_names_at_end) {
  name_cache_.SetCaseInsensitive(true);
  name_cache_.SetOwnership(THashOwnership::kFreeObject);
}

TMDSession::~TMDSession() {
  while (!processors_.empty()) {
    TMDSessionProcessor* first = processors_.front();
    first->LeaveSession();
    // A processor that did not unregister itself must not keep the loop going.
    if (!processors_.empty() && processors_.front() == first)
      processors_.erase(processors_.begin());
  }
}

void TMDSession::BeginRun() {
  if (run_count_++ != 0) return;
  sequence_ = 0;
  once_per_run_.Clear();
  run_texts_.clear();
}

void TMDSession::EndRun() {
  if (run_count_-- != 1) return;
  // A processor may leave the session while it resets, and may free the processors it
  // made: walk a copy, skipping those gone meanwhile.
  const std::vector<TMDSessionProcessor*> processors = processors_;
  for (TMDSessionProcessor* processor : processors) {
    if (std::find(processors_.begin(), processors_.end(), processor) != processors_.end())
      processor->ResetMembers();
  }
  if (universe_ != nullptr) universe_->RemoveQueryObjects();
  if (clear_names_at_end_) {
    once_per_run_.Clear();
    ClearNames();
  }
}

void TMDSession::RegisterProcessor(TMDSessionProcessor* processor) {
  processors_.push_back(processor);
}

void TMDSession::UnregisterProcessor(TMDSessionProcessor* processor) {
  auto it = std::find(processors_.begin(), processors_.end(), processor);
  if (it != processors_.end()) processors_.erase(it);
}

bool TMDSession::MarkOnce(const std::string& key) {
  if (once_per_run_.Contains(key)) return false;
  once_per_run_.AddKey(key);
  return true;
}

bool TMDSession::FindName(const std::string& upper, std::string& name) const {
  TNameTranslation* translation = nullptr;
  if (!name_cache_.FindObject(upper, translation)) return false;
  name = translation->SqlName;
  return true;
}

void TMDSession::KeepName(const std::string& upper, const std::string& name) {
  name_cache_.AddObject(upper, std::make_unique<TNameTranslation>(TNameTranslation{name}));
  used_names_.AddKey(name);
}

void TMDSession::ClearNames() {
  name_cache_.Clear();
  used_names_.Clear();
}

}  // namespace qel
