// The statement parser: where the occurrences of a statement lie, which statement forms
// become commands of their own, and what it refuses.
#include "script/statement_parser.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/ansi.h"
#include "script/macro_evaluator.h"
#include "script/script_command.h"
#include "script/script_engine.h"
#include "script/script_error.h"
#include "script/script_scanner.h"

namespace qel {
namespace {

// Each test gets its own engine with forced compatibility switched off, so native functions pass
// unless a test turns the check on. Parse stops at the recorded occurrences and block commands,
// Expand goes on to the replaced text, and Message turns a refusal into a string that can be
// compared. Occurrences are looked up by kind number, and their start and end are zero-based
// positions in the parsed text.
class StatementParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = ComPtr<TqelCustomScriptEngine>(new TqelCustomScriptEngine());
    engine_->SetForceCompatibility(false);
  }
  void TearDown() override { engine_->Shutdown(); }

  // A statement of the script, parsed.
  TqelCommand& Parse(const std::string& text) {
    // A new command for each call keeps the occurrences of one statement from mixing with those of
    // the next.
    TqelCommand* command = TqelCommand::Create(*engine_, 0);
    command->SetText(text);
    // The evaluator needs the text as well: ReplacedText and ArgumentText are handed nothing but
    // an occurrence, so its positions must be cut out of a text the evaluator already holds.
    command->Evaluator().MutableText() = text;
    ParseScriptStatement(command->Evaluator(), text, 0);
    return *command;
  }
  // Gives the first occurrence in list order, or null when the kind is absent. The pointer is
  // borrowed from the evaluator's list, so tests assert that it is not null and do not free it.
  static const TqelMacro* Find(TqelCommand& command, int32_t kind) {
    for (const auto& m : command.Evaluator().Macros()) {
      if (m->kind == kind) return m.get();
    }
    return nullptr;
  }
  // Find would hide a second occurrence of the same kind; a count shows it.
  static int32_t CountOf(TqelCommand& command, int32_t kind) {
    const auto& macros = command.Evaluator().Macros();
    return static_cast<int32_t>(std::count_if(macros.begin(), macros.end(),
                                              [&](const auto& m) { return m->kind == kind; }));
  }
  std::string Expand(const std::string& text) {
    TqelCommand* command = TqelCommand::Create(*engine_, 0);
    command->SetText(text);
    // ExpandText is called without Prepare, so the result still has the extra blanks that
    // replacements leave behind, and the expected strings must include them.
    return command->Evaluator().ExpandText(text);
  }
  static std::string Message(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(nothing raised)";
  }

  ComPtr<TqelCustomScriptEngine> engine_;
};

TEST_F(StatementParserTest, SelectListAndWhereClauseOccurrences) {
  TqelCommand& c = Parse("SELECT a, b FROM t WHERE x = 1 ORDER BY a");
  const TqelMacro* from = Find(c, 26);
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(from->start, 0);
  // "SELECT a, b " takes positions 0 to 11, so the occurrence reaches up to the F of FROM at 12
  // and includes the blank before it.
  EXPECT_EQ(c.Evaluator().ReplacedText(*from), "SELECT a, b ");
  const TqelMacro* where = Find(c, 25);
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(where->start, 19);
  // The end is inclusive: the 11 characters of "WHERE x = 1" start at 19 and finish on the digit
  // at 29.
  EXPECT_EQ(where->end, 29);
  EXPECT_EQ(c.Evaluator().ReplacedText(*where), "WHERE x = 1");
  // One blank is added after each of the two replaced clauses, next to the blank already in the
  // text, hence the double blanks before FROM and ORDER BY.
  EXPECT_EQ(Expand("SELECT a, b FROM t WHERE x = 1 ORDER BY a"),
            "SELECT a, b  FROM t WHERE x = 1  ORDER BY a");
}

