// The guard's task rules: which running broker tasks it cancels. Each section of
// "qelguard.ini" is one rule, in file order: a text looked for (without regard to case)
// in a task's description, the time after which a matching task is over time, and the
// number of listed tasks the list must exceed before anything is cancelled. A rule
// without a text is the default: it judges the tasks that no other rule matches (the
// last such section wins).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/variant.h"

namespace qel {

struct TTaskRule {
  std::string pattern;     // empty: the default rule
  int32_t timeout = 60000;  // milliseconds
  int32_t queuesize = 0;    // compared as unsigned
};

// One row of the broker's task list, as the rules read it.
struct TTaskRow {
  std::string description;  // REQUESTDESC
  double elapsed_ms = 0;    // ELLAPSEDTIME
  Variant request_id;       // requestid, passed on unchanged
};

// The rules of the file; none when it is missing.
std::vector<TTaskRule> LoadTaskRules(const std::string& path);

// Whether the rule file may be used: empty when it may (or is missing), else why not. The
// rules decide which of the broker's tasks the guard cancels as an administrator, so the
// file must be a regular file of the guard's user that nobody else may write.
std::string TaskRulesFileProblem(const std::string& path);

// The request ids to cancel, in row order: one for every rule a row breaks (a task is
// over a rule's time while the list holds more rows than the rule's queue size).
std::vector<Variant> TasksToCancel(const std::vector<TTaskRule>& rules,
                                   const std::vector<TTaskRow>& rows);

}  // namespace qel
