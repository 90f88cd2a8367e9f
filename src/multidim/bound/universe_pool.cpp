#include "multidim/bound/universe_pool.h"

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
  std::unique_ptr<TqelMDUniverse> pooled;
  std::vector<std::unique_ptr<TqelMDUniverse>> stale;
  {
    std::lock_guard guard(lock_);
    generation_ = generation;
    for (auto it = free_.begin(); it != free_.end();) {
      if ((*it)->DocumentsGeneration != generation) {
        stale.push_back(std::move(*it));
        it = free_.erase(it);
      } else {
        ++it;
      }
    }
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
  universe->DocumentsGeneration = generation;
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
  std::lock_guard guard(lock_);
  if (universe->DocumentsGeneration != generation_) return;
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
