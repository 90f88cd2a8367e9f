// A data source for the patcher: a fresh embedded Firebird database (or the private
// PostgreSQL server's database) named by an alias of its own in the "qeldatasources.ini"
// beside the test program, and a run of the patcher over a dictionary written as text,
// with what its progress event said.
#pragma once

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

class PatcherFbTest : public FbDatabaseTest {
 protected:
  void SetUp() override;
  // The first column of the first row through a new attachment ("" when none).
  std::string Scalar(const std::string& sql);
  std::string alias_;
};

}  // namespace qel::test
