// What the engine does for its commands: the dialect's substring, reports of the tables
// read and written, database locks, run handlers, and values of the counter server.
#include "script/script_engine.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/log_files.h"
#include "foundation/server_settings.h"
#include "script/ascii_no_case.h"
#include "server/counters/counter_generator.h"

namespace qel {

namespace {

// The process-wide counter client and the lock held while it is asked.
std::mutex& CounterLock() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once.
  static std::mutex lock;
  return lock;
}
std::unique_ptr<TCounterGenerator>& CounterClient() {
  // Stays empty until the first counter request, and is read or filled only while CounterLock is
  // held.
  static std::unique_ptr<TCounterGenerator> client;
  return client;
}

}  // namespace

std::string TqelCustomScriptEngine::SubstringSql(const std::string& expression,
                                                 const std::string& start,
                                                 const std::string& length) const {
  // The arguments are pasted in as SQL text, so they may be expressions. For NAME, 1 and 20 this
  // gives SUBSTR(NAME,1,20), and the last form below gives SUBSTRING(NAME FROM 1 FOR 20).
  if (dialect_ == "ORACLE") return "SUBSTR(" + expression + "," + start + "," + length + ")";
  if (dialect_ == "MSSQL") return "SUBSTRING(" + expression + "," + start + "," + length + ")";
  return "SUBSTRING(" + expression + " FROM " + start + " FOR " + length + ")";
}

void TqelCustomScriptEngine::NotifyTableAccess(const std::string& table) {
  IqelConnection* connection = Connection();
  if (!connection || !OnTableAccess) return;
  const std::string id = ReadText([&](IqelString** r) { connection->GetDatabaseGuid(r); });
  // A database that reports no identifier is passed over, since the handler is told of a table by
  // that identifier. The last argument is false for a read and true for a write.
  if (!id.empty()) OnTableAccess(id, table, false);
}

void TqelCustomScriptEngine::ReportWrittenTable(const std::string& table) {
  if (table.empty() || EqualsNoCase(table, "#replace") || table.find("TMP_") != std::string::npos)
    return;
  IqelConnection* connection = Connection();
  if (!connection || !OnTableAccess) return;
  const std::string id = ReadText([&](IqelString** r) { connection->GetDatabaseGuid(r); });
  if (!id.empty()) OnTableAccess(id, table, true);
}

void TqelCustomScriptEngine::DbLock(const std::string& name) {
  // Logged before the call, so the name is on record even if the lock waits or fails; DbUnlock
  // logs only after its call has returned.
  WriteLog(1, [&] { return "DBLOCK NAME=" + name; });
  Connection()->DbLock(name.c_str());
}

void TqelCustomScriptEngine::DbUnlock() {
  Connection()->DbUnlock();
  WriteLog(1, "DBUNLOCK");
}

void TqelCustomScriptEngine::AddRunHandler(void* key, TRunHandler handler) {
  run_handlers_.emplace_back(key, std::move(handler));
}

void TqelCustomScriptEngine::RemoveRunHandler(void* key) {
  // Only the first entry with this key goes, so a key added twice must be removed twice; an
  // unknown key changes nothing.
  auto it = std::find_if(run_handlers_.begin(), run_handlers_.end(),
                         [&](const auto& entry) { return entry.first == key; });
  if (it != run_handlers_.end()) run_handlers_.erase(it);
}

int32_t TqelCustomScriptEngine::NextNsuCounterValue(const std::string& name, const std::string& key,
                                                    int32_t step) {
  // Held through the request itself, so counter calls from all engines in the process run one at a
  // time.
  std::lock_guard lock(CounterLock());
  std::unique_ptr<TCounterGenerator>& client = CounterClient();
  // The address is read once, when the client is made; a later change of the setting has no effect
  // on a client that exists.
  if (!client) {
    const std::string address = TqelServerCfg::ForceCounterAddress();
    std::string host = address;
    int32_t port = DefaultCounterPort();
    if (const size_t colon = address.find(':'); colon != std::string::npos) {
      host = address.substr(0, colon);
      try {
        // An address of host:4000 gives port 4000. Text that is no number, or one out of range,
        // makes stoi throw, and the default port stays.
        port = std::stoi(address.substr(colon + 1));
      } catch (const std::exception&) {
      }
    }
    client = std::make_unique<TCounterGenerator>(port, host);
  }
  const int32_t value = client->NextCounterValue(name, key, step);
  // The value -1 is reserved for failure, so a counter can never hand it out as a result.
  if (value == -1) {
    WriteLog(0, "Error Get Counter");
    RaiseNoCounterValue(key);
  }
  return value;
}

}  // namespace qel
