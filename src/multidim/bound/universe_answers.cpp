#include "multidim/bound/universe_answers.h"

#include <chrono>

#include "foundation/exception.h"
#include "recordset/recordset.h"

namespace qel {
namespace {

// How long an asker waits for another's answer to the same question before it asks for
// itself: the broker call has its own limits, this only keeps a stuck call from holding
// its waiters for ever.
constexpr auto kWaitLimit = std::chrono::seconds(120);

std::unique_ptr<TqelRecordset> FromForm(const std::string& form) {
  auto rows = std::make_unique<TqelRecordset>();
  rows->LoadFromString(form);
  rows->First();
  return rows;
}

}  // namespace

bool TqelUniverseAnswers::Enter(int64_t generation) {
  if (generation < generation_) return false;
  if (generation > generation_) {
    // Askers of the older generation still asking find their entry gone and keep nothing.
    entries_.clear();
    generation_ = generation;
    answered_.notify_all();
  }
  return true;
}

std::unique_ptr<TqelRecordset> TqelUniverseAnswers::Answer(int64_t generation, const std::string& question,
                                                           const Ask& ask, bool keep_failure) {
  std::unique_lock guard(lock_);
  bool keep = Enter(generation);
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  while (keep) {
    const auto found = entries_.find(question);
    if (found == entries_.end()) {
      keep = entries_.size() < kMaxAnswers;
      if (keep) entries_.emplace(question, TEntry{});
      break;
    }
    if (found->second.ready) {
      ++kept_;
      if (found->second.failed) throw Exception(found->second.message);
      const std::string form = found->second.form;
      guard.unlock();
      return FromForm(form);
    }
    if (answered_.wait_until(guard, give_up) == std::cv_status::timeout) {
      keep = false;
      break;
    }
    keep = generation == generation_;
  }
  ++asked_;
  guard.unlock();
  // The entry this asker made, still its own (not forgotten with its generation).
  const auto settle = [&](TEntry&& entry, bool store) {
    std::lock_guard settled(lock_);
    const auto found = entries_.find(question);
    if (found != entries_.end() && !found->second.ready && generation == generation_) {
      if (store)
        found->second = std::move(entry);
      else
        entries_.erase(found);
    }
    answered_.notify_all();
  };
  std::unique_ptr<TqelRecordset> answer;
  try {
    answer = ask();
  } catch (const std::exception& error) {
    if (keep) settle(TEntry{true, true, {}, error.what()}, keep_failure);
    throw;
  } catch (...) {
    if (keep) settle(TEntry{}, false);
    throw;
  }
  if (keep) {
    if (answer) {
      std::string form = answer->SaveToStringWithDefs();
      answer->First();
      settle(TEntry{true, false, std::move(form), {}}, true);
    } else {
      settle(TEntry{}, false);
    }
  }
  return answer;
}

int64_t TqelUniverseAnswers::Asked() const {
  std::lock_guard guard(lock_);
  return asked_;
}

int64_t TqelUniverseAnswers::Kept() const {
  std::lock_guard guard(lock_);
  return kept_;
}

}  // namespace qel
