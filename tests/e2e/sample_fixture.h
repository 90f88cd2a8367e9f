// Script methods on the real broker: a broker folder with the qelcall client beside the
// program, through which the tests call methods and read the printed tables back, and
// helpers that make embedded databases with qelmkdb and name them in the data-source file.
// SampleBroker sets it up as ./run.sh does for the sample application: the sample's
// settings and library, and its database made from sample/schema.sql; with
// QEL_SAMPLE_PROCESS_MODE=2 in the environment its broker runs in multi-process mode.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "contract/interface_registry.h"
#include "e2e/broker_fixture.h"
#include "foundation/byte_stream.h"
#include "odbc/pg_server_fixture.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_convert.h"
#include "wire/call_context.h"
#include "wire/client_recordset.h"

namespace qel::test {

// One parameter value of CallTyped.
struct TypedArgument {
  std::string name;
  Variant value;
};

// One call through the client call object in this process: the error text (empty when
// none) and the rows, each field's value as the client reads it (null as Null, a long
// value as its bytes, an empty one as an empty text).
struct TypedOutcome {
  std::string error;
  std::vector<std::map<std::string, Variant>> rows;
  std::map<std::string, char> letters;
};

// One call through qelcall: its exit code, the rows of its table by field name, and what
// it wrote to standard error.
struct CallOutcome {
  int exit_code = -1;
  std::vector<std::map<std::string, std::string>> rows;
  std::string error;
};

// A broker with the qelcall client beside it, for tests of script methods.
class ScriptBroker {
 public:
  explicit ScriptBroker(const std::string& settings) : folder_(settings) { Link(QEL_CALL_PROGRAM); }
  ScriptBroker(const ScriptBroker&) = delete;
  ScriptBroker& operator=(const ScriptBroker&) = delete;
  ~ScriptBroker() { Stop(); }

  BrokerFolder& Folder() { return folder_; }
  const BrokerFolder& Folder() const { return folder_; }

  // Environment assignments ("NAME=value") go to the broker.
  void Start(const std::vector<std::string>& environment = {}) {
    port_ = FreePort();
    broker_ = folder_.Start({"-PORT", std::to_string(port_), "-NOMSG"}, environment);
  }
  bool Started() const { return folder_.WaitForLine("BROKER_STARTED"); }
  int32_t Port() const { return port_; }
  // A port for a broker of this folder that another program (the guard) starts.
  int32_t ChoosePort() { return port_ = FreePort(); }
  TProcess& Process() { return *broker_; }
  // Ends the broker as Ctrl-C would and waits for it.
  void Stop() {
    if (!broker_) return;
    ::kill(broker_->ProcessId(), SIGTERM);
    ExitCodeOf(*broker_);
    broker_.reset();
  }

  // qelcall 127.0.0.1:<port> method args...
  // With a user, qelcall logs in first (the password through its environment).
  CallOutcome Call(const std::string& method, const std::vector<std::string>& arguments = {},
                   const std::string& user = {}, const std::string& password = {}) const {
    std::string command;
    if (!user.empty())
      command = "QEL_USER=" + testing::ShellQuoted(user) +
                " QEL_PASSWORD=" + testing::ShellQuoted(password) + " ";
    command += "'" + folder_.Path() + "/qelcall' 127.0.0.1:" + std::to_string(port_) + " " + method;
    for (const std::string& argument : arguments) command += " " + testing::ShellQuoted(argument);
    const std::string error_file = folder_.Path() + "/call" + std::to_string(++calls_) + ".err";
    command += " 2>'" + error_file + "'";
    CallOutcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    std::string output;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.error = testing::ReadFile(error_file);
    outcome.rows = ParseTable(output);
    return outcome;
  }

