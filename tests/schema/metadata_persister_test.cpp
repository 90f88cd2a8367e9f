// Dictionary files: the five recordsets back to back, files that end early, companions
// merged in their order (each once), and the merge of rows and of nested field lists.
#include "schema/metadata_persister.h"

#include <gtest/gtest.h>

#include "foundation/byte_stream.h"
#include "schema/dictionary.h"
#include "schema/dictionary_structures.h"
#include "schema/dictionary_fixture.h"

namespace qel::test {
namespace {

// The block words and the recordsets do not share names: view V_ORDERS is read back from
// storedprocs, procedure P_ONE from views and procedure2 P_TWO from checks. The tests count on two
// tables here, and on NOTE having size 40 and a default that a companion can override or leave
// alone.
constexpr const char* kSales = R"(
table ORDERS
  field ID type=3 flags=required
  field NOTE type=1 size=40 default='none'
  index ORDERS fields=ID flags=primary,unique
end
table ITEMS
  field ID type=3
end
view V_ORDERS body="select id from orders"
end
procedure P_ONE body="create procedure p_one as begin end"
end
relation R1 body=x
end
procedure2 P_TWO body="create procedure p_two as begin end"
end
)";

// Names come in recordset order with duplicates kept, so a comparison checks both order and
// repeats. The cursor is left at the end.
std::vector<std::string> Names(TqelRecordset& recordset) {
  std::vector<std::string> names;
  for (recordset.First(); !recordset.GetEof(); recordset.Next()) {
    names.push_back(DicText(recordset, "NAME"));
  }
  return names;
}

// Goes through the text form, definitions included, so that nested fields and indexes come back as
// a table definition. The name is matched without regard to case: "orders" finds ORDERS.
TdicTableDef TableOf(TMetadataPersister& persister, const std::string& name) {
  TdicTablesDef tables;
  tables.LoadFromText(persister.objects->SaveToStringWithDefs());
  tables.SetTableName(name);
  return tables.GetTableDef();
}

class PersisterTest : public ::testing::Test {
 protected:
  ScratchFolder folder_;
};

TEST_F(PersisterTest, FileKeepsTheFiveRecordsetsInTheirOrder) {
  const std::string path = WriteDictionaryFile(folder_ / "sales.dbd", kSales);
  TMetadataFilePersister loaded;
  loaded.LoadFromFile(path, false);
  EXPECT_EQ(Names(*loaded.objects), (std::vector<std::string>{"ORDERS", "ITEMS"}));
  EXPECT_EQ(Names(*loaded.views), (std::vector<std::string>{"P_ONE"}));
  EXPECT_EQ(Names(*loaded.storedprocs), (std::vector<std::string>{"V_ORDERS"}));
  EXPECT_EQ(Names(*loaded.relations), (std::vector<std::string>{"R1"}));
  EXPECT_EQ(Names(*loaded.checks), (std::vector<std::string>{"P_TWO"}));
  const TdicTableDef orders = TableOf(loaded, "orders");
  ASSERT_EQ(orders.Fields.size(), 2u);
  EXPECT_EQ(orders.Fields[1].Default, "'none'");
  EXPECT_TRUE(HasFlag(orders.Fields[0].Flags, kFieldRequired));
  EXPECT_TRUE(HasFlag(orders.Indexes[0].Flags, kIndexUnique));
}

TEST_F(PersisterTest, FileWithOnlyTheObjectsLeavesTheOthersEmpty) {
  auto full = DictionaryOf(kSales);
  TMemoryStream stream;
  full->objects->SaveToStream(stream, recordset_flags::kDefinitions | recordset_flags::kFullDefinitions);
  // Saving leaves the position at the end of the data, so reading must start again from 0. The
  // stream then ends where the second recordset would begin.
  stream.SetPosition(0);
  TMetadataPersister persister;
  persister.ReadFromStream(stream);
  EXPECT_EQ(persister.objects->GetRecordCount(), 2);
  EXPECT_EQ(persister.views->GetRecordCount(), 0);
  EXPECT_EQ(persister.storedprocs->GetRecordCount(), 0);
  EXPECT_EQ(persister.checks->GetRecordCount(), 0);
}

TEST_F(PersisterTest, CompanionsMergeInTheirOrderEachOnce) {
  WriteDictionaryFile(folder_ / "sales.dbd", kSales);
  // "!" companions come before "_" ones: the last one's value stays.
  WriteDictionaryFile(folder_ / "sales!extra.dbd", R"(
table ORDERS
  field NOTE type=1 size=60
end
table EXTRA
  field ID type=3
end
relation R2 body=y
end
)");
  WriteDictionaryFile(folder_ / "sales_local.dbd", R"(
table ORDERS
  field NOTE type=1 size=80
  field ADDED type=3
end
)");
  // A companion of a companion: brought in by sales_local.dbd, never a second time.
  WriteDictionaryFile(folder_ / "sales_local_more.dbd", R"(
table MORE
  field ID type=3
end
)");
  TMetadataFilePersister loaded;
  loaded.LoadFromFile(folder_ / "sales.dbd", false);
  // EXTRA comes from the "!" companion and so precedes MORE. The name sales_local_more.dbd fits
  // both sales.dbd and sales_local.dbd as a companion, yet MORE is listed once.
  EXPECT_EQ(Names(*loaded.objects), (std::vector<std::string>{"ORDERS", "ITEMS", "EXTRA", "MORE"}));
  // R2 stands in a companion and does not arrive: the relations stay those of the main file.
  EXPECT_EQ(Names(*loaded.relations), (std::vector<std::string>{"R1"}));
  const TdicTableDef orders = TableOf(loaded, "ORDERS");
  ASSERT_EQ(orders.Fields.size(), 3u);
  EXPECT_EQ(orders.Fields[1].Name, "NOTE");
  // The size goes from 40 to 60 with the "!" companion and then to 80 with the "_" one.
  EXPECT_EQ(orders.Fields[1].Size, 80);
  // Values the companion leaves null stay as the main file has them.
  EXPECT_EQ(orders.Fields[1].Default, "'none'");
  EXPECT_EQ(orders.Fields[2].Name, "ADDED");
  // The companions declare no index for ORDERS, and the merge keeps the one it had.
  ASSERT_EQ(orders.Indexes.size(), 1u);
}

TEST_F(PersisterTest, KeepExistingLeavesKnownTablesAlone) {
  WriteDictionaryFile(folder_ / "sales.dbd", kSales);
  WriteDictionaryFile(folder_ / "sales_local.dbd", "table ORDERS\n field NOTE type=1 size=80\nend\n");
  TMetadataFilePersister loaded;
  loaded.LoadFromFile(folder_ / "sales.dbd", true);
  // With true as the second argument the companion's 80 is ignored for a table already loaded.
  EXPECT_EQ(TableOf(loaded, "ORDERS").Fields[1].Size, 40);
}

TEST_F(PersisterTest, SourceRowsOfOneNewKeyAppendEach) {
  TMetadataPersister target;
  // Both rows have the key T, which the empty target lacks. The second is not folded into the
  // first one just appended, so two rows result.
  auto source = DictionaryOf("table T\n field A type=3\nend\ntable T\n field B type=3\nend\n");
  target.Merge(*source, false);
  EXPECT_EQ(Names(*target.objects), (std::vector<std::string>{"T", "T"}));
}

TEST_F(PersisterTest, MissingFileRaisesTheOpenFailure) {
  TMetadataFilePersister loaded;
  EXPECT_THROW(loaded.LoadFromFile(folder_ / "none.dbd", false), EFOpenError);
}

TEST_F(PersisterTest, TruncatedRecordsetRaisesAndKeepsWhatWasRead) {
  const std::string path = WriteDictionaryFile(folder_ / "sales.dbd", kSales);
  std::string bytes;
  {
    // The block ends the stream's life before the same path is written again below.
    TFileStream file(path, TFileStream::Mode::kOpenRead);
    bytes.resize(static_cast<size_t>(file.Size()));
    file.ReadBuffer(bytes.data(), file.Size());
  }
  TMemoryStream first;
  // Saved with the same flags as a dictionary file's objects, this gives the length of the first
  // recordset, which is where the cut is measured from.
  DictionaryOf(kSales)->objects->SaveToStream(first, recordset_flags::kDefinitions | recordset_flags::kFullDefinitions);
  // Twenty bytes past the objects, the file ends inside the second recordset: too much to count as
  // absent, too little to read.
  WriteTextFile(path, bytes.substr(0, static_cast<size_t>(first.Size()) + 20));
  TMetadataFilePersister loaded;
  EXPECT_ANY_THROW(loaded.LoadFromFile(path, false));
  // The recordset read before the failure stays loaded, with ORDERS and ITEMS.
  EXPECT_EQ(loaded.objects->GetRecordCount(), 2);
}

}  // namespace
}  // namespace qel::test
