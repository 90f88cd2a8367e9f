// The broker-bound universe over a real folder of documents: its storage's calls are
// answered as the broker's "qelsystem.mdmeta.*" methods answer them, and the pass-through
// calls by a data source whose answers each test sets, so that the universe's own logic
// (data source name, capability test, table names and columns, catalogue) is seen whole.
#include <gtest/gtest.h>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "foundation/scratch_folder.h"
#include "multidim/bound/broker_universe.h"
#include "multidim/bound/universe_functions.h"
#include "multidim/bound/folder_universe.h"

namespace qel::test {
namespace {

// Gtest builds a new fixture for each test, so the list of scripts and the table of answers start
// empty every time. A test has to register an answer before it triggers the call that runs that
// script.
class BrokerUniverseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so no test dereferences a
    // universe_ that was not created.
    ASSERT_TRUE(folder_.Valid());
    for (const char* name : {"vendas.mdu", "VENDAS!extra.mdu", "compras.mdu"})
      folder_.WriteFile(name, "<cube><objects/></cube>");
    universe_ = std::make_unique<FolderUniverse>(folder_.Path().string() + "/");
  }
  // Acceptance means only that the script returns: one column and no rows are enough. Without this
  // answer the same script throws, and the load records a restriction instead. The test runs
  // during LoadFromFile, so call this first.
  void AcceptCapabilityTest() {
    universe_->answers[kAggregateSubqueryTest] = [] { return Rows({{"MIN", 'N', 4}}, {}); };
  }

  // Declared before universe_, so it is destroyed after it: the folder outlives the universe that
  // reads from it.
  ScratchFolder folder_;
  std::unique_ptr<FolderUniverse> universe_;
};

TEST_F(BrokerUniverseTest, DataSourceIsTheFileBaseBeforeTheBang) {
  // Loading runs the capability test, so its answer must stand before the load.
  AcceptCapabilityTest();
  universe_->LoadFromFile("VENDAS!extra.mdu");
  EXPECT_EQ(universe_->DataSourceName(), "VENDAS");
  // An answer without rows is enough here, because only the scripts and the data source they carry
  // are compared.
  universe_->answers["describe objects"] = [] { return Rows({{"NAME", 'A', 30}}, {}); };
  std::vector<std::string> names;
  universe_->GetTableNames(names);
  // The load's capability test comes first, then the table listing. Both carry "VENDAS", the part
  // of "VENDAS!extra.mdu" before the bang, with its case kept.
  EXPECT_EQ(universe_->scripts, (std::vector<std::string>{
                                    std::string("VENDAS: ") + kAggregateSubqueryTest,
                                    "VENDAS: describe objects"}));
}

TEST_F(BrokerUniverseTest, RejectedTestSetsTheRestrictionOnceAndKeepsTheUniverse) {
  // No answer is registered, so the capability test throws inside the load. The load absorbs that
  // error: the document stays loaded and only bit 1 of the restrictions is set.
  universe_->LoadFromFile("vendas.mdu");
  EXPECT_EQ(universe_->FileName(), "vendas.mdu");
  EXPECT_EQ(universe_->GetCapabilities().Restrictions & 1, 1);
  universe_->LoadFromFile("vendas.mdu");
  // Two loads of the same document ran one script, so the second load did not repeat the test.
  EXPECT_EQ(universe_->scripts.size(), 1u);

  // An accepting data source later clears nothing.
  AcceptCapabilityTest();
  // Another document brings another data source, and the test runs again: the count goes from 1 to
  // 2.
  universe_->LoadFromFile("compras.mdu");
  EXPECT_EQ(universe_->scripts.size(), 2u);
  EXPECT_EQ(universe_->GetCapabilities().Restrictions & 1, 1);
}

TEST_F(BrokerUniverseTest, AcceptedTestLeavesNoRestriction) {
  AcceptCapabilityTest();
  universe_->LoadFromFile("vendas.mdu");
  // Compares the whole value, not just bit 1, so any other restriction would fail here too.
  EXPECT_EQ(universe_->GetCapabilities().Restrictions, 0);
}

TEST_F(BrokerUniverseTest, TableNamesInTheOrderAnswered) {
  AcceptCapabilityTest();
  universe_->LoadFromFile("vendas.mdu");
  // The entry already in the list shows that an answer without rows leaves the caller's list
  // untouched.
  std::vector<std::string> names{"kept"};
  universe_->answers["describe objects"] = [] { return Rows({{"NAME", 'A', 30}}, {}); };
  universe_->GetTableNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});

  // The names are deliberately out of alphabetical order, so sorting them would put CUSTOMERS
  // first and fail.
  universe_->answers["describe objects"] = [] {
    return Rows({{"NAME", 'A', 30}}, {{Variant("ORDERS")}, {Variant("CUSTOMERS")}, {Variant("ITEMS")}});
  };
  names.clear();
  universe_->GetTableNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"ORDERS", "CUSTOMERS", "ITEMS"}));
}

