// The dictionary classes over their recordsets, and the dictionary's text form.
#include "schema/dictionary.h"

#include <gtest/gtest.h>

#include "schema/dictionary_fixture.h"
#include "schema/dictionary_structures.h"

namespace qel::test {
namespace {

// Shared by the tests below, which rely on its exact counts, names and order. It mixes named and
// numeric flags, quoted, bare and multi-line bodies, and checks on both a table and a view, so
// that each form is parsed at least once.
constexpr const char* kOrders = R"(
table ORDERS create_blank lock_escalation=DISABLE
  field ID type=3 flags=required
  field NOTE type=1 size=40 default='none' flags=blank_value,200
  index ORDERS fields=ID flags=primary,unique
  index ORDERS_NOTE fields=NOTE;ID filter="note > ''" flags=descending
  trigger ORDERS_BI position=2147483647 ba=0 dis=1 body=<<
as
begin
  new.note = 'x';
end
>>
  check CK_ID position=0 ba=0 dis=3 body="id > 0"
  depends CUSTOMERS
end
view V_ORDERS materialized body="select id from orders"
  check CK_V position=1 ba=1 dis=2 body=rule
end
procedure P_ONE body="create procedure p_one as begin end"
end
)";

// Builds the tables from the recordset's text, field definitions included, so a recordset that
// lacks a field arrives here still lacking it.
TdicTablesDef TablesOf(TMetadataPersister& persister) {
  TdicTablesDef tables;
  tables.LoadFromText(persister.objects->SaveToStringWithDefs());
  return tables;
}

TEST(DictionaryTablesTest, ReadsEveryPartOfATable) {
  auto persister = DictionaryOf(kOrders);
  TdicTablesDef tables = TablesOf(*persister);
  // Lower case on purpose: the dictionary spells it ORDERS.
  tables.SetTableName("orders");
  EXPECT_TRUE(tables.CreateBlank());
  EXPECT_EQ(tables.GetLockEscalation(), "DISABLE");
  ASSERT_EQ(tables.FieldCount(), 2);
  const TdicFieldDef note = tables.GetField(1);
  EXPECT_EQ(note.Datatype, 1);
  EXPECT_EQ(note.Size, 40);
  EXPECT_TRUE(HasFlag(note.Flags, kFieldBlankValue));
  EXPECT_TRUE(HasFlag(note.Flags, 200));
  EXPECT_FALSE(HasFlag(note.Flags, kFieldRequired));
  ASSERT_EQ(tables.IndexCount(), 2);
  EXPECT_EQ(tables.GetIndex(1).Fields, "NOTE;ID");
  EXPECT_EQ(tables.GetIndex(1).Filter, "note > ''");
  ASSERT_EQ(tables.TriggerCount(), 1);
  EXPECT_EQ(tables.GetTrigger(0).Position, kGeneratedTriggerPosition);
  // The lines between the << and >> markers are joined with CR LF, and neither the break after <<
  // nor the one before >> belongs to the body.
  EXPECT_EQ(tables.GetTrigger(0).Body, "as\r\nbegin\r\n  new.note = 'x';\r\nend");
  EXPECT_EQ(tables.GetTableDef().Checks.at(0).Body, "id > 0");
  ASSERT_EQ(tables.DependencyCount(), 1);
  EXPECT_EQ(tables.GetDependency(0), "CUSTOMERS");
}

TEST(DictionaryTablesTest, UnknownTableGivesEmptyLists) {
  auto persister = DictionaryOf(kOrders);
  TdicTablesDef tables = TablesOf(*persister);
  // Selecting a real table first would expose lists left over from it when the unknown name is
  // selected.
  tables.SetTableName("ORDERS");
  tables.SetTableName("NONE");
  EXPECT_EQ(tables.FieldCount(), 0);
  EXPECT_EQ(tables.IndexCount(), 0);
  EXPECT_FALSE(tables.CreateBlank());
  EXPECT_EQ(tables.GetLockEscalation(), "");
}

TEST(DictionaryTablesTest, ShortFlagsTextFillsTheRestWithZeros) {
  // Three bytes set entries 0 to 2, and the rest must be zero. The forty-byte text further down is
  // longer than needed and must still fill entry 31.
  const TdicFlags flags = FlagsFromText(std::string("\x01\x02\x03", 3));
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[2], 3);
  for (size_t i = 3; i < flags.size(); ++i) EXPECT_EQ(flags[i], 0) << i;
  EXPECT_EQ(FlagsFromText(std::string(40, '\x7F'))[31], 0x7F);
}

