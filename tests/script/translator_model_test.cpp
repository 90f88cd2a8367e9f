// The translator's reading of statements: what passes unchanged, how references resolve,
// the errors, and the table-field cache.
#include <gtest/gtest.h>

#include "script/script_error.h"

#include <thread>

#include "foundation/exception.h"
#include "foundation/hash_map.h"
#include "script/translator_fixture.h"
#include "support/param_names.h"

namespace qel {
namespace {

// Checks the translator's output, or the message of the exception it throws, for statements read
// against fixture tables, and counts the loads behind the table-field cache. ErrorOf turns a
// failed translation into its message and a successful one into "no error", so both outcomes can
// be compared as plain text. The cache outlives a single test and is keyed by database name, so
// tests that count loads use a name of their own while the others share the fixture database. The
// last tests stress the reader with truncated statements, an oversized limit and deep nesting.
std::string ErrorOf(const std::string& sql, TTranslatorOptions options) {
  try {
    Translate(sql, options);
  } catch (const Exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(TranslatorModel, NothingToDoReturnsTheStatement) {
  // With no option set the text is not even parsed, so an open bracket and a missing keyword go
  // through unnoticed.
  EXPECT_EQ(Translate("this is not ( sql", TTranslatorOptions{}), "this is not ( sql");
}

TEST(TranslatorModel, AStatementEndingInsideAStringOrCommentIsRefused) {
  for (const char* sql : {"select nome from clientes where nome = 'abc", "select nome from clientes { comment"}) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(Translate(sql, kResolve), EqelScriptError);
  }
  // A comment opened by // ends with the line or the text, so the statement is complete. The {
  // comment above needs its closing brace and is refused without it.
  EXPECT_EQ(ErrorOf("select nome from clientes where id = 1 // note", kResolve), "no error");
}

TEST(TranslatorModel, DefinitionsPassUnchanged) {
  // The output must equal the input character for character, whatever the case of the keyword. A
  // translated select would have its brackets and commas spaced out, as in "( 1 , 2 )".
  for (const char* sql :
       {"create table t (a integer)", "drop view v", "ALTER TABLE t ADD b integer"}) {
    EXPECT_EQ(Translate(sql, kResolve), sql);
  }
}

TEST(TranslatorModel, SharedColumnTakesTheFirstTable) {
  // Both tables have an EMPRESA column. The order of the from list decides, so clientes wins here
  // and no ambiguity error is raised.
  EXPECT_EQ(Translate("select empresa from clientes c, pedidos p", kResolve),
            "select c.empresa from clientes c , pedidos p");
}

TEST(TranslatorModel, QualifierByTableNameBecomesItsAlias) {
  EXPECT_EQ(Translate("select pedidos.id from pedidos p", kResolve), "select p.id from pedidos p");
}

// "()" is a value list of nothing (what #MAKELIST writes for an empty recordset): no value
// is in it, every value, null too, is not in it; a list of values never takes that form.
TEST(TranslatorModel, EmptyValueListHoldsForNoRowAndItsNegationForEvery) {
  // "x in (null)" is unknown for each row, so it selects none. Its negation is unknown too, hence
  // the added "or 1 = 1" that makes it true. The brackets around the pair keep that "or" from
  // widening a neighbouring "and", as the third case shows, where the whole operand "id + 1" lies
  // inside them. A written "not in (null)" is left alone and keeps its SQL meaning.
  const struct {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"select id from pedidos where id in ()", "select pedidos.id from pedidos where pedidos.id in ( null )"},
      {"select id from pedidos where id not in ()",
       "select pedidos.id from pedidos where ( pedidos.id not in ( null ) or 1 = 1 )"},
      {"select id from pedidos where valor > 1 and id + 1 not in () or obs = 'x'",
       "select pedidos.id from pedidos where pedidos.valor > 1 and ( pedidos.id + 1 not in ( null ) or 1 = 1 ) "
       "or pedidos.obs = 'x'"},
      {"select id from pedidos where id not in (1, 2)",
       "select pedidos.id from pedidos where pedidos.id not in ( 1 , 2 )"},
      {"select id from pedidos where id not in (null)",
       "select pedidos.id from pedidos where pedidos.id not in ( null )"},
  };
  for (const auto& c : cases) EXPECT_EQ(Translate(c.sql, kResolve), c.expected) << c.sql;
}

TEST(TranslatorModel, CorrelatedReferenceResolvesOutside) {
  // Names are looked up in the inner select first. There cliente is a column of pedidos and
  // becomes p.cliente; nome is not, so the search moves to the enclosing select and finds c.nome.
  EXPECT_EQ(Translate("select id from clientes c where exists (select 1 x from pedidos p where "
                      "cliente = c.id and nome = 'a')",
                      kResolve),
            "select c.id from clientes c where exists ( select 1 x from pedidos p where p.cliente "
            "= c.id and c.nome = 'a' )");
}

// Each case carries its own options because several of the messages belong to checks that a
// particular option turns on.
struct TranslateErrorCase {
  const char* name;
  const char* sql;
  TTranslatorOptions options;
  const char* message;
};

// Has to share the struct's namespace for GoogleTest to find it; otherwise failures would show raw
// bytes in place of the case name.
void PrintTo(const TranslateErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class TranslatorErrors : public ::testing::TestWithParam<TranslateErrorCase> {};

TEST_P(TranslatorErrors, CarryTheirMessage) {
  EXPECT_EQ(ErrorOf(GetParam().sql, GetParam().options), GetParam().message);
}

// Positions count from 0, so nada in "select nada" is at 7. Where a position is given, the quoted
// text starts 20 characters before it, or at the start of the statement if that is nearer. For
// x.cliente at 53 the quote begins at 33, which cuts clientes to "lientes". The message, its \r\n
// and the quote are compared whole, so a change to the wording or to the length of the quote
// breaks these cases.
INSTANTIATE_TEST_SUITE_P(
    Messages, TranslatorErrors,
    ::testing::Values(
        TranslateErrorCase{
            "UnknownColumn", "select nada from pedidos p join clientes c on c.id = p.cliente",
            kResolve,
            "SQLC LAYER ERROR:Field nada not found in context: [pedidos as p, clientes as c] "
            "near position 7:\r\n"
            "select nada from pedidos p join clientes"},
        TranslateErrorCase{
            "UnknownColumnInJoin", "select p.id from pedidos p join clientes c on c.id = x.cliente",
            MakeTranslatorOptions({2, 3, 10}),
            "SQLC LAYER ERROR:Field x.cliente used in join is not found or is external to context: "
            "[pedidos as p, clientes as c] near position 53:\r\nlientes c on c.id = x.cliente"},
        TranslateErrorCase{"NoStatement", "grant all on t", kResolve,
                           "SQLC LAYER ERROR:Keywords "
                           "expected:select,update,delete,insert,create,drop,alter,with but grant "
                           "found. near position 0:\r\ngrant all on t"},
        TranslateErrorCase{
            "CommaJoinRefused", "select p.id from pedidos p, clientes c",
            MakeTranslatorOptions({2, 9}),
            "SQLC LAYER ERROR:Invalid FROM clause construct: table1,table2. Use joins "
            "instead. near position 26:\r\n"
            " p.id from pedidos p, clientes c"},
        TranslateErrorCase{
            "UnionCounts", "select id, valor from pedidos union select id from clientes", kResolve,
            "SQLC LAYER ERROR:Number of fields in union select clause does not match "
            "previous select:\r\n"
            "ect id from clientes"},
        TranslateErrorCase{
            "LimitWithoutOrderOverStar", "select first 5 * from pedidos",
            MakeTranslatorOptions({24}),
            "SQLC LAYER ERROR:There must be an order by with First or Skip operators:\r\nrst "
            "5 * from pedidos"},
        TranslateErrorCase{"OpenBracket", "select id from pedidos where (id + 1 > 2", kResolve,
                           "SQLC LAYER ERROR:) expected:\r\nos where (id + 1 > 2"},
        TranslateErrorCase{
            "SubselectInAggregate", "select sum((select 1 from pedidos)) from pedidos",
            MakeTranslatorOptions({30}),
            "Cannot perform an aggregate function on an expression containing an aggregate "
            "or a subquery"},
        TranslateErrorCase{"AliasInDelete", "delete from pedidos p where p.id = 1",
                           MakeTranslatorOptions({30}), "Incorrect syntax near \"p\"."},
        TranslateErrorCase{"OpenValueList", "select id from pedidos where id in (1, 2", kResolve,
                           "Unterminated value list."},
        TranslateErrorCase{"InsertWithoutSelect", "insert into pedidos values (1)", kResolve,
                           "Esperada expressão de Select"}), test::ParamName());

TEST(TranslatorModel, InternalTablesNeverAskForFields) {
  // A database of its own makes the count start at zero, whatever other tests have already loaded.
  FixtureDatabase database("internal-tables");
  // Names beginning with #, TMP_TABLE_ or TMP_VIEW_ have no columns to look up in the database.
  // Their fields must still translate without an error, since an exception here would fail the
  // test.
  for (const char* sql :
       {"select a, b from #mock", "select a from TMP_TABLE_12", "select x.a from TMP_VIEW_1 x"}) {
    TFilterParams params;
    params.sql = sql;
    params.options = kResolve;
    params.table_fields = database.source;
    std::string out;
    TranslateSql(params, out);
  }
  EXPECT_EQ(database.loads, 0);
}

TEST(TranslatorModel, TableAccessHearsEveryTableOnceInOrder) {
  // The expected list has clientes before pedidos although the statement names pedidos first, so
  // the order is not that of appearance. The second pedidos, in the subselect, adds no further
  // call.
  std::vector<std::string> heard;
  TFilterParams params;
  params.sql =
      "select p.id from pedidos p join clientes c on c.id = p.cliente where exists (select 1 x "
      "from pedidos)";
  params.options = kResolve;
  params.table_fields = SharedFixtureDatabase().source;
  params.on_table_access = [&](const std::string& table) { heard.push_back(table); };
  std::string out;
  TranslateSql(params, out);
  EXPECT_EQ(heard, (std::vector<std::string>{"clientes", "pedidos"}));
}

TEST(TranslatorModel, SubstitutedTableKeepsItsNameAsAlias) {
  THashMap substitutions;
  substitutions.SetValue("pedidos", "pedidos_2020");
  TFilterParams params;
  params.sql = "select pedidos.id, valor from pedidos";
  params.options = kResolve;
  params.substitutions = &substitutions;
  params.table_fields.database = "substitutions";
  params.table_fields.load = [](const std::string& table, std::vector<TTableFieldInfo>& fields) {
    // Refuses the original name, so the test passes only if the columns are asked for under the
    // substituted one. The qualifier pedidos.id still works because the old name becomes the alias
    // of pedidos_2020.
    if (table != "pedidos_2020") return false;
    fields = {{"ID", 3, 4}, {"VALOR", 6, 8}};
    return true;
  };
  std::string out;
  TranslateSql(params, out);
  EXPECT_EQ(out, "select pedidos.id , pedidos.valor from pedidos_2020 pedidos");
}

TEST(TranslatorModel, ParametersFollowTheDialect) {
  // Without a dialect option the parameter stays as written. Option 18 puts its name in double
  // quotes and option 21 in square brackets.
  EXPECT_EQ(Translate("select id from pedidos where id = :id", kResolve),
            "select pedidos.id from pedidos where pedidos.id = :id");
  EXPECT_EQ(Translate("select id from pedidos where id = :id", MakeTranslatorOptions({2, 3, 18})),
            "select pedidos.id from pedidos where pedidos.id = :\"id\"");
  EXPECT_EQ(Translate("select id from pedidos where id = :id", MakeTranslatorOptions({2, 3, 21})),
            "select pedidos.id from pedidos where pedidos.id = :[id]");
}

TEST(TableFieldCache, LoadsOncePerTableUntilCleared) {
  FixtureDatabase database("cache-once");
  for (int i = 0; i < 3; ++i) {
    TFilterParams params;
    params.sql = "select id from pedidos";
    params.options = kResolve;
    params.table_fields = database.source;
    std::string out;
    TranslateSql(params, out);
  }
  // Three translations of the same statement share one load through the cache.
  EXPECT_EQ(database.loads, 1);
  ClearSqlTranslationCache();
  // After the clear the entry is gone, so this direct call has to load again and brings the count
  // to two.
  GetTableFields("PEDIDOS", database.source);
  EXPECT_EQ(database.loads, 2);
}

TEST(TableFieldCache, KeysByDatabaseAndTable) {
  FixtureDatabase first("cache-first");
  FixtureDatabase second("cache-second");
  // The fixture stores the field as VALOR, and it is found as "valor" as well, so Find ignores
  // case. One load for each database shows that the equal table name did not share an entry.
  EXPECT_TRUE(GetTableFields("PEDIDOS", first.source)->Find("valor"));
  EXPECT_TRUE(GetTableFields("PEDIDOS", second.source)->Find("VALOR"));
  EXPECT_EQ(first.loads, 1);
  EXPECT_EQ(second.loads, 1);
}

TEST(TableFieldCache, RacingThreadsShareOneLoad) {
  // Atomic because, if the sharing failed, several threads would run the callback at the same
  // time.
  std::atomic<int> loads{0};
  TTableFieldsSource source;
  source.database = "cache-race";
  source.load = [&](const std::string&, std::vector<TTableFieldInfo>& fields) {
    ++loads;
    // Holds the first load open long enough for the other threads to arrive while it is still
    // running. Without the delay it could finish before they start, and the test would show
    // ordinary caching instead of a shared load.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fields = {{"A", 3, 4}};
    return true;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(GetTableFields("T", source)->Find("a")); });
  }
  // The threads use source and loads by reference, so they must all end before the count is read
  // and before those locals go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(loads, 1);
}

TEST(TableFieldCache, FailedOrMissingLoadIsNotKept) {
  int calls = 0;
  TTableFieldsSource source;
  source.database = "cache-failure";
  source.load = [&](const std::string& table, std::vector<TTableFieldInfo>& fields) {
    // Fails on the first call alone, so the second request for T succeeds only if the failure was
    // not remembered.
    if (++calls == 1) throw Exception("lost connection");
    if (table == "NONE") return false;
    fields = {{"A", 3, 4}};
    return true;
  };
  EXPECT_THROW(GetTableFields("T", source), Exception);
  EXPECT_TRUE(GetTableFields("T", source)->Find("A"));
  EXPECT_TRUE(GetTableFields("NONE", source)->Fields().empty());
  GetTableFields("NONE", source);
  // The calls are the failed load of T, the good one, and two for NONE. A table reported as
  // missing gives an empty field list and is asked for again the next time.
  EXPECT_EQ(calls, 4);
  // The callback throws on its first call only, so this exception comes from GetTableFields
  // itself.
  EXPECT_THROW(GetTableFields("", source), Exception);
}

TEST(TableFieldCache, FieldInfoOfAQualifiedName) {
  const auto field = FieldInfoOf("CLIENTES.NOME", SharedFixtureDatabase().source);
  // Stops the test here when nothing was found, since the next lines dereference the result.
  ASSERT_TRUE(field);
  EXPECT_EQ(field->data_type, 1);
  EXPECT_EQ(field->size, 60);
  // An internal table and a name without a table part both give an empty result rather than an
  // exception.
  EXPECT_FALSE(FieldInfoOf("#mock.a", SharedFixtureDatabase().source));
  EXPECT_FALSE(FieldInfoOf("nome", SharedFixtureDatabase().source));
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// Every cut of a statement is either translated or refused with the system's exception;
// nothing else escapes and nothing reads past the text.
TEST(TranslatorModel, CutStatementsFailCleanly) {
  // One filter of each kind, so that the code placing conditions on tables and on selected columns
  // also meets the truncated statements.
  TFilters filters;
  filters.Add("EMPRESA", "#.EMPRESA = 1", false, "");
  filters.Add("VALOR", ">1", true, "");
  const char* statements[] = {
      "select p.id, (select first 1 i.qtd from itens i where i.pedido = p.id) q, list(distinct "
      "c.nome, ';'), "
      "cast(p.data as date), extract(hour from p.data), substring(c.nome from 1 for 2) from "
      "pedidos p "
      "left join clientes c on c.id = p.cliente full join itens i2 on i2.pedido = p.id "
      "where p.valor between 1 and 2 and c.nome like 'a%' and p.id in (1, 2) and not exists "
      "(select 1 from itens) "
      "group by 1, p.id having count(*) > 1 order by p.id desc",
      "with recursive r as (select id from pedidos) select case when id > 1 then 'a' else 'b' end "
      "x from r",
      "update pedidos p set valor = (select max(qtd) from itens where pedido = p.id), obs = 'x' "
      "where p.id = :id",
      "insert into itens (id, qtd) values (1, 2), (3, 4)",
      "exec calcula(1, 'O''Brien', :p)",
  };
  std::vector<TTranslatorOptions> option_sets = {
      FirebirdTranslatorOptions("3.0", false), MssqlTranslatorOptions(110, false),
      OracleTranslatorOptions(), MakeTranslatorOptions({0, 4, 6, 9, 10, 12, 17, 18, 25, 31})};
  // Option 2 is switched on in every set, whatever the dialect's own options contain.
  for (TTranslatorOptions& options : option_sets) options.set(2);
  int translated = 0;
  for (const std::string statement : statements) {
    // Cuts run from one character to the full length, so the complete statement is tried as well.
    // Each cut goes through all four option sets.
    for (size_t cut = 1; cut <= statement.size(); ++cut) {
      for (const TTranslatorOptions& options : option_sets) {
        try {
          Translate(statement.substr(0, cut), options, &filters);
          ++translated;
        } catch (const Exception&) {
        }
      }
    }
  }
  // Guards the loop itself: a translator that refused everything would otherwise pass.
  EXPECT_GT(translated, 0);
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

TEST(TranslatorModel, HugeLimitIsRefused) {
  // The number has 20 digits and exceeds even an unsigned 64-bit integer, whose maximum is
  // 18446744073709551615. The order by is there so that the refusal cannot come from the check
  // that demands one with first.
  EXPECT_THROW(Translate("select first 99999999999999999999 id from pedidos order by id",
                         MakeTranslatorOptions({24})),
               Exception);
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

TEST(TranslatorModel, DeeplyNestedDerivedTables) {
  std::string sql = "select id from pedidos";
  // Each round wraps the statement once more, giving "select id from (select id from pedidos) d0"
  // first and alias d39 outermost after 40 rounds.
  for (int i = 0; i < 40; ++i) sql = "select id from (" + sql + ") d" + std::to_string(i);
  const std::string out = Translate(sql, MakeTranslatorOptions({2, 3}));
  // Calling rfind with position 0 tests for a prefix. The two outermost levels show that each id
  // is qualified by the derived table directly beneath it.
  EXPECT_EQ(out.rfind("select d39.id from ( select d38.id from (", 0), 0u);
}

}  // namespace
}  // namespace qel
