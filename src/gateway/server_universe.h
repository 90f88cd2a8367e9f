// The universe of the gateway's multidimensional road: a broker-bound universe whose
// broker calls (its documents, its tables and columns, and the script of every query) run
// through the gateway for the session of the request that holds it, as the gateway's own
// calls on that session's behalf, so the session's row filters apply. Universes are kept
// in the gateway's pool between requests and belong to one request at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "multidim/bound/broker_universe.h"
#include "multidim/bound/universe_pool.h"

namespace qel {

class TqelHTTPGateway;
class TqelHTTPSession;

class TqelHTTPServerUniverse : public TqelMDUniverse {
 public:
  explicit TqelHTTPServerUniverse(TqelHTTPGateway& gateway) : gateway_(gateway) {}

  // The session whose request holds the universe; null while it waits in the pool.
  void SetSession(TqelHTTPSession* session) { session_ = session; }
  TqelHTTPSession* Session() const { return session_; }

  // The objects of the universe's documents, as they were when it was loaded: the queries
  // it answers afterwards add objects of their own (paths they follow, their levels).
  void KeepDeclaredObjects() { declared_objects_ = GetObjectNames(); }
  const std::vector<std::string>& DeclaredObjects() const { return declared_objects_; }

  // Runs the method through the gateway for the session; a method's failure raises its
  // message.
  std::unique_ptr<TqelRecordset> RunMethod(const std::string& method, const TStringArray& names,
                                           const std::vector<Variant>& values) override;
  // The same for a parameter row made already (a query view's).
  std::unique_ptr<TqelRecordset> Call(TqelRecordset& params);

 private:
  TqelHTTPGateway& gateway_;
  TqelHTTPSession* session_ = nullptr;
  std::vector<std::string> declared_objects_;
};

// Holds a universe of the gateway's pool for one request: its session run, and the
// request's session for its broker calls; both end, and the universe goes back, with the
// scope. Raises EMDUniverseNotFound for a universe that does not load.
class TqelUniverseLease {
 public:
  TqelUniverseLease(TqelUniversePool& pool, const std::string& name, TqelHTTPSession& session);
  ~TqelUniverseLease();
  TqelUniverseLease(const TqelUniverseLease&) = delete;
  TqelUniverseLease& operator=(const TqelUniverseLease&) = delete;

  TqelHTTPServerUniverse& Server() const { return static_cast<TqelHTTPServerUniverse&>(*universe_); }
  // True when this lease loaded the universe, false when it came from the pool.
  bool Loaded() const { return loaded_; }

 private:
  bool loaded_ = false;
  TqelUniversePool& pool_;
  std::unique_ptr<TqelMDUniverse> universe_;
};

}  // namespace qel
