// The process-wide cache of parsed universe documents and fetched table columns: several
// universes of one broker read the same documents, so each is parsed once per process and
// kept under a text key ("xml." + document, "uext."/"mext." + document for extension
// lists, "dbschema.fields." + table). It is the only state of the multidimensional model
// that threads share.
//
// It also serialises the building of an entry: CacheGet hands the entry to one caller at a
// time, with the entry's lock held until that caller's CachePut; the first caller finds
// nothing and builds, the others wait and then receive what it built. An entry that never
// received an object goes away with its last holder, so a failed build (a missing or
// malformed document) leaves nothing behind and the next caller tries again: the cache
// holds only what was built, keyed by names that exist.
//
// Lock order: the list lock is never held while a caller waits for an entry lock. A caller
// that takes two entries takes them in the same order every time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "foundation/exception.h"

namespace qel {

// What an entry keeps: any object, shared with those who received it, so that a reader
// never holds a pointer into something the cache freed.
using TCachedObject = std::shared_ptr<void>;

// The entry's object, empty when none has been stored yet. The caller then holds the
// entry, with its lock taken, and must call CachePut with the same key exactly once, on
// the same thread, also when it fails.
TCachedObject CacheGet(const std::string& key);

// Hands the entry back with the object received from CacheGet, or the one built when it
// received nothing (empty when nothing was built). The entry takes the object when it had
// none; object is cleared whenever the entry kept it. A put without a get stores the
// object under a new entry.
void CachePut(const std::string& key, TCachedObject& object);

// How many entries the cache holds (for tests and the broker's statistics).
int CacheEntryCount();

// How many callers hold or wait for the key's entry (0 when there is none).
int CacheHolders(const std::string& key);

// Forgets the entries whose key which() accepts: one nobody holds goes now; one held
// stays for its holders, but the next holder finds it empty (and builds again) and the
// last one takes it away. For documents that changed since they were parsed.
void CacheForget(const std::function<bool(const std::string&)>& which);

// Frees every entry; for the end of a test. No entry may be held meanwhile.
void CacheClear();

QEL_DECLARE_EXCEPTION(ECacheReentryError, Exception);

// One hold of an entry, handed back by the destructor when the holder did not put it back
// itself: the RAII form of CacheGet/CachePut. A thread that asks for an entry it already
// holds (a document that draws in itself, directly or through others) would wait for
// itself for ever: it gets ECacheReentryError instead.
class TCacheHold {
 public:
  explicit TCacheHold(std::string key);
  ~TCacheHold() { Put(); }
  TCacheHold(const TCacheHold&) = delete;
  TCacheHold& operator=(const TCacheHold&) = delete;

  // The object the entry held when taken (or the one put in since), empty when none.
  const TCachedObject& Object() const { return object_; }
  template <typename T>
  std::shared_ptr<T> As() const {
    return std::static_pointer_cast<T>(object_);
  }
  // Stores what the holder built; the entry keeps it when it had none.
  void Keep(TCachedObject object) { object_ = std::move(object); }
  // Hands the entry back now (at most once).
  void Put();

 private:
  std::string key_;
  TCachedObject object_;
  bool put_ = false;
};

// The object under key, built by build() when the cache has none: build runs at most once
// at a time per key, and its exception (after which nothing stays for the key) goes to the
// caller. build returns std::shared_ptr<T>.
template <typename T, typename Build>
std::shared_ptr<T> CacheGetOrBuild(const std::string& key, Build&& build) {
  TCacheHold hold(key);
  if (hold.Object()) return hold.As<T>();
  std::shared_ptr<T> built = build();
  hold.Keep(built);
  return built;
}

}  // namespace qel
