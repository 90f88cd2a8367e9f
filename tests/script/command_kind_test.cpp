// A command's kind comes from the whole first word of its expanded text, the text of a
// batched insert repeats its values list with every parameter renamed per row, and a
// row limit holds however many rows come before it.
#include <gtest/gtest.h>

#include "recordset/adapter_fixtures.h"
#include "script/script_command.h"
#include "script/script_engine.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

struct KindCase {
  const char* text;
  uint8_t kind;
};

// GoogleTest finds this overload by argument lookup and prints the command text in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.text; }

class CommandKindTest : public ::testing::TestWithParam<KindCase> {};

// The text is set first and the kind is read only after Prepare, the order the other expectations
// of this fixture depend on. Shutdown comes last, once the command is no longer used.
TEST_P(CommandKindTest, FirstWordGivesTheKind) {
  ComPtr<TqelCustomScriptEngine> engine(new TqelCustomScriptEngine);
  TqelCommand* command = TqelCommand::Create(*engine, -1);
  command->SetText(GetParam().text);
  command->Prepare();
  EXPECT_EQ(command->Kind(), GetParam().kind) << GetParam().text;
  engine->Shutdown();
}

// The cases cover leading blanks, either letter case, a word ended by a symbol instead of a blank
// (select*from) and a with clause that counts as a select. Empty text has a kind of its own, and a
// first word that matches no keyword is taken as a recordset.
INSTANTIATE_TEST_SUITE_P(
    Texts, CommandKindTest,
    ::testing::Values(KindCase{"select id from items", kCmdSelect},
                      KindCase{"  SELECT id from items", kCmdSelect},
                      KindCase{"select*from items", kCmdSelect},
                      KindCase{"with a as (select 1 x from t) select x from a", kCmdSelect},
                      KindCase{"insert into t(a) values(1)", kCmdInsert},
                      KindCase{"update t set a = 1", kCmdUpdate},
                      KindCase{"delete from t", kCmdDelete},
                      KindCase{"commit", kCmdCommit},
                      KindCase{"COMMIT", kCmdCommit},
                      KindCase{"exec proc", kCmdExec},
                      KindCase{"create table t(a integer)", kCmdDefinition},
                      KindCase{"drop table t", kCmdDefinition},
                      KindCase{"alter table t add b integer", kCmdDefinition},
                      KindCase{"describe items", kCmdDescribe},
                      KindCase{"DESCRIBE", kCmdDescribe},
                      KindCase{"#CALL a.b.c(1)", kCmdCall},
                      KindCase{"#call:res a.b.c()", kCmdCall},
                      KindCase{"", kCmdEmpty},
                      // Recordset variables whose names begin with a kind's word.
                      KindCase{"commitments", kCmdRecordset},
                      KindCase{"selected", kCmdRecordset},
                      KindCase{"updates AS u", kCmdRecordset},
                      KindCase{"deleted_rows", kCmdRecordset},
                      KindCase{"withdrawals", kCmdRecordset},
                      KindCase{"executions", kCmdRecordset},
                      KindCase{"dropped", kCmdRecordset},
                      KindCase{"describer", kCmdRecordset},
                      KindCase{"items", kCmdRecordset}), test::NameBy(&KindCase::text));

// #TOP counts the rows read past 65535: the limit holds however far it lies.
TEST(CommandRowLimit, HoldsBeyondSixteenBits) {
  ComPtr<TqelCustomScriptEngine> engine(new TqelCustomScriptEngine);
  TqelCommand* command = TqelCommand::Create(*engine, -1);
  auto rows = testing::AdapterOver({{"N", 'N', 0}});
  // 65537 is 65536 + 1, so a counter of sixteen bits would wrap and compare as 1. The loop below
  // appends the values 0 to 65537, which makes 65538 rows, one more than the limit; stopping at
  // 65537 therefore comes from the limit and not from running out of rows.
  constexpr int32_t kLimit = 65537;
  for (int32_t n = 0; n <= kLimit; ++n) rows->Recordset().AppendValues({n});
  command->SetResultCursor(ComPtr<IqelData>(static_cast<IqelData*>(rows.Get())));
  // The limit is set before First, so it is in force from the first row read.
  command->row_limit = kLimit;
  command->First();
  int32_t read = 0;
  // The second condition ends the loop by itself if the limit is ignored: read then reaches 65538
  // and the expectation fails with that number.
  for (; !command->AtEnd() && read <= kLimit; command->Next()) ++read;
  EXPECT_EQ(read, kLimit);
  engine->Shutdown();
}

// The text up to the values list appears once, and the list once per row with the row number from
// 0 as suffix. The parameters are given as A and B but match :a and :b, so letter case is ignored
// and the spelling of the text is kept.
TEST(BatchInsertSql, RepeatsTheValuesListWithRenamedParameters) {
  EXPECT_EQ(BatchInsertSql("insert into t(a, b) values(:a, :b)", {"A", "B"}, 3),
            "insert into t(a, b) values(:a_0, :b_0),(:a_1, :b_1),(:a_2, :b_2)");
}

// The name id is also the beginning of id_ext, so replacing by prefix would turn :id_ext into
// :id_0_ext. In the second call only id is listed, and :id_ext stays the same in both rows.
TEST(BatchInsertSql, RenamesWholeNamesOnly) {
  EXPECT_EQ(BatchInsertSql("insert into t (id, id_ext) VALUES (:id, :id_ext)", {"id", "id_ext"}, 2),
            "insert into t (id, id_ext) VALUES (:id_0, :id_ext_0),(:id_1, :id_ext_1)");
  EXPECT_EQ(BatchInsertSql("insert into t values(:id_ext, :id)", {"id"}, 2),
            "insert into t values(:id_ext, :id_0),(:id_ext, :id_1)");
}

// The list ends at the bracket that balances its first one. The bracket closing upper( is nested
// and the one inside quotes does not count; stopping at either would repeat a broken list.
TEST(BatchInsertSql, KeepsQuotedTextAndNestedBrackets) {
  EXPECT_EQ(BatchInsertSql("insert into t values(upper(:a), ')', 1)", {"a"}, 2),
            "insert into t values(upper(:a_0), ')', 1),(upper(:a_1), ')', 1)");
}

// A doubled quote inside a text does not end it, so the :a after it''s is still quoted. Double
// quotes protect their content in the same way.
TEST(BatchInsertSql, LeavesNamesInsideQuotedTextsAlone) {
  EXPECT_EQ(BatchInsertSql("insert into t values(:a, ':a', 'it''s :a', \":a\")", {"a"}, 2),
            "insert into t values(:a_0, ':a', 'it''s :a', \":a\"),(:a_1, ':a', 'it''s :a', \":a\")");
}

// An empty answer means the statement cannot be batched: an insert fed by a select, a statement
// that is no insert, a values word with no list after it, and a first word that merely begins with
// insert.
TEST(BatchInsertSql, NoValuesListNoBatch) {
  EXPECT_EQ(BatchInsertSql("insert into t select a from u", {"a"}, 2), "");
  EXPECT_EQ(BatchInsertSql("update t set a = :a", {"a"}, 2), "");
  EXPECT_EQ(BatchInsertSql("insert into t(a) values", {"a"}, 2), "");
  EXPECT_EQ(BatchInsertSql("insertinto t values(:a)", {"a"}, 2), "");
}

}  // namespace
}  // namespace qel::test
