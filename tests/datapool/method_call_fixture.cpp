/*
 * Writes a library of script methods to disk, runs one of them through a server command and turns
 * its rows into text for tests to compare. WriteLibrary sets library_, which Expand and Call both
 * read, so it has to run before either of them can name the library. Probe does both steps for a
 * one-script test. The paths written collect in written_ until TearDown deletes the files, after
 * it has emptied the script engine and data pool seams.
 */
#include "datapool/method_call_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "contract/interface_registry.h"
#include "contract/library_writer.h"
#include "datapool/data_pool_registration.h"
#include "platform/program.h"
#include "recordset/variant_convert.h"
#include "server/seams/data_pool_services.h"
#include "server/seams/script_engine.h"
#include "server/pipeline/server_command.h"

namespace qel::test {
namespace {

void AddDefs(TQELSymbolDefs& set, const std::vector<TestDef>& defs) {
  for (const TestDef& d : defs) {
    TQELSymbolDef& def = set.AddSymbol(d.name);
    def.SetFormat(d.format);
    def.SetSize(d.size);
    def.SetDecimals(d.decimals);
    if (!d.default_text.empty()) def.SetDefault(d.default_text);
  }
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

void MethodCallTest::SetUp() {
  DataPoolTest::SetUp();
  SetCommandTextsEnabled(true);
  QELInterfaces();  // the repository serves definition sets by name from now on
  RegisterDataPool();
}

void MethodCallTest::TearDown() {
  RegisterScriptEngine({});
  RegisterDataPoolServices(nullptr);
  SetCommandTextsEnabled(false);
  for (const std::string& path : written_) std::remove(path.c_str());
  DataPoolTest::TearDown();
}

std::vector<TestDef> MethodCallTest::EchoDefs() {
  return {{"QTY", 'N', 8, 0, "7"},
          {"CODE", 'A', 20, 0, "none"},
          {"PRICE", 'N', 15, 2, ""},
          {"FLAG", 'B', 1, 0, ""},
          {"NOTE", 'A', 40, 0, "upper('x')"}};
}

std::vector<TestDef> MethodCallTest::EchoFields() {
  std::vector<TestDef> fields = EchoDefs();
  // Index 3 is FLAG's place in EchoDefs, so the two lists have to change together.
  fields[3] = {"FLAG", 'A', 5};
  return fields;
}

void MethodCallTest::WriteLibrary(const std::vector<TestMethod>& extra) {
  static std::atomic<int> serial{0};
  // The process id keeps test processes apart, the serial the libraries within one process. The
  // "x" stops the numbers from running together: 12 and 31 give 12x31, while 123 and 1 give 123x1.
  library_ = "qelcalls" + std::to_string(::getpid()) + "x" + std::to_string(++serial);
  std::vector<TestMethod> methods = {
      {"echo",
       "select cast(:QTY as integer) as QTY, cast(:CODE as varchar(20)) as CODE,"
       " cast(:PRICE as double precision) as PRICE, cast(:FLAG as varchar(5)) as FLAG,"
       " cast(:NOTE as varchar(40)) as NOTE from rdb$database",
       EchoDefs(), EchoFields()},
      {"add", "insert into items (id, name) values (:ID, :NAME)",
       {{"ID", 'N', 8}, {"NAME", 'A', 40}}, {}},
      {"self", "#CALL @lib.calls.self(N = :N)", {{"N", 'N', 8}}, {{"N", 'N', 8}}},
      {"bad_default", "select 1 as QTY from rdb$database", {{"QTY", 'N', 8, 0, "abc"}, {"CODE", 'A', 20}},
       {{"QTY", 'N', 8}}},
  };
  methods.insert(methods.end(), extra.begin(), extra.end());
  TQELLibraryWriter writer;
  for (const TestMethod& method : methods) {
    TQELLibraryEntry& entry = writer.AddInterface("calls", method.name);
    // Expanded only now that library_ holds the new name, so "@lib" in a script means the library
    // being written.
    entry.header.command_text = Expand(method.script);
    AddDefs(entry.params, method.params);
    AddDefs(entry.fields, method.fields);
  }
  const std::string path = platform::ProgramFolder() + library_ + ".qel";
  writer.SaveToFile(path);
  written_.push_back(path);
}

std::string MethodCallTest::Expand(std::string text) const {
  ReplaceAll(text, "@lib", library_);
  ReplaceAll(text, "@a", alias_a_);
  ReplaceAll(text, "@b", alias_b_);
  return text;
}

std::string MethodCallTest::RowsText(TqelRecordset& rows) {
  std::string text;
  // Rows (1, 'a') and (2, 'b') become "1|a;2|b;". A recordset without rows gives "", which differs
  // from the "(none)" that Call answers when there is no recordset.
  for (rows.First(); !rows.GetEof(); rows.Next()) {
    for (int32_t i = 0; i < rows.GetFieldCount(); ++i)
      text += (i ? "|" : "") + VarToText(rows.GetFieldValue(i));
    text += ";";
  }
  return text;
}

std::string MethodCallTest::Call(const std::string& method, const std::vector<std::string>& names,
                                 const std::vector<Variant>& values) {
  TqelServerCommand command(nullptr, {}, nullptr, false);
  std::unique_ptr<TqelRecordset> result =
      command.RunMethod(alias_a_ + ":" + library_ + ".calls." + method, names, false, values);
  return result ? RowsText(*result) : std::string("(none)");
}

std::string MethodCallTest::Probe(const std::string& script, const std::vector<TestDef>& fields,
                                  const std::vector<Variant>& values) {
  WriteLibrary({{"probe", script, {{"A", 'N', 8}, {"B", 'A', 40}},
                 fields.empty() ? EchoFields() : fields}});
  // Names and values pair up by position, so values must be empty or hold both A and B.
  return Call("probe", values.empty() ? std::vector<std::string>{} : std::vector<std::string>{"A", "B"},
              values);
}

}  // namespace qel::test