TEST_F(StatementParserTest, TheWhereClauseRunsToTheEndOfTheText) {
  TqelCommand& c = Parse("select a from t where b = 'x'");
  const TqelMacro* where = Find(c, 25);
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(c.Evaluator().ReplacedText(*where), "where b = 'x'");
  // A dangling "and" is dropped from the clause, and the keyword comes back in capitals.
  EXPECT_EQ(Expand("select a from t where (b = 1) and"), "select a  from t WHERE (b = 1)  ");
  // Empty parentheses leave no condition, so the keyword goes too; a bare "where" would not be
  // valid SQL.
  EXPECT_EQ(Expand("select a from t where ()"), "select a  from t ");
}

TEST_F(StatementParserTest, InsertColumnAndValueListsAndTargetTable) {
  TqelCommand& c = Parse("INSERT INTO t (a) VALUES (:a)");
  EXPECT_EQ(c.TargetTable(), "t");
  const TqelMacro* into = Find(c, 27);
  const TqelMacro* values = Find(c, 28);
  ASSERT_NE(into, nullptr);
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(into->start, 14);
  // Start and end are both 14: the occurrence covers just the opening parenthesis of the column
  // list.
  EXPECT_EQ(into->end, 14);
  EXPECT_EQ(values->start, 25);

  TqelCommand& select = Parse("INSERT INTO t SELECT a FROM u");
  EXPECT_EQ(Find(select, 27), nullptr);
  EXPECT_EQ(Parse("update clientes set a = 1").TargetTable(), "clientes");
  EXPECT_EQ(Parse("delete from pedidos where id = 1").TargetTable(), "pedidos");
}

TEST_F(StatementParserTest, AResultNameAfterSelectNamesTheCommand) {
  TqelCommand* command = TqelCommand::Create(*engine_, 0);
  command->SetText("SELECT :result, a FROM t");
  const std::string expanded = command->Evaluator().ExpandText(command->Text());
  EXPECT_EQ(command->Name(), "result");
  // The test looks only for a leftover :result; the exact blanks around the removed name are left
  // open.
  EXPECT_EQ(expanded.find(":result"), std::string::npos);
}

TEST_F(StatementParserTest, TrueAndFalseBecomeTheirTexts) {
  EXPECT_EQ(Expand("update t set a = TRUE, b = false"), "update t set a = 'T', b = 'F'");
}

TEST_F(StatementParserTest, RemovedCommentsLeaveABlank) {
  // With LF line ends the words beside a comment stay apart.
  EXPECT_EQ(Expand("select b// x\nfrom t"), "select b  from t");
  EXPECT_EQ(Expand("select b/* x */from t"), "select b  from t");
  // The end of the text closes a line comment as well. The two final blanks are the one before the
  // comment and the one that replaces it.
  EXPECT_EQ(Expand("select b from t // no line end"), "select b  from t  ");
  TqelCommand& only = Parse("/* nothing here; */");
  EXPECT_EQ(CountOf(only, kMacroRemoval), 1);
  TqelCommand* command = TqelCommand::Create(*engine_, -1);
  command->SetText("// only a comment");
  command->Prepare();
  // A removed comment leaves a blank, but a prepared command with nothing else in it ends up with
  // an empty text, not a single blank.
  EXPECT_EQ(command->ExpandedText(), "");
  EXPECT_EQ(command->Kind(), kCmdEmpty);
}

TEST_F(StatementParserTest, MacroOccurrenceSpansItsParentheses) {
  TqelCommand& c = Parse("select #DAY(d.created) from t");
  const TqelMacro* day = Find(c, 36);
  ASSERT_NE(day, nullptr);
  EXPECT_EQ(day->start, 7);
  // The argument excludes the name and the parentheses, while the replaced text spans both, so
  // that expansion also takes away the closing parenthesis.
  EXPECT_EQ(c.Evaluator().ArgumentText(*day), "d.created");
  EXPECT_EQ(c.Evaluator().ReplacedText(*day), "#DAY(d.created)");
}

TEST_F(StatementParserTest, UndelimitedMacrosAreRefused) {
  EXPECT_EQ(Message([&] { Parse("select #DAY from t"); }),
            Ansi("Macro #DAY não delimitada por parênteses ou aspas duplas"));
  // An open bracket has no macro name to quote, so the message names the construct instead.
  EXPECT_EQ(Message([&] { Parse("select a from t where [b = :b"); }),
            Ansi("Macro Optional Where Clause não delimitada por parênteses ou aspas duplas"));
}

