// The engine without a database: where a variable's value comes from, the "server_filter"
// tag, the nesting cap, cancellation before a run and the cursor's fixed answers.
#include "script/script_engine.h"

#include <gtest/gtest.h>

#include "foundation/ansi.h"
#include "recordset/recordset_fixtures.h"
#include "script/filters.h"
#include "script/script_command.h"
#include "script/script_error.h"
#include "foundation/local_counters.h"
#include "server/pipeline/input.h"
#include "server/counters/nsu_server.h"
#include "support/param_names.h"

namespace qel {
namespace {

using testing::FieldShape;
using testing::MakeRecordset;

// Runs the script engine with a one-row parameter recordset and no connection. A test hands over
// tags through UseInput, which wraps them and the parameters in a TqelInput and must come before
// the RunScript or Resolve that depends on them. RunScript turns the "server_filter" tag into row
// filters even when the script is empty, and Resolve asks the sources of a variable in a fixed
// order. Where a script holds an update, a false #IF or a cancellation keeps it from being
// reached.
class ScriptEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = ComPtr<TqelCustomScriptEngine>(new TqelCustomScriptEngine());
    params_ = MakeRecordset({{"P", 'N', 8, 0}, {"Y", 'N', 8, 0}, {"T", 'A', 10, 0}}, "lib.obj.m");
    params_->Append();
    params_->WriteField(params_->GetFieldIndex("P"), Variant(7));
    params_->WriteField(params_->GetFieldIndex("Y"), Variant(8));
    params_->WriteField(params_->GetFieldIndex("T"), Variant("param"));
    params_->Post();
  }
  void TearDown() override { engine_->Shutdown(); }

  void UseInput(const TqelTagBag& tags) {
    input_ = TqelInput::Create(1, *params_, "", &tags, "lib.obj.m", nullptr, nullptr);
    engine_->SetInput(input_.Get());
  }
  // Hands back the value and leaves the field kind in the caller's variable; an unknown name
  // raises out of here.
  Variant Resolve(const std::string& name, int32_t& kind) {
    Variant value;
    engine_->ResolveVariable(name, value, kind);
    return value;
  }

  ComPtr<TqelCustomScriptEngine> engine_;
  std::unique_ptr<TqelRecordset> params_;
  ComPtr<TqelInput> input_;
};

TEST_F(ScriptEngineTest, VariablesResolveInTheirOrder) {
  TqelTagBag tags;
  tags.SetTag("session_tag", "from tag");
  tags.SetTag("T", "tag loses");
  UseInput(tags);
  engine_->OnResolveVariable = [](TqelCustomScriptEngine&, const std::string& name, bool& found,
                                  int32_t& kind, Variant& value) {
    // For other names the handler leaves found untouched, which lets the lookup go on to the
    // script's own variables.
    if (name == "X") {
      found = true;
      kind = 1;
      value = Variant("event");
    }
  };
  engine_->SetVariable("X", Variant("local"), 0);
  // Each contested name has a rival further down the order: X is also a local, Y is also the
  // parameter 8 and T is also a tag. A source asked too early would show up as the wrong text.
  engine_->SetVariable("Y", Variant("local"), 0);
  TqelCommand* command = TqelCommand::Create(*engine_, -1);
  command->SetName("rows");

  int32_t kind = 0;
  EXPECT_EQ(Resolve("X", kind).AsString(), "event");  // the event first
  EXPECT_EQ(Resolve("y", kind).AsString(), "local");  // then the script's own, any case
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(Resolve("P", kind).AsInt64(), 7);  // then the input's parameters
  EXPECT_EQ(Resolve("T", kind).AsString(), "param");  // before its tags
  EXPECT_EQ(Resolve("SESSION_TAG", kind).AsString(), "from tag");
  EXPECT_EQ(kind, 1);
  EXPECT_NE(Resolve("ROWS", kind).AsInterface(), nullptr);  // then a command of that name
  EXPECT_EQ(kind, 15);
  // A name with the qelsys_ prefix that no source knows gives Null with kind 0, where another
  // unknown name raises.
  EXPECT_TRUE(Resolve("qelsys_anything", kind).IsNull());
  EXPECT_EQ(kind, 0);
  try {
    Resolve("nowhere", kind);
    FAIL() << "an unknown name resolved";
  } catch (const EqelScriptError& e) {
    EXPECT_EQ(e.Message(), "Can not find variable nowhere");
  }
}

