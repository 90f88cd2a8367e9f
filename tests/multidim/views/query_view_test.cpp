// The query view over a processor whose generation is given (a fixed script): the field
// types of model data types, the request it builds (pass-through parameters, prompt
// parameters, result definitions with their flags and calculated running aggregates), the
// values it hands the processor, the query log and what it does to an answer.
#include "multidim/views/query_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "foundation/ansi.h"
#include "multidim/documents/meta_loader.h"
#include "multidim/model/model_fixture.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "multidim/storage/meta_storage_direct.h"
#include "multidim/storage/parsed_file_cache.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_convert.h"
#include "platform/temp_folder.h"

namespace qel {
namespace {

// Builds small queries in memory, lets a view prepare them, and checks what the view exposes: its
// requested fields, its parameter recordset, its log file and the recordsets it refreshes. Most
// tests share the QueryViewTest fixture, where the script is a constant and the members come from
// two helpers. The order is fixed: members and prompts first, then Prepare, then a parameter row
// with values, then ExecuteRequest. Answers are built by hand and go to RefreshFromResult. The
// last test swaps in the real processor over the sample model, so its column names come from a
// generated script.
constexpr char kScript[] = "select CITY from CUSTOMERS";

// The processor with its generation answered by a fixed script.
class TFixedScript : public TMDProcessor {
 public:
  // Does not touch the counter, so generations counts GetSQL calls alone.
  void Prepare(std::string& text) override { text = kScript; }
  void GetSQL(std::string& text) override {
    ++generations;
    text = kScript;
  }
  int generations = 0;
};

// The first two values after the label go into SetSymbolType; the rest are what the definition
// must then report.
struct SymbolType {
  const char* label;
  uint8_t data_type;
  int32_t size;
  char letter;
  uint16_t expected_size;
  uint8_t decimals;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of SymbolType.
// Failures then show the label instead of the raw bytes of the struct.
void PrintTo(const SymbolType& type, std::ostream* os) { *os << type.label; }

class SymbolTypes : public ::testing::TestWithParam<SymbolType> {};

TEST_P(SymbolTypes, FollowTheModelType) {
  TQELSymbolDefs defs;
  TQELSymbolDef& definition = defs.AddSymbol("x");
  SetSymbolType(GetParam().data_type, GetParam().size, definition);
  EXPECT_EQ(definition.Format(), GetParam().letter);
  EXPECT_EQ(definition.Size(), GetParam().expected_size);
  // Decimals are compared for numbers alone; the 0 in the other rows of the table is filler and
  // asserts nothing.
  if (GetParam().letter == 'N') {
    EXPECT_EQ(definition.Decimals(), GetParam().decimals);
  }
}

// Only the String row gives a size, and it comes back unchanged: 40 in, 40 out. The others pass 0
// and get the size of their type, such as 15 with 7 decimals for Currency. Date and DateTime both
// end as 'D' with size 10, and Memo shares the letter 'A' with String but keeps size 0.
const SymbolType kTypes[] = {
    {"String", 1, 40, 'A', 40, 0},  {"Integer", 3, 0, 'N', 8, 0}, {"Boolean", 5, 0, 'B', 1, 0},
    {"Currency", 7, 0, 'N', 15, 7}, {"Date", 9, 0, 'D', 10, 0},  {"Time", 10, 0, 'T', 8, 0},
    {"DateTime", 11, 0, 'D', 10, 0}, {"Blob", 15, 0, 'I', 0, 0},  {"Memo", 16, 0, 'A', 0, 0},
    {"Dataset", 29, 0, 'R', 0, 0},
};
// The labels become part of the test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Types, SymbolTypes, ::testing::ValuesIn(kTypes),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SymbolTypesUndefined, RaiseWithTheCaption) {
  TQELSymbolDefs defs;
  TQELSymbolDef& definition = defs.AddSymbol("x");
  // The caption has to be set before the call, because the error message ends with it.
  definition.SetStoredCaption("Cidade");
  try {
    SetSymbolType(0, 0, definition);
    FAIL();
  } catch (const EMDQueryViewError& e) {
    EXPECT_EQ(std::string(e.what()), Ansi("Tipo do atributo não definido:Cidade"));
  }
}

class QueryViewTest : public ::testing::Test {
 protected:
  // An executing view writes its log in the current folder: each test runs in one of its own.
  QueryViewTest() : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder.Path());
    query.SetUniverse(&universe);
    view.SetMDQuery(&query);
  }
  // The body runs before the members are destroyed, so the temporary folder is no longer the
  // current one when its own destructor runs.
  ~QueryViewTest() override { std::filesystem::current_path(before_); }

