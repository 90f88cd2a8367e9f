// TqelUniverseAnswers: the broker answers a universe's load asks for that are the same for
// every request, kept once for all the universes of a pool: the documents ("qelsystem.
// mdmeta.*" reads), the tables and columns of a data source ("describe objects",
// "describe table <name>") and the capability test. Without it, every copy of a universe
// the pool loads (one per request that finds no free copy, so a first round of N
// concurrent requests loads N) asked the broker the same questions again, each a call
// through the server's pipeline and, in the multi-process mode, a round trip to a worker.
//
// Answers belong to one generation of the documents (meta_generation.h): a request of a
// newer generation forgets them all, so a changed document is read again. Only successful
// answers are kept (a failed read or description may be a data source that is down), and
// the failures a caller marks as answers (the capability test's rejection). Concurrent
// askers of one question wait for the first one's answer instead of asking it again; when
// that one fails, the next asks for itself. At most kMaxAnswers are kept; beyond, a
// question is asked every time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qel {

class TqelRecordset;

class TqelUniverseAnswers {
 public:
  static constexpr std::size_t kMaxAnswers = 4096;

  using Ask = std::function<std::unique_ptr<TqelRecordset>()>;

  // The kept answer to the question (a copy the caller owns), or ask's, kept for the next
  // askers of the same generation. keep_failure: a failure of ask is an answer too, kept
  // and raised again (as an Exception with its message) to the next askers.
  std::unique_ptr<TqelRecordset> Answer(int64_t generation, const std::string& question,
                                        const Ask& ask, bool keep_failure = false);

  // Questions asked of the broker, and answers given from what was kept.
  int64_t Asked() const;
  int64_t Kept() const;

 private:
  struct TEntry {
    bool ready = false;   // else one asker is asking it
    bool failed = false;  // a kept failure: message holds its text
    std::string form;     // the answer's stream form, with its definitions
    std::string message;
  };

  // Forgets every answer of an older generation; false when the generation is older than
  // the kept one (its answers are not kept).
  bool Enter(int64_t generation);

  mutable std::mutex lock_;
  std::condition_variable answered_;
  int64_t generation_ = 0;
  std::unordered_map<std::string, TEntry> entries_;
  int64_t asked_ = 0;
  int64_t kept_ = 0;
};

}  // namespace qel
