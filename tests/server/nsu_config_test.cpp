// The counter service's settings: the folder of its file and this instance's range.
#include "server/counters/nsu_config.h"

#include <gtest/gtest.h>

#include "foundation/exception.h"
#include "foundation/scratch_folder.h"

namespace qel {
namespace {

// The settings text goes under the [NSULIB] heading of a fresh qelserver.ini. The low and high
// ends are what the counters would use; start_as_read is the bare RangeStart, -1 when it is absent
// or not a number.
struct RangeCase {
  const char* name;
  const char* section;
  int32_t low;
  int32_t high;
  int32_t start_as_read;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name on a
// failure instead of its raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class NsuRangeTest : public ::testing::TestWithParam<RangeCase> {};

// The settings are static, so each case loads its own file before it reads them.
TEST_P(NsuRangeTest, ComputesTheInstanceRange) {
  test::ScratchFolder folder;
  folder.WriteFile("qelserver.ini", std::string("[NSULIB]\n") + GetParam().section);
  NsuConfig::Load(folder.Path().string() + "/");
  EXPECT_EQ(NsuConfig::RangeLow(), GetParam().low);
  EXPECT_EQ(NsuConfig::RangeHigh(), GetParam().high);
  EXPECT_EQ(NsuConfig::RangeStart(), GetParam().start_as_read);
}

// One slice is 2147000000 / RangeMax wide: with four slices that is 536750000, so the third runs
// from 2 * 536750000 = 1073500000 to 1610250000. RangeStart alone is read as 1000 but does not
// move the range; it counts only together with RangeEnd.
INSTANTIATE_TEST_SUITE_P(
    Settings, NsuRangeTest,
    ::testing::Values(RangeCase{"Nothing", "", 0, 2147000000, -1},
                      RangeCase{"ThirdQuarter", "RangeIndex=3\nRangeMax=4\n", 1073500000,
                                1610250000, -1},
                      RangeCase{"StartWithoutEnd", "RangeStart=1000\n", 0, 2147000000, 1000},
                      RangeCase{"StartNotANumber", "RangeStart=abc\nRangeEnd=5000\n", 1, 5000, -1},
                      RangeCase{"StartAndEnd", "RangeStart=10\nRangeEnd=20\n", 10, 20, 10},
                      RangeCase{"ZeroSlicesCountAsOne", "RangeMax=0\n", 0, 2147000000, -1}),
    [](const auto& info) { return info.param.name; });

// Settings whose numbers would be negative, past the 32-bit space or empty are refused
// with a message naming the setting; the numbers still stay within the 32-bit space.
struct RefusedCase {
  const char* name;
  const char* section;
  const char* message;  // "" when accepted
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class NsuSettingsCheckTest : public ::testing::TestWithParam<RefusedCase> {};

// Load accepts bad settings without throwing and Check reports them, so the range is also tested
// after a refusal: its low end must not be negative or pass its high end.
TEST_P(NsuSettingsCheckTest, RefusesWhatCannotBeServed) {
  test::ScratchFolder folder;
  folder.WriteFile("qelserver.ini", std::string("[NSULIB]\n") + GetParam().section);
  NsuConfig::Load(folder.Path().string() + "/");
  // Stays empty when Check does not throw, which is what the accepted cases expect.
  std::string message;
  try {
    NsuConfig::Check();
  } catch (const Exception& error) {
    message = error.what();
  }
  EXPECT_EQ(message, GetParam().message);
  EXPECT_GE(NsuConfig::RangeLow(), 0);
  EXPECT_LE(NsuConfig::RangeLow(), NsuConfig::RangeHigh());
}

// A missing RangeMax counts as 1, so RangeIndex 2 alone is refused. RangeMax 0 is computed as one
// slice by Load, yet Check still refuses it. A range from 0 to 0 passes, as start and end may be
// equal.
INSTANTIATE_TEST_SUITE_P(
    Settings, NsuSettingsCheckTest,
    ::testing::Values(
        RefusedCase{"Nothing", "", ""},
        RefusedCase{"LastSlice", "RangeIndex=4\nRangeMax=4\n", ""},
        RefusedCase{"StartAndEnd", "RangeStart=0\nRangeEnd=0\n", ""},
        RefusedCase{"IndexZero", "RangeIndex=0\nRangeMax=4\n",
                    "Counter settings (NSULIB): RangeIndex must be 1 or more, not 0"},
        RefusedCase{"IndexNegative", "RangeIndex=-2\n",
                    "Counter settings (NSULIB): RangeIndex must be 1 or more, not -2"},
        RefusedCase{"IndexAboveMax", "RangeIndex=5\nRangeMax=4\n",
                    "Counter settings (NSULIB): RangeIndex 5 is above RangeMax 4"},
        RefusedCase{"IndexWithoutMax", "RangeIndex=2\n",
                    "Counter settings (NSULIB): RangeIndex 2 is above RangeMax 1"},
        RefusedCase{"MaxZero", "RangeMax=0\n",
                    "Counter settings (NSULIB): RangeMax must be 1 or more, not 0"},
        RefusedCase{"StartAboveEnd", "RangeStart=30\nRangeEnd=20\n",
                    "Counter settings (NSULIB): RangeStart 30 is above RangeEnd 20"},
        RefusedCase{"StartNegative", "RangeStart=-5\nRangeEnd=20\n",
                    "Counter settings (NSULIB): RangeStart must be 0 or more, not -5"}),
    [](const auto& info) { return info.param.name; });

TEST(NsuConfig, CounterFolderDefaultsToTheProgramFolder) {
  test::ScratchFolder folder;
  folder.WriteFile("qelserver.ini", "[NSULIB]\n");
  const std::string path = folder.Path().string() + "/";
  NsuConfig::Load(path);
  EXPECT_EQ(NsuConfig::CounterPath(), path);
  // The path is written without its last slash and must come back with one, since file names are
  // appended to it directly. The second Load also has to replace the folder kept by the first.
  folder.WriteFile("qelserver.ini", "[NSULIB]\nCounterPath=/var/lib/qel\n");
  NsuConfig::Load(path);
  EXPECT_EQ(NsuConfig::CounterPath(), "/var/lib/qel/");
}

}  // namespace
}  // namespace qel
