// The translator's output for Firebird runs on a real database and keeps each user to
// his rows, however the statement joins its tables. Table fields come from the
// database's own catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "firebird/fb_fixture.h"
#include "foundation/exception.h"
#include "script/filters.h"
#include "script/sql_translator.h"
#include "script/translator_options.h"

namespace qel::test {
namespace {

// Each test passes SQL through the translator, runs the result on Firebird and compares the first
// column of the rows as an unordered multiset. SetUp creates and fills the tables for two
// companies and sets a filter that keeps EMPRESA at 1. Select starts a transaction and calls
// Translated, which gives the translator the filter, names, options and a callback to LoadFields.
// LoadFields reads a table's columns from the catalogue, and the function here turns their type
// codes into field kinds, 0 for an unlisted one. Translated reads the fixture's members at each
// call, so a test changes them before calling Select.
int32_t FieldKindOfType(int64_t type) {
  switch (type) {
    case 7:
      return 2;
    case 8:
      return 3;
    case 16:
      return 25;
    case 10:
    case 27:
      return 6;
    case 12:
      return 9;
    case 13:
      return 10;
    case 35:
      return 11;
    case 14:
    case 37:
      return 1;
    case 261:
      return 15;
    default:
      return 0;
  }
}

// The test framework builds a fresh fixture for each test, so a change to names_ in one test does
// not reach the next.
class TranslatedSqlTest : public FbDatabaseTest {
 protected:
  void SetUp() override {
    FbDatabaseTest::SetUp();
    // The only column name shared with enderecos is id, so a natural join of the two pairs rows by
    // id alone. Another common column would change what the tests without ON expect.
    Exec(
        "create table clientes (id integer not null primary key, nome varchar(60), empresa "
        "integer)");
    Exec(
        "create table pedidos (id integer not null primary key, cliente integer, empresa integer,"
        " valor double precision, obs varchar(100))");
    Exec(
        "create table itens (id integer not null primary key, pedido integer, qtd integer, empresa "
        "integer)");
    // Without a company of their own: a join's first table that no filter applies to.
    Exec("create table enderecos (id integer not null primary key, rua varchar(20))");
    // Company 1 owns clients 1-2 and orders 10-11; company 2 owns client 3 and orders 20-21.
    for (const char* row :
         {"insert into clientes values (1, 'Ana', 1)",
          "insert into clientes values (2, 'O''Brien', 1)",
          "insert into clientes values (3, 'Caio', 2)",
          "insert into pedidos values (10, 1, 1, 100, 'a')",
          "insert into pedidos values (11, 3, 1, 50, 'b')",
          "insert into pedidos values (20, 1, 2, 70, 'c')",
          "insert into pedidos values (21, 9, 2, 80, 'd')",
          "insert into itens values (1, 10, 2, 1)", "insert into itens values (2, 20, 5, 2)",
          "insert into enderecos values (1, 'Rua A')", "insert into enderecos values (2, 'Rua B')",
          "insert into enderecos values (3, 'Rua C')"}) {
      // The rows cross the companies on purpose: order 11 of company 1 points at client 3 of
      // company 2, and order 20 of company 2 points at client 1 of company 1. A join that filtered
      // only one side would give other rows. Order 21 names client 9, which does not exist.
      Exec(row);
    }
    // With this condition clients 1-2, orders 10-11 and item 1 remain. The table enderecos has no
    // EMPRESA column, so its three rows stay.
    filters_.Add("EMPRESA", "#.EMPRESA = 1", false, "");
    // This assigns the whole object, so the engine's additions must come after it or they would be
    // lost.
    options_ = FirebirdTranslatorOptions("3.0", false);
    AddEngineTranslatorOptions(options_, false, false);
  }

