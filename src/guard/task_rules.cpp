/*
 * Loads task rules from an ini file and picks the request ids of the tasks that break them.
 * LoadTaskRules does not check the file's owner or mode itself, so TaskRulesFileProblem has to be
 * asked separately. TasksToCancel only collects ids; the cancelling is left to its caller.
 */
#include "guard/task_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/ansi_case.h"
#include "platform/ini_file.h"

namespace qel {
namespace {

// Both limits are strict: with queuesize 5 and timeout 60000, a task at 60001 ms breaks the rule
// only when at least six are listed. A queuesize of -1 becomes 4294967295, which in practice turns
// the rule off.
bool Breaks(const TTaskRule& rule, const TTaskRow& row, std::size_t row_count) {
  return row.elapsed_ms > rule.timeout && row_count > static_cast<uint32_t>(rule.queuesize);
}

}  // namespace

std::vector<TTaskRule> LoadTaskRules(const std::string& path) {
  const platform::IniFile file(path);
  std::vector<TTaskRule> rules;
  for (const std::string& section : file.ReadSections()) {
    TTaskRule& rule = rules.emplace_back();
    rule.queuesize = file.ReadInteger(section, "queuesize", 0);
    rule.pattern = file.ReadString(section, "pattern", "");
    rule.timeout = file.ReadInteger(section, "timeout", 60000);
  }
  return rules;
}

std::string TaskRulesFileProblem(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return errno == ENOENT ? "" : "GUARD_RULES_FILE_UNREADABLE";
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 022) != 0)
    return "GUARD_RULES_FILE_NOT_PRIVATE";
  return {};
}

std::vector<Variant> TasksToCancel(const std::vector<TTaskRule>& rules,
                                   const std::vector<TTaskRow>& rows) {
  std::vector<Variant> cancels;
  for (const TTaskRow& row : rows) {
    const std::string description = AnsiUpperCase(row.description);
    const TTaskRule* fallback = nullptr;
    bool matched = false;
    for (const TTaskRule& rule : rules) {
      if (rule.pattern.empty()) {
        fallback = &rule;
        continue;
      }
      if (description.find(AnsiUpperCase(rule.pattern)) == std::string::npos) continue;
      // Set before the limits are tested: a task that matches a rule but keeps within it is not
      // judged by the default rule.
      matched = true;
      if (Breaks(rule, row, rows.size())) cancels.push_back(row.request_id);
    }
    if (!matched && fallback != nullptr && Breaks(*fallback, row, rows.size()))
      cancels.push_back(row.request_id);
  }
  return cancels;
}

}  // namespace qel