TEST_F(BrokerUniverseTest, TableFieldsWithAndWithoutDisplayColumns) {
  AcceptCapabilityTest();
  universe_->LoadFromFile("vendas.mdu");
  // Only the three basic columns are answered. The missing display columns must leave both texts
  // empty and the flag at 0.
  universe_->answers["describe table ORDERS"] = [] {
    return Rows({{"NAME", 'A', 30}, {"TYPE", 'N', 4}, {"SIZE", 'N', 4}},
                {{Variant("ID"), Variant(int32_t{3}), Variant(int32_t{4})},
                 {Variant("NOTE"), Variant(int32_t{1}), Variant(int32_t{80})}});
  };
  TFieldsList fields;
  universe_->GetTableFields("ORDERS", fields);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].Name, "NOTE");
  EXPECT_EQ(fields[1].DataType, 1);
  EXPECT_EQ(fields[1].Size, 80);
  EXPECT_EQ(fields[0].Text1, "");
  EXPECT_EQ(fields[0].Text2, "");
  EXPECT_EQ(fields[0].Flag, 0);

  // With the display columns present, CAPTION fills Text1, DESCRIPTION fills Text2 and a true
  // VISIBLE gives Flag 1.
  universe_->answers["describe table CUSTOMERS"] = [] {
    return Rows({{"NAME", 'A', 30}, {"TYPE", 'N', 4}, {"SIZE", 'N', 4}, {"CAPTION", 'A', 40},
                 {"DESCRIPTION", 'A', 80}, {"VISIBLE", 'B', 1}},
                {{Variant("CITY"), Variant(int32_t{1}), Variant(int32_t{40}), Variant("Cidade"),
                  Variant("Cidade do cliente"), Variant(true)}});
  };
  fields.clear();
  universe_->GetTableFields("CUSTOMERS", fields);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].Text1, "Cidade");
  EXPECT_EQ(fields[0].Text2, "Cidade do cliente");
  EXPECT_EQ(fields[0].Flag, 1);
}

TEST_F(BrokerUniverseTest, PassThroughErrorsOfTableOperationsReachTheCaller) {
  AcceptCapabilityTest();
  universe_->LoadFromFile("vendas.mdu");
  std::vector<std::string> names;
  // The load absorbs a failed capability test, but a failed table listing or description is thrown
  // on to the caller.
  EXPECT_THROW(universe_->GetTableNames(names), Exception);
  TFieldsList fields;
  EXPECT_THROW(universe_->GetTableFields("NOPE", fields), Exception);
}

TEST_F(BrokerUniverseTest, CallProviderChecksNamesAgainstValues) {
  ICallProvider& provider = *universe_;
  try {
    // Two names against one value must be refused before the method runs. The empty script list
    // below confirms that nothing reached the data source.
    provider.Call(kDirectPassthrough, {"DATASOURCE", "SCRIPT"}, {Variant("x")}, "");
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Parameter list and names don't match");
  }
  EXPECT_TRUE(universe_->scripts.empty());
  // Releasing the interface frees nothing.
  EXPECT_EQ(provider.Release(), 1);
}

// ---- the catalogue ----

TEST(BoundUniverseFunctions, FollowTheBuiltInsInOrder) {
  TMDFunctionList functions;
  RegisterBuiltinFunctions(functions);
  const int32_t builtins = functions.Count();
  RegisterBoundUniverseFunctions(functions);
  // Positions count from the number of built-ins: the 23 bound entries run from index builtins,
  // "abs", to builtins + 22, "yearmonth".
  ASSERT_EQ(functions.Count(), builtins + 23);
  EXPECT_EQ(functions.GetItem(builtins).Name, "abs");
  EXPECT_EQ(functions.GetItem(functions.Count() - 1).Name, "yearmonth");
}

TEST(BoundUniverseFunctions, EntriesCarryTheirScriptForms) {
  TqelMDUniverse universe;
  TMDFunctionList& functions = universe.GetFunctions();
  const TMDFunction* year_month = functions.FindFunction("yearmonth", true);
  EXPECT_EQ(year_month->Kind, 2);
  // Year and month are joined as text of fixed width and cast back: a date in March 2024 gives
  // "2024" and "03", so 202403. Without the two-digit month it would be 20243.
  EXPECT_EQ(year_month->ScriptName,
            "cast(floattostr(#year(#date()),\"%.4d\")||floattostr(#month(#date()),\"%.2d\") as "
            "integer)");
  for (const char* name :
       {"extenso", "codean", "calculadigitobarra", "FormatCardNumber", "cbarrainterno"}) {
    EXPECT_EQ(functions.FindFunction(name, true)->ScriptName, "") << name;
  }
  const TMDFunction* abs = functions.FindByScriptName("#abs", true);
  EXPECT_EQ(abs->Name, "abs");
  EXPECT_EQ(abs->Category, Ansi("Matemáticas"));
  EXPECT_EQ(abs->ResultType, 6);
  EXPECT_EQ(abs->CheckArity, 1);
  // One parameter is one string: its name, an equals sign, then the accepted forms parted by bars.
  EXPECT_EQ(abs->Parameters,
            std::vector<std::string>{Ansi("valor=numero|variável numérica|expressão numérica")});
  const TMDFunction* branch = functions.FindFunction("if", true);
  ASSERT_EQ(branch->Parameters.size(), 3u);
  EXPECT_EQ(branch->Parameters[0], Ansi("condição=expressão boleana"));
  EXPECT_EQ(functions.FindFunction("cbarrainterno", true)->Parameters.size(), 4u);
  EXPECT_EQ(functions.FindFunction("null_to_z", true)->ResultCaption,
            Ansi("numero|variável numérica|expressão numérica"));
  // A single empty string, not an empty list.
  EXPECT_EQ(functions.FindFunction("date", true)->Parameters, std::vector<std::string>{""});
  EXPECT_EQ(functions.FindFunction("extenso", true)->ResultSize, 250);
}

}  // namespace
}  // namespace qel::test
