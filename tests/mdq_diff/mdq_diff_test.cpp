// Differential tests of the multidimensional query processor: each MDQ statement of the
// case table (mdq_cases.h) against the SQL written by hand for the same question, on the
// sample shop's database seeded the same way on Firebird and PostgreSQL. Until the
// processor writes script text the MDQ side is skipped; what runs now is the table
// itself: every statement parses and its members name what the sample universe holds,
// and every hand-written query runs on both back ends with a plausible answer, the same
// on both.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <tuple>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "mdq_diff/mdq_generation.h"
#include "mdq_diff/sample_databases_fixture.h"
#include "multidim/documents/meta_loader.h"
#include "multidim/expressions/md_expr.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/name_check_parser.h"
#include "multidim/model/relation.h"
#include "multidim/query/customers_detail_table.h"
#include "multidim/storage/meta_storage_direct.h"
#include "multidim/storage/parsed_file_cache.h"
#include "multidim/views/query_view.h"
#include "recordset/recordset.h"
#include "recordset/variant_convert.h"
#include "support/param_names.h"

namespace qel::mdq_diff {
void PrintTo(const TMdqCase& c, std::ostream* out) { *out << c.name << ": " << c.mdq; }
}  // namespace qel::mdq_diff

namespace qel::test {
void PrintTo(TBackEnd back_end, std::ostream* out) { *out << BackEndName(back_end); }

namespace {

using mdq_diff::MdqCases;
using mdq_diff::TMdqCase;
using mdq_diff::TRows;

std::unique_ptr<md_expr::TMDQParser> Parsed(const TMdqCase& c) {
  auto parser = std::make_unique<md_expr::TMDQParser>();
  parser->Parse(Utf8ToAnsi(c.mdq));
  return parser;
}

std::string HandSql(const TMdqCase& c, TBackEnd back_end) {
  return back_end == TBackEnd::kPostgres && c.pg_sql ? c.pg_sql : c.sql;
}

// The answer of the hand-written SQL: its rows, or for a statement that writes, the rows
// of its check before and after it.
struct HandAnswer {
  TRows before;
  TRows rows;
};

HandAnswer RunHandWritten(const TMdqCase& c, TBackEnd back_end) {
  ScriptRunner runner(back_end);
  HandAnswer answer;
  if (c.check_sql) answer.before = runner.Run(c.check_sql);
  answer.rows = runner.Run(HandSql(c, back_end), c.params);
  if (c.check_sql) answer.rows = runner.Run(c.check_sql);
  return answer;
}

class MdqCaseTable : public ::testing::TestWithParam<TMdqCase> {
 protected:
  static void TearDownTestSuite();
};

// A typo in a statement of the table shows here, not first on the day the processor runs it.
TEST_P(MdqCaseTable, StatementParsesIntoTheKindOfItsHandWrittenSql) {
  const TMdqCase& c = GetParam();
  std::unique_ptr<md_expr::TMDQParser> parser;
  try {
    parser = Parsed(c);
  } catch (const Exception& e) {
    FAIL() << AnsiToUtf8(e.Message());
  }
  if (HasFatalFailure()) return;
  const auto* root = parser->GetRoot();
  ASSERT_NE(root, nullptr);
  const std::string sql = c.sql;
  if (sql.starts_with("insert")) {
    ASSERT_NE(root->SerializeBlock(), nullptr);
    EXPECT_GT(root->SerializeBlock()->GetCount(), 0);
  } else if (sql.starts_with("delete")) {
    ASSERT_NE(root->DeleteBlock(), nullptr);
  } else {
    ASSERT_NE(root->SelectBlock(), nullptr);
    EXPECT_GT(root->SelectBlock()->GetCount(), 0);
  }
  const bool has_where = std::string(c.mdq).find(" where ") != std::string::npos;
  if (root->WhereBlock() != nullptr) {
    EXPECT_EQ(root->WhereBlock()->GetCount() > 0, has_where);
  }
}

// The universe of the sample shop, read from its documents once per suite.
class SampleUniverse {
 public:
  static TMDUniverse& Get() {
    if (!universe_) {
      CacheClear();
      universe_ = std::make_unique<TMDUniverse>();
      UseMetaStorage(*universe_, TMDOMetaStorageDirect::CreateOn(std::string(QEL_SAMPLE_MDMETA) + "/"));
      universe_->LoadFromFile("sample.mdu");
    }
    return *universe_;
  }
  static void Release() {
    universe_.reset();
    CacheClear();
  }