  // The columns of a table as the catalogue lists them.
  bool LoadFields(const std::string& table, std::vector<TTableFieldInfo>& fields) {
    TIBTransaction tr(*db_);
    tr.StartTransaction();
    TIBSQL q(*db_, &tr);
    // Firebird keeps a column's type in rdb$fields, under the name in rdb$field_source, hence the
    // join. Catalogue names are padded with blanks, hence the trim, and field_position gives the
    // columns in their declared order.
    q.SetSQL(
        "select trim(rf.rdb$field_name), f.rdb$field_type, f.rdb$field_length from "
        "rdb$relation_fields rf "
        "join rdb$fields f on f.rdb$field_name = rf.rdb$field_source where rf.rdb$relation_name = "
        ":t "
        "order by rf.rdb$field_position");
    q.Prepare();
    // Firebird stores unquoted names in upper case, so pedidos must be looked up as PEDIDOS.
    std::string upper = table;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    q.SetParamString(0, upper);
    q.ExecQuery();
    for (; !q.Eof(); q.Next()) {
      // An integer column has catalogue type 8, so it is added with kind 3 and length 4.
      fields.push_back({q.FieldAsString(0), FieldKindOfType(q.FieldAsInt64(1)),
                        static_cast<int32_t>(q.FieldAsInt64(2))});
    }
    q.Close();
    tr.Commit();
    // False means the catalogue listed no columns for that name. Rows are appended to the vector
    // without clearing it, so the answer is about this table only if the caller passes an empty
    // one.
    return !fields.empty();
  }

  std::string Translated(const std::string& sql) {
    TFilterParams params;
    params.sql = sql;
    params.options = options_;
    params.filters = &filters_;
    params.names = names_;
    params.table_fields.database = name_;
    // The callback captures the fixture and runs its own query on the same connection. The
    // parameters holding it are local to this call, so it does not outlive the fixture.
    params.table_fields.load = [this](const std::string& table, std::vector<TTableFieldInfo>& fields) {
      return LoadFields(table, fields);
    };
    std::string out;
    TranslateSql(params, out);
    return out;
  }

  // The first column of every row of the translated statement.
  std::multiset<std::string> Select(const std::string& sql) {
    TIBTransaction tr(*db_);
    tr.StartTransaction();
    TIBSQL q(*db_, &tr);
    // Translation may call LoadFields, which opens and commits a second transaction while this one
    // is already active. The two stay separate, so that commit does not end this one.
    q.SetSQL(Translated(sql));
    q.ExecQuery();
    std::multiset<std::string> rows;
    // A null becomes the text "null", which keeps it apart from an empty string. The multiset
    // keeps duplicates but drops the order, so an "order by" in a test is only shown to run,
    // except where it decides which rows come back.
    for (; !q.Eof(); q.Next()) rows.insert(q.FieldIsNull(0) ? "null" : q.FieldAsString(0));
    q.Close();
    tr.Commit();
    return rows;
  }

