// A change log in a folder of its own for one test, with a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "db/change_log_files.h"
#include "foundation/log_files.h"
#include "foundation/scratch_folder.h"
#include "recordset/date_time.h"

namespace qel::test {

class ChangeLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Valid());
    logs_ = scratch_ / "logs/";
    SetChangeLogFolder(logs_);
    SetChangeLogClock([] { return EncodeDate(2024, 3, 9) + EncodeTime(7, 5, 9, 876); });
    std::filesystem::create_directories(scratch_ / "trace");
    SetLogFolder(scratch_ / "trace/");
    SetGlobalLogLevel(0);
    OpenChangeLogFiles();
  }
  void TearDown() override {
    CloseChangeLogFiles();
    SetChangeLogClock(nullptr);
    SetChangeLogFolder("");
    CloseAllLogs();
  }

  static std::string Read(const std::string& path) { return ReadFileBytes(path); }
  // Every line the trace folder holds, all logs together.
  std::string TraceText() { return ReadAllFilesUnder(scratch_ / "trace"); }

  ScratchFolder scratch_;
  std::string logs_;
};

}  // namespace qel::test
