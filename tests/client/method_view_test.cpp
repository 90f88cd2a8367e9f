// The mechanics of a method view over a recordset made here: browsing, editing and
// inserting through the record buffer, the checks a post runs before anything is written,
// exclusive booleans, masks, Locate and Lookup, and the defaults of a new row.
#include "client/method_view.h"

#include <gtest/gtest.h>

#include "client/view_fixture.h"
#include "foundation/ansi.h"
#include "recordset/date_time.h"
#include "recordset/variant_convert.h"

namespace qel::client_test {
namespace {

using V = std::vector<Variant>;

// Name, type and, for the text fields, the size. The order matters: some tests below address these
// fields by index, with ID at 0.
const std::vector<ViewField> kPeople = {{"ID", 'N'}, {"NAME", 'A', 20}, {"CITY", 'A', 20}};

TEST(MethodViewTest, BrowsesTheRowsWithBookmarksAndRecordNumbers) {
  LocalView local(kPeople, {V{1, std::string("Ana"), std::string("Lisboa")},
                            V{2, std::string("Bruno"), std::string("Porto")},
                            V{3, std::string("Carla"), std::string("Lisboa")}});
  local.view.Open();
  EXPECT_EQ(local.view.RecordCount(), 3);
  EXPECT_EQ(local.Column("NAME"), (std::vector<std::string>{"Ana", "Bruno", "Carla"}));
  local.view.Last();
  EXPECT_EQ(local.view.FieldByName("ID").AsString(), "3");
  // The view counts its records from 1, so the last of three is 3.
  EXPECT_EQ(local.view.RecNo(), 3);
  local.view.Prior();
  // Taken on the second row, after Last and Prior, and used after moving to the first, so it must
  // lead back to Bruno.
  const int32_t bookmark = local.view.Bookmark();
  local.view.First();
  EXPECT_TRUE(local.view.Bof());
  local.view.GotoBookmark(bookmark);
  EXPECT_EQ(local.view.FieldByName("NAME").AsString(), "Bruno");
  local.view.SetRecNo(1);
  EXPECT_EQ(local.view.FieldByName("NAME").AsString(), "Ana");
  EXPECT_THROW(local.view.FieldByName("NONE"), EDatabaseError);
}

TEST(MethodViewTest, EditsAndInsertsReachTheRecordset) {
  LocalView local(kPeople, {V{1, std::string("Ana"), std::string("Lisboa")}});
  local.view.Open();
  // A field cannot be set while browsing; the view has to be in an edit or an insert first.
  EXPECT_THROW(local.view.FieldByName("NAME").SetAsString("x"), EDatabaseError);
  local.view.Edit();
  local.view.FieldByName("CITY").SetAsString("Faro");
  local.view.Post();
  local.view.Append();
  EXPECT_EQ(local.view.RecordCount(), 2);  // one above the rows while inserting
  local.view.FieldByName("ID").SetValue(Variant(2));
  local.view.FieldByName("NAME").SetAsString("Bruno");
  local.view.Post();
  EXPECT_EQ(local.view.RecordCount(), 2);
  EXPECT_EQ(local.view.FieldByName("NAME").AsString(), "Bruno");
  EXPECT_EQ(local.recordset->GetRecordCount(), 2);
  // The recordset counts rows from 0 where the view counts from 1, so this is the edited first
  // row.
  local.recordset->SetRecNo(0);
  EXPECT_EQ(VarToText(local.recordset->GetFieldValueByName("CITY")), "Faro");
  local.recordset->SetRecNo(1);
  // CITY, at index 2, was not set in the new row and must be stored as null, not as Lisboa or Faro
  // from the row before.
  EXPECT_TRUE(local.recordset->IsFieldNull(2));
  local.view.Delete();
  EXPECT_EQ(local.recordset->GetRecordCount(), 1);
  // Bruno was the last row, so after the deletion the view falls back to the row before it.
  EXPECT_EQ(local.view.FieldByName("NAME").AsString(), "Ana");
}

// Cancels both kinds of change: an edit, whose text must be gone from the buffer, and an insert,
// whose extra row must no longer be counted.
TEST(MethodViewTest, CancelLeavesTheRowAsItWas) {
  LocalView local(kPeople, {V{1, std::string("Ana"), std::string("Lisboa")}});
  local.view.Open();
  local.view.Edit();
  local.view.FieldByName("NAME").SetAsString("Zé");
  local.view.Cancel();
  EXPECT_EQ(local.view.FieldByName("NAME").AsString(), "Ana");
  local.view.Insert();
  local.view.Cancel();
  EXPECT_EQ(local.view.RecordCount(), 1);
}

TEST(MethodViewTest, AddingARecordFromValuesIsRefusedWithAClearError) {
  LocalView local(kPeople, {});
  local.view.Open();
  try {
    local.view.AppendRecord({Variant(1), Variant(std::string("Ana")), Variant(std::string("Lisboa"))});
    FAIL() << "accepted";
  } catch (const EDatabaseError& e) {
    // Only the hint is compared, so the rest of the message may change. The recordset must stay
    // empty: the refusal comes before a row is made.
    EXPECT_NE(std::string(e.what()).find("use Append"), std::string::npos) << e.what();
  }
  EXPECT_EQ(local.recordset->GetRecordCount(), 0);
}

// One post: the fields and rows to start from, the one value to set and the outcome expected.
struct PostCheckCase {
  std::string name;
  std::vector<ViewField> fields;
  std::vector<std::vector<Variant>> rows;
  bool edit_first_row;  // else a new row
  std::string field;
  Variant value;
  std::string message;  // empty: accepted
};

void PrintTo(const PostCheckCase& c, std::ostream* os) { *os << c.name; }

class PostCheckTest : public ::testing::TestWithParam<PostCheckCase> {};

// Sets one value in an edited or new row and posts. A refused post must leave the recordset
// exactly as it was and the view still editing, so the value can be corrected and posted again.
TEST_P(PostCheckTest, RefusesBeforeAnythingIsWritten) {
  const PostCheckCase& c = GetParam();
  LocalView local(c.fields, c.rows);
  local.view.Open();
  if (c.edit_first_row) {
    local.view.Edit();
  } else {
    local.view.Append();
  }
  local.view.FieldByName(c.field).SetValue(c.value);
  // Taken after the value is set and before the post, so the comparison below shows what the post
  // alone did.
  const std::string before = local.recordset->SaveToString();
  if (c.message.empty()) {
    // An accepted case ends here, as the checks below are about refusals.
    EXPECT_NO_THROW(local.view.Post());
    return;
  }
  try {
    local.view.Post();
    FAIL() << "accepted";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.what(), c.message);
  }
  EXPECT_EQ(local.recordset->SaveToString(), before);
  EXPECT_NE(local.view.State(), TDataSetState::kBrowse);
}

// One field for each rule: CODE may not repeat and QTY may not be below zero. The messages
// expected below name them Code and Qty.
const std::vector<ViewField> kCodes = {
    {"CODE", 'A', 10, view_flags::kVisible | view_flags::kUnique},
    {"QTY", 'N', 4, view_flags::kVisible | view_flags::kNotNegative}};

// The pairs mark the edge of each rule. An edited row is not compared with itself, so A1 may stay
// A1 but may not become the B2 of another row; 0 passes where -1 fails. RequiredNested changes
// only ID and is still refused for the null ITEMS, so a required field is checked even when the
// edit did not touch it.
INSTANTIATE_TEST_SUITE_P(
    Checks, PostCheckTest,
    ::testing::Values(
        PostCheckCase{"DuplicateOnInsert", kCodes, {V{std::string("A1"), 1}, V{std::string("B2"), 2}}, false,
                      "CODE", Variant(std::string("B2")),
                      Ansi("O valor do campo Code já está cadastrado.Não são permitidos valores duplicados.")},
        PostCheckCase{"DuplicateOnEdit", kCodes, {V{std::string("A1"), 1}, V{std::string("B2"), 2}}, true, "CODE",
                      Variant(std::string("B2")),
                      Ansi("O valor do campo Code já está cadastrado.Não são permitidos valores duplicados.")},
        PostCheckCase{"SameRowKeepsItsValue", kCodes, {V{std::string("A1"), 1}}, true, "CODE",
                      Variant(std::string("A1")), ""},
        PostCheckCase{"Negative", kCodes, {V{std::string("A1"), 1}}, true, "QTY", Variant(-1),
                      Ansi("O valor do campo Qty não pode ser negativo.")},
        PostCheckCase{"Zero", kCodes, {V{std::string("A1"), 1}}, true, "QTY", Variant(0), ""},
        PostCheckCase{"Required", {{"CODE", 'A', 10, view_flags::kVisible | view_flags::kRequired}},
                      {V{std::string("A1")}}, true, "CODE", Variant::Null(), "Field 'Code' must have a value"},
        PostCheckCase{"RequiredNested",
                      {{"ID", 'N'}, {"ITEMS", 'R', 0, view_flags::kVisible | view_flags::kRequired}},
                      {V{1, Variant::Null()}}, true, "ID", Variant(2), "Field 'Items' must have a value"}),
    [](const auto& info) { return info.param.name; });

// On a boolean the unique flag does not refuse a second true. Posting true in row 3 clears the one
// in row 1 instead, so the post changes a row other than its own.
TEST(MethodViewTest, AnExclusiveBooleanIsTrueInOneRowAtMost) {
  LocalView local({{"ID", 'N'}, {"MAIN", 'B', 0, view_flags::kVisible | view_flags::kUnique}},
                  {V{1, true}, V{2, false}, V{3, false}});
  local.view.Open();
  local.view.SetRecNo(3);
  local.view.Edit();
  local.view.FieldByName("MAIN").SetValue(Variant(true));
  local.view.Post();
  EXPECT_EQ(local.Column("MAIN"), (std::vector<std::string>{"False", "False", "True"}));
}

TEST(MethodViewTest, ATextEqualToItsBlankMaskIsStoredAsNull) {
  LocalView local({{"ID", 'N'}, {"PHONE", 'A', 12, view_flags::kVisible, "(##) ####"}}, {V{1, std::string("x")}});
  local.view.Open();
  local.view.Edit();
  // The mask with each # left blank: two spaces between the brackets, then one space and four
  // more. Someone who entered nothing leaves exactly this text, and it must not count as a phone
  // number.
  local.view.FieldByName("PHONE").SetAsString("(  )     ");
  local.view.Post();
  local.recordset->SetRecNo(0);
  EXPECT_TRUE(local.recordset->IsFieldNull(1));
}

// Locate moves the view when it finds a row, while Lookup returns values and leaves the view where
// it is.
TEST(MethodViewTest, LocateAndLookup) {
  LocalView local(kPeople, {V{1, std::string("Ana"), std::string("Lisboa")},
                            V{2, std::string("Anabela"), std::string("Porto")},
                            V{3, std::string("Carla"), Variant::Null()}});
  local.view.Open();
  local.view.SetRecNo(2);
  // A partial key scans from the first row, even when the current one matches.
  EXPECT_TRUE(local.view.Locate("NAME", {Variant(std::string("ana"))}, {true, true}));
  EXPECT_EQ(local.view.RecNo(), 1);
  // Two fields take two values in the same order, and a null value matches a null field.
  EXPECT_TRUE(local.view.Locate("NAME;CITY", {Variant(std::string("Carla")), Variant::Null()}, {}));
  EXPECT_EQ(local.view.RecNo(), 3);
  // Without options the whole text and its case must match, so "ana" finds nothing and the view
  // stays on row 3.
  EXPECT_FALSE(local.view.Locate("NAME", {Variant(std::string("ana"))}, {}));
  EXPECT_EQ(local.view.RecNo(), 3);
  EXPECT_EQ(VarToText(local.view.Lookup("ID", {Variant(2)}, "CITY")), "Porto");
  // One result field gives its plain value; several give an array.
  const Variant both = local.view.Lookup("ID", {Variant(1)}, "NAME;CITY");
  ASSERT_TRUE(both.IsArray());
  // No match gives null instead of an error.
  EXPECT_TRUE(local.view.Lookup("ID", {Variant(9)}, "NAME").IsNull());
  EXPECT_EQ(local.view.RecNo(), 3);
}

TEST(MethodViewTest, ANewRowTakesTheDefaultsOfItsDefinitions) {
  LocalView local({{"ID", 'N', 4, view_flags::kVisible, "", "", "7"},
                   {"DAY", 'D', 0, view_flags::kVisible, "", "", "today+1"},
                   {"NAME", 'A', 20, view_flags::kVisible, "", "", "(sem nome)"}},
                  {});
  local.view.Open();
  local.view.Append();
  EXPECT_EQ(local.view.FieldByName("ID").AsString(), "7");
  EXPECT_EQ(local.view.FieldByName("NAME").AsString(), "(sem nome)");
  // Dates are day numbers with the time as the fraction, so the whole part of now plus 1 is
  // tomorrow at midnight.
  EXPECT_DOUBLE_EQ(VarToDouble(local.view.FieldByName("DAY").Value()), std::floor(Now()) + 1);
  // Defaults do not count as a change by the user, yet the row can be posted as it stands.
  EXPECT_FALSE(local.view.Modified());
  local.view.Post();
  EXPECT_EQ(local.recordset->GetRecordCount(), 1);
}

TEST(MethodViewTest, ConstraintFieldValuesAndCircularLinks) {
  LocalView local(kPeople, {V{1, std::string("Ana"), std::string("Lisboa")}});
  local.view.Open();
  EXPECT_EQ(VarToText(local.view.GetConstraintFieldValue("CITY")), "Lisboa");
  // An unknown name raises an error instead of giving null, which could pass for an empty field.
  EXPECT_THROW(local.view.GetConstraintFieldValue("NONE"), Exception);
  TDataSource own(&local.view);
  // The source shows this same view, which would make the view its own master.
  EXPECT_THROW(local.view.SetDataSource(&own), EDatabaseError);
}

TEST(MethodViewTest, ReloadMakesTheFieldsAnewWithoutARequest) {
  struct RequestCounter : TqelCustomMethodView {
    int requests = 0;
    void ExecuteRequest() override {
      // Counts a request only while requests are enabled, so a reopening that runs with them
      // switched off leaves the count alone.
      if (requests_enabled) ++requests;
      TqelCustomMethodView::ExecuteRequest();
    }
  };
  auto recordset = MakeRecordset(kPeople, {V{1, std::string("Ana"), std::string("Lisboa")}});
  RequestCounter view;
  view.SetRecordset(recordset.get());
  view.Open();
  EXPECT_EQ(view.requests, 1);
  // Changes the definition of NAME while the view is open; the new caption can reach the view's
  // field only when the fields are made again.
  recordset->GetFieldDefs()->GetItem(1).SetCaption("Nome");
  view.Reload();
  EXPECT_TRUE(view.Active());
  // Reload has to switch requests back on, or later openings would ask for nothing.
  EXPECT_TRUE(view.requests_enabled);
  // Still the one request made by Open.
  EXPECT_EQ(view.requests, 1);
  EXPECT_EQ(view.FieldByName("NAME").DisplayName(), "Nome");
  EXPECT_EQ(view.RecordCount(), 1);
  view.Close();
}

// The follower has no recordset and is never opened: being linked to the master's source is enough
// to be told of its moves.
TEST(MethodViewTest, ADetailFollowsItsMaster) {
  LocalView master(kPeople, {V{1, std::string("Ana"), std::string("Lisboa")},
                             V{2, std::string("Bruno"), std::string("Porto")}});
  int changes = 0;
  struct Counter : TqelCustomMethodView {
    int* count;
    // Replaces the inherited reaction, so the test counts the notices and nothing else happens on
    // them.
    void MasterChanged(TMVDataLink&, TField*) override { ++*count; }
  } follower;
  follower.count = &changes;
  TDataSource source(&master.view);
  follower.SetDataSource(&source);
  master.view.Open();
  // Opening the master may send notices too, so the count is taken here and only the move to the
  // next row is judged.
  const int opened = changes;
  master.view.Next();
  EXPECT_GT(changes, opened);
}

}  // namespace
}  // namespace qel::client_test
