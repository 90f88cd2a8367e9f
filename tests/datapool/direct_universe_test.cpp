// The universe bound to a connection, over a fresh embedded Firebird database: table
// names and columns come from the connection its owner sets, documents from a folder.
#include <gtest/gtest.h>

#include <algorithm>

#include "datapool/direct_universe.h"
#include "firebird/ib_connection_fixture.h"
#include "foundation/exception.h"
#include "foundation/scratch_folder.h"
#include "multidim/storage/meta_storage_direct.h"

namespace qel::test {
namespace {

// The fixture joins two independent sources: a scratch folder that holds one cube document, and
// the embedded database with a table and a view over it. The universe is created on the folder
// alone, and each test decides whether to assign Connection, which the table operations need.
// Results come back through lists the caller passes in.
class DirectUniverseTest : public IBConnectionTest {
 protected:
  void SetUp() override {
    IBConnectionTest::SetUp();
    ASSERT_TRUE(documents_.Valid());
    documents_.WriteFile("sales.mdu", "<cube><objects/></cube>");
    universe_ = std::make_unique<TqelMDUniverseDirect>(
        TMDOMetaStorageDirect::CreateOn(documents_.Path().string() + "/"));
    Exec("create table UNI_ORDERS (ID integer not null primary key, NOTE varchar(40))");
    Exec("create view UNI_NOTES as select NOTE from UNI_ORDERS");
  }
  void TearDown() override {
    // The universe may still hold a reference to the connection, so it goes before the base class
    // tears the database down.
    universe_.reset();
    IBConnectionTest::TearDown();
  }

  ScratchFolder documents_;
  std::unique_ptr<TqelMDUniverseDirect> universe_;
};

TEST_F(DirectUniverseTest, TablesAndViewsOfTheConnection) {
  universe_->LoadFromFile("sales.mdu");
  universe_->Connection = ComPtr<IqelConnection>(conn_.Get());
  // The entry put in beforehand shows that names are appended and the caller's list is not
  // cleared.
  std::vector<std::string> names{"kept"};
  universe_->GetTableNames(names);
  EXPECT_EQ(names.front(), "kept");
  EXPECT_NE(std::find(names.begin(), names.end(), "UNI_ORDERS"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "UNI_NOTES"), names.end());
}

TEST_F(DirectUniverseTest, ColumnsWithTypeAndSizeInOrder) {
  // No document is loaded here: columns need only the connection.
  universe_->Connection = ComPtr<IqelConnection>(conn_.Get());
  TFieldsList fields;
  universe_->GetTableFields("UNI_ORDERS", fields);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].Name, "ID");
  EXPECT_EQ(fields[1].Name, "NOTE");
  // The size is the declared length of varchar(40).
  EXPECT_EQ(fields[1].Size, 40);
  EXPECT_NE(fields[0].DataType, fields[1].DataType);
  EXPECT_EQ(fields[1].Text1, "");
}

TEST_F(DirectUniverseTest, WithoutAConnectionTheTableOperationsRaise) {
  std::vector<std::string> names;
  // Connection was never assigned, so both calls must raise, and the lists must stay empty.
  EXPECT_THROW(universe_->GetTableNames(names), Exception);
  TFieldsList fields;
  EXPECT_THROW(universe_->GetTableFields("UNI_ORDERS", fields), Exception);
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(fields.empty());
}

}  // namespace
}  // namespace qel::test
