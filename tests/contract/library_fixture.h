// A private folder of interface libraries for one test, with a repository over it, and
// the helpers the repository tests build their libraries with.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "contract/interface_registry.h"
#include "contract/library_writer.h"
#include "recordset/symbol_defs.h"

namespace qel::testing {

class LibraryFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel_library_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    SetCommandTextsEnabled(true);
  }

  void TearDown() override {
    registry_.reset();
    SetCommandTextsEnabled(false);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  TQELInterfaces& Registry() {
    if (!registry_) registry_ = std::make_unique<TQELInterfaces>(folder_.string() + "/");
    return *registry_;
  }

  std::string PathOf(const std::string& file_name) const { return (folder_ / file_name).string(); }

  void Save(const TQELLibraryWriter& writer, const std::string& file_name) {
    writer.SaveToFile(PathOf(file_name));
  }

  // Writes the bytes in place (truncating), as an editor would.
  void WriteInPlace(const std::string& file_name, const std::string& bytes) {
    std::ofstream(PathOf(file_name), std::ios::binary | std::ios::trunc) << bytes;
  }

  std::filesystem::path folder_;
  std::unique_ptr<TQELInterfaces> registry_;
};

// Appends a definition to a set, in a group when one is named.
inline TQELSymbolDef& AddDef(TQELCustomSymbolDefs& set, const std::string& name, char format,
                             uint16_t size, const std::string& group = {}) {
  TQELSymbolDef& def = set.AddSymbol(name);
  def.SetFormat(format);
  def.SetSize(size);
  if (!group.empty()) def.SetGroupName(group);
  return def;
}

// Waits (at most five seconds) until the condition holds.
template <typename Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace qel::testing
