// Record views over the nested recordset of a master view's field: loading from the
// master, writing each post and delete back into the master's field, and the owner rules.
#include "client/record_view.h"

#include <gtest/gtest.h>

#include "client/view_fixture.h"
#include "recordset/variant_convert.h"

namespace qel::client_test {
namespace {

// The stream form of nested rows (ID, QTY) with their definitions.
std::string NestedForm(const std::vector<std::pair<int, int>>& rows) {
  // The definitions travel with the rows, which lets StoredQuantities load the text into a
  // recordset that was given no fields.
  std::vector<std::vector<Variant>> values;
  for (const auto& [id, qty] : rows) values.push_back({Variant(id), Variant(qty)});
  return MakeRecordset({{"ID", 'N'}, {"QTY", 'N'}}, values)->SaveToStringWithDefs();
}

// Walks the recordset's own cursor and leaves it at the end, hence the non-const reference.
std::vector<std::string> Quantities(TqelRecordset& nested) {
  std::vector<std::string> values;
  for (nested.First(); !nested.GetEof(); nested.Next()) values.push_back(VarToText(nested.GetFieldValueByName("QTY")));
  return values;
}

// Order 1 holds the lines (1, 5) and (2, 7), order 2 the single line (3, 1). Tests declare this
// before their record view, so the view, which was given a pointer to a master field, is destroyed
// first.
struct MasterWithLines {
  MasterWithLines()
      : master({{"ORDER_ID", 'N'}, {"LINES", 'R'}},
               {{Variant(1), Variant(NestedForm({{1, 5}, {2, 7}}))},
                {Variant(2), Variant(NestedForm({{3, 1}}))}}) {
    master.view.object_view = true;
    master.view.Open();
  }

  // The nested rows the master's first row holds now.
  std::vector<std::string> StoredQuantities() {
    // A null or empty field skips the load, as there is no stream form to read.
    TqelRecordset nested;
    const Variant value = master.view.FieldByName("LINES").Value();
    if (!value.IsNull() && !value.IsEmpty()) nested.LoadFromString(VarToText(value));
    return Quantities(nested);
  }

  LocalView master;
};

TEST(RecordViewTest, LoadsTheCurrentMasterRowsNestedRecordset) {
  MasterWithLines data;
  TqelRecordView lines(&data.master.view.FieldByName("LINES"));
  EXPECT_EQ(lines.FieldName(), "LINES");
  lines.Open();
  EXPECT_EQ(lines.RecordCount(), 2);
  EXPECT_EQ(lines.FieldByName("QTY").AsString(), "5");
  // Moving the master is enough to change the nested rows; the record view is not reopened. It
  // goes from two rows to the one row of order 2, and QTY from 5 to 1.
  data.master.view.Next();
  EXPECT_EQ(lines.RecordCount(), 1);
  EXPECT_EQ(lines.FieldByName("QTY").AsString(), "1");
}

TEST(RecordViewTest, APostIsWrittenBackAndLeavesTheMasterEditing) {
  MasterWithLines data;
  TqelRecordView lines(&data.master.view.FieldByName("LINES"));
  lines.Open();
  lines.Edit();
  lines.FieldByName("QTY").SetValue(Variant(9));
  lines.Post();
  // The nested post changes the master's field but does not post the master, which is why the test
  // posts it itself further down.
  EXPECT_EQ(data.master.view.State(), TDataSetState::kEdit);
  EXPECT_EQ(data.StoredQuantities(), (std::vector<std::string>{"9", "7"}));
  lines.Append();
  lines.FieldByName("ID").SetValue(Variant(4));
  lines.FieldByName("QTY").SetValue(Variant(2));
  lines.Post();
  EXPECT_EQ(data.StoredQuantities(), (std::vector<std::string>{"9", "7", "2"}));
  data.master.view.Post();
  data.master.recordset->SetLoadBlobs(true);
  // Record numbers start at 0, so this is order 1. Reading from the recordset under the view shows
  // that the master's post carried the three quantities down to it.
  data.master.recordset->SetRecNo(0);
  TqelRecordset stored;
  stored.LoadFromString(VarToText(data.master.recordset->GetFieldValueByName("LINES")));
  EXPECT_EQ(Quantities(stored), (std::vector<std::string>{"9", "7", "2"}));
}

TEST(RecordViewTest, DeletingTheLastRowWritesAnEmptyRecordset) {
  MasterWithLines data;
  // Order 2 has just one line, so a single Delete empties the nested recordset. The master's field
  // then reads as null, not as the text of a recordset without rows.
  data.master.view.Next();
  TqelRecordView lines(&data.master.view.FieldByName("LINES"));
  lines.Open();
  lines.Delete();
  EXPECT_EQ(lines.RecordCount(), 0);
  EXPECT_EQ(data.master.view.State(), TDataSetState::kEdit);
  EXPECT_TRUE(data.master.view.FieldByName("LINES").IsNull());
}

TEST(RecordViewTest, OnlyADatasetFieldOwnsARecordView) {
  MasterWithLines data;
  // Caught by hand to look into the message, which has to name the class of the refused field.
  // FAIL covers the case in which the constructor accepts it.
  try {
    TqelRecordView wrong(&data.master.view.FieldByName("ORDER_ID"));
    FAIL() << "accepted";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("TIntegerField field"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qel::client_test