  // The parameters take the method's own definitions, from its library beside the test
  // program (as beside qelcall), and so do the result's fields; values of every
  // type go as they are, binary ones too, which a command line cannot carry.
  TypedOutcome CallTyped(const std::string& method,
                         const std::vector<TypedArgument>& arguments) const {
    QELInterfaces();
    TqelRecordset parameters(TStructureKind::kParameters);
    parameters.SetStructure(method);
    parameters.SetName(method);
    std::vector<Variant> values(static_cast<size_t>(parameters.GetFieldCount()));
    for (const TypedArgument& argument : arguments) {
      const int32_t index = parameters.GetFieldDefs()->IndexOf(argument.name);
      if (index < 0) throw Exception(method + " has no parameter " + argument.name);
      values[static_cast<size_t>(index)] = argument.value;
    }
    // A value the parameter's field cannot hold is refused here, before anything is sent.
    try {
      parameters.AppendValues(values);
    } catch (const Exception& e) {
      return TypedOutcome{e.what(), {}, {}};
    }
    return CallWithParameters(method, parameters);
  }

  // The same with parameter rows of the caller's making (several rows, definitions of its
  // own).
  TypedOutcome CallWithParameters(const std::string& method, TqelRecordset& parameters) const {
    QELInterfaces();
    TqelClientRecordset call;
    call.SetLoadBlobs(true);
    call.SetStructure("127.0.0.1:" + std::to_string(port_) + "@" + method);
    call.Execute(&parameters);
    TypedOutcome outcome;
    if (call.GetError()) {
      outcome.error = call.GetErrorMessage();
      return outcome;
    }
    const int32_t fields = call.GetFieldCount();
    for (int32_t i = 0; i < fields; ++i)
      outcome.letters[call.GetFieldDef(i).Name()] = call.GetFieldDef(i).Format();
    for (call.First(); !call.GetEof(); call.Next()) {
      auto& row = outcome.rows.emplace_back();
      for (int32_t i = 0; i < fields; ++i) {
        const TQELSymbolDef& def = call.GetFieldDef(i);
        Variant value = call.IsFieldNull(i) ? Variant::Null() : call.GetFieldValue(i);
        // A long value of no bytes is not null but reads as unassigned.
        if (value.IsEmpty()) value = Variant(std::string());
        if (value.IsInterface()) {
          std::string bytes;
          TqelRecordset::ReadStreamInterface(value.AsInterface(), bytes);
          value = Variant(bytes);
        }
        row[def.Name()] = value;
      }
    }
    return outcome;
  }

  // An embedded database at the path (relative to the folder) made by qelmkdb from the SQL
  // file; answers whether it was made.
  bool MakeDatabase(const std::string& database, const std::string& schema) const {
    const std::string path = folder_.Path() + "/" + database;
    fs::create_directories(fs::path(path).parent_path());
    const std::string make =
        std::string("'") + QEL_MKDB_PROGRAM + "' '" + path + "' '" + schema + "' >/dev/null";
    return std::system(make.c_str()) == 0;
  }

  // "qeldatasources.ini" (owner-only) naming each alias's Firebird database, a path
  // relative to the folder.
  void WriteDataSources(const std::vector<std::pair<std::string, std::string>>& sources) const {
    std::string text = "[DataSources]\n";
    for (const auto& [alias, database] : sources)
      text += alias + "=\"" + folder_.Path() + "/" + database + "\",DBTYPE=FIREBIRD\n";
    const std::string file = folder_.Path() + "/qeldatasources.ini";
    testing::WriteFile(file, text);
    ::chmod(file.c_str(), 0600);
  }

  // The library "<name>.qel" in the folder, made by qelmklib from the methods' sources
  // ("object.method", its text) and put in place in one step, as a deployment replaces a
  // library; answers whether it was made.
  bool MakeLibrary(const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& methods) const {
    const std::string folder = folder_.Path();
    const std::string source = folder + "/" + name + "_source";
    fs::remove_all(source);
    fs::create_directories(source);
    for (const auto& [method, text] : methods) testing::WriteFile(source + "/" + method + ".script", text);
    const std::string made = folder + "/" + name + "_made.qel";
    const std::string make = std::string("'") + QEL_MKLIB_PROGRAM + "' '" + made + "' '" + source +
                             "' >/dev/null";
    if (std::system(make.c_str()) != 0) return false;
    fs::rename(made, folder + "/" + name + ".qel");
    return true;
  }