  // Returns the member inside the query, so a test can set further properties on it before the
  // view prepares.
  TMDDimQueryMember& Dimension(const std::string& name, uint8_t type, int32_t size) {
    TMDDimQueryMember& member = query.AddDim();
    member.Name = name;
    member.Caption = name + " caption";
    member.DataType = type;
    member.DataSize = size;
    return member;
  }
  // Data type 3 is the Integer row of the type table, so a fact is requested as an 'N' field
  // unless the test changes it.
  TMDFactQueryMember& Fact(const std::string& name) {
    TMDFactQueryMember& member = query.AddFact();
    member.Name = name;
    member.DataType = 3;
    member.Aggregation = 2;
    return member;
  }
  const TQELSymbolDef& Requested(const std::string& name) {
    const int32_t index = view.RequestedFields().IndexOf(name);
    // A fatal assertion cannot be used in a function that returns a value. A missing name is
    // therefore recorded as a failure and item 0 stands in, so the checks that follow compare
    // against the wrong field.
    EXPECT_GE(index, 0) << name;
    return view.RequestedFields().GetItem(index < 0 ? 0 : index);
  }

  std::filesystem::path before_;
  testing::TempFolder folder;
  // The declaration order matters: query holds a pointer to universe and view one to query, and
  // members are destroyed in reverse, so each user goes before what it points to.
  model_test::TTestUniverse universe;
  TFixedScript query;
  TqelMDQueryView view;
};

TEST_F(QueryViewTest, AQueryWithoutMembersOrConditionsIsRefused) {
  try {
    view.Prepare();
    FAIL();
  } catch (const EMDQueryViewError& e) {
    EXPECT_EQ(std::string(e.what()), Ansi("Nenhum atributo foi escolhido para consulta."));
  }
}

TEST_F(QueryViewTest, ItsMethodIsThePassthroughAlone) {
  EXPECT_NO_THROW(view.SetTransaction("qelsystem.direct.passthrough"));
  EXPECT_THROW(view.SetTransaction("sample.customers.list"), EMDQueryViewError);
}

// Each member differs in one respect that shows in its flags. The hidden ID lacks 0x0002 and
// carries 0x0400 as a level key, NAME with origin 3 has no flags at all, and 0x0100 appears on
// CITY, the one ordered member.
TEST_F(QueryViewTest, ResultDefinitionsDescribeTheMembers) {
  TMDDimQueryMember& city = Dimension("CITY", 1, 40);
  city.OrderingActive = 1;
  city.Alias = "cidade";
  TMDDimQueryMember& hidden = Dimension("ID", 3, 0);
  hidden.Visible = 0;
  hidden.IsLevelKey = 1;
  TMDDimQueryMember& detail = Dimension("NAME", 1, 60);
  detail.Origin = 3;
  Fact("QTY");
  view.Prepare();
  ASSERT_TRUE(view.Prepared());
  EXPECT_EQ(view.CommandText(), kScript);

  const TQELSymbolDef& shown = Requested("CITY");
  EXPECT_EQ(shown.Flags(), 0x0002 | 0x0100);
  EXPECT_EQ(shown.CrossTab(), 1);
  EXPECT_EQ(shown.Format(), 'A');
  EXPECT_EQ(shown.Size(), 40 + 11);  // ordered texts carry their ordering key
  EXPECT_EQ(shown.GetAlias(), "cidade");
  EXPECT_EQ(shown.GetStoredCaption(), "CITY caption");
  EXPECT_EQ(Requested("ID").Flags(), 0x0400);
  EXPECT_EQ(Requested("NAME").CrossTab(), 0);
  EXPECT_EQ(Requested("NAME").Flags(), 0);
  EXPECT_EQ(Requested("QTY").Flags(), 0x0002);
  EXPECT_EQ(Requested("QTY").Format(), 'N');
  // The pass-through's own parameters go hidden.
  const TQELSymbolDefs& params = *view.Params().GetFieldDefs();
  // The query has no prompts, so these two are the whole list. The check is fatal because the next
  // lines read by index.
  ASSERT_EQ(params.GetCount(), 2);
  EXPECT_EQ(params.GetItem(0).Name(), "DATASOURCE");
  EXPECT_EQ(params.GetItem(1).Name(), "SCRIPT");
  EXPECT_EQ(params.GetItem(0).Flags() & 0x0002, 0);
}

