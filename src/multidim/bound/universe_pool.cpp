#include "multidim/bound/universe_pool.h"

#include <algorithm>
#include <chrono>

#include "foundation/ansi_case.h"
#include "multidim/storage/meta_document.h"
#include "multidim/storage/meta_generation.h"

namespace qel {

std::unique_ptr<TqelMDUniverse> TqelUniversePool::Acquire(
    const std::string& name, const std::function<void(TqelMDUniverse&)>& prepare, bool* loaded) {
  if (loaded != nullptr) *loaded = false;
  if (!IsPlainDocumentName(name) || name.find('.') != std::string::npos)
    throw EMDUniverseNotFound("Universe not found: " + name);
  const std::string file_name = name + ".mdu";
  // Documents written since a universe was loaded make it out of date: it goes, and this
  // request reads them again.
  const int64_t generation =
      documents_folder_.empty() ? MetaDocumentsGeneration() : MetaDocumentsGeneration(documents_folder_);
  const std::string key = AnsiUpperCase(file_name);
  std::unique_ptr<TqelMDUniverse> pooled;
  std::vector<std::unique_ptr<TqelMDUniverse>> stale;
  {
    std::unique_lock guard(lock_);
    if (generation != generation_) {
      generation_ = generation;
      for (auto it = free_.begin(); it != free_.end();) {
        if ((*it)->DocumentsGeneration != generation) {
          stale.push_back(std::move(*it));
          it = free_.erase(it);
        } else {
          ++it;
        }
      }
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoadWaitMs);
    for (;;) {
      const auto found = std::find_if(free_.begin(), free_.end(), [&](const auto& universe) {
        return universe->DocumentsGeneration == generation && AnsiSameText(universe->FileName(), file_name);
      });
      if (found != free_.end()) {
        pooled = std::move(*found);
        free_.erase(found);
        ++reuses_;
        break;
      }
      // One load of a universe at a time: the others wait for a copy to come free, or
      // for the load to end and then load the next copy themselves.
      if (!loading_.contains(key) ||
          released_.wait_until(guard, give_up) == std::cv_status::timeout) {
        loading_.insert(key);
        break;
      }
    }
  }
  if (pooled) {
    if (prepare) prepare(*pooled);
    return pooled;
  }
  // Ends this request's turn to load, whatever happens, and wakes the waiters.
  struct TLoadTurn {
    TqelUniversePool& pool;
    const std::string& key;
    ~TLoadTurn() {
      {
        std::lock_guard guard(pool.lock_);
        pool.loading_.erase(pool.loading_.find(key));
      }
      pool.released_.notify_all();
    }
  } turn{*this, key};
  std::unique_ptr<TqelMDUniverse> universe = factory_();
  universe->DocumentsGeneration = generation;
  universe->ShareAnswers(&answers_);
  if (prepare) prepare(*universe);
  try {
    universe->LoadFromFile(file_name);
  } catch (const std::exception& error) {
    throw EMDUniverseNotFound("Universe not found: " + name + " (" + error.what() + ")");
  }
  std::lock_guard guard(lock_);
  ++loads_;
  if (loaded != nullptr) *loaded = true;
  return universe;
}

void TqelUniversePool::Release(std::unique_ptr<TqelMDUniverse> universe) {
  if (!universe) return;
  // One whose load failed somewhere holds part of a model: the next request reads the
  // documents again (and meets the failure again until they are mended).
  if (universe->LoadFailed()) return;
  {
    std::lock_guard guard(lock_);
    if (universe->DocumentsGeneration != generation_) return;
    free_.push_back(std::move(universe));
  }
  released_.notify_all();
}

int64_t TqelUniversePool::Loads() const {
  std::lock_guard guard(lock_);
  return loads_;
}

int64_t TqelUniversePool::Reuses() const {
  std::lock_guard guard(lock_);
  return reuses_;
}

int32_t TqelUniversePool::Free() const {
  std::lock_guard guard(lock_);
  return static_cast<int32_t>(free_.size());
}

}  // namespace qel