// Kind 0 asks the engine to derive the kind from the value, so 1.5 gets 6. A kind other than 0 is
// kept as given: "b" stays 16 although its value is text.
TEST_F(ScriptEngineTest, SetVariableKeepsTheKindOrTakesItFromTheValue) {
  engine_->SetVariable("a", Variant(1.5), 0);
  engine_->SetVariable("b", Variant("x"), 16);
  EXPECT_EQ(engine_->GetVariableKind("a"), 6);
  EXPECT_EQ(engine_->GetVariableKind("b"), 16);
  engine_->ClearLocalVars();
  EXPECT_THROW(engine_->GetVariableKind("a"), EqelScriptError);
}

// Conditions follow one another with blanks between them and no connecting word. Each filter value
// keeps its operator in front of the literal, so "clientes.empresa = 1" gives "=1", and blanks
// around the operator are optional.
TEST_F(ScriptEngineTest, ServerFilterConditionsBecomeRowFilters) {
  TqelTagBag tags;
  tags.SetTag("server_filter", "clientes.empresa = 1 pedidos.obs <> 'a b' t.v>=2.5 t.w = \"x' or 'y\"");
  UseInput(tags);
  engine_->RunScript("");
  ASSERT_NE(engine_->Filters(), nullptr);
  ASSERT_EQ(engine_->Filters()->Count(), 4);
  EXPECT_EQ(engine_->Filters()->Item(0).value, "=1");
  EXPECT_EQ(engine_->Filters()->Item(1).value, "<>'a b'");
  EXPECT_EQ(engine_->Filters()->Item(2).value, ">=2.5");
  // A double-quoted value is a text literal like any other, its quotes doubled.
  EXPECT_EQ(engine_->Filters()->Item(3).value, "='x'' or ''y'");
  EXPECT_TRUE(engine_->Filters()->Item(0).server);
}

class ServerFilterRefusalTest : public ScriptEngineTest,
                                public ::testing::WithParamInterface<const char*> {};

// The tag's text ends up in row filters, so whatever goes beyond a name, a comparison and a
// literal must stop the run and not be skipped.
TEST_P(ServerFilterRefusalTest, AnythingButNameComparisonAndLiteralIsRefused) {
  TqelTagBag tags;
  tags.SetTag("server_filter", GetParam());
  UseInput(tags);
  try {
    engine_->RunScript("");
    FAIL() << "accepted: " << GetParam();
  } catch (const EqelScriptError& e) {
    // rfind with position 0 can match only at the start, which makes this a prefix test that
    // leaves the rest of the message free.
    EXPECT_EQ(e.Message().rfind("Invalid server_filter", 0), 0u) << e.Message();
  }
}

// The refusals cover a trailing word, a name or subquery on the right, a number on the left and an
// operator that is not a comparison sign. The last value is one literal with doubled single
// quotes; that spelling is refused, while single quotes inside double quotes are accepted.
INSTANTIATE_TEST_SUITE_P(Values, ServerFilterRefusalTest,
                         ::testing::Values("a = 1 or", "a = b", "a = 1 or 1 = 1", "a like 'x'",
                                           "a = (select 1)", "1 = 1", "a = 'x' b",
                                           "a = 'x'' or ''1'' = ''1'"), test::ParamName());

TEST_F(ScriptEngineTest, NestingIsCappedWithAClearError) {
  auto chain = [](int levels) {
    std::string text;
    // Each true #IF leads one level deeper, and the false one at the bottom keeps the update from
    // running. chain(20) therefore nests 21 conditions.
    for (int i = 0; i < levels; ++i) text += "#IF(1 = 1) ";
    return text + "#IF(1 = 2) update t set a = 1";
  };
  EXPECT_NO_THROW(engine_->RunScript(chain(20)));
  try {
    engine_->RunScript(chain(kMaxScriptDepth + 5));
    FAIL() << "no cap";
  } catch (const EqelScriptError& e) {
    EXPECT_NE(e.Message().find("nesting too deep"), std::string::npos) << e.Message();
  }
  // The depth must be back at 0 after the error too: the count is read without an engine, so
  // levels left over would use up the allowance of later scripts.
  EXPECT_EQ(TScriptDepthGuard::Depth(), 0);
}