TEST_F(StatementParserTest, OptionalTextInBracketsIsOneOccurrence) {
  TqelCommand& c = Parse("select a from t where a = 1 [and b = :b]");
  const TqelMacro* optional = Find(c, 21);
  ASSERT_NE(optional, nullptr);
  EXPECT_EQ(c.Evaluator().ArgumentText(*optional), "and b = :b");
}

TEST_F(StatementParserTest, IfWithOneArgumentHeadsABlock) {
  TqelCommand& c = Parse("#IF(a = 1) select 1 from t");
  EXPECT_TRUE(c.flags.block_condition);
  EXPECT_EQ(c.Kind(), kCmdCondition);
  // Without #BEGIN, the one statement after the condition forms the block.
  ASSERT_EQ(c.BlockCommands().size(), 1u);
  EXPECT_EQ(c.BlockCommands()[0]->Text(), "select 1 from t");
  EXPECT_TRUE(c.BlockCommands()[0]->flags.block_member);
  const TqelMacro* condition = Find(c, kKwIf);
  ASSERT_NE(condition, nullptr);
  EXPECT_EQ(c.Evaluator().PartText(*condition), "a = 1");

  TqelCommand& begin = Parse("#IF(a = 1) #BEGIN update t set x = 1; update t set y = 2; #END");
  // The semicolon before #END ends the second update and does not open a third, empty command.
  ASSERT_EQ(begin.BlockCommands().size(), 2u);
  EXPECT_EQ(begin.BlockCommands()[1]->Text(), "update t set y = 2");
}

TEST_F(StatementParserTest, IfWithThreeArgumentsIsInline) {
  TqelCommand& c = Parse("select #IF(a, b, c) from t");
  // The number of arguments decides: one makes a block condition, three make a value inside the
  // statement, which therefore has no block commands.
  EXPECT_FALSE(c.flags.block_condition);
  EXPECT_TRUE(c.BlockCommands().empty());
  const TqelMacro* inline_if = Find(c, kKwIf);
  ASSERT_NE(inline_if, nullptr);
  EXPECT_EQ(c.Evaluator().ArgumentText(*inline_if), "a, b, c");
}

TEST_F(StatementParserTest, TheEndOfABlockClosesItsLastStatement) {
  TqelCommand& c = Parse("#EACH() rs AS r #BEGIN update t set a = :r.a; delete from u #END");
  EXPECT_TRUE(c.flags.loop);
  EXPECT_FALSE(c.flags.each_then_next);
  ASSERT_EQ(c.BlockCommands().size(), 2u);
  EXPECT_EQ(c.BlockCommands()[0]->Text(), "update t set a = :r.a");
  // No semicolon follows "delete from u", so #END itself has to close it and must stay out of its
  // text.
  EXPECT_EQ(c.BlockCommands()[1]->Text(), "delete from u");
}

TEST_F(StatementParserTest, EachHeaderForms) {
  struct Case {
    const char* text;
    bool loop;
    bool each_then_next;
  };
  // each_then_next is true for a loop header without #BEGIN. In the last case #EACH is not at the
  // head of the text, so it is no loop.
  for (const Case& c : {Case{"#EACH() rs AS r", true, true}, Case{"#EACH() (rs)", true, true},
                        Case{"#EACH() select a from t", true, true},
                        Case{"#EACH() rs #BEGIN select 1 #END", true, false},
                        Case{"select a from t", false, false},
                        Case{"#BEGIN #EACH() rs #END", false, false}}) {
    const TEachHeaderScan scan = PreScanEachHeader(c.text);
    EXPECT_EQ(scan.loop, c.loop) << c.text;
    EXPECT_EQ(scan.each_then_next, c.each_then_next) << c.text;
  }
  // No separator stands between the two statements: the select becomes the source of the loop and
  // the update its only block command.
  TqelCommand& inline_source = Parse("#EACH() select a from t update u set b = :a");
  EXPECT_TRUE(inline_source.flags.inline_loop_source);
  ASSERT_EQ(inline_source.BlockCommands().size(), 1u);
  EXPECT_EQ(inline_source.BlockCommands()[0]->Text(), "update u set b = :a");
}

