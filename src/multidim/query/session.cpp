// The query run context; see session.h.
#include "multidim/query/session.h"

#include <algorithm>

#include "multidim/model/universe.h"

namespace qel {

namespace {

// The key of a translation: ASCII letters upper-cased (callers mostly hand upper-cased
// texts already, which are taken as they are).
std::string FoldedKey(const std::string& text) {
  std::string key = text;
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  return key;
}

bool IsFolded(const std::string& text) {
  for (const char c : text)
    if (c >= 'a' && c <= 'z') return false;
  return true;
}

}  // namespace

TMDSession::TMDSession(TMDUniverse* universe, bool clear_names_at_end)
    : universe_(universe), clear_names_at_end_(clear_names_at_end) {}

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
  once_per_run_.clear();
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
    once_per_run_.clear();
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
  return once_per_run_.insert(key).second;
}

bool TMDSession::FindName(const std::string& upper, std::string& name) const {
  const auto found = name_cache_.find(IsFolded(upper) ? upper : FoldedKey(upper));
  if (found == name_cache_.end()) return false;
  name = found->second;
  return true;
}

// A text kept twice keeps its first name, as a translation never changes within a run.
void TMDSession::KeepName(const std::string& upper, const std::string& name) {
  name_cache_.emplace(FoldedKey(upper), name);
  used_names_.insert(name);
}

void TMDSession::ClearNames() {
  name_cache_.clear();
  used_names_.clear();
}

}  // namespace qel
