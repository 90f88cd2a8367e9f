// The guard's task rules: the rule file as it is read, and which listed tasks the rules
// cancel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "guard/task_rules.h"
#include "platform/temp_folder.h"
#include "recordset/variant_convert.h"

namespace qel::test {
namespace {

// The second section sets no key, so its rule shows the defaults: an empty pattern, a time limit
// of 60000 and a queue size of 0. It still takes its place between the other two, which is how the
// file order is checked.
TEST(TaskRulesFileTest, EachSectionIsARuleInFileOrderWithTheDefaults) {
  testing::TempFolder folder;
  testing::WriteFile(folder / "qelguard.ini",
                     "[imports]\npattern=import\ntimeout=300000\nqueuesize=3\n"
                     "[anything]\n"
                     "[reports]\npattern=Report\n");
  const std::vector<TTaskRule> rules = LoadTaskRules(folder / "qelguard.ini");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].pattern, "import");
  EXPECT_EQ(rules[0].timeout, 300000);
  EXPECT_EQ(rules[0].queuesize, 3);
  EXPECT_EQ(rules[1].pattern, "");
  EXPECT_EQ(rules[1].timeout, 60000);
  EXPECT_EQ(rules[1].queuesize, 0);
  EXPECT_EQ(rules[2].pattern, "Report");
}

TEST(TaskRulesFileTest, AMissingFileHasNoRules) {
  testing::TempFolder folder;
  EXPECT_TRUE(LoadTaskRules(folder / "qelguard.ini").empty());
}

// The mode does double duty: 0 and 1 choose what stands at the path, and any other value is the
// permission bits the file gets.
struct RulesFileCase {
  const char* name;
  mode_t mode;  // 0: no file; 1: a folder of the name
  const char* problem;
};

void PrintTo(const RulesFileCase& c, std::ostream* os) { *os << c.name; }

class TaskRulesFileProblemTest : public ::testing::TestWithParam<RulesFileCase> {};

// Whoever may write the rules decides which tasks the guard cancels as an administrator.
TEST_P(TaskRulesFileProblemTest, OnlyAFileNobodyElseMayWriteIsUsed) {
  const RulesFileCase& c = GetParam();
  testing::TempFolder folder;
  const std::string path = folder / "qelguard.ini";
  if (c.mode == 1) {
    std::filesystem::create_directory(path);
  } else if (c.mode != 0) {
    // The file is written first and its mode set afterwards, because the bits given at creation
    // are cut by the process's umask: under 022 a file made as 0664 would end up 0644, and the
    // group case would test nothing.
    testing::WriteFile(path, "[all]\ntimeout=1\n");
    ::chmod(path.c_str(), c.mode);
  }
  // An empty problem means the path may be used. A missing file counts as that, in step with the
  // loader, which reads it as no rules.
  EXPECT_EQ(TaskRulesFileProblem(path), c.problem);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TaskRulesFileProblemTest,
    ::testing::Values(RulesFileCase{"Missing", 0, ""}, RulesFileCase{"OwnerOnly", 0600, ""},
                      RulesFileCase{"ReadableByOthers", 0644, ""},
                      RulesFileCase{"WritableByTheGroup", 0664, "GUARD_RULES_FILE_NOT_PRIVATE"},
                      RulesFileCase{"WritableByOthers", 0602, "GUARD_RULES_FILE_NOT_PRIVATE"},
                      RulesFileCase{"AFolder", 1, "GUARD_RULES_FILE_NOT_PRIVATE"}),
    [](const auto& info) { return std::string(info.param.name); });

// A rule is written as pattern, time limit, queue size. The ids in `cancelled` are compared in
// order and with repeats.
struct CancelCase {
  const char* name;
  std::vector<TTaskRule> rules;
  std::vector<TTaskRow> rows;
  std::vector<int32_t> cancelled;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

// The id travels as a Variant, as the code under test hands it back; the test turns it into an
// integer again for the comparison.
TTaskRow Row(const char* description, double elapsed, int32_t id) {
  return TTaskRow{description, elapsed, Variant(id)};
}

// Brings a list up to `count` rows with idle tasks that match no pattern used here and have run
// for 0, so they count towards the queue length alone. One row padded to 3 gains the ids 901 and
// 902.
std::vector<TTaskRow> Padded(std::vector<TTaskRow> rows, int count) {
  while (static_cast<int>(rows.size()) < count) rows.push_back(Row("idle", 0, 900 + static_cast<int32_t>(rows.size())));
  return rows;
}

class TasksToCancelTest : public ::testing::TestWithParam<CancelCase> {};

TEST_P(TasksToCancelTest, TheRulesCancelWhatTheyShould) {
  const CancelCase& c = GetParam();
  std::vector<int32_t> cancelled;
  for (const Variant& id : TasksToCancel(c.rules, c.rows)) cancelled.push_back(VarToInteger(id));
  EXPECT_EQ(cancelled, c.cancelled);
}

// Both limits are exclusive: 300001 breaks a limit of 300000 and 300000 does not; 3 rows do not
// exceed a queue size of 3 and 4 rows do. "long job" at 20 is past the default's 10 but is spared,
// since it matches the rule with 600000. One task that breaks two rules gives its id twice.
INSTANTIATE_TEST_SUITE_P(
    Rules, TasksToCancelTest,
    ::testing::Values(
        CancelCase{"NoRulesCancelNothing", {}, {Row("sample.x", 1e9, 1)}, {}},
        CancelCase{"PatternInAnyCaseOverTime",
                   {{"import", 300000, 0}},
                   {Row("daily Import run", 300001, 1), Row("IMPORT", 300000, 2), Row("export", 1e9, 3)},
                   {1}},
        CancelCase{"QueueNotLongerThanItsSize",
                   {{"slow", 10, 3}},
                   Padded({Row("slow", 11, 1)}, 3),
                   {}},
        CancelCase{"QueueLongerThanItsSize",
                   {{"slow", 10, 3}},
                   Padded({Row("slow", 11, 1), Row("slow", 11, 2)}, 4),
                   {1, 2}},
        CancelCase{"AMatchedTaskIsNotJudgedByTheDefault",
                   {{"", 10, 0}, {"long", 600000, 0}},
                   {Row("long job", 20, 1), Row("short job", 20, 2)},
                   {2}},
        CancelCase{"TheLastRuleWithoutPatternIsTheDefault",
                   {{"", 10, 0}, {"", 1000, 0}},
                   {Row("a", 500, 1), Row("b", 1001, 2)},
                   {2}},
        CancelCase{"EveryBrokenRuleCancelsOnce",
                   {{"sample", 10, 0}, {"echo", 10, 0}, {"nothing", 10, 0}},
                   {Row("sample.jsdemo.echo", 11, 1)},
                   {1, 1}},
        CancelCase{"ANegativeQueueSizeIsNeverExceeded",
                   {{"slow", 10, -1}},
                   {Row("slow", 11, 1)},
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::test