 private:
  static inline std::unique_ptr<TMDUniverse> universe_;
};

// Every member of the statement names functions, objects and attributes the universe has.
TEST_P(MdqCaseTable, MembersNameWhatTheUniverseHolds) {
  const TMdqCase& c = GetParam();
  const auto parser = Parsed(c);
  const auto* root = parser->GetRoot();
  std::vector<std::string> members;
  if (root->SelectBlock())
    for (int32_t i = 0; i < root->SelectBlock()->GetCount(); ++i)
      members.push_back(root->SelectBlock()->GetMember(i)->ExpressionText());
  if (root->SerializeBlock())
    for (int32_t i = 0; i < root->SerializeBlock()->GetCount(); ++i)
      members.push_back(root->SerializeBlock()->GetChild(i)->GetText());
  // A delete names the object it deletes from, or one of its attributes.
  if (root->DeleteBlock()) {
    const std::string target = root->DeleteBlock()->GetChild(0)->GetText();
    if (SampleUniverse::Get().GetObject(target, false) == nullptr) members.push_back(target);
  }
  for (const std::string& member : members) {
    TMDExprParser check(SampleUniverse::Get(), "");
    check.CheckNames = true;
    try {
      check.Parse(member);
    } catch (const Exception& e) {
      ADD_FAILURE() << member << ": " << AnsiToUtf8(e.Message());
    }
  }
}

void MdqCaseTable::TearDownTestSuite() { SampleUniverse::Release(); }

// The check above bites: a misspelt attribute or function is refused.
TEST_F(MdqCaseTable, AMisspeltMemberIsRefused) {
  for (const char* member : {"sum(orders.quantty)", "customers.city.town", "summ(orders.quantity)"}) {
    TMDExprParser check(SampleUniverse::Get(), "");
    check.CheckNames = true;
    EXPECT_THROW(check.Parse(member), Exception) << member;
  }
}

// A query view asks for the script twice per request: Prepare, then GetSQL once the
// request's values are in. The second answer, which GetSQL takes from Prepare when nothing
// changed, is the text a generation anew writes.
// Counts the generations it runs.
class CountingProcessor : public TMDProcessor {
 public:
  void Generate(std::string& text) override {
    ++generations;
    TMDProcessor::Generate(text);
  }
  int generations = 0;
};

TEST_P(MdqCaseTable, GetSqlAfterPrepareAnswersWhatANewGenerationWrites) {
  const TMdqCase& c = GetParam();
  CountingProcessor taken;
  CountingProcessor regenerated;
  std::string prepared, taken_text, regenerated_text;
  for (TMDProcessor* processor : {&taken, &regenerated}) {
    processor->SetUniverse(&SampleUniverse::Get());
    processor->SetQueryText(Utf8ToAnsi(c.mdq));
    try {
      processor->Prepare(prepared);
    } catch (const Exception& e) {
      if (e.Message() == "The script of a multidimensional select is not generated yet")
        GTEST_SKIP() << mdq_diff::kGenerationPending;
      throw;
    }
  }
  taken.GetSQL(taken_text);
  // A select without prompts is written once: GetSQL takes what Prepare wrote.
  if (c.params.empty() && taken.Mode == kQuerySelect) {
    EXPECT_EQ(taken.generations, 1);
  }
  regenerated.Changed();
  regenerated.GetSQL(regenerated_text);
  EXPECT_EQ(taken_text, regenerated_text);
  // Taken once: the next call writes the text anew, and the same.
  taken.GetSQL(taken_text);
  EXPECT_EQ(taken_text, regenerated_text);
}

// What the text Prepare wrote does not hold makes GetSQL write it anew: a change of the
// conditions, of the no-filter flag, a query marked dirty, a prompt's value.
TEST_F(MdqCaseTable, GetSqlAfterPrepareWritesAnewWhatChanged) {
  struct Change {
    const char* name;
    const char* mdq;
    std::function<void(TMDProcessor&)> change;
    const char* written;  // a text the new script holds
  };
  const std::vector<Change> changes = {
      {"condition", "select customers.customers.name where customers.city.city = 'Porto'",
       [](TMDProcessor& q) { q.GetConditions().GetItem(0).SetValue("'Lisboa'"); }, "Lisboa"},
      {"no filter", "select customers.customers.name", [](TMDProcessor& q) { q.SetNoFilter(true); },
       "#nofilter()"},
      {"dirty", "select customers.customers.name",
       [](TMDProcessor& q) {
         q.EmitComments = 1;
         q.MarkDirty();
       },
       "//"},
      {"prompt", "select customers.customers.name where customers.city.city = prompt('city')",
       [](TMDProcessor& q) { q.GetPrompts().GetItem(0).SetValue(Variant(std::string("Por%"))); }, "#replacet("},
  };
  for (const Change& change : changes) {
    TMDProcessor query;
    query.SetUniverse(&SampleUniverse::Get());
    query.SetQueryText(change.mdq);
    std::string prepared, written;
    query.Prepare(prepared);
    change.change(query);
    query.GetSQL(written);
    EXPECT_EQ(prepared.find(change.written), std::string::npos) << change.name << ":\n" << prepared;
    EXPECT_NE(written.find(change.written), std::string::npos) << change.name << ":\n" << written;
  }
}

TEST(MdqCaseTableNames, AreUniqueAndEveryWriteHasACheck) {
  std::set<std::string> names;
  for (const TMdqCase& c : MdqCases()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    const std::string sql = c.sql;
    EXPECT_EQ(c.check_sql != nullptr, !sql.starts_with("select")) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MdqCaseTable, ::testing::ValuesIn(MdqCases()), ParamName());

class HandWrittenSql : public ::testing::TestWithParam<TMdqCase> {
 protected:
  static void SetUpTestSuite() { SampleDatabases::Seed(); }
  static void TearDownTestSuite() { SampleDatabases::CloseConnections(); }
};

// Both back ends answer the hand-written query with rows, one column per member of the
// statement, and with the same rows: the reference is the same whichever database the
// generated script will run on.
TEST_P(HandWrittenSql, AnswersTheSameRowsOnBothBackEnds) {
  const TMdqCase& c = GetParam();
  for (TBackEnd back_end : {TBackEnd::kFirebird, TBackEnd::kPostgres})
    ASSERT_EQ(SampleDatabases::Failure(back_end), "") << BackEndName(back_end);
  HandAnswer firebird, postgres;
  try {
    firebird = RunHandWritten(c, TBackEnd::kFirebird);
    postgres = RunHandWritten(c, TBackEnd::kPostgres);
  } catch (const Exception& e) {
    FAIL() << AnsiToUtf8(e.Message());
  }
  ASSERT_FALSE(firebird.rows.empty());
  if (c.check_sql) {
    EXPECT_NE(mdq_diff::CompareRows(firebird.before, firebird.rows, {}), "") << "the write changed nothing";
  } else {
    const auto parser = Parsed(c);
    EXPECT_EQ(static_cast<int32_t>(firebird.rows.front().size()), parser->GetRoot()->SelectBlock()->GetCount());
  }
  const mdq_diff::TRowCompareOptions options{.ordered = c.ordered, .tolerance = c.tolerance};
  EXPECT_EQ(mdq_diff::CompareRows(firebird.rows, postgres.rows, options), "")
      << "seed " << SampleDatabases::Seed();
}

INSTANTIATE_TEST_SUITE_P(Cases, HandWrittenSql, ::testing::ValuesIn(MdqCases()), ParamName());

struct GeneratedCase {
  TMdqCase mdq;
  TBackEnd back_end;
  std::string name;
};

void PrintTo(const GeneratedCase& c, std::ostream* out) { *out << c.name << ": " << c.mdq.mdq; }

std::vector<GeneratedCase> GeneratedCases() {
  std::vector<GeneratedCase> cases;
  for (TBackEnd back_end : {TBackEnd::kFirebird, TBackEnd::kPostgres})
    for (const TMdqCase& c : MdqCases())
      cases.push_back({c, back_end, std::string(c.name) + "_" + BackEndName(back_end)});
  return cases;
}

class GeneratedScript : public ::testing::TestWithParam<GeneratedCase> {
 protected:
  static void TearDownTestSuite() {
    SampleDatabases::CloseConnections();
    SampleUniverse::Release();
  }
};

// Statements the generation does not answer right yet, with what goes wrong: each comes
// off this list with the mend that makes it answer.
// Running aggregates (rank, rsum and their kin) and expressions over measures or over
// attributes are computed over the rows the script answers, by the query view that asked
// for them.
bool ComputedByTheView(TMDProcessor& query) {
  for (int32_t i = 0; i < query.GetMemberCount(); ++i) {
    TMDQueryMember& member = query.GetMember(i);
    if (member.RunningKind != 0 || member.GetIsCompound()) return true;
  }
  return false;
}

// A measure that only a condition names is a column of the answer that the view hides
// from its clients: the script answers more columns than the statement names.
bool AnswersHiddenColumns(const TMdqCase& c) {
  const auto parser = Parsed(c);
  const auto* select = parser->GetRoot()->SelectBlock();
  if (select == nullptr || std::string(c.mdq).find(" where ") == std::string::npos) return false;
  TMDProcessor query;
  query.SetUniverse(&SampleUniverse::Get());
  query.SetQueryText(Utf8ToAnsi(c.mdq));
  std::string script;
  query.GetSQL(script);
  return static_cast<int32_t>(query.OutputNames.size()) > select->GetCount();
}

// The names of the statement's first members in the order a client that reads by position
// meets them: its dimensions, then its measures, each in the statement's order.
std::vector<std::string> AnsweredOrder(TMDProcessor& query, int32_t columns) {
  std::vector<std::string> names;
  for (const uint8_t fact : {0, 1}) {
    for (int32_t i = 0; i < columns; ++i)
      if (query.GetMember(i).IsFact() == fact) names.push_back(AnsiUpperCase(query.GetMember(i).GetName()));
  }
  return names;
}

// A statement with members the view computes or hides goes the way the gateway sends it
// (the view's request, the script on the back end, the view's refresh of the answer) and
// the answer's columns are read in the statement's order. Nothing for other statements.
std::optional<TRows> AnswerThroughQueryView(const TMdqCase& c, TBackEnd back_end, std::string& script) {
  TMDProcessor query;
  query.SetUniverse(&SampleUniverse::Get());
  query.SetQueryText(Utf8ToAnsi(c.mdq));
  if (!ComputedByTheView(query) && !AnswersHiddenColumns(c)) return std::nullopt;
  // The statement's columns are its first members; members made for them come after.
  const int32_t columns = std::min(query.GetMemberCount(), Parsed(c)->GetRoot()->SelectBlock()->GetCount());
  std::vector<std::string> names;
  for (int32_t i = 0; i < columns; ++i) names.push_back(query.GetMember(i).GetName());
  TqelMDQueryView view;
  view.SetMDQuery(&query);
  view.Prepare();
  query.GetSQL(script);
  ScriptRunner runner(back_end);
  const std::unique_ptr<TqelRecordset> answer = runner.RunToRecordset(script);
  view.RefreshFromResult(*answer);
  std::vector<int32_t> fields;
  for (const std::string& name : names) fields.push_back(answer->GetFieldIndex(name));
  // Read by name here, the columns still come as a client that reads them by position
  // expects: dimensions, then measures, each in the statement's order.
  std::vector<int32_t> found;
  for (const std::string& name : AnsweredOrder(query, columns))
    if (const int32_t field = answer->GetFieldIndex(name); field >= 0) found.push_back(field);
  if (!std::is_sorted(found.begin(), found.end()))
    ADD_FAILURE() << "the answer's columns are out of the statement's order";
  TRows rows;
  answer->First();
  for (int32_t n = 0; n < answer->GetRecordCount(); ++n, answer->Next()) {
    mdq_diff::TRow row;
    for (int32_t field : fields) {
      const Variant value = field < 0 || answer->IsFieldNull(field) ? Variant::Null() : answer->GetFieldValue(field);
      row.push_back(value.IsNull() ? "<null>" : VarToText(value));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The script the processor writes for the statement answers what the hand-written SQL
// answers on the same database.
TEST_P(GeneratedScript, AnswersTheRowsOfTheHandWrittenSql) {
  const GeneratedCase& c = GetParam();
  std::optional<std::string> script =
      mdq_diff::GenerateMdqScript(SampleUniverse::Get(), c.mdq.mdq, c.mdq.params, c.mdq.prepared);
  if (!script) GTEST_SKIP() << mdq_diff::kGenerationPending;
  ASSERT_EQ(SampleDatabases::Failure(c.back_end), "");
  const HandAnswer expected = RunHandWritten(c.mdq, c.back_end);
  HandAnswer generated;
  if (std::optional<TRows> viewed = AnswerThroughQueryView(c.mdq, c.back_end, *script)) {
    generated.rows = std::move(*viewed);
  } else {
    ScriptRunner runner(c.back_end);
    generated.rows = runner.Run(*script, c.mdq.params);
    if (c.mdq.check_sql) generated.rows = runner.Run(c.mdq.check_sql);
  }
  const mdq_diff::TRowCompareOptions options{.ordered = c.mdq.ordered, .tolerance = c.mdq.tolerance};
  EXPECT_EQ(mdq_diff::CompareRows(expected.rows, generated.rows, options), "")
      << "seed " << SampleDatabases::Seed() << "\nscript:\n" << *script;
}

INSTANTIATE_TEST_SUITE_P(Cases, GeneratedScript, ::testing::ValuesIn(GeneratedCases()), ParamName());

// Statements whose measures the script computes in levels of their own (totals, other
// levels, the extreme of a group, unions, aggregates over aggregates) or over such
// measures, each placed before or between plain members: a client that reads the answer
// by position meets the statement's dimensions, then its measures, each in their order.
struct ColumnOrderCase {
  const char* name;
  const char* mdq;
};

void PrintTo(const ColumnOrderCase& c, std::ostream* out) { *out << c.name << ": " << c.mdq; }

const std::vector<ColumnOrderCase>& ColumnOrderCases() {
  static const std::vector<ColumnOrderCase> cases = {
      {"TopTotalBeforeTheMeasure",
       "select customers.city.city, sum(orders.quantity){l:_top} as all_qty, sum(orders.quantity) as qty"},
      {"ShareOfTheTopTotalBeforeTheMeasure",
       "select customers.city.city, sum(orders.quantity) / sum(orders.quantity){l:_top} as share, "
       "sum(orders.quantity) as qty"},
      {"ShareOfTheTopTotalBetweenMeasures",
       "select customers.city.city, count(orders.id) as n, "
       "sum(orders.quantity) / sum(orders.quantity){l:_top} as share, sum(orders.quantity) as qty"},
      {"CityLevelBeforeTheMeasure",
       "select customers.customers.name, sum(orders.quantity){l:customers.city.city} as city_qty, "
       "sum(orders.quantity) as qty"},
      {"IncludedLevelBetweenMeasures",
       "select customers.customers.name, count(orders.id) as n, "
       "sum(orders.quantity){l:+customers.city.city} as city_qty, sum(orders.quantity) as qty"},
      {"ExtremeOfAGroupBeforeTheMeasure",
       "select products.name, sum(orders.quantity){l:~,>orders.created} as last_qty, count(orders.id) as n"},
      {"UnionBetweenMeasures",
       "select products.name, count(orders.id) as n, union(sum(orders.quantity), sum(products.stock)) as units, "
       "sum(orders.quantity) as qty"},
      {"NestedAggregateAfterACount",
       "select customers.city.city, count(customers.customers.id) as n, "
       "max(sum(orders.quantity){l:customers.customers.id}) as best"},
      {"NestedAggregateBetweenMeasures",
       "select customers.city.city, sum(orders.quantity) as qty, "
       "avg(sum(orders.quantity){l:customers.customers.id}) as mean_qty, count(orders.id) as n"},
      {"ExpressionOverLevelsAfterACount",
       "select customers.city.city, count(orders.id) as n, "
       "count(customers.customers.id) + sum(orders.quantity) as x"},
      {"MeasureOfAnotherObjectBeforeTheOrders",
       "select customers.city.city, sum(products.stock) as stock, sum(orders.quantity) as qty"},
      {"CustomersCountBeforeTheOrders",
       "select products.name, count(customers.customers.id) as customers, sum(orders.quantity) as qty"},
      {"MeasureBeforeTheDimensions",
       "select sum(orders.quantity) as qty, customers.city.city, count(orders.id) as n, products.name"},
      {"LevelMeasureBeforeTheDimension",
       "select sum(orders.quantity){l:customers.city.city} as city_qty, customers.customers.name, "
       "sum(orders.quantity) as qty"},
  };
  return cases;
}

class ColumnOrder : public ::testing::TestWithParam<std::tuple<ColumnOrderCase, TBackEnd>> {
 protected:
  static void TearDownTestSuite() {
    SampleDatabases::CloseConnections();
    SampleUniverse::Release();
  }
};

TEST_P(ColumnOrder, AnswerKeepsTheStatementsOrder) {
  const auto& [c, back_end] = GetParam();
  ASSERT_EQ(SampleDatabases::Failure(back_end), "");
  TMDProcessor query;
  query.SetUniverse(&SampleUniverse::Get());
  std::string script;
  std::vector<std::string> statement;
  try {
    query.SetQueryText(Utf8ToAnsi(c.mdq));
    const int32_t columns = Parsed({.name = c.name, .mdq = c.mdq, .sql = ""})->GetRoot()->SelectBlock()->GetCount();
    statement = AnsweredOrder(query, columns);
    query.GetSQL(script);
  } catch (const Exception& e) {
    FAIL() << AnsiToUtf8(e.Message());
  }
  std::unique_ptr<TqelRecordset> answer;
  try {
    answer = ScriptRunner(back_end).RunToRecordset(script);
  } catch (const Exception& e) {
    FAIL() << AnsiToUtf8(e.Message()) << "\nscript:\n" << script;
  }
  ASSERT_NE(answer->GetFieldDefs(), nullptr);
  // Columns of members the statement does not name (helpers of its measures) may stand
  // anywhere; the statement's own come in its order.
  std::vector<std::string> answered;
  std::string all;
  for (int32_t i = 0; i < answer->GetFieldDefs()->GetCount(); ++i) {
    const std::string name = AnsiUpperCase(answer->GetFieldDefs()->GetItem(i).Name());
    all += (all.empty() ? "" : ", ") + name;
    if (std::find(statement.begin(), statement.end(), name) != statement.end()) answered.push_back(name);
  }
  EXPECT_EQ(answered, statement) << "answer's columns: " << all << "\nscript:\n" << script;
}

INSTANTIATE_TEST_SUITE_P(Cases, ColumnOrder,
                         ::testing::Combine(::testing::ValuesIn(ColumnOrderCases()),
                                            ::testing::Values(TBackEnd::kFirebird, TBackEnd::kPostgres)),
                         [](const ::testing::TestParamInfo<std::tuple<ColumnOrderCase, TBackEnd>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  BackEndName(std::get<1>(info.param));
                         });

// The customers with their pictures as a detail table: a delete of customers removes the
// pictures of the customers it picks first, then the customers, on each back end as the
// hand-written statements do. The orders of those customers go first, by hand, so that
// their keys may go.
class DeleteWithADetailTable : public ::testing::TestWithParam<TBackEnd> {
 protected:
  static void SetUpTestSuite() { SampleDatabases::Seed(); }
  static void TearDownTestSuite() { SampleDatabases::CloseConnections(); }

  // The script of "delete customers where city = 'Faro'" over the sample universe, whose
  // customers get the detail table `add_detail` adds.
  static std::string DeleteScript(const std::function<void(TMDUniverse&)>& add_detail) {
    TMDUniverse universe;
    UseMetaStorage(universe, TMDOMetaStorageDirect::CreateOn(std::string(QEL_SAMPLE_MDMETA) + "/"));
    universe.LoadFromFile("sample.mdu");
    add_detail(universe);
    TMDProcessor processor;
    processor.SetUniverse(&universe);
    processor.SetQueryText("delete customers where customers.city.city = 'Faro'");
    std::string script;
    processor.GetSQL(script);
    return script;
  }

  // After `prepare`, the generated script leaves the customers and their pictures as the
  // hand-written deletes do (each run is rolled back).
  static void ExpectTheHandWrittenDelete(TBackEnd back_end, const std::string& script, const std::string& prepare,
                                         const std::string& hand_written) {
    const char* check =
        "select count(c.ID), sum(case when c.CITY = 'Faro' then 1 else 0 end), count(p.CUSTOMER_ID) "
        "from CUSTOMERS c left join CUSTOMER_PHOTOS p on p.CUSTOMER_ID = c.ID";
    TRows before, expected, generated;
    try {
      {
        ScriptRunner runner(back_end);
        runner.Run(prepare);
        before = runner.Run(check);
        runner.Run(hand_written);
        expected = runner.Run(check);
      }
      ScriptRunner runner(back_end);
      runner.Run(prepare);
      runner.Run(script);
      generated = runner.Run(check);
    } catch (const Exception& e) {
      FAIL() << AnsiToUtf8(e.Message()) << "\nscript:\n" << script;
    }
    EXPECT_NE(mdq_diff::CompareRows(before, expected, {}), "") << "the hand-written delete changed nothing";
    EXPECT_EQ(mdq_diff::CompareRows(expected, generated, {}), "")
        << "seed " << SampleDatabases::Seed() << "\nscript:\n"
        << script;
  }
};

TEST_P(DeleteWithADetailTable, RemovesTheDetailRowsThenTheKeyRows) {
  const TBackEnd back_end = GetParam();
  ASSERT_EQ(SampleDatabases::Failure(back_end), "");
  CacheClear();
  const std::string script =
      DeleteScript([](TMDUniverse& universe) { model_test::AddCustomersDetailTable(universe, "CUSTOMER_PHOTOS"); });
  const std::string prepare =
      "insert into CUSTOMER_PHOTOS (CUSTOMER_ID) select ID from CUSTOMERS;\r\n"
      "delete from ORDERS where CUSTOMER_ID in (select ID from CUSTOMERS where CITY = 'Faro');\r\n";
  ExpectTheHandWrittenDelete(back_end, script, prepare,
                             "delete from CUSTOMER_PHOTOS where CUSTOMER_ID in (select ID from CUSTOMERS where CITY = "
                             "'Faro');\r\ndelete from CUSTOMERS where CITY = 'Faro'");
  CacheClear();
}

// The same customers and pictures as one object without a key, its two tables joined one
// to one: each table's rows go by the columns of it that the object's attributes read.
TEST_P(DeleteWithADetailTable, WithoutAKeyGoesTableByTable) {
  const TBackEnd back_end = GetParam();
  ASSERT_EQ(SampleDatabases::Failure(back_end), "");
  CacheClear();
  std::string script;
  try {
    script = DeleteScript([](TMDUniverse& universe) {
      TMDO& customers = model_test::AddCustomersDetailTable(
          universe, "CUSTOMER_PHOTOS", "1-1", {.name = "pictured", .field = "CUSTOMER_ID", .data_type = 3});
      customers.GetLevels().GetByName("customers").KeyAttribute = "OID";
      ASSERT_EQ(customers.GetKeyAttribute(), nullptr);
    });
  } catch (const Exception& e) {
    FAIL() << AnsiToUtf8(e.Message());
  }
  // Customers without a picture are no instance of the object: the join of its tables
  // leaves them out, and they stay.
  const std::string prepare =
      "insert into CUSTOMER_PHOTOS (CUSTOMER_ID) select ID from CUSTOMERS where mod(ID, 2) = 0;\r\n"
      "delete from ORDERS where CUSTOMER_ID in (select ID from CUSTOMERS where CITY = 'Faro');\r\n";
  ExpectTheHandWrittenDelete(back_end, script, prepare,
                             "delete from CUSTOMER_PHOTOS where CUSTOMER_ID in (select ID from CUSTOMERS where CITY = "
                             "'Faro');\r\ndelete from CUSTOMERS where CITY = 'Faro' and mod(ID, 2) = 0");
  CacheClear();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, DeleteWithADetailTable, ::testing::Values(TBackEnd::kFirebird, TBackEnd::kPostgres),
                         [](const ::testing::TestParamInfo<TBackEnd>& info) { return BackEndName(info.param); });

}  // namespace
}  // namespace qel::test
