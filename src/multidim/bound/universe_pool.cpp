#include "multidim/bound/universe_pool.h"

#include "foundation/ansi_case.h"
#include "multidim/storage/meta_document.h"

namespace qel {

std::unique_ptr<TqelMDUniverse> TqelUniversePool::Acquire(
    const std::string& name, const std::function<void(TqelMDUniverse&)>& prepare, bool* loaded) {
  if (loaded != nullptr) *loaded = false;
  if (!IsPlainDocumentName(name) || name.find('.') != std::string::npos)
    throw EMDUniverseNotFound("Universe not found: " + name);
  const std::string file_name = name + ".mdu";
  std::unique_ptr<TqelMDUniverse> pooled;
  {
    std::lock_guard guard(lock_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (AnsiSameText((*it)->FileName(), file_name)) {
        pooled = std::move(*it);
        free_.erase(it);
        ++reuses_;
        break;
      }
    }
  }
  if (pooled) {
    if (prepare) prepare(*pooled);
    return pooled;
  }
  std::unique_ptr<TqelMDUniverse> universe = factory_();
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
  std::lock_guard guard(lock_);
  free_.push_back(std::move(universe));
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