TEST_F(StatementParserTest, EachNeedsARecordsetOrAStatement) {
  TqelCommand* command = TqelCommand::Create(*engine_, 0);
  // SetText already raises this, before any call of ParseScriptStatement.
  EXPECT_EQ(Message([&] { command->SetText("#EACH()"); }), "#each() identifier expected");
  EXPECT_EQ(Message([&] { command->SetText("#EACH() rs AS"); }), "#each() alias identifier expected");
  EXPECT_EQ(Message([&] { Parse("#EACH() rs #BEGIN select 1"); }),
            "Statement expected after #each() command.");
  EXPECT_EQ(Message([&] { Parse("#IF(a = 1) #BEGIN select 1"); }), "Unbalanced block");
}

TEST_F(StatementParserTest, ACommandHoldingSeveralStatementsIsSplit) {
  engine_->RunScript("");
  TqelCommand* command = TqelCommand::Create(*engine_, 0);
  // The semicolon within the parentheses must not split, and the stray #END must not become a
  // statement, which leaves three statements.
  command->SetText("update t set a = 1; update u set b = 2; #END; update v set c = (1; 2)");
  command->Prepare();
  EXPECT_EQ(command->Text(), "update t set a = 1");
  EXPECT_EQ(command->ExpandedText(), "update t set a = 1");
  const auto& statements = engine_->StatementList();
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[1]->Text(), "update u set b = 2");
  EXPECT_EQ(statements[2]->Text(), "update v set c = (1; 2)");
}

TEST_F(StatementParserTest, ForcedCompatibilityAllowsOnlyListedFunctions) {
  engine_->SetForceCompatibility(true);
  EXPECT_EQ(Message([&] { Parse("SELECT substring(a from 1) FROM t"); }),
            Ansi("Uso de funções nativas não permido:substring"));
  EXPECT_EQ(Message([&] { Parse("SELECT count(*) FROM t"); }), "(nothing raised)");
  EXPECT_EQ(Message([&] { Parse("SELECT #foo(1) FROM t"); }), Ansi("Macro:#foo não definida"));
  // A name followed by a parenthesis looks like a function call, but after INSERT INTO it is the
  // target table and must pass.
  EXPECT_EQ(Message([&] { Parse("INSERT INTO proc(a) VALUES (1)"); }), "(nothing raised)");
  engine_->SetForceCompatibility(false);
  EXPECT_EQ(Message([&] { Parse("SELECT substring(a from 1) FROM t"); }), "(nothing raised)");
}

TEST_F(StatementParserTest, ViewNameAfterTheViewMacro) {
  EXPECT_EQ(Parse("select * from #VIEW(select a from t) v").ViewName(), "v");
  EXPECT_EQ(Parse("select * from #VIEW(select a from t) as w").ViewName(), "w");
  // The word after the macro is a keyword here, so it must not be taken for the view's name.
  EXPECT_EQ(Parse("select * from #VIEW(select a from t) where 1 = 1").ViewName(), "");
}

TEST_F(StatementParserTest, ExpandersComeFromTheCatalogue) {
  {
    // The surrounding braces destroy this registration before the next block registers another one
    // for the same kind.
    TScopedMacroExpander user(kKwUser, [](TqelEvaluator&, TqelMacro&) { return std::string("'ana'"); });
    EXPECT_EQ(Expand("select #USER() from t"), "select 'ana'  from t");
  }
  {
    // A macro without an expander is replaced by nothing.
    TScopedMacroExpander none(kKwUser, nullptr);
    // Three blanks remain: one on each side of the macro and the one added after the select list.
    EXPECT_EQ(Expand("select a #USER() from t"), "select a   from t");
  }
  // A null expander is accepted for kKwUser above, but kind 130 is refused.
  EXPECT_THROW(RegisterMacroExpander(130, nullptr), EqelScriptError);
}

}  // namespace
}  // namespace qel
