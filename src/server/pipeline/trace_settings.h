// Per-request trace settings: the table "qelsys_trace" of each data source says, per user
// and method, at which level, up to which limit and of which type a request is traced,
// so that tracing is raised for one user or one method without a restart. The pipeline
// looks them up for every request and writes them into the request's trace tags.
//
// Each alias's table is read once, by the first request that needs it, through a data
// context of its own; the cache's lock covers only the map, so that requests on other
// aliases, or on an alias already read, never wait for a database. Requests that need the
// same alias while it is read wait for that one reading. A table that cannot be read gives
// no settings ("Error reading trace definition table for " in "FAULTS") until the alias
// is reset. Two rows for the same user and method keep the first; the duplicate is logged
// once, when the table is read.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel {

struct TqelTraceEntry {
  std::string user_name;
  std::string method_name;
  int32_t trace_level = 0;
  int32_t trace_limit = 0;
  int32_t trace_type = 0;
};

// The entries of one alias, indexed by user "|" method without case.
class TTraceDataSource {
 public:
  // Answers in duplicates the keys of the rows that repeated an earlier one.
  explicit TTraceDataSource(std::vector<TqelTraceEntry> entries,
                            std::vector<std::string>* duplicates = nullptr);
  // The entry of the user and method, else the user's "*" entry, else none.
  const TqelTraceEntry* Find(const std::string& user, const std::string& method) const;
  size_t Count() const { return entries_.size(); }

 private:
  std::vector<TqelTraceEntry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

class TqelTraceSettings {
 public:
  // Reads an alias's rows; raises when the table cannot be read.
  using TReader = std::function<std::vector<TqelTraceEntry>(const std::string& alias)>;

  // Without a reader, "select * from qelsys_trace" runs through a data context of its own.
  explicit TqelTraceSettings(TReader reader = {});

  // Level, limit and type of a request of the user calling the method on the alias;
  // zeros when nothing matches.
  TqelTraceEntry Lookup(const std::string& alias, const std::string& user,
                        const std::string& method);
  // The alias's table is read again at its next lookup (every alias's when it is empty).
  void Reset(const std::string& alias);

  static std::vector<TqelTraceEntry> ReadTable(const std::string& alias);

 private:
  using TSource = std::shared_ptr<const TTraceDataSource>;

  TSource Load(const std::string& alias);

  TReader reader_;
  std::mutex lock_;  // the map only
  // By upper-cased alias: the table as read, or as it is being read.
  std::unordered_map<std::string, std::shared_future<TSource>> cache_;
};

}  // namespace qel
