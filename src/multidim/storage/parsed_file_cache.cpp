#include "multidim/storage/parsed_file_cache.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace qel {
namespace {

struct TCachedObj {
  explicit TCachedObj(std::string entry_key) : key(std::move(entry_key)) {}

  std::mutex lock;  // held by one holder from CacheGet to CachePut
  std::atomic<int32_t> holders{0};
  std::string key;
  TCachedObject object;
  // Set by CacheForget while the entry was held: the object is out of date, so the next
  // holder finds nothing and builds again, and the last holder takes the entry away.
  std::atomic<bool> forgotten{false};
};

struct TCacheList {
  std::mutex lock;  // guards entries only; never held while waiting for an entry lock
  std::vector<std::unique_ptr<TCachedObj>> entries;

  // Keys compare exactly: "xml.Vendas.mdo" and "xml.vendas.mdo" are two entries.
  std::vector<std::unique_ptr<TCachedObj>>::iterator Find(const std::string& key) {
    return std::find_if(
        entries.begin(), entries.end(),
        [&](const std::unique_ptr<TCachedObj>& entry) { return entry->key == key; });
  }
};

TCacheList& Cache() {
  static TCacheList cache;
  return cache;
}

// The keys this thread holds through TCacheHold.
thread_local std::vector<std::string> held_keys;

}  // namespace

TCachedObject CacheGet(const std::string& key) {
  TCacheList& cache = Cache();
  TCachedObj* entry;
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    auto found = cache.Find(key);
    if (found == cache.entries.end()) {
      found = cache.entries.insert(cache.entries.end(), std::make_unique<TCachedObj>(key));
    }
    entry = found->get();
    entry->holders.fetch_add(1);
  }
  // A held entry is never deleted, so it outlives this wait.
  entry->lock.lock();
  if (entry->forgotten.exchange(false)) entry->object.reset();
  return entry->object;
}

void CachePut(const std::string& key, TCachedObject& object) {
  TCacheList& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  const auto found = cache.Find(key);
  if (found == cache.entries.end()) {
    auto entry = std::make_unique<TCachedObj>(key);
    entry->object = std::move(object);
    object.reset();
    cache.entries.push_back(std::move(entry));
    return;
  }
  TCachedObj& entry = **found;
  if (!entry.object) entry.object = object;
  const int32_t left = entry.holders.fetch_sub(1) - 1;
  entry.lock.unlock();
  if (left == 0 && (!entry.object || entry.forgotten)) {
    cache.entries.erase(found);
  } else {
    object.reset();
  }
}

int CacheEntryCount() {
  TCacheList& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  return static_cast<int>(cache.entries.size());
}

int CacheHolders(const std::string& key) {
  TCacheList& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  const auto found = cache.Find(key);
  return found == cache.entries.end() ? 0 : (*found)->holders.load();
}

void CacheForget(const std::function<bool(const std::string&)>& which) {
  TCacheList& cache = Cache();
  std::vector<std::unique_ptr<TCachedObj>> gone;
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    for (auto it = cache.entries.begin(); it != cache.entries.end();) {
      if (!which((*it)->key)) {
        ++it;
      } else if ((*it)->holders.load() == 0) {
        gone.push_back(std::move(*it));
        it = cache.entries.erase(it);
      } else {
        (*it)->forgotten = true;
        ++it;
      }
    }
  }
  // Objects are freed outside the lock, as in CacheClear.
}

void CacheClear() {
  TCacheList& cache = Cache();
  std::vector<std::unique_ptr<TCachedObj>> gone;
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    gone.swap(cache.entries);
  }
  // Objects are freed outside the lock: a destructor may ask the cache again.
}

TCacheHold::TCacheHold(std::string key) : key_(std::move(key)) {
  if (std::find(held_keys.begin(), held_keys.end(), key_) != held_keys.end()) {
    put_ = true;
    throw ECacheReentryError("Carga circular de " + key_);
  }
  object_ = CacheGet(key_);
  held_keys.push_back(key_);
}

void TCacheHold::Put() {
  if (put_) return;
  put_ = true;
  held_keys.erase(std::find(held_keys.begin(), held_keys.end(), key_));
  TCachedObject handed = object_;
  CachePut(key_, handed);
}

}  // namespace qel
