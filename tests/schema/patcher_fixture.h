// A data source for the patcher: a fresh embedded Firebird database (or the private
// PostgreSQL server's database) named by an alias of its own in the "qeldatasources.ini"
// beside the test program, and a run of the patcher over a dictionary written as text,
// with what its progress event said.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "firebird/fb_fixture.h"
#include "schema/database_patcher.h"
#include "schema/dictionary_fixture.h"

namespace qel::test {

struct TPatcherEvent {
  std::string object;
  std::string message;
  uint8_t kind;
};

// Writes "qeldatasources.ini" beside the test program with one alias.
void WriteTestDataSource(const std::string& alias, const std::string& entry);

// What psql prints for a statement on the private PostgreSQL server, without the last
// line break.
std::string PgScalar(const std::string& sql);

class PatcherRun {
 public:
  PatcherRun(const std::string& dictionary_text, const std::string& alias,
             const std::string& filter = "");
  bool Execute(bool restructure = false);
  TDatabasePatcher& Patcher() { return *patcher_; }
  std::vector<TPatcherEvent> events;
  // Answers kind 3 questions with this (true stops the run).
  bool stop_on_question = false;

 private:
  std::unique_ptr<TMetadataPersister> persister_;
  std::unique_ptr<TDatabasePatcher> patcher_;
};

// Table steps that record what the run asks of them, and may run scripts of their own.
class RecordingSteps : public TNoTableSteps {
 public:
  explicit RecordingSteps(std::vector<std::string>& calls) : calls_(calls) {}
  void EvolveTable(TDatabasePatcher& patcher, const std::string& table) override {
    calls_.push_back("evolve " + table);
    if (on_evolve) on_evolve(patcher, table);
  }
  void CreateTableDependencies(TDatabasePatcher&, const std::string& table) override {
    calls_.push_back("dependencies " + table);
  }
  bool DropStaleTriggers(TDatabasePatcher&, bool last) override {
    calls_.push_back(last ? "drop triggers last" : "drop triggers");
    return true;
  }
  bool DropAllProcedures(TDatabasePatcher&, bool) override {
    calls_.push_back("drop procedures");
    return true;
  }
  bool DropAllViews(TDatabasePatcher&, bool) override {
    calls_.push_back("drop views");
    return true;
  }
  void CreateViews(TDatabasePatcher&) override { calls_.push_back("views"); }
  void CreateProcedures(TDatabasePatcher&) override { calls_.push_back("procedures"); }
  void CreateMaterializedViews(TDatabasePatcher&, const std::string& filter) override {
    calls_.push_back("materialized " + filter);
  }
  std::function<void(TDatabasePatcher&, const std::string&)> on_evolve;

 private:
  std::vector<std::string>& calls_;
};

class PatcherFbTest : public FbDatabaseTest {
 protected:
  void SetUp() override;
  // The first column of the first row through a new attachment ("" when none).
  std::string Scalar(const std::string& sql);
  std::string alias_;
};

}  // namespace qel::test
