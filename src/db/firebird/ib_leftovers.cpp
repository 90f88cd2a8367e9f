// The clean-up of what requests of processes now gone left in a database: once per
// database and process, at the first connection of the master (a worker process leaves it
// to the master).
#include "db/firebird/ib_connection.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "db/firebird/ib_connection_helpers.h"
#include "foundation/log_files.h"

namespace qel {

using ib_connection_detail::Trim;

namespace {

std::mutex cleaned_lock;
std::vector<std::string> cleaned_databases;  // sorted

bool worker_process = false;

}  // namespace

void SetIBWorkerProcess(bool worker) { worker_process = worker; }

void TqelIBConnection::CleanupTemporaryObjects() {
  if (worker_process) return;
  try {
    std::lock_guard lock(cleaned_lock);
    auto at = std::lower_bound(cleaned_databases.begin(), cleaned_databases.end(),
                               db_.DatabaseName);
    if (at == cleaned_databases.end() || *at != db_.DatabaseName) {
      cleaned_databases.insert(at, db_.DatabaseName);
      DropLeftovers();
    }
  } catch (...) {
  }
  temp_in_use_.clear();
  tables_to_drop_.clear();
  views_to_drop_.clear();
}

namespace {

// The first column of every row of an opened query, trimmed.
std::vector<std::string> FirstColumnTexts(ComPtr<IqelQuery> q) {
  std::vector<std::string> texts;
  q->Open();
  ComPtr<IqelFields> f;
  q->GetFields(f.Receive());
  while (!q->Eof()) {
    VarData v;
    f->GetValue(0, v.Out());
    texts.push_back(Trim(v.AsString()));
    q->MoveBy(1);
  }
  return texts;
}

// The process id in a name that starts with the prefix and goes on with "<pid>_"; 0 when
// the name is not of that form.
pid_t PidInName(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  size_t at = prefix.size();
  pid_t pid = 0;
  const size_t first = at;
  while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) && at - first < 9)
    pid = pid * 10 + (name[at++] - '0');
  if (at == first || at >= name.size() || name[at] != '_') return 0;
  return pid;
}

// Only a process that is surely gone leaves objects to clean: one that lives, or that
// cannot be asked, keeps them. An object still in use elsewhere refuses its drop anyway.
bool ProcessGone(pid_t pid) {
  return pid > 0 && pid != getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

// The objects that requests of processes now gone left behind: private temporary tables
// ("TMP_<pid>_…"), temporary views ("TMP_VIEW_<pid>_…") and the procedures of recursive
// queries ("TMP_RH_<pid>_…", "TMP_RB_<pid>_…"); and shared temporary tables ("TMP_EXT_…")
// that were made but never registered for reuse.
void TqelIBConnection::DropLeftovers() {
  ComPtr<IqelString> packed;
  GetTableNames(false, true, packed.Receive());
  std::set<std::string> registered;
  for (std::string& name : FirstColumnTexts(Query("select trim(name) from qelsys_tmp_tables")))
    registered.insert(std::move(name));
  for (const std::string& name : ReadTableNames(packed.Get())) {
    if (name.compare(0, 9, "TMP_VIEW_") == 0) {
      if (ProcessGone(PidInName(name, "TMP_VIEW_"))) views_to_drop_.push_back(name);
    } else if (name.compare(0, 8, "TMP_EXT_") == 0) {
      if (!registered.count(name)) tables_to_drop_.push_back(name);
    } else if (ProcessGone(PidInName(name, "TMP_"))) {
      tables_to_drop_.push_back(name);
    }
  }
  std::vector<std::string> heads, bodies;
  for (const std::string& name :
       FirstColumnTexts(Query("select trim(rdb$procedure_name) from rdb$procedures "
                              "where rdb$procedure_name starting with 'TMP_R'"))) {
    if (ProcessGone(PidInName(name, "TMP_RH_"))) heads.push_back(name);
    else if (ProcessGone(PidInName(name, "TMP_RB_"))) bodies.push_back(name);
  }
  // A head calls its body: heads go first.
  for (const auto* list : {&heads, &bodies}) {
    for (const std::string& name : *list) {
      try {
        ExecuteMetadataStatement("drop procedure " + name, 0, nullptr);
      } catch (const Exception& e) {
        WriteLog(1, "IBX_CLEANUP_ERROR " + name + ":" + e.Message());
      }
    }
  }
  DropPendingViews();
  DropPendingTables();
}

}  // namespace qel
