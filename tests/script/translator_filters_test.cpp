// Where the translator puts row filters: every table of a select that a filter names gets
// its condition, however the statement joins it.
#include <gtest/gtest.h>

#include "foundation/exception.h"
#include "script/translator_fixture.h"
#include "support/param_names.h"

namespace qel {
namespace {

// Translates short statements with row filters attached and compares the complete output text, so
// the spacing, the brackets and the case of an added WHERE or HAVING are part of what is checked.
// The table-driven cases run one company filter through Translate over the shared fixture tables.
// The single tests after them build their own TFilters to try exclusions, scopes, filters on
// selected columns and refused conditions. The column-change test fills TFilterParams itself
// instead of calling Translate, because it needs a field source whose answers it can alter between
// translations.
const TTranslatorOptions kFirebird25 = [] {
  TTranslatorOptions options = FirebirdTranslatorOptions("2.5", false);
  AddEngineTranslatorOptions(options, false, false);
  return options;
}();

// The # in the condition gives way to the name a table goes by in its select: "p.EMPRESA = 1" for
// "pedidos p", "pedidos.EMPRESA = 1" without an alias. Of the fixture tables PRODUTOS has no
// EMPRESA column, so cases that use it show a table left without a condition.
TFilters CompanyFilter() {
  TFilters filters;
  filters.Add("EMPRESA", "#.EMPRESA = 1", false, "");
  return filters;
}

struct PlacementCase {
  const char* name;
  const char* sql;
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PlacementCase. Without it a failure would print the struct's raw bytes instead of the case name.
void PrintTo(const PlacementCase& c, std::ostream* os) {
  *os << c.name;
}

// The parameterised tests are registered as Joins/FilterPlacement, which keeps them apart from the
// plain TESTs below that use the same suite name. A run filtered on "FilterPlacement.*" therefore
// misses the cases of the table.
class FilterPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(FilterPlacement, EveryTableGetsItsCondition) {
  TFilters filters = CompanyFilter();
  EXPECT_EQ(Translate(GetParam().sql, kFirebird25, &filters), GetParam().expected);
}

// An existing where is bracketed before the filter is added with AND, so an OR inside it cannot
// let rows past the filter. Inner, comma and cross joins take the conditions in WHERE. In an outer
// join the side that may be missing gets its condition in ON, since in WHERE it would drop the
// rows whose partner is null; the kept side goes to WHERE. A full join has no kept side, so both
// tables become filtered derived tables. After "left join itens right join clientes", pedidos is
// filtered in the right join's ON, itens in its own, and clientes in WHERE.
INSTANTIATE_TEST_SUITE_P(
    Joins, FilterPlacement,
    ::testing::Values(
        PlacementCase{"SingleTableWithWhere", "select id from pedidos where valor > 10",
                      "select pedidos.id from pedidos where ( pedidos.valor > 10 ) AND "
                      "(pedidos.EMPRESA = 1)"},
        PlacementCase{"SingleTableWithoutWhere", "select id from pedidos p",
                      "select p.id from pedidos p WHERE (p.EMPRESA = 1)"},
        PlacementCase{"FunctionRowsWithColumns",
                      "select p.id, n from pedidos p cross join generate_series(1, 3) g(n)",
                      "select p.id , g.n from pedidos p cross join generate_series ( 1 , 3 ) g "
                      "( n ) WHERE (p.EMPRESA = 1)"},
        // A name the function's rows may have stays as written.
        PlacementCase{"FunctionRowsAlone", "select g, x from generate_series(1, 3) g",
                      "select g.g , x from generate_series ( 1 , 3 ) g"},
        PlacementCase{"InnerJoin",
                      "select p.id from pedidos p inner join clientes c on c.id = p.cliente",
                      "select p.id from pedidos p inner join clientes c on ( c.id = p.cliente ) "
                      "WHERE (p.EMPRESA = 1 AND c.EMPRESA = 1)"},
        PlacementCase{"LeftJoin",
                      "select p.id from pedidos p left join clientes c on c.id = p.cliente",
                      "select p.id from pedidos p left join clientes c on ( c.id = p.cliente ) AND "
                      "(c.EMPRESA = 1) "
                      "WHERE (p.EMPRESA = 1)"},
        PlacementCase{"RightJoin",
                      "select p.id from pedidos p right outer join clientes c on c.id = p.cliente",
                      "select p.id from pedidos p right outer join clientes c on ( c.id = "
                      "p.cliente ) AND (p.EMPRESA = 1) "
                      "WHERE (c.EMPRESA = 1)"},
        PlacementCase{"FullJoin",
                      "select p.id from pedidos p full join clientes c on c.id = p.cliente",
                      "select p.id from (select * from pedidos p where p.EMPRESA = 1) p full join "
                      "(select * from clientes c where c.EMPRESA = 1) c on ( c.id = p.cliente )"},
        PlacementCase{"CommaJoin", "select p.id from pedidos p, clientes c where c.id = p.cliente",
                      "select p.id from pedidos p , clientes c where ( c.id = p.cliente ) AND "
                      "(p.EMPRESA = 1 AND c.EMPRESA = 1)"},
        PlacementCase{"CrossJoin", "select p.id from pedidos p cross join clientes c",
                      "select p.id from pedidos p cross join clientes c WHERE (p.EMPRESA = 1 AND "
                      "c.EMPRESA = 1)"},
        PlacementCase{"RightJoinAfterLeftJoin",
                      "select p.id from pedidos p left join itens i on i.pedido = p.id right join "
                      "clientes c on c.id = p.cliente",
                      "select p.id from pedidos p left join itens i on ( i.pedido = p.id ) AND "
                      "(i.EMPRESA = 1) "
                      "right join clientes c on ( c.id = p.cliente ) AND (p.EMPRESA = 1) WHERE "
                      "(c.EMPRESA = 1)"},
        PlacementCase{"ThreeTablesOneWithoutTheField",
                      "select p.id from pedidos p join itens i on i.pedido = p.id left join "
                      "produtos pr on pr.id = i.produto",
                      "select p.id from pedidos p join itens i on ( i.pedido = p.id ) left join "
                      "produtos pr on "
                      "( pr.id = i.produto ) WHERE (p.EMPRESA = 1 AND i.EMPRESA = 1)"},
        PlacementCase{"SubselectsHaveTheirOwn",
                      "select id from clientes c where exists (select 1 from pedidos p where "
                      "p.cliente = c.id)",
                      "select c.id from clientes c where ( exists ( select 1 as F_3927678806 from "
                      "pedidos p where "
                      "( p.cliente = c.id ) AND (p.EMPRESA = 1) ) ) AND (c.EMPRESA = 1)"},
        PlacementCase{
            "DerivedTableFilteredInside", "select x.id from (select id from pedidos) x",
            "select x.id from ( select pedidos.id from pedidos WHERE (pedidos.EMPRESA = 1) ) x"},
        PlacementCase{
            "InsertSelect", "insert into itens (id) select id from pedidos",
            "insert into itens ( id ) select pedidos.id from pedidos WHERE (pedidos.EMPRESA = 1)"},
        PlacementCase{"UpdateWithWhere", "update pedidos set valor = 0 where id = 1",
                      "update pedidos set valor = 0 where ( pedidos.id = 1 ) AND "
                      "(pedidos.EMPRESA = 1)"},
        PlacementCase{"UpdateWithoutWhere", "update pedidos p set valor = 0",
                      "update pedidos p set valor = 0 WHERE (p.EMPRESA = 1)"},
        PlacementCase{"UpdateSubselectFiltered",
                      "update produtos set descricao = (select obs from pedidos where id = 1) "
                      "where id = 2",
                      "update produtos set descricao = ( select pedidos.obs from pedidos where ( "
                      "pedidos.id = 1 ) AND (pedidos.EMPRESA = 1) ) where produtos.id = 2"},
        PlacementCase{
            "DeleteWithWhere", "delete from pedidos where id in (select id from pedidos)",
            "delete from pedidos where ( pedidos.id in ( select pedidos.id from pedidos WHERE "
            "(pedidos.EMPRESA = 1) ) ) AND (pedidos.EMPRESA = 1)"},
        PlacementCase{"DeleteWithoutWhere", "delete from pedidos",
                      "delete from pedidos WHERE (pedidos.EMPRESA = 1)"},
        PlacementCase{"DeleteOfTableWithoutTheField", "delete from produtos where id = 2",
                      "delete from produtos where produtos.id = 2"}), test::ParamName());

TEST(FilterPlacement, AllSwitchesEveryFilterOff) {
  TFilters filters = CompanyFilter();
  EXPECT_EQ(Translate("select id from pedidos", kFirebird25, &filters, {"all"}),
            "select pedidos.id from pedidos");
}

// The filter is added as EMPRESA and excluded as "empresa", so exclusion ignores case. CLIENTE
// still applies, which shows that a name removes its own filter and not the whole set.
TEST(FilterPlacement, NamedFilterIsLeftOut) {
  TFilters filters = CompanyFilter();
  filters.Add("CLIENTE", "#.CLIENTE = 7", false, "");
  EXPECT_EQ(Translate("select id from pedidos", kFirebird25, &filters, {"empresa"}),
            "select pedidos.id from pedidos WHERE (pedidos.CLIENTE = 7)");
}

TEST(FilterPlacement, OptionFourteenAppliesNone) {
  TFilters filters = CompanyFilter();
  TTranslatorOptions options = kFirebird25;
  // The bit is set on a copy, so the options shared by the other tests keep their filters. The
  // filters are still passed in, so their absence from the output comes from the option alone.
  options.set(14);
  EXPECT_EQ(Translate("select id from pedidos", options, &filters),
            "select pedidos.id from pedidos");
}

TEST(FilterPlacement, ScopeLimitsTheTables) {
  TFilters filters;
  // Both joined tables have the EMPRESA column, so having the field would give each a condition.
  // The scope in the last argument narrows that to clientes, and pedidos stays unfiltered.
  filters.Add("EMPRESA", "#.EMPRESA = 2", false, "{CLIENTES}");
  EXPECT_EQ(
      Translate("select p.id from pedidos p join clientes c on c.id = p.cliente", kFirebird25,
                &filters),
      "select p.id from pedidos p join clientes c on ( c.id = p.cliente ) WHERE (c.EMPRESA = 2)");
}

TEST(FilterPlacement, TwoFiltersOnOneTable) {
  TFilters filters = CompanyFilter();
  // Conditions for one table are joined with AND in the order they were added, inside a single
  // pair of brackets.
  filters.Add("CLIENTE", "#.CLIENTE in (1, 2)", false, "");
  EXPECT_EQ(Translate("select id from pedidos p", kFirebird25, &filters),
            "select p.id from pedidos p WHERE (p.EMPRESA = 1 AND p.CLIENTE in (1, 2))");
}

TEST(FilterPlacement, ServerFiltersGoToWhereAndHaving) {
  TFilters filters;
  // With true as the third argument the filter goes by a column of the select list, and its text
  // is appended to that column's expression. VALOR is the plain column p.valor, so "p.valor>100"
  // can go to WHERE before grouping. TOTAL names sum(p.valor), which exists only after grouping,
  // so "sum ( p.valor )<5000" goes to HAVING.
  filters.Add("VALOR", ">100", true, "");
  filters.Add("TOTAL", "<5000", true, "");
  EXPECT_EQ(Translate("select p.cliente, p.valor, sum(p.valor) total from pedidos p group by "
                      "p.cliente, p.valor",
                      kFirebird25, &filters),
            "select p.cliente , p.valor , sum ( p.valor ) total from pedidos p WHERE (p.valor>100) "
            "group by p.cliente , p.valor HAVING (sum ( p.valor )<5000)");
  // Here valor is no longer selected on its own, so the VALOR filter adds nothing although pedidos
  // has that column. The statement's own having is bracketed before the TOTAL condition is joined
  // to it.
  EXPECT_EQ(Translate("select p.cliente, sum(p.valor) total from pedidos p group by p.cliente "
                      "having count(*) > 1",
                      kFirebird25, &filters),
            "select p.cliente , sum ( p.valor ) total from pedidos p group by p.cliente having ( "
            "count ( * ) > 1 ) "
            "AND (sum ( p.valor )<5000)");
}

// Another program adds or drops a filter's column: the first translation after it follows
// the table as it is, and a table without the column is asked about at most once per
// translation.
TEST(FilterPlacement, FollowsTheTablesColumnsAsTheyAreNow) {
  // The table starts without EMPRESA. The load callback captures this vector by reference, so
  // later edits to it act as the other program's change to the table.
  std::vector<TTableFieldInfo> columns = {{"ID", 3, 4}, {"DESCRICAO", 1, 80}};
  int loads = 0;
  int changes = 0;
  TFilterParams params;
  params.options = kFirebird25;
  // The field cache is shared by the whole process, so the name must differ from other tests'
  // databases, or their entries would spoil the load counts.
  params.table_fields.database = "changing-products";
  params.table_fields.load = [&](const std::string&, std::vector<TTableFieldInfo>& fields) {
    ++loads;
    fields = columns;
    return true;
  };
  params.table_fields.changed = [&] { ++changes; };
  TFilters filters = CompanyFilter();
  params.filters = &filters;
  const auto translate = [&](const char* sql) {
    params.sql = sql;
    std::string out;
    TranslateSql(params, out);
    return out;
  };
  // The self join brings produtos in twice, under a and b. That is what tests the limit of one
  // look per translation: two loads in all, where a look for each alias would make three.
  const char* both = "select a.id from produtos a join produtos b on b.id = a.id";
  EXPECT_EQ(translate(both), "select a.id from produtos a join produtos b on ( b.id = a.id )");
  EXPECT_EQ(loads, 2) << "the cache's load and one look past it";
  // The look past the cache found the same columns, so no change is reported.
  EXPECT_EQ(changes, 0);

  columns.push_back({"EMPRESA", 3, 4});
  // Taken before the translation that discovers the new column, so the later comparison shows that
  // this discovery moved the generation on.
  const uint64_t generation = TableFieldsGeneration();
  EXPECT_EQ(translate(both),
            "select a.id from produtos a join produtos b on ( b.id = a.id ) WHERE (a.EMPRESA = 1 AND b.EMPRESA = 1)");
  // Both aliases gain a condition, yet the change of their one table is reported once.
  EXPECT_EQ(changes, 1);
  EXPECT_GT(TableFieldsGeneration(), generation) << "what was learnt of the old columns retires";
  const int before = loads;
  EXPECT_EQ(translate("select id from produtos"), "select produtos.id from produtos WHERE (produtos.EMPRESA = 1)");
  EXPECT_EQ(loads, before) << "a table that has the column is not asked again";

  // Dropped again: the statement's failure has the command look again (command_schema_change).
  columns.pop_back();
  bool changed = false;
  // The cached columns still include EMPRESA, and a translation does not ask again about a table
  // that has the column. The drop is therefore noticed through this explicit look past the cache,
  // which also replaces the entry the next translation uses.
  EXPECT_FALSE(GetTableFieldsNow("produtos", params.table_fields, &changed)->Find("EMPRESA"));
  EXPECT_TRUE(changed);
  EXPECT_EQ(translate("select id from produtos"), "select produtos.id from produtos");
  // The flag is still true from the earlier call, so the check after this one also proves that an
  // unchanged table sets it back to false.
  GetTableFieldsNow("produtos", params.table_fields, &changed);
  EXPECT_FALSE(changed);
}

TEST(FilterPlacement, ConditionThatLeavesItsBracketsIsRefused) {
  // The first text has as many opening as closing brackets, so counting them is not enough. Placed
  // in the filter's brackets it would read "(pedidos.EMPRESA = 1) OR (1 = 1)" and hold for every
  // row. The others would comment out the closing bracket, leave a string open across it, or end
  // the statement.
  for (const char* condition :
       {"#.EMPRESA = 1) OR (1 = 1", "#.EMPRESA = 1 --", "#.EMPRESA = 'x", "1=1; drop table x"}) {
    TFilters filters;
    // Add stands outside EXPECT_THROW, so it must accept the text; the refusal is expected from
    // the translation.
    filters.Add("EMPRESA", condition, false, "");
    EXPECT_THROW(Translate("select id from pedidos", kFirebird25, &filters), Exception)
        << condition;
  }
}

}  // namespace
}  // namespace qel
