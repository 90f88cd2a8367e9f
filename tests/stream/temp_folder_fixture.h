// Points TMPDIR at a fresh folder for one test, and removes the folder afterwards, so tests
// of spill files see only their own files even when run in parallel.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qel::testing {

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "qel_streams_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    ::setenv("TMPDIR", base_.c_str(), 1);
  }

  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  // Every entry of the private spill folder.
  std::vector<std::string> SpillFiles() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(base_ / PrivateName(), ignored)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static std::string PrivateName() { return "qel-" + std::to_string(::geteuid()); }

  std::filesystem::path base_;

 private:
  std::optional<std::string> old_tmpdir_;
};

}  // namespace qel::testing
