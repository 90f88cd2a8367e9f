// TqelPreparedQueries: the queries a loaded universe answered, kept prepared (their
// processor, view and script) for the same request of the same user, so that asking
// again runs the script written the first time instead of building and writing the query
// anew. The store belongs to its universe: it is used by the one request that holds the
// universe, and goes with it when the universe's documents change (the pool then drops
// the universe). It holds at most its capacity; the least recently used entry goes first.
//
// An entry is the host's own (it derives from TqelPreparedQuery); the store only finds,
// keeps and drops entries. Two users never share one: the user is part of every key, so a
// view prepared for one user's request never answers another's.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>

namespace qel {

class TqelPreparedQuery {
 public:
  virtual ~TqelPreparedQuery() = default;
};

class TqelPreparedQueries {
 public:
  static constexpr size_t kDefaultCapacity = 32;

  explicit TqelPreparedQueries(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  TqelPreparedQueries(const TqelPreparedQueries&) = delete;
  TqelPreparedQueries& operator=(const TqelPreparedQueries&) = delete;

  // The entry kept for the user's request (now the most recently used); null when none is.
  TqelPreparedQuery* Find(const std::string& user, const std::string& request);
  // Keeps the entry for the user's request, in place of one kept for it before; the least
  // recently used entries go beyond the capacity. Answers the entry kept.
  TqelPreparedQuery& Keep(const std::string& user, const std::string& request,
                          std::unique_ptr<TqelPreparedQuery> query);
  void Clear() { entries_.clear(); }
  size_t Count() const { return entries_.size(); }
  size_t Capacity() const { return capacity_; }

 private:
  struct TEntry {
    std::string user;
    std::string request;
    std::unique_ptr<TqelPreparedQuery> query;
  };
  size_t capacity_;
  std::list<TEntry> entries_;  // the most recently used first
};

}  // namespace qel
