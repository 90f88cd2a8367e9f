// The context of one query run: the SQL names handed out (each source text keeps one
// name, and no two texts share one), a sequence for generated names, keys done once per
// run and the processors whose members the end of a run resets. Runs nest: only the
// outermost begin and end do work. The universe keeps one session whose names start
// afresh after every outermost run; processors may get sessions that keep their names.
// A session is used by one thread at a time, like its universe.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qel {

class TMDUniverse;

// A processor as its session sees it.
class TMDSessionProcessor {
 public:
  virtual ~TMDSessionProcessor() = default;
  // Drops the session; the processor unregisters itself.
  virtual void LeaveSession() = 0;
  // Forgets what the run planned for its members.
  virtual void ResetMembers() = 0;
};

class TMDSession {
 public:
  TMDSession(TMDUniverse* universe, bool clear_names_at_end);
  ~TMDSession();
  TMDSession(const TMDSession&) = delete;
  TMDSession& operator=(const TMDSession&) = delete;

  TMDUniverse* Universe() const { return universe_; }
  bool ClearNamesAtEnd() const { return clear_names_at_end_; }

  void BeginRun();
  // The outermost end resets the processors' members, drops the universe's query objects
  // and temporary relations and, for a session that clears its names, the names.
  void EndRun();
  bool IsRunning() const { return run_count_ > 0; }
  int32_t RunCount() const { return run_count_; }

  void RegisterProcessor(TMDSessionProcessor* processor);
  void UnregisterProcessor(TMDSessionProcessor* processor);
  const std::vector<TMDSessionProcessor*>& Processors() const { return processors_; }

  // The counter's value, then one more.
  int32_t NextSequence() { return sequence_++; }
  // False when the key was marked in this run already; else marks it.
  bool MarkOnce(const std::string& key);
  std::vector<std::string>& RunTexts() { return run_texts_; }

  // ---- the name translation (see sql_name.h) ----
  // The name kept for an upper-cased text; false when there is none.
  bool FindName(const std::string& upper, std::string& name) const;
  bool NameUsed(const std::string& name) const { return used_names_.count(name) != 0; }
  void KeepName(const std::string& upper, const std::string& name);

 private:
  void ClearNames();

  // A query's session is made and dropped with each query, and holds a few dozen names:
  // plain hash tables, never visited in order, that cost nothing until a name is kept.
  // The translations are keyed by the text with ASCII letters upper-cased.
  TMDUniverse* universe_;
  std::unordered_map<std::string, std::string> name_cache_;
  std::unordered_set<std::string> used_names_;
  int32_t run_count_ = 0;
  int32_t sequence_ = 0;
  std::vector<TMDSessionProcessor*> processors_;
  std::unordered_set<std::string> once_per_run_;
  std::vector<std::string> run_texts_;
  bool clear_names_at_end_;
};

}  // namespace qel