  TFilters filters_;
  std::vector<std::string> names_;
  TTranslatorOptions options_;
};

using RowSet = std::multiset<std::string>;

TEST_F(TranslatedSqlTest, EveryJoinKindKeepsTheFilter) {
  EXPECT_EQ(Select("select id from pedidos order by id"), (RowSet{"10", "11"}));
  // Order 11 drops out because its client 3 belongs to company 2, and order 20 because it is
  // itself company 2's.
  EXPECT_EQ(Select("select p.id from pedidos p inner join clientes c on c.id = p.cliente"),
            (RowSet{"10"}));
  // Order 11 must survive with its client missing. A filter on c.empresa applied after the join
  // would see a null there and remove the row.
  EXPECT_EQ(Select("select p.id from pedidos p left join clientes c on c.id = p.cliente"),
            (RowSet{"10", "11"}));
  // Ana appears once, though orders 10 and 20 both name her, because order 20 is filtered out.
  // O'Brien has no order and stays as the unmatched side.
  EXPECT_EQ(Select("select c.nome from pedidos p right join clientes c on c.id = p.cliente"),
            (RowSet{"Ana", "O'Brien"}));
  // Order 10 pairs with Ana, order 11 stays without a client, and O'Brien stays without an order,
  // which coalesce shows as 0.
  EXPECT_EQ(
      Select("select coalesce(p.id, 0) from pedidos p full join clientes c on c.id = p.cliente"),
      (RowSet{"10", "11", "0"}));
  EXPECT_EQ(Select("select p.id from pedidos p, clientes c where c.id = p.cliente"),
            (RowSet{"10"}));
  EXPECT_EQ(Select("select p.id from pedidos p join itens i on i.pedido = p.id left join clientes "
                   "c on c.id = p.cliente"),
            (RowSet{"10"}));
  // Two visible orders times two visible clients make four rows, each order twice.
  EXPECT_EQ(Select("select p.id from pedidos p cross join clientes c"), (RowSet{"10", "10", "11", "11"}));
}

// Joins without ON: the joined table keeps its filter, whichever side is optional.
TEST_F(TranslatedSqlTest, JoinsWithoutOnKeepTheFilter) {
  EXPECT_EQ(Select("select nome from enderecos natural join clientes"), (RowSet{"Ana", "O'Brien"}));
  EXPECT_EQ(Select("select nome from enderecos natural inner join clientes"),
            (RowSet{"Ana", "O'Brien"}));
  EXPECT_EQ(Select("select nome from enderecos join clientes using (id)"), (RowSet{"Ana", "O'Brien"}));
  // The "-" is address 3: its client Caio belongs to company 2, so the address stays but the name
  // is null.
  EXPECT_EQ(Select("select coalesce(c.nome, '-') from enderecos e natural left join clientes c"),
            (RowSet{"Ana", "O'Brien", "-"}));
  EXPECT_EQ(Select("select coalesce(c.nome, '-') from enderecos e left outer join clientes c using (id)"),
            (RowSet{"Ana", "O'Brien", "-"}));
  EXPECT_EQ(Select("select coalesce(c.nome, '-') from clientes c natural right join enderecos e"),
            (RowSet{"Ana", "O'Brien", "-"}));
  // Caio must be gone before the join. If he were merely kept from matching, a full join would
  // bring him back as an unmatched row.
  EXPECT_EQ(Select("select coalesce(c.nome, '-') from enderecos e natural full join clientes c"),
            (RowSet{"Ana", "O'Brien", "-"}));
}

// A definition goes out as written, so it must be the only statement of its text.
TEST_F(TranslatedSqlTest, DefinitionsStandAlone) {
  for (const char* text : {"select id from pedidos; create table x (a integer)",
                           "select id from pedidos;\ndrop table clientes",
                           "create table x (a integer); select id from pedidos",
                           "alter table pedidos add x integer; select id from pedidos"}) {
    try {
      // A return without an exception is recorded as a failure, and the loop still goes on to the
      // other texts.
      Translated(text);
      ADD_FAILURE() << "passed: " << text;
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find("Data definition statements must stand alone in their text"),
                std::string::npos)
          << e.Message();
    }
  }
  // A body's own statements and a header's declarations belong to the definition.
  const std::string procedure =
      "create procedure p returns (n integer) as declare variable k integer; begin "
      "select count(*) from pedidos into :n; k = case when n > 0 then 1 else 0 end; suspend; end";
  // The semicolons inside the declaration and the body do not count as statement ends, and the
  // select in the body comes out without a filter.
  EXPECT_EQ(Translated(procedure), procedure);
  EXPECT_EQ(Translated("create table x (a integer);"), "create table x (a integer);");
}

TEST_F(TranslatedSqlTest, NamesAllSwitchesTheFilterOff) {
  names_ = {"ALL"};
  EXPECT_EQ(Select("select id from pedidos"), (RowSet{"10", "11", "20", "21"}));
}

TEST_F(TranslatedSqlTest, NeutralFormsRunOnFirebird) {
  // The filter leaves 10 and 11, and skipping one gives 11.
  EXPECT_EQ(Select("select first 1 skip 1 id from pedidos order by id"), (RowSet{"11"}));
  EXPECT_EQ(Select("select list(obs) from pedidos"), (RowSet{"a,b"}));
  EXPECT_EQ(Select("select nome || '!' from clientes where nome = 'O''Brien'"),
            (RowSet{"O'Brien!"}));
  // Only the first column is compared, so the correlated subquery just has to run inside the
  // grouped select. The orders left are 10 of client 1 and 11 of client 3.
  EXPECT_EQ(
      Select(
          "select p.cliente, (select max(i.qtd) from itens i where i.pedido = p.id) from pedidos p "
          "group by p.cliente, p.id order by p.cliente"),
      (RowSet{"1", "3"}));
  EXPECT_EQ(Select("select cliente, sum(valor) total from pedidos group by cliente order by total"),
            (RowSet{"1", "3"}));
  // Firebird wants a length on varchar in a cast, so this runs only if the translator supplies
  // one.
  EXPECT_EQ(Select("select cast(id as varchar) || 'x' from pedidos where id = 10"),
            (RowSet{"10x"}));
  // Order 11 fails on its value of 50. Order 20 would pass with 70 but belongs to company 2.
  EXPECT_EQ(Select("select id from pedidos where obs is not null and valor between 60 and 200"),
            (RowSet{"10"}));
}

}  // namespace
}  // namespace qel::test