// One running aggregate: its kind and break expressions go into the fact, and expression is the
// formula the view must write for it.
struct Running {
  const char* label;
  uint8_t kind;
  std::vector<std::string> breaks;
  const char* expression;
};

void PrintTo(const Running& running, std::ostream* os) { *os << running.label; }

class RunningAggregates : public QueryViewTest, public ::testing::WithParamInterface<Running> {};

TEST_P(RunningAggregates, AreCalculatedFields) {
  TMDDimQueryMember& city = Dimension("CITY", 1, 40);
  // Breaks name a member by its expression, not by its name; this text is what the
  // "customers.city" breaks of the table have to match.
  city.SourceExpression = "customers.city";
  city.Expression = "customers.city";
  city.LevelName = "city";
  Dimension("MONTH", 3, 0).LevelName = "month";
  TMDFactQueryMember& running = Fact("RUN");
  running.RunningKind = GetParam().kind;
  running.Breaks = GetParam().breaks;
  // The measure itself moves to a hidden helper field, _aux_RUN, and the formula of RUN refers to
  // that helper.
  running.SqlExpression = "QTY";
  view.Prepare();
  EXPECT_EQ(Requested("RUN").CalcExpression(), GetParam().expression);
  EXPECT_EQ(Requested("RUN").ProjectionType(), 5);
  EXPECT_EQ(Requested("_aux_RUN").CalcExpression(), "QTY");
  EXPECT_EQ(Requested("_aux_RUN").Flags() & 0x0002, 0);
}

