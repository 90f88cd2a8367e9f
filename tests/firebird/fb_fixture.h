// A fresh embedded database file in a temporary folder per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/firebird/ib_database.h"
#include "db/firebird/ib_sql.h"

namespace qel::test {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Where the database of a test lives: an embedded file by default, or the server that
// scripts/firebird_server.sh started in the folder QEL_FB_SERVER_DIR names (its port and
// SYSDBA's password are files there).
bool UsingServer();
std::string TestDatabaseName(const std::string& folder, const std::string& file);
std::string TestPassword();

// Creates the database that `db` names and attaches it. An embedded database is copied
// from an empty one made once per process with the same parameters: creating a Firebird
// database costs far more than copying the few pages of an empty one.
void CreateTestDatabase(TIBDatabase& db);

// Starts `count` copies of this test program at once, each running only the test `filter`
// with `assignment` ("NAME=value") added to its environment, and expects every one to end
// well within two minutes.
void RunChildTests(const std::string& filter, const std::string& assignment, int count);

class FbDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs one statement in its own transaction.
  void Exec(const std::string& sql);
  // Opens a second attachment of the same database.
  std::unique_ptr<TIBDatabase> Attach() const;

  std::unique_ptr<TempFolder> folder_;
  std::string name_;
  std::unique_ptr<TIBDatabase> db_;
};

}  // namespace qel::test
