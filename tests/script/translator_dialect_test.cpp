// Exact output of the translator for each dialect's option set, without row filters.
#include <gtest/gtest.h>

#include "foundation/hash_of_string.h"
#include "script/translator_fixture.h"
#include "support/param_names.h"

namespace qel {
namespace {

// Takes the set by value and returns the extended copy, so the options of the back end and those
// added by the engine can be combined in one constant.
TTranslatorOptions WithEngine(TTranslatorOptions options) {
  AddEngineTranslatorOptions(options, false, false);
  return options;
}

const TTranslatorOptions kFirebird = WithEngine(FirebirdTranslatorOptions("2.5.9", false));
const TTranslatorOptions kFirebird3 = WithEngine(FirebirdTranslatorOptions("3.0.10", false));
// Not passed through WithEngine: this set is exactly what the back end gives under forced
// compatibility.
const TTranslatorOptions kFirebirdCompatible = FirebirdTranslatorOptions("2.5.9", true);
const TTranslatorOptions kMssql = WithEngine(MssqlTranslatorOptions(140, false));
// Together with kMssql, this lies on either side of the version that decides between string_agg
// and the dbo functions.
const TTranslatorOptions kMssqlOld = WithEngine(MssqlTranslatorOptions(110, false));
// The version number 100 is lower than kMssqlOld's, yet the Azure flag makes it count as 140.
const TTranslatorOptions kAzure = WithEngine(MssqlTranslatorOptions(100, true));
const TTranslatorOptions kOracle = WithEngine(OracleTranslatorOptions());

// One statement, the options to translate it with and the exact text expected. The strings are
// pointers to literals, so a case can be copied freely.
struct DialectCase {
  const char* name;
  TTranslatorOptions options;
  const char* sql;
  // Compared character for character: the blanks around commas and brackets are part of what is
  // tested.
  const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of DialectCase. Without it a failure would print the raw bytes of the case.
void PrintTo(const DialectCase& c, std::ostream* os) {
  *os << c.name;
}

class TranslatorDialect : public ::testing::TestWithParam<DialectCase> {};

// One body serves all dialects; a new case needs only a row in one of the lists below.
TEST_P(TranslatorDialect, WritesTheStatementForItsDialect) {
  EXPECT_EQ(Translate(GetParam().sql, GetParam().options), GetParam().expected);
}

// Most rows change names or types only where the statement leaves them open. An expression without
// an alias gets one of the form F_number. "order by total, data" becomes "order by 2 ,
// min(pedidos.data)": total is the second item selected, and data is not grouped, so it needs an
// aggregate. A scalar subselect in a grouped select is wrapped in Min for the same reason, though
// not with the compatible set. 1/2 is cast because integer division would give 0 instead of 0.5. A
// varchar without a size gets 15 for id, 50 for data and 60 for nome.
INSTANTIATE_TEST_SUITE_P(
    Firebird, TranslatorDialect,
    ::testing::Values(
        DialectCase{"QualifiesBareColumns", kFirebird,
                    "select id, valor from pedidos where valor > 10",
                    "select pedidos.id , pedidos.valor from pedidos where pedidos.valor > 10"},
        DialectCase{"KeepsNeutralForms", kFirebird,
                    "select first 10 skip 20 list(obs), nome || 'x' from pedidos p join clientes c "
                    "on c.id = p.cliente",
                    "select first 10 skip 20 list(p.obs, ',') as F_769956406 , c.nome || 'x' as "
                    "F_1239522511 "
                    "from pedidos p join clientes c on ( c.id = p.cliente )"},
        DialectCase{"ScalarSubselectInGroupedSelect", kFirebird,
                    "select p.id, (select max(i.qtd) from itens i where i.pedido = p.id) from "
                    "pedidos p group by p.id",
                    "select p.id , Min(( select max ( i.qtd ) as F_840389314 from itens i where "
                    "i.pedido = p.id )) "
                    "as F_1903576775 from pedidos p group by p.id"},
        DialectCase{"ForcedCompatibilityLeavesSubselect", kFirebirdCompatible,
                    "select p.id, (select max(i.qtd) from itens i where i.pedido = p.id) from "
                    "pedidos p group by p.id",
                    "select p.id , ( select max ( i.qtd ) as F_840389314 from itens i where "
                    "i.pedido = p.id ) "
                    "as F_1903576775 from pedidos p group by p.id"},
        DialectCase{
            "OrderByAliasBecomesPosition", kFirebird,
            "select cliente, sum(valor) total from pedidos group by cliente order by total, data",
            "select pedidos.cliente , sum ( pedidos.valor ) total from pedidos group by "
            "pedidos.cliente "
            "order by 2 , min(pedidos.data)"},
        DialectCase{"ExecIsExecuteProcedure", kFirebird, "exec calcula(1, 'a')",
                    "execute procedure calcula(1,'a')"},
        DialectCase{"Version3QuotesInAggregates", kFirebird3, "select max('a') m from pedidos",
                    "select max ( 'a'||'' ) m from pedidos"},
        DialectCase{"QuotedStringKeepsItsQuote", kFirebird,
                    "select nome from clientes where nome = 'O''Brien' or cidade = \"D'Avila\"",
                    "select clientes.nome from clientes where clientes.nome = 'O''Brien' or "
                    "clientes.cidade = 'D''Avila'"},
        DialectCase{
            "SqlWordsAreNoColumns", kFirebird,
            "select null, current_date, current_user from clientes where cidade is not null",
            "select null , current_date , current_user from clientes where clientes.cidade is not "
            "null"},
        DialectCase{"DerivedTableColumns", kFirebird,
                    "select x.id, total from (select id, valor total from pedidos) x",
                    "select x.id , x.total from ( select pedidos.id , pedidos.valor total from "
                    "pedidos ) x"},
        DialectCase{"DerivedTableWithoutAlias", kFirebird,
                    "select id from (select id from pedidos)",
                    "select LOCAL_0.id from ( select pedidos.id from pedidos ) LOCAL_0"},
        DialectCase{"IntegerDividedIsDouble", kFirebird, "select 1/2 h from pedidos",
                    "select cast(1 as double precision) / 2 h from pedidos"},
        DialectCase{"CastToVarcharGetsASize", kFirebird,
                    "select cast(id as varchar) a, cast(data as varchar) b, cast(nome as varchar) "
                    "c from pedidos p join clientes c on c.id = p.cliente",
                    "select cast( p.id as varchar(15)) a , cast( p.data as varchar(50)) b , cast( "
                    "c.nome as varchar(60)) c "
                    "from pedidos p join clientes c on ( c.id = p.cliente )"},
        DialectCase{"UnionKeepsEachSelect", kFirebird,
                    "select id from pedidos union all select id from clientes",
                    "select pedidos.id from pedidos union all select clientes.id from clientes"}),
    test::ParamName());

// SQL Server accepts OFFSET only after an ORDER BY, so a statement without one is given one, here
// by valor, and "first 5" alone becomes offset 0 with fetch next 5. GROUP BY takes no positions,
// so 1 is replaced by the column. STRING_AGG has no DISTINCT, so the joined string is split,
// reduced to distinct values and joined again. A concatenated nome is cast to 60 characters in the
// select list but to 8000 in a condition. Both versions give list(nome) the same generated alias,
// so it does not depend on the function written for it.
INSTANTIATE_TEST_SUITE_P(
    Mssql, TranslatorDialect,
    ::testing::Values(
        DialectCase{"FirstAndSkipWithOrder", kMssql,
                    "select first 10 skip 20 id from pedidos order by valor",
                    "select pedidos.id from pedidos order by pedidos.valor offset 20 rows fetch "
                    "next 10 rows only"},
        DialectCase{"FirstAndSkipWithoutOrder", kMssql,
                    "select first 10 skip 20 id, valor from pedidos",
                    "select pedidos.id , pedidos.valor from pedidos order by pedidos.valor offset "
                    "20 rows fetch next 10 rows only"},
        DialectCase{"FirstOnly", kMssql, "select first 5 id from pedidos order by id",
                    "select pedidos.id from pedidos order by pedidos.id offset 0 rows fetch next 5 "
                    "rows only"},
        DialectCase{"ListAndTrimFromVersion14", kMssql,
                    "select list(nome), trim(cidade) t from clientes",
                    "select string_agg(clientes.nome, ',') as 'F_1608636112' , trim( "
                    "clientes.cidade ) as 't' from clientes"},
        DialectCase{"ListAndTrimBeforeVersion14", kMssqlOld,
                    "select list(nome), trim(cidade) t from clientes",
                    "select dbo.group_concat_d(clientes.nome, ',') as 'F_1608636112' , dbo.trim( "
                    "clientes.cidade ) as 't' from clientes"},
        DialectCase{"AzureCountsAsVersion14", kAzure, "select list(nome, ' ; ') l from clientes",
                    "select string_agg(clientes.nome, ';') as 'l' from clientes"},
        DialectCase{
            "DistinctListSplitsAndJoins", kMssql, "select list(distinct nome) l from clientes",
            "select (select string_agg(_local_distinct_select.value,',') from (select distinct "
            "_local_distinct_select.value as value from string_split(string_agg(cast(clientes.nome "
            "as "
            "varchar(max)),','),',') _local_distinct_select where value is not null) "
            "_local_distinct_select) "
            "as 'l' from clientes"},
        DialectCase{"ConcatenationWithCasts", kMssql,
                    "select nome || ' ' || id from clientes where nome || 'x' = 'ax'",
                    "select cast(clientes.nome as varchar(60)) + ' ' + cast(clientes.id as "
                    "varchar(15)) as 'F_86379670' "
                    "from clientes where cast(clientes.nome as varchar(8000)) + 'x' = 'ax'"},
        DialectCase{"AggregateAliases", kMssql, "select count(*), sum(valor) from pedidos",
                    "select count ( * ) as 'count' , sum ( pedidos.valor ) as 'sum' from pedidos"},
        DialectCase{"CastsOfDatesAndBlobs", kMssql,
                    "select cast(data as date) d, cast(data as timestamp) t, cast(obs as blob) b "
                    "from pedidos",
                    "select cast( cast( pedidos.data as date) as datetime) as 'd' , cast( "
                    "pedidos.data as datetime) as 't' , "
                    "cast( pedidos.obs as varchar(max)) as 'b' from pedidos"},
        DialectCase{"UpdateWithAlias", kMssql, "update pedidos p set valor = 1 where p.id = 2",
                    "update p set valor = 1 FROM pedidos p where p.id = 2"},
        DialectCase{"ExecWithoutBrackets", kMssql, "exec calcula(1, 'a')", "exec calcula 1,'a'"},
        DialectCase{"RecursiveLeftOut", kMssql,
                    "with recursive r as (select id from pedidos) select id from r",
                    "with r as ( select pedidos.id from pedidos ) select r.id from r"},
        DialectCase{
            "GroupByPosition", kMssql, "select cliente, count(*) n from pedidos group by 1",
            "select pedidos.cliente , count ( * ) as 'n' from pedidos group by pedidos.cliente"}),
    test::ParamName());

// Oracle cannot extract an hour from a DATE, so the hour goes through to_char, while the year
// keeps extract. It also treats an empty string as null, so a string column compared with a value
// is wrapped in coalesce; the "is null" test keeps the bare column, since a coalesced one would
// never be null. A timestamp can become a date because an Oracle DATE holds the time of day. First
// and skip vanish from the text, and an order by is added although the statement had none.
INSTANTIATE_TEST_SUITE_P(
    Oracle, TranslatorDialect,
    ::testing::Values(
        DialectCase{"ExtractOfTheHour", kOracle,
                    "select extract(hour from data) h, extract(year from data) y from pedidos",
                    "select to_number(to_char(pedidos.data,'hh24')) h , extract(year from "
                    "pedidos.data) y from pedidos"},
        DialectCase{"StringColumnsInConditions", kOracle,
                    "select id from clientes where nome = 'a' and cidade is null",
                    "select clientes.id from clientes where coalesce(clientes.nome,' ') = 'a' and "
                    "clientes.cidade is null"},
        DialectCase{"TimestampIsDate", kOracle,
                    "select cast('2020-01-01 10:00' as timestamp) t from pedidos",
                    "select cast( '2020-01-01 10:00' as date) t from pedidos"},
        DialectCase{"FirstAndSkipLeaveTheStatement", kOracle,
                    "select first 10 skip 20 id from pedidos",
                    "select pedidos.id from pedidos order by pedidos.id"},
        DialectCase{"CallWithoutBrackets", kOracle, "exec calcula(1)", "call calcula 1"}),
    test::ParamName());

// Serves the rows about DUAL below, with its option numbers written out instead of coming from a
// function per version. Firebird requires a FROM clause, so DUAL turns into its one-row table
// RDB$DATABASE; PostgreSQL and SQL Server can select without one, so the clause is dropped while a
// WHERE after it stays. The name is matched in either case. Once DUAL has an alias it is treated
// like an ordinary table, and its columns and name are left as they were.
const TTranslatorOptions kPostgres = WithEngine(MakeTranslatorOptions({3, 16, 25}));

// "from DUAL" alone reads no table: each dialect writes a select of constants its own way.
INSTANTIATE_TEST_SUITE_P(
    NoTable, TranslatorDialect,
    ::testing::Values(
        DialectCase{"FirebirdReadsItsOneRowTable", kFirebird, "select 1 n, 'a' t from DUAL",
                    "select 1 n , 'a' t from RDB$DATABASE"},
        DialectCase{"FirebirdKeepsTheWhere", kFirebird, "select 1 n from dual where 1 = 1",
                    "select 1 n from RDB$DATABASE where 1 = 1"},
        DialectCase{"PostgresDropsTheClause", kPostgres, "select cast(:v as integer) n from DUAL",
                    "select cast( :v as integer) n"},
        DialectCase{"PostgresInADerivedTable", kPostgres, "select x.n from (select 1 n from DUAL) x",
                    "select x.n from ( select 1 n ) x"},
        DialectCase{"MssqlDropsTheClause", kMssql, "select 1 n from DUAL where 1 = 1",
                    "select 1 as 'n' where 1 = 1"},
        DialectCase{"OracleKeepsDual", kOracle, "select 1 n from DUAL", "select 1 n from DUAL"},
        DialectCase{"AnAliasedDualIsATable", kFirebird, "select d.n from dual d",
                    "select d.n from dual d"}),
    test::ParamName());

// A plain TEST may share this suite name, because the parameterised tests run under prefixed names
// such as Oracle/TranslatorDialect.
TEST(TranslatorDialect, OracleHandsBackFirstAndSkip) {
  TFilterParams params;
  params.sql = "select first 10 skip 20 id from pedidos order by id";
  params.options = kOracle;
  params.table_fields = SharedFixtureDatabase().source;
  std::string out;
  TTranslationLimits limits;
  // Passing limits is what makes the two numbers available to the caller; the Oracle row above
  // goes without them and checks the text alone.
  TranslateSql(params, out, &limits);
  EXPECT_EQ(out, "select pedidos.id from pedidos order by pedidos.id");
  // The text no longer restricts the rows, so whoever runs it has to skip 20 and stop after 10.
  EXPECT_EQ(limits.first, 10);
  EXPECT_EQ(limits.skip, 20);
}

// Pins the bare sets of the back ends, before WithEngine adds to them. A change here shifts the
// expected texts above, so this test helps to tell a changed option set from a changed rewriting
// rule.
TEST(TranslatorDialect, OptionSetsOfTheBackEnds) {
  EXPECT_EQ(FirebirdTranslatorOptions("2.5", false), MakeTranslatorOptions({3, 11, 16, 37}));
  // Version 3 adds option 34 to the set of 2.5.
  EXPECT_EQ(FirebirdTranslatorOptions("3.0.1", false), MakeTranslatorOptions({3, 11, 16, 34, 37}));
  // Forced compatibility takes out option 11 and leaves the rest as it was.
  EXPECT_EQ(FirebirdTranslatorOptions("3.0.1", true), MakeTranslatorOptions({3, 16, 34, 37}));
  EXPECT_EQ(MssqlTranslatorOptions(140, false),
            MakeTranslatorOptions({5, 7, 8, 16, 20, 24, 27, 28, 29, 30, 32, 35, 36}));
  // Below 140, options 26 and 33 come in and option 32 goes out; the other numbers are the same.
  EXPECT_EQ(MssqlTranslatorOptions(130, false),
            MakeTranslatorOptions({5, 7, 8, 16, 20, 24, 26, 27, 28, 29, 30, 33, 35, 36}));
  // The Azure flag overrides the version number, so 100 gives the complete set of 140.
  EXPECT_EQ(MssqlTranslatorOptions(100, true), MssqlTranslatorOptions(140, false));
  EXPECT_EQ(OracleTranslatorOptions(), MakeTranslatorOptions({10, 19, 20, 22, 23}));
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// Has the same shape as DialectCase, but its options are a few bare numbers instead of a dialect's
// set, so a rewrite can be traced to the option behind it.
struct OptionCase {
  const char* name;
  TTranslatorOptions options;
  const char* sql;
  const char* expected;
};

// A separate overload is needed, since the one for DialectCase does not accept this type.
void PrintTo(const OptionCase& c, std::ostream* os) {
  *os << c.name;
}

// TestWithParam is bound to one parameter type, so these cases cannot join the TranslatorDialect
// suite.
class TranslatorOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(TranslatorOption, RewritesItsConstruct) {
  EXPECT_EQ(Translate(GetParam().sql, GetParam().options), GetParam().expected);
}

// Option 31 turns a whole chain of || into one concat call, while option 4 wraps each operand in
// char. Option 12 casts a bare null but leaves one that already stands in a cast. With options 3
// and 17 a quoted column stays as written, and a bare id is qualified and quoted in capitals.
// Binary and text become varbinary(max) and varchar(max) with option 5, bytea and text with option
// 25, and blob for both with neither. Under option 25 a blob counts as text unless its sub type is
// binary.
INSTANTIATE_TEST_SUITE_P(
    Rules, TranslatorOption,
    ::testing::Values(
        OptionCase{"CharAroundConcatenated", MakeTranslatorOptions({4}), "select a || b x from t",
                   "select char(a) || char(b) x from t"},
        OptionCase{"OrderItemsJoinTheGroup", MakeTranslatorOptions({6}),
                   "select a, count(*) n from t group by a order by b",
                   "select a , count ( * ) n from t group by a, b order by b"},
        OptionCase{"NullCastToChar", MakeTranslatorOptions({12}),
                   "select null x, cast(null as integer) y from t",
                   "select CAST(NULL AS CHAR) x , cast( null as integer) y from t"},
        OptionCase{"DoubleQuotedColumns", MakeTranslatorOptions({3, 17}),
                   "select \"Nome\" x, id from clientes",
                   "select \"Nome\" x , CLIENTES.\"ID\" from clientes"},
        OptionCase{"LimitAndOffset", MakeTranslatorOptions({25}),
                   "select first 3 skip 6 a from t order by a",
                   "select a from t order by a limit 3 offset 6"},
        OptionCase{"ConcatFunction", MakeTranslatorOptions({31}), "select a || 'x' || b y from t",
                   "select concat(a,'x',b) y from t"},
        OptionCase{"BinaryAndTextWithoutFive", MakeTranslatorOptions({13}),
                   "select cast(a as binary) x, cast(b as text) y from t",
                   "select cast( a as blob) x , cast( b as blob) y from t"},
        OptionCase{"BinaryAndTextWithFive", MakeTranslatorOptions({5}),
                   "select cast(a as binary) x, cast(b as text) y from t",
                   "select cast( a as varbinary(max)) x , cast( b as varchar(max)) y from t"},
        OptionCase{"LongValuesInTheServersTypesWithTwentyFive", MakeTranslatorOptions({25}),
                   "select cast(a as binary) x, cast(b as text) y, cast(c as blob) z from t",
                   "select cast( a as bytea) x , cast( b as text) y , cast( c as text) z from t"},
        OptionCase{"FirebirdLongTypesWithTwentyFive", MakeTranslatorOptions({25}),
                   "select cast(a as blob sub_type binary) x, cast(b as blob sub_type 1) y from t",
                   "select cast( a as bytea) x , cast( b as text) y from t"},
        OptionCase{"NeutralSubstring", MakeTranslatorOptions({13}),
                   "select substring(a, 2, 3) x from t",
                   "select substring( a from 2 for 3 ) x from t"}), test::ParamName());

// The subselect depends on the outer row and keeps only the first of its ordered rows, so it is
// moved into a stored function called once per row. One translation then gives three results: the
// statement, what must be created before it runs and what is to be dropped afterwards.
TEST(TranslatorOption, OracleSubselectWithFirstBecomesAFunction) {
  std::vector<std::string> created, dropped;
  TFilterParams params;
  params.sql =
      "select p.id, (select first 1 i.qtd from itens i where i.pedido = p.id order by i.qtd) q "
      "from pedidos p";
  params.options = MakeTranslatorOptions({0, 2, 3, 22});
  // Both lists are borrowed: the translator appends to vectors that belong to the caller, who has
  // to run the statements.
  params.created_objects = &created;
  params.dropped_objects = &dropped;
  params.table_fields = SharedFixtureDatabase().source;
  std::string out;
  TranslateSql(params, out);
  // The number in the name is a hash of the subselect's head, up to its column. Computing it here
  // keeps the test from depending on a number written by hand.
  const std::string name = "tmpfunc_" + std::to_string(HashOfString("select first 1 i.qtd"));
  // The outer column p.id becomes the argument of the call, and the function receives it as p_id.
  EXPECT_EQ(out, "select p.id , " + name + "(p.id) q from pedidos p");
  ASSERT_EQ(created.size(), 1u);
  // Oracle numbers rows before it sorts them, so the ordered select sits innermost and rownum is
  // tested around it. "first 1" without a skip gives rownum<=1 and a row number above 0. The
  // return type is taken from the column through %type, and inside the function p.id is replaced
  // by p_id because the alias p does not exist there.
  EXPECT_EQ(created[0],
            " create or replace function " + name + " ( p_id IN VARCHAR ) return i.qtd%type AS " +
                " return_value i.qtd%type; begin   select qtd into return_value from (select "
                "a.qtd,rownum as " +
                name +
                "_r from     (select i.qtd from itens i where i.pedido = p_id order by i.qtd) a " +
                "where rownum<=1) where " + name + "_r>0;  return return_value; end " + name + ";");
  // The drop statement uses the same computed name, so it removes exactly the function created
  // above.
  EXPECT_EQ(dropped, std::vector<std::string>{"drop function " + name});
}

}  // namespace
}  // namespace qel
