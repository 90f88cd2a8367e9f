/*
 * Checks the description of a table and the process-wide cache in front of it. The first tests
 * build metadata by hand and cover replacing fields, splitting index texts and the callbacks that
 * fill fields and indexes on first use. The cache tests go through fake connections: they compare
 * field counts to see whose table was returned, and the connections' read counters to see whether
 * the cache answered. Since the cache is shared by the whole process, their fixture empties it
 * around each test.
 */
#include "db/table_metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/fake_connection.h"
#include "foundation/light_list.h"

namespace qel {
namespace {

using testing::TFakeConnection;

std::string NameOf(IqelFieldMetadata* field) {
  return ReadText([&](IqelString** r) { field->GetName(r); });
}

// The returned pointer owns the reference that GetField hands out, so the field can be kept while
// others are fetched.
ComPtr<IqelFieldMetadata> FieldAt(IqelTableMetadata* metadata, int32_t index) {
  ComPtr<IqelFieldMetadata> field;
  metadata->GetField(index, field.Receive());
  return field;
}

// Adding compares names exactly while looking up ignores case. The second CODE replaces the first
// in its place at index 0, but "Name" and "NAME" both stay, which makes three fields. A look-up
// takes the first match, so even "NAME" finds "Name" at index 1.
TEST(TableMetadata, AddFieldReplacesTheSameNameOnly) {
  auto metadata = TqelTableMetadata::Create("ORDERS");
  metadata->AddField("CODE", TFieldType::kInteger, 4, 0, true, false, "");
  metadata->AddField("Name", TFieldType::kString, 40, 0, false, false, "");
  metadata->AddField("CODE", TFieldType::kLargeint, 8, 0, false, true, "0", "Code");
  metadata->AddField("NAME", TFieldType::kString, 60, 0, false, false, "");
  ASSERT_EQ(metadata->GetFieldCount(), 3);
  const auto code = FieldAt(metadata.Get(), 0);
  EXPECT_EQ(code->GetDataType(), 25);
  EXPECT_EQ(code->GetSize(), 8);
  EXPECT_TRUE(code->GetComputed());
  EXPECT_FALSE(code->GetRequired());
  EXPECT_EQ(ReadText([&](IqelString** r) { code->GetCaption(r); }), "Code");
  EXPECT_EQ(metadata->IndexOfField("name"), 1);
  EXPECT_EQ(metadata->IndexOfField("absent"), -1);
  ComPtr<IqelFieldMetadata> field;
  EXPECT_THROW(metadata->FieldByName("absent", field.Receive()), EListError);
  metadata->FieldByName("NAME", field.Receive());
  EXPECT_EQ(NameOf(field.Get()), "Name");
}

// Commas and semicolons both separate, blanks around a name are trimmed and empty parts are
// dropped, so "A;;B,  C," gives A, B and C. Inside double quotes a comma belongs to the name, and
// the quotes are kept.
TEST(TableMetadata, IndexesSplitTheirFieldsText) {
  auto metadata = TqelTableMetadata::Create("ORDERS");
  const struct {
    const char* text;
    std::vector<std::string> names;
    const char* joined;
  } cases[] = {
      {"CODE, NAME", {"CODE", "NAME"}, "CODE;NAME"},
      {"A;;B,  C,", {"A", "B", "C"}, "A;B;C"},
      {"\"X,Y\";Z", {"\"X,Y\"", "Z"}, "\"X,Y\";Z"},
      {"", {}, ""},
  };
  // The four indexes share one name on purpose: unlike fields, an index does not replace an
  // earlier one of the same name.
  for (const auto& c : cases) metadata->AddIndex("IX", c.text);
  ASSERT_EQ(metadata->GetIndexCount(), 4);
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(metadata->Index(i).FieldNames, cases[i].names) << cases[i].text;
    ComPtr<IqelIndexMetadata> index;
    metadata->GetIndex(i, index.Receive());
    EXPECT_EQ(ReadText([&](IqelString** r) { index->GetFieldsText(r); }), cases[i].joined);
  }
  // The fifth index, so position 4. Its name equals the table's apart from case.
  metadata->AddIndex("orders", "CODE", "", true, false, true);
  EXPECT_EQ(metadata->PrimaryKeyIndex(), 4);
}

// Asking for a count runs the loader the first time only, and clearing makes it run again at the
// next question. After LoadAll the loaders are gone, so cleared metadata stays empty. The index
// loader is never reached, because no index was asked for before LoadAll.
TEST(TableMetadata, LoadersRunOnceUntilClearedAndNotAfterLoadAll) {
  auto metadata = TqelTableMetadata::Create("T");
  int field_loads = 0;
  int index_loads = 0;
  metadata->OnLoadFields = [&](TqelTableMetadata& m) {
    ++field_loads;
    EXPECT_EQ(m.GetFieldCount(), 0);  // re-entry answers what is there
    m.AddField("A", TFieldType::kString, 1, 0, false, false, "");
  };
  metadata->OnLoadIndexes = [&](TqelTableMetadata& m) {
    ++index_loads;
    m.AddIndex("T", "A");
  };
  EXPECT_EQ(metadata->GetFieldCount(), 1);
  EXPECT_EQ(metadata->GetFieldCount(), 1);
  EXPECT_EQ(field_loads, 1);
  metadata->ClearFields();
  EXPECT_EQ(metadata->GetFieldCount(), 1);
  EXPECT_EQ(field_loads, 2);

  // Made without indexes: LoadAll drops the loaders before the indexes were read.
  metadata->LoadAll();
  EXPECT_EQ(metadata->GetIndexCount(), 0);
  metadata->ClearIndexes();
  metadata->ClearFields();
  EXPECT_EQ(metadata->GetIndexCount(), 0);
  EXPECT_EQ(metadata->GetFieldCount(), 0);
  EXPECT_EQ(index_loads, 0);
  EXPECT_EQ(field_loads, 2);
}

// The second count answers 1 and does not raise, so a loader that failed is not run again by
// itself, and the field added before the failure remains.
TEST(TableMetadata, LoaderFailureLeavesWhatWasFilled) {
  auto metadata = TqelTableMetadata::Create("T");
  metadata->OnLoadFields = [](TqelTableMetadata& m) {
    m.AddField("A", TFieldType::kString, 1, 0, false, false, "");
    throw Exception("catalogue gone");
  };
  EXPECT_THROW(metadata->GetFieldCount(), Exception);
  EXPECT_EQ(metadata->GetFieldCount(), 1);
}

// Both databases have an ORDERS table, with two fields in one and three in the other, so the field
// count alone tells which database answered.
class MetadataCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearAllCachedTableMetadata();
    first_->tables["ORDERS"] = {{"CODE"}, {"TOTAL", TFieldType::kFloat}};
    second_->tables["ORDERS"] = {{"ID"}, {"CUSTOMER"}, {"DAY", TFieldType::kDate}};
  }
  // Cleared afterwards as well, so that no entry made here is left for a later test with the same
  // GUIDs.
  void TearDown() override { ClearAllCachedTableMetadata(); }

  ComPtr<TFakeConnection> first_{new TFakeConnection("{GUID-1}", "main")};
  ComPtr<TFakeConnection> second_{new TFakeConnection("{GUID-2}", "other")};
};