TEST(DictionaryTablesTest, AddedTableIsFoundAndUpdatedTableKeepsItsChange) {
  auto persister = DictionaryOf(kOrders);
  TdicTablesDef tables = TablesOf(*persister);
  tables.SetTableName("ORDERS");
  TdicTableDef changed = tables.GetTableDef();
  changed.Triggers.push_back({"ORDERS_AU", 1, 2, 5, "as begin end", "pre"});
  tables.UpdateTable(changed);
  // The added definition carries no name of its own; the new table takes the name selected here.
  tables.SetTableName("NEW_ONE");
  TdicTableDef added;
  added.Fields.push_back({"K", 3, 0, 0, "", "", {}});
  tables.AddTable(added);
  tables.SetTableName("new_one");
  EXPECT_EQ(tables.FieldCount(), 1);
  tables.SetTableName("ORDERS");
  ASSERT_EQ(tables.TriggerCount(), 2);
  EXPECT_EQ(tables.GetTrigger(1).Name, "ORDERS_AU");
  // The pre-script "pre" given above is not kept with the table, so it reads back empty.
  EXPECT_EQ(tables.GetTrigger(1).PreScript, "");
  // Updating leaves ORDERS in its place, and the added table goes to the end.
  EXPECT_EQ(tables.GetTableNames(), (std::vector<std::string>{"ORDERS", "NEW_ONE"}));
}

TEST(DictionaryTablesTest, WithoutTheLockEscalationFieldEveryTableReadsEmpty) {
  TMetadataPersister persister;
  auto defs = DictionaryDefs(kDicObjects);
  // The field has to go before the rows are merged in. The source still has it with DISABLE for
  // ORDERS, so an empty answer shows that the missing field is tolerated, while the other parts
  // still read normally.
  defs->DeleteSymbol("DISABLE_LOCK_ESCALATION");
  persister.objects->SetFieldDefs(std::move(defs));
  auto source = DictionaryOf(kOrders);
  MergeRecordsets(*persister.objects, *source->objects, "NAME", false);
  TdicTablesDef tables = TablesOf(persister);
  tables.SetTableName("ORDERS");
  EXPECT_EQ(tables.GetLockEscalation(), "");
  EXPECT_EQ(tables.FieldCount(), 2);
}

TEST(DictionaryViewsTest, ViewsComeFromTheThirdRecordsetWithTheirChecks) {
  auto persister = DictionaryOf(kOrders);
  // The four texts are told apart by position alone: objects, stored procedures, views, checks.
  TdicDatabaseDef database(persister->objects->SaveToStringWithDefs(),
                           persister->storedprocs->SaveToStringWithDefs(),
                           persister->views->SaveToStringWithDefs(),
                           persister->checks->SaveToStringWithDefs());
  ASSERT_EQ(database.Views.Count(), 1);
  const TdicSimpleDef view = database.Views.GetView(0);
  EXPECT_TRUE(view.Materialized);
  // Only CK_V may appear; CK_ID belongs to the table ORDERS.
  ASSERT_EQ(view.Checks.size(), 1u);
  EXPECT_EQ(view.Checks[0].Owner, "V_ORDERS");
  EXPECT_EQ(view.Checks[0].DIS, 2);
  ASSERT_EQ(database.Procedures.Count(), 1);
  EXPECT_EQ(database.Procedures.GetProc(0).Name, "P_ONE");
  EXPECT_EQ(database.Procedures2.Count(), 0);
  EXPECT_EQ(database.Scripts.Count(), 0);
}

TEST(DictionaryTextTest, PrintedTextReadsBackToTheSameText) {
  auto persister = DictionaryOf(kOrders);
  const std::string printed = WriteDictionaryText(*persister);
  auto again = DictionaryOf(printed);
  // Compares two printed texts and not the source, whose layout and quoting the printer need not
  // repeat.
  EXPECT_EQ(WriteDictionaryText(*again), printed);
  // Bodies held with CR LF are printed with plain LF after the << marker.
  EXPECT_NE(printed.find("body=<<\nas\nbegin\n"), std::string::npos) << printed;
}

struct TBadText {
  const char* name;
  const char* text;
  // A fragment to be found anywhere in the error's text, not the whole message.
  const char* message;
};

void PrintTo(const TBadText& c, std::ostream* os) { *os << c.name; }

class DictionaryTextErrorTest : public ::testing::TestWithParam<TBadText> {};

TEST_P(DictionaryTextErrorTest, NamesTheLine) {
  try {
    DictionaryOf(GetParam().text);
    FAIL() << "no error";
  } catch (const EqelDictionaryTextError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DictionaryTextErrorTest,
    ::testing::Values(
        TBadText{"UnknownKind", "thing X\nend\n", "line 1: unknown object kind thing"},
        TBadText{"NoEnd", "table T\n field A type=3\n", "table T has no \"end\""},
        TBadText{"BadNumber", "table T\n field A type=x\nend\n", "line 2: type needs a number"},
        TBadText{"OpenHereText", "view V body=<<\nselect 1\n", "without its \">>\" line"},
        TBadText{"FieldOutsideTable", "view V\n field A type=1\nend\n", "line 2: field is not part"},
        TBadText{"UnknownAttribute", "table T\n index I color=red\nend\n", "unknown attribute color"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::test