TEST_F(ScriptEngineTest, ACancelledEngineRunsNothingMore) {
  // The cancellation comes before the run, so RunScript must not clear it when it starts.
  engine_->Cancel();
  try {
    engine_->RunScript("#IF(1 = 1) #IF(1 = 2) update t set a = 1");
    FAIL() << "ran after cancel";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), CancelledText());
  }
}

// With no result behind it the engine still answers as a cursor: no fields, at the end, index -1
// for an unknown name. Reading a value by name or going to a bookmark raises, while asking for a
// bookmark just gives empty text.
TEST_F(ScriptEngineTest, CursorWithoutBookmarks) {
  engine_->RunScript("");
  EXPECT_EQ(ReadText([&](IqelString** r) { engine_->GetBookmark(r); }), "");
  try {
    engine_->GotoBookmark("1");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Bookmarking is not supported");
  }
  EXPECT_EQ(engine_->GetFieldCount(), 0);
  EXPECT_TRUE(engine_->GetEof());
  EXPECT_EQ(engine_->GetFieldIndex("x"), -1);
  EXPECT_THROW(
      {
        VarData v;
        engine_->GetFieldValueByName("x", v.Out());
      },
      Exception);
}

TEST_F(ScriptEngineTest, OrderAndGroupTextsLoseTheirLastComma) {
  engine_->RunScript("");
  // Both accessors return references, so the texts are planted here as if a script had built them
  // with a comma after each item. The getters drop the last comma and must cope with a text that
  // has none.
  engine_->OrderText() = "a,b,";
  engine_->GroupText() = "";
  ComPtr<IqelFieldLists> lists = QueryAs<IqelFieldLists>(static_cast<IqelData*>(engine_.Get()),
                                                         IID_IqelFieldLists);
  ASSERT_TRUE(lists);
  EXPECT_EQ(ReadText([&](IqelString** r) { lists->GetOrderFields(r); }), "a,b");
  EXPECT_EQ(ReadText([&](IqelString** r) { lists->GetGroupFields(r); }), "");
}

TEST_F(ScriptEngineTest, SubstringForEachDialect) {
  // The lower-case name picks the Oracle form, so this driver name is matched without regard to
  // case.
  engine_->SetDriverName("oracle");
  EXPECT_EQ(engine_->SubstringSql("a", "1", "10"), "SUBSTR(a,1,10)");
  engine_->SetDriverName("MSSQL");
  EXPECT_EQ(engine_->SubstringSql("a", "1", "10"), "SUBSTRING(a,1,10)");
  engine_->SetDriverName("FIREBIRD");
  EXPECT_EQ(engine_->SubstringSql("a", "1", "10"), "SUBSTRING(a FROM 1 FOR 10)");
}

TEST_F(ScriptEngineTest, CounterValuesComeFromTheCounterService) {
  // The callback adds the step before it answers, so 41 with step 1 gives 42. A negative next
  // makes it answer -1, which the engine must turn into an error and not pass on as a counter
  // value.
  int32_t next = 41;
  TLocalCounter* counter = TLocalCounters::Instance().Register(
      "", 6015 + kCounterPortOffset,
      [&](const std::string& alias, const std::string& name, int32_t step) {
        EXPECT_EQ(alias, "SALES");
        EXPECT_EQ(name, "ID");
        return next < 0 ? -1 : (next += step);
      });
  EXPECT_EQ(TqelCustomScriptEngine::NextNsuCounterValue("SALES", "ID", 1), 42);
  next = -1;
  try {
    TqelCustomScriptEngine::NextNsuCounterValue("SALES", "ID", 1);
    FAIL() << "no value passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), Ansi("Não foi possível obter um número válido para o contador \"ID\""));
  }
  // The callback holds a reference to the local next, so it has to be unregistered before this
  // test returns.
  TLocalCounters::Instance().Unregister(counter);
}

TEST_F(ScriptEngineTest, TransactionIdComesOnceFromItsSeed) {
  // With no seed handler set there is nothing to take an id from, and the failed call must not
  // stop a later one from succeeding.
  EXPECT_THROW(engine_->GetTID(), EqelScriptError);
  int calls = 0;
  engine_->OnTransactionIdSeed = [&](TqelCustomScriptEngine&, int32_t& id) {
    ++calls;
    id = 42;
  };
  EXPECT_EQ(engine_->GetTID(), 42);
  EXPECT_EQ(engine_->GetTID(), 42);
  // The second GetTID is served from the engine's kept id; asking the seed again could give one
  // engine two ids.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qel
