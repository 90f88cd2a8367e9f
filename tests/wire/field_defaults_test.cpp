// Default values of recordset fields: dates from today, parts of today's date, texts,
// Booleans, method calls through a call provider, recordsets in Base64, and the errors of
// texts of no known form.
#include "wire/field_defaults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "platform/temp_folder.h"
#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

// Runs one default text through a throwaway definition of the given type letter and size. The
// result starts empty, so an empty return means no value was set; exceptions pass through to the
// caller.
Variant Evaluate(char letter, int size, const std::string& text,
                 const TDefaultCallProvider& provider = nullptr) {
  TQELSymbolDef def;
  def.SetName("F");
  def.SetFormat(letter);
  def.SetSize(static_cast<uint16_t>(size));
  Variant value;
  EvaluateDefault(def, provider, value, text, "");
  return value;
}

// Turns a throw into its message so that refusals can be compared as text. "(no error)" makes a
// case that unexpectedly succeeds fail with a readable difference.
std::string ErrorOf(char letter, int size, const std::string& text) {
  try {
    Evaluate(letter, size, text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(EvaluateDefault, DatesAndPartsOfToday) {
  // Dates count days, with the time of day as the fraction; floor drops the time, so 45000.5 would
  // become 45000.
  const double today = std::floor(Now());
  EXPECT_DOUBLE_EQ(Evaluate('D', 0, "today").AsDouble(), today);
  EXPECT_DOUBLE_EQ(Evaluate('D', 0, "TODAY+1").AsDouble(), today + 1);
  EXPECT_DOUBLE_EQ(Evaluate('D', 0, " today - 1 ").AsDouble(), today - 1);
  // Unlike D, type H keeps the time of day, so it is compared with the current moment; 1.0 / 24 of
  // a day allows one hour of difference.
  const double stamp = Evaluate('H', 0, "today").AsDouble();
  EXPECT_NEAR(stamp, Now(), 1.0 / 24);
  // Below 1.0 there is no whole day left: type T keeps only the time.
  EXPECT_LT(Evaluate('T', 0, "today").AsDouble(), 1.0);
  const TDateParts parts = DecodeDateTime(Now());
  // The offsets are plain integer arithmetic with no calendar wrap: in December "month+1" gives
  // 13, and on the first of a month "day-1" gives 0.
  EXPECT_EQ(Evaluate('N', 4, "year").AsInt64(), parts.year);
  EXPECT_EQ(Evaluate('N', 4, "month+1").AsInt64(), parts.month + 1);
  EXPECT_EQ(Evaluate('N', 4, "day-1").AsInt64(), parts.day - 1);
}

TEST(EvaluateDefault, TextsBooleansAndPlainValues) {
  struct Case {
    char letter;
    int size;
    const char* text;
    const char* value;
  };
  // "(none)" stands for an empty result, as blank text gives. For B only the text "1" among these
  // gives True; even "TRUE" gives False. The unquoted regvalue call finds no entry and falls back
  // to its fourth argument, x.
  const Case cases[] = {
      {'A', 40, "(sem nome)", "(sem nome)"},
      {'A', 0, "any text at all, even with words", "any text at all, even with words"},
      {'A', 40, "Lisboa", "Lisboa"},
      {'N', 4, "42", "42"},
      {'N', 4, "1,2", "1,2"},
      {'D', 0, "2020-01-02", "2020-01-02"},
      {'B', 0, "1", "True"},
      {'B', 0, "0", "False"},
      {'B', 0, "TRUE", "False"},
      {'A', 40, "   ", "(none)"},
      {'A', 40, "regvalue(HKCU, sec, name, x)", "x"},
  };
  for (const Case& c : cases) {
    const Variant value = Evaluate(c.letter, c.size, c.text);
    EXPECT_EQ(value.IsEmpty() ? std::string("(none)") : VarToText(value), c.value)
        << c.letter << " " << c.text;
  }
}

// The registry lives in ini files under QEL_REGISTRY_ROOT, pointed at a folder of the test.
class RegistryDefaults : public ::testing::Test {
 protected:
  // The old root is saved before it is replaced, since TearDown has to put it back for later tests
  // in the same process.
  void SetUp() override {
    if (const char* old = std::getenv("QEL_REGISTRY_ROOT")) saved_ = old;
    ::setenv("QEL_REGISTRY_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/SOFTWARE/ACME");
    // The same key is reachable in two ways: SOFTWARE\ACME\APP is section [APP] of ACME.ini, which
    // the D and M cases read, and also the file ACME/APP.ini, whose [sec] the A, B and N cases
    // read.
    testing::WriteFile(root_ + "/SOFTWARE/ACME.ini", "[APP]\nwhen=45000.5\nprice=12.25\nbad=soon\n");
    testing::WriteFile(root_ + "/SOFTWARE/ACME/APP.ini",
                       "[sec]\ncity=Porto\non=dword:00000001\noff=dword:00000000\ncount=dword:0000000A\n");
  }
  void TearDown() override {
    // An empty saved_ means there was nothing to restore, so the variable is removed.
    if (saved_.empty())
      ::unsetenv("QEL_REGISTRY_ROOT");
    else
      ::setenv("QEL_REGISTRY_ROOT", saved_.c_str(), 1);
  }
  testing::TempFolder folder_;
  // Built from folder_, so it must stay declared after it: members are initialized in declaration
  // order.
  const std::string root_ = folder_ / "registry";
  std::string saved_;
};

TEST_F(RegistryDefaults, ReadTheUsersRegistryByTheFieldsType) {
  struct Case {
    char letter;
    const char* text;
    const char* value;
  };
  // A, B and N take section, name and fallback. A missing entry yields the fallback: T or t is
  // True for B, and a non-number is 0 for N. D and M take the value name second and ignore the
  // fallback, so a missing or unreadable entry gives no value. The dword 0000000A is hexadecimal,
  // hence "10".
  const Case cases[] = {
      {'A', "regvalue('SOFTWARE\\ACME\\APP', 'sec', 'city', 'Faro')", "Porto"},
      {'A', "regvalue('SOFTWARE\\ACME\\APP', 'sec', 'street', 'Faro')", "Faro"},
      {'A', "regvalue('SOFTWARE\\NOBODY', 'sec', 'city', 'Faro')", "Faro"},
      {'A', "regvalue('..', 'sec', 'city', 'Faro')", "Faro"},
      {'B', "regvalue('SOFTWARE\\ACME\\APP', 'sec', 'on', 'F')", "True"},
      {'B', "regvalue('SOFTWARE\\ACME\\APP', 'sec', 'off', 'T')", "False"},
      {'B', "regvalue('SOFTWARE\\ACME\\APP', 'sec', 'none', 't')", "True"},
      {'B', "regvalue('SOFTWARE\\ACME\\APP', 'sec', 'none', 'no')", "False"},
      {'N', "regvalue('SOFTWARE\\ACME\\APP', 'sec', 'count', 7)", "10"},
      {'N', "regvalue('SOFTWARE\\ACME\\APP', 'sec', 'none', 7)", "7"},
      {'N', "regvalue('SOFTWARE\\ACME\\APP', 'sec', 'none', x)", "0"},
      {'D', "regvalue('SOFTWARE\\ACME\\APP', 'when', 'x', 0)", "45000.5"},
      {'D', "regvalue('SOFTWARE\\ACME\\APP', 'never', 'x', 0)", "(none)"},
      {'D', "regvalue('SOFTWARE\\ACME\\APP', 'bad', 'x', 0)", "(none)"},
      {'M', "regvalue('SOFTWARE\\ACME\\APP', 'price', 'x', 0)", "12.25"},
      {'R', "regvalue('SOFTWARE\\ACME\\APP', 'sec', 'city', 0)", "(none)"},
  };
  for (const Case& c : cases) {
    const Variant value = Evaluate(c.letter, 40, c.text);
    if (value.IsEmpty()) {
      EXPECT_STREQ("(none)", c.value) << c.letter << " " << c.text;
    } else if (c.letter == 'D' || c.letter == 'M') {
      // Compared as numbers, so the text format of dates and amounts plays no part.
      EXPECT_DOUBLE_EQ(value.AsDouble(), std::strtod(c.value, nullptr)) << c.text;
    } else {
      EXPECT_EQ(VarToText(value), c.value) << c.letter << " " << c.text;
    }
  }
}

TEST(EvaluateDefault, TextsOfNoKnownFormAreRefused) {
  // The expected text passes through Ansi to match the encoding of the thrown message.
  const std::string refused = Ansi("Erro na expressão");
  EXPECT_EQ(ErrorOf('A', 40, "(open"), refused);
  EXPECT_EQ(ErrorOf('N', 4, "1 2"), refused);
  EXPECT_EQ(ErrorOf('N', 4, "a b c d"), refused);
}

// A call names a method the contracts know; any other name is no call: a text keeps the
// whole default, other types get no value.
TEST(EvaluateDefault, ANameNoContractKnowsIsNoCall) {
  const std::string call = "nosuch.obj.m([x=1, y='a'], TOTAL, true)";
  EXPECT_TRUE(Evaluate('N', 4, call).IsEmpty());
  EXPECT_EQ(VarToText(Evaluate('A', 40, call)), call);
}

TEST(ApplyFieldDefaults, FillsTheNewRowAndLeavesFieldsWithoutDefaults) {
  auto defs = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kParamKind);
  // Works on defs by reference, so every call must come before defs is moved into the recordset.
  // The order of calls fixes the field indexes read below.
  const auto add = [&](const char* name, char letter, int size, const char* text) {
    TQELSymbolDef& def = defs->AddSymbol(name);
    def.SetFormat(letter);
    def.SetSize(static_cast<uint16_t>(size));
    def.SetDefault(text);
  };
  add("NAME", 'A', 40, "(sem nome)");
  add("CITY", 'A', 40, "");
  add("DAY", 'D', 0, "today");
  add("ACTIVE", 'B', 0, "1");
  add("BAD", 'N', 4, "1 2 3 4");
  TqelRecordset params(TStructureKind::kParameters);
  params.SetFieldDefs(std::move(defs));
  // The third argument is the quiet flag: true skips a default that cannot be evaluated, false
  // lets its error out, as the second recordset shows.
  ApplyFieldDefaults(params, "", true, nullptr);
  ASSERT_TRUE(params.AppendPending()) << "a new row is started";
  // The pending row has to be posted before First can position on it for reading.
  params.Post();
  params.First();
  EXPECT_EQ(VarToText(params.GetFieldValue(0)), "(sem nome)");
  EXPECT_TRUE(params.IsFieldNull(1));
  EXPECT_DOUBLE_EQ(params.GetFieldValue(2).AsDouble(), std::floor(Now()));
  EXPECT_TRUE(params.GetFieldValue(3).AsBool());
  EXPECT_TRUE(params.IsFieldNull(4)) << "a default of no known form is skipped when quiet";

  TqelRecordset loud(TStructureKind::kParameters);
  auto bad = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kParamKind);
  TQELSymbolDef& def = bad->AddSymbol("BAD");
  def.SetFormat('N');
  def.SetSize(4);
  def.SetDefault("1 2 3 4");
  loud.SetFieldDefs(std::move(bad));
  EXPECT_THROW(ApplyFieldDefaults(loud, "", false, nullptr), Exception);
}

TEST(ApplyFieldDefaults, AValueTheFieldCannotTakeNamesFieldAndStructure) {
  auto defs = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kParamKind);
  TQELSymbolDef& def = defs->AddSymbol("QTY");
  def.SetFormat('N');
  def.SetSize(4);
  // A single word is a known form, so evaluation succeeds and the failure comes only when the
  // number field is assigned. Quiet does not cover that step, so the call below throws despite
  // true.
  def.SetDefault("abc");
  TqelRecordset params(TStructureKind::kParameters);
  params.SetFieldDefs(std::move(defs));
  std::string error = "(no error)";
  try {
    ApplyFieldDefaults(params, "", true, nullptr);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Position 0 means the message begins with this text; whatever follows it is left unchecked.
  EXPECT_EQ(error.rfind(Ansi("Erro atribuindo default ao atributo QTY da transação")), 0u) << error;
}

}  // namespace
}  // namespace qel
