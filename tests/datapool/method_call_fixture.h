// Script methods that call each other, run the way the broker runs a client's call: an
// interface library written for the test into the program's folder (a fresh library name
// each time), the data pool and script engine installed into the server's seams, and a
// server command running the method on the test's first database, its nested calls
// coming back through that command.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datapool/data_pool_fixture.h"
#include "foundation/variant.h"
#include "recordset/recordset.h"

namespace qel::test {

// One parameter or result field of a test method.
struct TestDef {
  TestDef(std::string name, char format, uint16_t size, uint8_t decimals = 0,
          std::string default_text = {})
      : name(std::move(name)),
        format(format),
        size(size),
        decimals(decimals),
        default_text(std::move(default_text)) {}
  std::string name;
  char format;
  uint16_t size;
  uint8_t decimals;
  std::string default_text;
};

// A method of the object "calls". In scripts, "@lib" stands for the library's name, "@a"
// and "@b" for the aliases of the two databases.
struct TestMethod {
  std::string name;
  std::string script;
  std::vector<TestDef> params;
  std::vector<TestDef> fields;
};

class MethodCallTest : public DataPoolTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The parameters and fields of "echo", which answers its parameters as one row.
  static std::vector<TestDef> EchoDefs();
  // Its result fields: the same, but FLAG comes back as the text the database was given
  // for the Boolean ("T" or "F").
  static std::vector<TestDef> EchoFields();
  // echo, add (ID, NAME into items) and self (calls itself), plus the given methods.
  void WriteLibrary(const std::vector<TestMethod>& extra = {});
  // "@lib", "@a" and "@b" replaced.
  std::string Expand(std::string text) const;
  // Runs lib.calls.<method> on database A, committed at the end; the rows as text, fields
  // joined by "|", each row ended by ";".
  std::string Call(const std::string& method, const std::vector<std::string>& names = {},
                   const std::vector<Variant>& values = {});
  // Writes a library whose method "probe" (parameters A N, B A40) runs the script and
  // answers the fields given (echo's by default), and calls it.
  std::string Probe(const std::string& script, const std::vector<TestDef>& fields = {},
                    const std::vector<Variant>& values = {});
  static std::string RowsText(TqelRecordset& rows);

  std::string library_;
  std::vector<std::string> written_;
};

}  // namespace qel::test