  // A hard link to the file (a copy where links fail) in the folder.
  void Link(const std::string& source) const {
    const fs::path target = fs::path(folder_.Path()) / fs::path(source).filename();
    std::error_code error;
    fs::create_hard_link(source, target, error);
    if (error) fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  }

 private:
  static std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t bar; (bar = line.find(" | ", start)) != std::string::npos; start = bar + 3)
      cells.push_back(line.substr(start, bar - start));
    cells.push_back(line.substr(start));
    for (std::string& cell : cells)
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
    return cells;
  }

  // Header line, rule line, one line per row, "(n rows)".
  static std::vector<std::map<std::string, std::string>> ParseTable(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(output.substr(start, end - start));
    std::vector<std::map<std::string, std::string>> rows;
    if (lines.size() < 3) return rows;
    const std::vector<std::string> names = Split(lines[0]);
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
      const std::vector<std::string> cells = Split(lines[i]);
      std::map<std::string, std::string> row;
      for (size_t c = 0; c < names.size() && c < cells.size(); ++c) row[names[c]] = cells[c];
      rows.push_back(row);
    }
    return rows;
  }

  BrokerFolder folder_;
  int32_t port_ = 0;
  std::unique_ptr<TProcess> broker_;
  mutable std::atomic<int> calls_{0};
};

// A get-by-key script over the sample's customers, and the same method changed so that
// its answers tell which of the two ran.
inline constexpr char kGetByKey[] =
    "@param ID N\n@field ID N\n@field NAME A60\n"
    "select ID, NAME from CUSTOMERS where ID = :ID\n";
inline constexpr char kGetByKeyChanged[] =
    "@param ID N\n@field ID N\n@field NAME A60\n"
    "select ID, 'v2 ' || NAME as NAME from CUSTOMERS where ID = :ID\n";

// The back ends the sample runs on: its embedded Firebird database, or a PostgreSQL
// database (the private server of odbc/pg_server_fixture.h) as a POSTGRES data source.
// Whether the sample's brokers forward their calls to worker processes in this run.
inline bool SampleInWorkers() {
  const char* mode = std::getenv("QEL_SAMPLE_PROCESS_MODE");
  return mode != nullptr && std::string(mode) == "2";
}

inline constexpr const char* kFirebirdBackEnd = "FIREBIRD";
inline constexpr const char* kPostgresBackEnd = "POSTGRES";

