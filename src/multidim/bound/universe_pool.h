// TqelUniversePool: loaded universes that no request uses, kept for the next request of
// the same universe. A request takes a universe out (or, when none is free, has a new one
// made and loaded) and gives it back afterwards, so a universe belongs to one request at a
// time; two requests for the same universe at once use two copies, and both return to
// the pool. A universe loads one copy at a time: while one loads, a request that finds
// no free copy waits for one to be given back, or for the load to end and then loads the
// next copy itself (a first round of N concurrent requests then loads as many copies as
// the requests keep busy, not N at once, each load costing what many warm requests do).
// The wait is bounded (kLoadWaitMs), after which the request loads a copy anyway. The
// lock is held only to take a universe out or put it back; loading runs outside it. A universe is dropped instead of kept when a load of it or of one of its
// objects failed, and when the universe documents changed since it was loaded
// (meta_generation.h): the next request reads them again.
//
// The universes of a pool share the answers their loads ask of the broker
// (universe_answers.h): a copy loaded beside another, or again after the first was
// dropped, reads what the first read from memory, and a change of the documents makes the
// next load ask again.
//
// A universe name is a plain document name without extension: no separators, no "..",
// nothing absolute; the universe is the document name + ".mdu" of its storage.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/exception.h"
#include "multidim/bound/broker_universe.h"
#include "multidim/bound/universe_answers.h"

namespace qel {

// A name that is no plain name, or a universe its storage cannot load.
QEL_DECLARE_EXCEPTION(EMDUniverseNotFound, Exception);

class TqelUniversePool {
 public:
  // How long a request waits for another's load of the same universe, or for a copy to
  // come free, before it loads a copy of its own.
  static constexpr int kLoadWaitMs = 30000;

  using Factory = std::function<std::unique_ptr<TqelMDUniverse>()>;

  // documents_folder: the folder whose changes drop the pooled universes (ending in "/");
  // empty for the program's "mdmeta" folder.
  explicit TqelUniversePool(Factory factory, std::string documents_folder = {})
      : factory_(std::move(factory)), documents_folder_(std::move(documents_folder)) {}
  TqelUniversePool(const TqelUniversePool&) = delete;
  TqelUniversePool& operator=(const TqelUniversePool&) = delete;

  // A free universe loaded from name + ".mdu" (names compared without case), or a new one
  // loaded now. Raises EMDUniverseNotFound for a name that is not plain or a universe that
  // does not load (the failed copy is dropped).
  std::unique_ptr<TqelMDUniverse> Acquire(const std::string& name) { return Acquire(name, nullptr); }
  // The same; prepare runs on the universe before it is loaded or handed out again (a host
  // gives it the request it now serves). loaded, when given, tells whether this call loaded
  // the universe (else it came from the pool).
  std::unique_ptr<TqelMDUniverse> Acquire(const std::string& name,
                                          const std::function<void(TqelMDUniverse&)>& prepare,
                                          bool* loaded = nullptr);
  // Gives a universe back; nothing for null.
  void Release(std::unique_ptr<TqelMDUniverse> universe);

  // How often a universe was loaded, and how often a pooled one was reused.
  int64_t Loads() const;
  int64_t Reuses() const;
  // Universes waiting in the pool.
  int32_t Free() const;
  // The broker answers its universes share.
  const TqelUniverseAnswers& Answers() const { return answers_; }

 private:
  Factory factory_;
  std::string documents_folder_;
  TqelUniverseAnswers answers_;
  mutable std::mutex lock_;
  std::condition_variable released_;  // a copy came back, or a load ended
  std::vector<std::unique_ptr<TqelMDUniverse>> free_;
  std::multiset<std::string> loading_;  // the universes (file names in upper case) loading now
  int64_t loads_ = 0;
  int64_t reuses_ = 0;
  int64_t generation_ = 0;  // of the documents, at the last Acquire
};

// Holds a universe of a pool for one scope and gives it back at its end.
class TqelPooledUniverse {
 public:
  TqelPooledUniverse(TqelUniversePool& pool, const std::string& name)
      : pool_(pool), universe_(pool.Acquire(name)) {}
  ~TqelPooledUniverse() { pool_.Release(std::move(universe_)); }
  TqelPooledUniverse(const TqelPooledUniverse&) = delete;
  TqelPooledUniverse& operator=(const TqelPooledUniverse&) = delete;

  TqelMDUniverse& operator*() const { return *universe_; }
  TqelMDUniverse* operator->() const { return universe_.get(); }

 private:
  TqelUniversePool& pool_;
  std::unique_ptr<TqelMDUniverse> universe_;
};

}  // namespace qel
