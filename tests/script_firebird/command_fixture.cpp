/*
 * Builds the surroundings a command test runs in and takes them down again. SetUp registers the
 * macro and the counter service, resets the counters, fills the tables, and only then creates the
 * engine and opens the transaction that the test's scripts run in. TearDown goes the other way,
 * ending with the base fixture. The registrations and counters live in function-local statics, so
 * they outlast a single test object and have to be cleared explicitly.
 */
#include "script_firebird/command_fixture.h"

#include <mutex>
#include <utility>

#include "foundation/delimited_text.h"
#include "foundation/local_counters.h"
#include "foundation/server_settings.h"
#include "script/macro_evaluator.h"
#include "script/script_scanner.h"
#include "server/counters/nsu_server.h"

namespace qel::test {

namespace {

std::string Trim(std::string text) {
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::vector<int32_t>& RegisteredHere() {
  static std::vector<int32_t> kinds;
  return kinds;
}

// A kind that already has a working expander is left alone, and only kinds added here are
// recorded. UnregisterCommandMacros can therefore clear its own entries without touching those of
// others.
void RegisterIfMissing(int32_t kind, TMacroExpander expander) {
  const TMacroExpander* existing = FindMacroExpander(kind);
  if (existing && *existing) return;
  RegisterMacroExpander(kind, std::move(expander));
  RegisteredHere().push_back(kind);
}

void UnregisterCommandMacros() {
  for (int32_t kind : RegisteredHere()) RegisterMacroExpander(kind, nullptr);
  RegisteredHere().clear();
}

void RegisterCommandMacros() {
  // Works by side effect: "a, b" adds the trimmed items a and b to the command's return list,
  // while the macro itself expands to nothing.
  RegisterIfMissing(kKwReturn, [](TqelEvaluator& e, TqelMacro& m) {
    for (const std::string& item : SplitCommaText(e.ArgumentText(m))) {
      e.Command().ReturnList().push_back({Trim(item), 0});
    }
    m.expanded = true;
    return std::string();
  });
}

std::mutex& CounterMutex() {
  static std::mutex mutex;
  return mutex;
}

TLocalCounter*& RegisteredCounter() {
  static TLocalCounter* counter = nullptr;
  return counter;
}

void RegisterCounterService() {
  const std::string address = TqelServerCfg::ForceCounterAddress();
  int32_t port = 6015 + kCounterPortOffset;
  // A port after the colon replaces the default, so "host:7001" gives 7001; text there that is no
  // number makes stoi throw.
  if (const size_t colon = address.find(':'); colon != std::string::npos) {
    port = std::stoi(address.substr(colon + 1));
  }
  RegisteredCounter() = TLocalCounters::Instance().Register(
      "", port, [](const std::string&, const std::string& name, int32_t step) {
        std::lock_guard lock(CounterMutex());
        ++CommandTest::CounterCalls();
        // A name not seen before starts at 0. With a step of 5 the first call returns 0 and the
        // second 5, as the value is read before the step is added.
        int32_t& next = CommandTest::NextCounter()[name];
        const int32_t value = next;
        next += step;
        return value;
      });
}

}  // namespace

std::map<std::string, int32_t>& CommandTest::NextCounter() {
  static std::map<std::string, int32_t> next;
  return next;
}

int32_t& CommandTest::CounterCalls() {
  static int32_t calls = 0;
  return calls;
}

void CommandTest::SetUp() {
  IBConnectionTest::SetUp();
  RegisterCommandMacros();
  RegisterCounterService();
  NextCounter().clear();
  CounterCalls() = 0;
  Exec("create table items(id integer not null primary key, name varchar(20), total numeric(12,2))");
  Exec("create table copies(id integer not null primary key, name varchar(20))");
  Exec("insert into items values(1, 'one', 150.75)");
  Exec("insert into items values(2, 'two', 20)");
  Exec("insert into items values(3, 'three', 30)");
  Exec("insert into items values(4, 'four', 40)");
  Exec("insert into items values(5, 'five', 50)");
  engine_ = new TqelCustomScriptEngine;
  engine_->SetDriverName("FIREBIRD");
  engine_->SetConnection(conn_.Get());
  engine_->SetAlias("SALES");
  conn_->StartTransaction();
}

void CommandTest::TearDown() {
  // The exchange leaves null behind, so the old pointer can't be used again.
  TLocalCounters::Instance().Unregister(std::exchange(RegisteredCounter(), nullptr));
  UnregisterCommandMacros();
  if (engine_) engine_->Shutdown();
  engine_ = nullptr;
  if (conn_->InTransaction()) conn_->Rollback();
  IBConnectionTest::TearDown();
}

TqelCommand& CommandTest::Command(const std::string& name) {
  TqelCommand* command = engine_->FindCommandByName(name);
  if (!command) throw std::runtime_error("no command " + name);
  return *command;
}

std::string CommandTest::Text(IqelData& data, const char* field) {
  ComPtr<IqelString> text;
  data.GetFieldAsString(field, text.Receive());
  return ToStdString(text.Get());
}

std::vector<std::string> CommandTest::Column(IqelData& data, const char* field) {
  std::vector<std::string> values;
  // Stops after 1000 rows, so a cursor that never reaches its end can't hang the test.
  for (int guard = 0; !data.GetEof() && guard < 1000; ++guard, data.Next()) {
    values.push_back(Text(data, field));
  }
  return values;
}

}  // namespace qel::test