// Comparing the pointers proves that the cached object itself comes back, whatever the case of the
// name. One read for "orders" also shows that the upper-case name is tried first, as the fake
// finds only exact names.
TEST_F(MetadataCacheTest, KeepsTablesOfTwoDatabasesApart) {
  const auto a = GetCachedTableMetadata(first_.Get(), "ORDERS");
  const auto b = GetCachedTableMetadata(second_.Get(), "orders");
  EXPECT_EQ(a->GetFieldCount(), 2);
  EXPECT_EQ(b->GetFieldCount(), 3);
  EXPECT_EQ(GetCachedTableMetadata(first_.Get(), "Orders").Get(), a.Get());
  EXPECT_EQ(GetCachedTableMetadata(second_.Get(), "ORDERS").Get(), b.Get());
  EXPECT_EQ(first_->metadata_reads, 1);
  EXPECT_EQ(second_->metadata_reads, 1);
}

TEST_F(MetadataCacheTest, FallsBackToTheLowerCaseNameAndSkipsEmptyAndTemporaryTables) {
  first_->tables["customers"] = {{"id"}};
  first_->tables["TMP_WORK"] = {{"X"}};
  first_->tables["TMP_1"] = {{"X"}};
  EXPECT_EQ(GetCachedTableMetadata(first_.Get(), "Customers")->GetFieldCount(), 1);
  // Two reads: "CUSTOMERS" finds nothing in the fake, then "customers" does. The upper-case
  // look-up that follows is answered by the cache.
  EXPECT_EQ(first_->metadata_reads, 2);
  GetCachedTableMetadata(first_.Get(), "CUSTOMERS");
  EXPECT_EQ(first_->metadata_reads, 2);

  first_->metadata_reads = 0;
  EXPECT_EQ(GetCachedTableMetadata(first_.Get(), "TMP_WORK")->GetFieldCount(), 1);
  GetCachedTableMetadata(first_.Get(), "TMP_WORK");
  // One read for each of the two calls: the table is found at the first attempt but not kept.
  EXPECT_EQ(first_->metadata_reads, 2);

  // "TMP_" is looked for with case: a lower-case name is cached.
  first_->metadata_reads = 0;
  first_->tables["tmp_orders"] = {{"X"}};
  GetCachedTableMetadata(first_.Get(), "tmp_orders");
  GetCachedTableMetadata(first_.Get(), "tmp_orders");
  EXPECT_EQ(first_->metadata_reads, 2);  // upper case missed once, then the cache

  first_->metadata_reads = 0;
  // An empty answer must not be cached, or the table created on the next line would stay
  // invisible.
  EXPECT_EQ(GetCachedTableMetadata(first_.Get(), "NOSUCH")->GetFieldCount(), 0);
  first_->tables["NOSUCH"] = {{"LATE"}};
  EXPECT_EQ(GetCachedTableMetadata(first_.Get(), "NOSUCH")->GetFieldCount(), 1);
}

