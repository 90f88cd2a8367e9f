/*
 * Checks how NsuConfig turns the [NSULIB] lines of qelserver.ini into a numeric range and a
 * counter folder. A test writes the file into a temporary program folder, calls Load, then reads
 * the results through static getters. Those values outlive a test, so the fixture reloads from an
 * empty place afterwards. QEL_REGISTRY_ROOT is redirected as well, because Load turns to the
 * registry when the program folder has no ini file.
 */
#include "foundation/nsu_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/temp_folder.h"

namespace qel {
namespace {

using testing::TempFolder;
using testing::WriteFile;

struct RangeCase {
  const char* label;
  const char* section;  // the NSULIB lines
  int32_t start, index, max, low, high;
};

class NsuConfigTest : public ::testing::TestWithParam<RangeCase> {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("QEL_REGISTRY_ROOT")) saved_ = old;
    ::setenv("QEL_REGISTRY_ROOT", (folder_ / "registry").c_str(), 1);
    std::filesystem::create_directories(folder_ / "program");
  }
  void TearDown() override {
    // An empty saved_ stands for a variable that was not set, so it is removed rather than set to
    // an empty text.
    if (saved_.empty())
      ::unsetenv("QEL_REGISTRY_ROOT");
    else
      ::setenv("QEL_REGISTRY_ROOT", saved_.c_str(), 1);
    // The environment is restored before this load, which replaces the values the test left in the
    // static configuration.
    NsuConfig::Load(folder_ / "empty/");
  }
  std::string program() const { return folder_ / "program/"; }

  TempFolder folder_;
  std::string saved_;
};

TEST_P(NsuConfigTest, ComputesTheRange) {
  const RangeCase& c = GetParam();
  WriteFile(program() + "qelserver.ini", std::string("[NSULIB]\n") + c.section);
  NsuConfig::Load(program());
  EXPECT_EQ(NsuConfig::RangeStart(), c.start);
  EXPECT_EQ(NsuConfig::RangeIndex(), c.index);
  EXPECT_EQ(NsuConfig::RangeMax(), c.max);
  EXPECT_EQ(NsuConfig::RangeLow(), c.low);
  EXPECT_EQ(NsuConfig::RangeHigh(), c.high);
}

// With no start or end given, 2147000000 is cut into RangeMax slices: slice 3 of 4 is 536750000
// wide and runs from 2 * 536750000 = 1073500000 to 1610250000. Slice 5 of 1 would start at
// 8588000000, beyond int32_t, so both bounds stop at 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Ranges, NsuConfigTest,
    ::testing::Values(
        RangeCase{"nothing", "", -1, -1, -1, 0, 2147000000},
        RangeCase{"third_of_four", "RangeIndex=3\nRangeMax=4\n", -1, 3, 4, 1073500000,
                  1610250000},
        RangeCase{"start_alone_ignored", "RangeStart=1000\n", 1000, -1, -1, 0, 2147000000},
        RangeCase{"bad_start", "RangeStart=abc\nRangeEnd=5000\n", -1, -1, -1, 1, 5000},
        RangeCase{"start_and_end", "RangeStart=100\nRangeEnd=200\nRangeMax=2\n", 100, -1, 2,
                  100, 200},
        RangeCase{"zero_slices", "RangeMax=0\n", -1, -1, 0, 0, 2147000000},
        RangeCase{"index_past_count", "RangeIndex=5\nRangeMax=1\n", -1, 5, 1, 2147483647,
                  2147483647}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(NsuConfigTest, CounterFolderDefaultsToTheProgramsAndFallsBackToTheRegistry) {
  WriteFile(program() + "qelserver.ini", "[NSULIB]\nRangeMax=2\n");
  NsuConfig::Load(program());
  EXPECT_EQ(NsuConfig::CounterPath(), program());

  std::filesystem::remove(program() + "qelserver.ini");
  std::filesystem::create_directories(folder_ / "registry/SOFTWARE/TARVELL");
  // Slice 2 of 2 starts at 2147000000 / 2 = 1073500000, which shows that the range too comes from
  // the registry file.
  WriteFile(folder_ / "registry/SOFTWARE/TARVELL/VOXT.ini",
            "[NSULIB]\nCounterPath=/var/lib/qel/\nRangeIndex=2\nRangeMax=2\n");
  NsuConfig::Load(program());
  EXPECT_EQ(NsuConfig::CounterPath(), "/var/lib/qel/");
  EXPECT_EQ(NsuConfig::RangeMax(), 2);
  EXPECT_EQ(NsuConfig::RangeLow(), 1073500000);
}

}  // namespace
}  // namespace qel
