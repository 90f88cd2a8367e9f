/*
 * Keeps the entries in a list ordered by last use and searches it from the front; a hit or a new
 * entry moves to the front, and the overflow leaves from the back.
 */
#include "multidim/bound/prepared_queries.h"

namespace qel {

TqelPreparedQuery* TqelPreparedQueries::Find(const std::string& user, const std::string& request) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->user != user || it->request != request) continue;
    if (it != entries_.begin()) entries_.splice(entries_.begin(), entries_, it);
    return entries_.front().query.get();
  }
  return nullptr;
}

TqelPreparedQuery& TqelPreparedQueries::Keep(const std::string& user, const std::string& request,
                                             std::unique_ptr<TqelPreparedQuery> query) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->user == user && it->request == request) {
      entries_.erase(it);
      break;
    }
  }
  entries_.push_front({user, request, std::move(query)});
  while (entries_.size() > capacity_ && entries_.size() > 1) entries_.pop_back();
  // Even with a capacity of 0 the loop stops at one entry, so this reference is to the query just
  // kept.
  return *entries_.front().query;
}

}  // namespace qel