const Running kRunning[] = {
    {"Rank", 1, {"customers.city"}, "RANK(_aux_RUN,[CITY])"},
    {"DenseRank", 3, {}, "DRANK(_aux_RUN,[])"},
    {"RunningSumOverAll", 2, {}, "RSUM(_aux_RUN,[CITY,MONTH],[])"},
    {"RunningSumByCity", 2, {"customers.city"}, "RSUM(_aux_RUN,[MONTH,CITY],[MONTH])"},
    {"DenseRunningSum", 5, {}, "DRSUM(_aux_RUN,[CITY,MONTH],[])"},
};
INSTANTIATE_TEST_SUITE_P(Kinds, RunningAggregates, ::testing::ValuesIn(kRunning),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(QueryViewTest, ABreakOnNoMemberIsRefused) {
  Dimension("CITY", 1, 40);
  TMDFactQueryMember& running = Fact("RUN");
  running.RunningKind = 2;
  // CITY has no expression here, so nothing can match; the message repeats this text as given.
  running.Breaks = {"customers.nothing"};
  try {
    view.Prepare();
    FAIL();
  } catch (const EMDQueryViewError& e) {
    EXPECT_EQ(std::string(e.what()),
              Ansi("Erro: Função RSum() faz referência de quebra a atributo não existente:customers.nothing"));
  }
}

TEST_F(QueryViewTest, PromptsBecomeParametersAndTheirValuesGoBack) {
  Dimension("CITY", 1, 40);
  TMDPrompt& range = query.GetPrompts().AddPrompt();
  range.VariableName = "periodo";
  // Kind 2 is a range: one prompt yields two parameters, periodo_start and periodo_end, the first
  // captioned "Data" plus "Inicial".
  range.Kind = 2;
  range.Info.Kind = 2;
  range.Info.Caption = "Data";
  range.Info.DataType = 9;
  // The reference to the first prompt is read again after this call, so adding a prompt must not
  // move the earlier ones.
  TMDPrompt& list = query.GetPrompts().AddPrompt();
  list.VariableName = "cidades";
  list.Kind = 1;
  list.Info.Kind = 2;
  list.Info.DataType = 1;
  list.Info.Size = 40;
  // No Info.Caption is set for this prompt, so the parameter's caption has to come from here.
  list.Texts[0] = "Cidades";
  view.Prepare();
  const TQELSymbolDefs& params = *view.Params().GetFieldDefs();
  ASSERT_GE(params.IndexOf("periodo_start"), 0);
  EXPECT_EQ(params.GetItem(params.IndexOf("periodo_start")).GetStoredCaption(), "Data Inicial");
  EXPECT_EQ(params.GetItem(params.IndexOf("periodo_end")).Format(), 'D');
  ASSERT_GE(params.IndexOf("cidades"), 0);
  EXPECT_EQ(params.GetItem(params.IndexOf("cidades")).GetStoredCaption(), "Cidades");

  TqelRecordset& call = view.Params();
  // Values need a row to go into, and the row can be added only once Prepare has defined the
  // fields.
  call.Append();
  call.StoreFieldValue(params.IndexOf("cidades"), Variant(std::string("Porto, Lisboa")));
  call.StoreFieldValue(params.IndexOf("periodo_start"), Variant(std::string("2026-01-01")));
  view.ExecuteRequest();
  // A list prompt's items go one by one: the writer quotes each.
  ASSERT_TRUE(list.Value.IsArray());
  ASSERT_EQ(list.Value.AsArray().size(), 2u);
  EXPECT_EQ(list.Value.AsArray()[0].AsString(), "Porto");
  EXPECT_EQ(list.Value.AsArray()[1].AsString(), "Lisboa");
  EXPECT_TRUE(list.HasValue);
  // Only the start was filled in, and the range then holds that single text.
  EXPECT_EQ(VarToText(range.Value), "2026-01-01");
  EXPECT_EQ(VarToText(view.Params().GetFieldValueByName("SCRIPT")), kScript);
  EXPECT_FALSE(view.Params().Tags().GetTag(TqelMDQueryView::kRequestedTag).empty());
}

TEST_F(QueryViewTest, EveryRequestRefreshesTheScriptWithoutRebuilding) {
  Dimension("CITY", 1, 40);
  // No Prepare call comes first: the request prepares the view itself. Two requests give a count
  // of 2, one GetSQL for each.
  view.ExecuteRequest();
  view.ExecuteRequest();
  EXPECT_EQ(query.generations, 2);
  EXPECT_TRUE(view.Prepared());
  // A change of the query builds the request anew.
  query.MarkDirty();
  EXPECT_FALSE(view.Prepared());
}

// The log tells the query and its script: nothing of the values the request carries.
TEST_F(QueryViewTest, TheQueryLogHoldsTheScriptAndNoValues) {
  TMDDimQueryMember& city = Dimension("CITY", 1, 40);
  // The first line of the log is written from this expression, not from the member's name.
  city.Expression = "customers.city";
  TMDPrompt& secret = query.GetPrompts().AddPrompt();
  secret.VariableName = "senha";
  secret.Info.DataType = 1;
  secret.Info.Size = 20;
  view.Prepare();
  view.Params().Append();
  view.Params().StoreFieldValue(view.Params().GetFieldIndex("senha"), Variant(std::string("s3cr3t")));
  // A longer log of an earlier query leaves nothing behind.
  testing::WriteFile(folder.Path() + "/queryview.log", std::string(5000, 'x'));
  view.ExecuteRequest();
  const std::string log = testing::ReadFile(folder.Path() + "/queryview.log");
  // The whole file is compared, so any remainder of the 5000 characters would fail here too.
  EXPECT_EQ(log, std::string("select customers.city\r\n\r\n") + kScript);
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
}

TEST_F(QueryViewTest, AnAnswerTakesTheDisplayAndTheMissingCalculatedFields) {
  Dimension("CITY", 1, 40).Alias = "cidade";
  TMDFactQueryMember& total = Fact("TOTAL");
  // The answer below has no TOTAL column, which makes the view add one as a calculated field whose
  // expression is "null".
  total.IsCompound = 1;
  total.Caption = "Total";
  view.Prepare();
  auto answer = std::make_unique<TQELSymbolDefs>();
  TQELSymbolDef& field = answer->AddSymbol("CITY");
  field.SetFormat('A');
  field.SetSize(40);
  TqelRecordset result;
  result.SetFieldDefs(std::move(answer));
  result.AppendValues({Variant(std::string("Porto"))});
  view.RefreshFromResult(result);
  const TQELSymbolDefs& fields = *result.GetFieldDefs();
  ASSERT_GE(fields.IndexOf("CITY"), 0);
  EXPECT_EQ(fields.GetItem(fields.IndexOf("CITY")).GetAlias(), "cidade");
  ASSERT_GE(fields.IndexOf("TOTAL"), 0);
  EXPECT_EQ(fields.GetItem(fields.IndexOf("TOTAL")).CalcExpression(), "null");
}

// The column names of a generated select list ("... as NAME"), in order.
std::vector<std::string> SelectedNames(const std::string& script) {
  std::vector<std::string> names;
  // Takes the word after each " as ", up to a comma, blank or line end: "a.x as P, sum(b) as Q"
  // gives P and Q. At the end of the text the rest is taken. The search is case sensitive and does
  // not tell columns from other aliases, so the caller checks the count.
  for (size_t at = script.find(" as "); at != std::string::npos; at = script.find(" as ", at + 1)) {
    const size_t start = at + 4;
    const size_t end = script.find_first_of(",\r\n ", start);
    names.push_back(script.substr(start, end - start));
  }
  return names;
}

// A rank has no column in the script: the script answers the ranked measure, and the view
// that asked for the rank computes the places over the answer's rows, the largest value
// first, equal values sharing a place.
TEST(QueryViewOverTheSample, ComputesTheRankOverTheAnswerOfTheScript) {
  // Parsed files are cached beyond a single test, so the cache is emptied before and after to keep
  // this model apart from the others.
  CacheClear();
  TMDUniverse universe;
  // The storage must be in place before LoadFromFile, which is given a bare file name.
  UseMetaStorage(universe, TMDOMetaStorageDirect::CreateOn(std::string(QEL_SAMPLE_MDMETA) + "/"));
  universe.LoadFromFile("sample.mdu");
  TMDProcessor query;
  query.SetUniverse(&universe);
  query.SetQueryText("select products.name, rank(sum(orders.quantity)) as place");
  // The member names are asked from the processor instead of written out, since the query text
  // gives no alias for the first.
  const std::string name = query.GetMember(0).GetName();
  const std::string place = query.GetMember(1).GetName();
  TqelMDQueryView view;
  view.SetMDQuery(&query);
  view.Prepare();
  std::string script;
  query.GetSQL(script);
  const std::vector<std::string> columns = SelectedNames(script);
  ASSERT_EQ(columns.size(), 2u) << script;
  EXPECT_EQ(columns[0], name);
  EXPECT_NE(columns[1], place) << script;

  // The answer uses the names found in the script, as a server running it would return them.
  auto answer = std::make_unique<TQELSymbolDefs>();
  answer->AddSymbol(columns[0]).SetFormat('A');
  answer->GetItem(0).SetSize(60);
  answer->AddSymbol(columns[1]).SetFormat('N');
  answer->GetItem(1).SetSize(8);
  TqelRecordset result;
  result.SetFieldDefs(std::move(answer));
  // The rows are not in order of quantity and hold a tie. Ruler with 9 is first, Pen and Stapler
  // with 5 share place 2, and Folder with 1 gets 3, not 4, because a tie uses up one place.
  const std::vector<std::pair<const char*, int>> rows = {{"Pen", 5}, {"Ruler", 9}, {"Stapler", 5}, {"Folder", 1}};
  for (const auto& [product, quantity] : rows)
    result.AppendValues({Variant(std::string(product)), Variant(int32_t{quantity})});
  view.RefreshFromResult(result);
  const int32_t place_field = result.GetFieldIndex(place);
  ASSERT_GE(place_field, 0);
  // Keyed by product, so the comparison does not depend on the order of the rows after the
  // refresh.
  std::map<std::string, std::string> places;
  result.First();
  for (int32_t n = 0; n < result.GetRecordCount(); ++n, result.Next())
    places[VarToText(result.GetFieldValue(0))] = VarToText(result.GetFieldValue(place_field));
  EXPECT_EQ(places, (std::map<std::string, std::string>{{"Folder", "3"}, {"Pen", "2"}, {"Ruler", "1"}, {"Stapler", "2"}}));
  CacheClear();
}

}  // namespace
}  // namespace qel