// The sample application as ./run.sh serves it, on one of the back ends.
class SampleBroker : public ScriptBroker {
 public:
  // The sample's shipped settings open nothing to callers without a login; the tests that
  // are not about logins open the sample's methods (kSampleOpenMethods) and open_methods,
  // further patterns, beside them. kShippedSettings keeps the settings as shipped.
  static constexpr char kSampleOpenMethods[] = "sample.*";
  static constexpr char kShippedSettings[] = "<shipped>";
  explicit SampleBroker(const std::string& open_methods = {},
                        const std::string& back_end = kFirebirdBackEnd)
      : ScriptBroker("log_level=1\n") {
    // The sample's own settings, as run.sh places them.
    std::string settings = testing::ReadFile(QEL_SAMPLE_SETTINGS);
    if (open_methods != kShippedSettings) {
      const std::string line = "\nanonymous_methods=";
      const size_t at = settings.find(line) + line.size();
      const size_t end = settings.find('\n', at);
      settings.replace(at, end - at,
                       std::string(kSampleOpenMethods) +
                           (open_methods.empty() ? "" : "," + open_methods));
    }
    // The same checks run with the broker in multi-process mode when this says 2.
    if (SampleInWorkers()) {
      const std::string line = "multi_process_mode=1";
      settings.replace(settings.find(line), line.size(), "multi_process_mode=2");
    }
    const std::string section = "[SERVER]\n";
    settings.insert(settings.find(section) + section.size(), kTestWorkerMemoryLimit);
    testing::WriteFile(Folder().Path() + "/qelserver.ini", settings);
    Link(QEL_SAMPLE_LIBRARY);
    Link(QEL_SECURITY_LIBRARY);
    // The sample's methods that are not scripts: its extension library and JavaScript module.
    Link(QEL_SAMPLE_EXTENSION);
    Link(QEL_SAMPLE_JAVASCRIPT);
    // The sample's universe documents, in the folder "mdmeta" beside the program.
    fs::copy(QEL_SAMPLE_MDMETA, Folder().Path() + "/mdmeta", fs::copy_options::recursive);
    back_end_ = back_end;
    if (back_end == kPostgresBackEnd) {
      made_ = MakePostgresDatabase();
      return;
    }
    made_ = MakeDatabase("data/sample.fdb", QEL_SAMPLE_SCHEMA);
    // As ./run.sh names it: the application's own data source is the sample database too.
    WriteDataSources({{"sample", "data/sample.fdb"}, {"castelwyn", "data/sample.fdb"}});
  }

  bool Made() const { return made_; }