// Both counts are 3 for different reasons: the first table had two fields and gained ADDED, the
// second had three from the start. The read counters settle it, with two reads for the cleared
// database and one for the other.
TEST_F(MetadataCacheTest, ASchemaChangeClearsOnlyItsDatabase) {
  GetCachedTableMetadata(first_.Get(), "ORDERS");
  GetCachedTableMetadata(second_.Get(), "ORDERS");
  first_->tables["ORDERS"].push_back({"ADDED"});
  ClearCachedTableMetadata(first_.Get());
  EXPECT_EQ(GetCachedTableMetadata(first_.Get(), "ORDERS")->GetFieldCount(), 3);
  EXPECT_EQ(GetCachedTableMetadata(second_.Get(), "ORDERS")->GetFieldCount(), 3);
  EXPECT_EQ(first_->metadata_reads, 2);
  EXPECT_EQ(second_->metadata_reads, 1);
}

// Lookups from many threads at once, of databases with and without a GUID (those without
// are known by dialect and alias), each find their own database's tables.
TEST_F(MetadataCacheTest, LookupsFromManyThreadsFindTheirOwnDatabase) {
  // These aliases equal those of the fixture's connections apart from case. The entries must still
  // stay apart, because the fixture's connections are known by their GUIDs.
  ComPtr<TFakeConnection> unnamed{new TFakeConnection("", "Main")};
  ComPtr<TFakeConnection> other_unnamed{new TFakeConnection("", "other")};
  unnamed->tables["ORDERS"] = {{"A"}, {"B"}, {"C"}, {"D"}};
  other_unnamed->tables["ORDERS"] = {{"A"}, {"B"}, {"C"}, {"D"}, {"E"}};
  // The expected counts 2, 3, 4 and 5 all differ, so an answer from a wrong database is noticed.
  struct Expected {
    TFakeConnection* connection;
    int32_t fields;
  };
  const Expected cases[] = {{first_.Get(), 2}, {second_.Get(), 3}, {unnamed.Get(), 4},
                            {other_unnamed.Get(), 5}};
  // Read once here; the threads then only look up what is cached.
  for (const Expected& expected : cases) GetCachedTableMetadata(expected.connection, "ORDERS");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Each thread starts at another database and moves on every round: thread 3 in round 2
        // takes (3 + 2) % 4 = 1, the second one. Odd rounds ask in lower case.
        const Expected& expected = cases[static_cast<size_t>((t + round) % 4)];
        const auto metadata =
            GetCachedTableMetadata(expected.connection, round % 2 ? "orders" : "ORDERS");
        if (!metadata || metadata->GetFieldCount() != expected.fields) ++wrong;
      }
    });
  }
  // The threads use local variables by reference, so they must end before those go out of scope
  // and before wrong is judged.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Still one read each, which proves that the 1600 look-ups were all answered by the cache.
  for (const Expected& expected : cases) EXPECT_EQ(expected.connection->metadata_reads, 1);
  // A schema change of the database known by alias clears only its own tables.
  unnamed->tables["ORDERS"].push_back({"ADDED"});
  ClearCachedTableMetadata(unnamed.Get());
  // Four fields plus ADDED make 5 after a fresh read, while the other connection without a GUID
  // had five from the start.
  EXPECT_EQ(GetCachedTableMetadata(unnamed.Get(), "ORDERS")->GetFieldCount(), 5);
  EXPECT_EQ(GetCachedTableMetadata(other_unnamed.Get(), "ORDERS")->GetFieldCount(), 5);
  EXPECT_EQ(GetCachedTableMetadata(first_.Get(), "ORDERS")->GetFieldCount(), 2);
}

// "order" is only the beginning of a stored name, so it must not match.
TEST_F(MetadataCacheTest, TableNamesCompareWithoutCase) {
  EXPECT_TRUE(first_->TableExists("orders"));
  EXPECT_FALSE(first_->TableExists("order"));
}

}  // namespace
}  // namespace qel