  // The folder's file of the sample's users, as ./run.sh names it beside the program.
  std::string UsersFile() const { return Folder().Path() + "/sample_users.txt"; }
  // Its lines "<user>=<password>", by user.
  std::map<std::string, std::string> Passwords() const {
    std::map<std::string, std::string> passwords;
    const std::string text = testing::ReadFile(UsersFile());
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      const std::size_t equals = line.find('=');
      if (!line.empty() && line[0] != '#' && equals != std::string::npos)
        passwords[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return passwords;
  }

  // Runs statements on the sample's database as another program would, beside the running
  // broker: psql on PostgreSQL; on Firebird isql, embedded, under the broker's own engine
  // root (its lock table lets both share the file). Answers what the program printed.
  std::string RunOutside(const std::string& statements) const {
    if (back_end_ == kPostgresBackEnd) return PgServer::Psql(statements);
    const std::string root = Folder().Path() + "/firebird-root";
    const std::string script = Folder().Path() + "/outside.sql";
    testing::WriteFile(script, "set autoddl on;\n" + statements + "\ncommit;\n");
    const std::string command = "FIREBIRD='" + root + "' FIREBIRD_LOCK='" + root + "/lock' isql-fb -q -bail -user SYSDBA -i '" +
                                script + "' '" + Folder().Path() + "/data/sample.fdb' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "ERROR: isql-fb did not start";
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output += "\nERROR: isql-fb ended with " + std::to_string(status);
    return output;
  }

  // Runs qelmkusers on the folder's database as ./run.sh does (on PostgreSQL, a copy of it
  // beside the broker, given the data source's alias); answers its exit code and what it
  // printed.
  int MakeUsers(std::string& output) const {
    std::string program = QEL_MKUSERS_PROGRAM;
    std::string database = Folder().Path() + "/data/sample.fdb";
    if (back_end_ == kPostgresBackEnd) {
      Link(program);
      program = Folder().Path() + "/" + fs::path(program).filename().string();
      database = "sample";
    }
    const std::string command = "'" + program + "' '" + database + "' '" + UsersFile() + "' '" +
                                QEL_SAMPLE_METHODS + "' 2>>'" + Folder().Path() + "/mkusers.err'";
    output.clear();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // The server's test database emptied and loaded with the sample's PostgreSQL schema,
  // named by the data source "sample".
  bool MakePostgresDatabase() {
    if (!PgServer::Start()) return false;
    const std::string loaded =
        PgServer::Psql("drop schema public cascade; create schema public;\n" +
                       testing::ReadFile(QEL_SAMPLE_SCHEMA_POSTGRES));
    if (!loaded.empty() && loaded.find("ERROR") != std::string::npos) return false;
    const std::string file = Folder().Path() + "/qeldatasources.ini";
    testing::WriteFile(file, "[DataSources]\nsample=" + PgServer::DataSourceEntry() +
                                 "\ncastelwyn=" + PgServer::DataSourceEntry() + "\n");
    ::chmod(file.c_str(), 0600);
    return true;
  }

  bool made_ = false;
  std::string back_end_;
};

// The sample broker in multi-process mode, whatever QEL_SAMPLE_PROCESS_MODE says; the
// environment is left as it was.
inline std::unique_ptr<SampleBroker> SampleInWorkersBroker(const std::string& open_methods = {}) {
  const char* mode = std::getenv("QEL_SAMPLE_PROCESS_MODE");
  const std::string kept = mode != nullptr ? mode : "";
  ::setenv("QEL_SAMPLE_PROCESS_MODE", "2", 1);
  auto sample = std::make_unique<SampleBroker>(open_methods);
  if (mode != nullptr) {
    ::setenv("QEL_SAMPLE_PROCESS_MODE", kept.c_str(), 1);
  } else {
    ::unsetenv("QEL_SAMPLE_PROCESS_MODE");
  }
  return sample;
}

// Calls from this process carry the client tags given (as a client that writes its own
// tags would send them); the thread's tags are cleared afterwards.
struct ClaimedTags {
  explicit ClaimedTags(const std::vector<std::pair<std::string, std::string>>& tags) {
    TqelTagBag bag;
    for (const auto& [name, value] : tags) bag.SetTag(name, value);
    TMemoryStream stream;
    bag.SaveToStream(stream);
    SetThreadCallContext(stream.ToString());
  }
  ~ClaimedTags() { SetThreadCallContext({}); }
};

// The parameters of a "qelsystem.users.login" call, in `parameters`.
inline void FillLoginParameters(TqelRecordset& parameters, const std::string& user, const std::string& password) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  for (const char* name : {"username", "password"}) {
    TQELSymbolDef& def = defs->AddSymbol(name);
    def.SetFormat('A');
    def.SetSize(60);
  }
  parameters.SetFieldDefs(std::move(defs));
  parameters.SetName("qelsystem.users.login");
  parameters.AppendValues({Variant(user), Variant(password)});
}

// The ticket of a "qelsystem.users.login" call with those parameters on the broker's port,
// made under this thread's call context; empty, with the broker's text in `error`, when
// refused.
inline std::string SendLogin(int32_t port, TqelRecordset& parameters, std::string& error) {
  TqelClientRecordset call;
  try {
    call.SetStructure("127.0.0.1:" + std::to_string(port) + "@qelsystem.users.login");
  } catch (const std::exception&) {
    // No library describes the login: the answer brings its fields.
  }
  call.Execute(&parameters);
  if (call.GetError()) {
    error = call.GetErrorMessage();
    return {};
  }
  call.First();
  return VarToText(call.GetFieldValue(call.GetFieldDefs()->IndexOf("TICKET")));
}

inline std::string CallLogin(int32_t port, const std::string& user, const std::string& password,
                             std::string& error) {
  TqelRecordset parameters(TStructureKind::kParameters);
  FillLoginParameters(parameters, user, password);
  return SendLogin(port, parameters, error);
}

// The ticket of a login made from this process on the broker's port under the
// workstation id, with further client tags; "error: " and the message when refused.
inline std::string LoginTicket(int32_t port, const std::string& workstation,
                               const std::string& user, const std::string& password,
                               std::vector<std::pair<std::string, std::string>> tags = {}) {
  tags.push_back({"client_wsid", workstation});
  ClaimedTags claimed(tags);
  std::string error;
  const std::string ticket = CallLogin(port, user, password, error);
  return error.empty() ? ticket : "error: " + error;
}

}  // namespace qel::test
