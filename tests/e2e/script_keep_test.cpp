// Script methods on the real broker keep their statements with the pooled connection from
// one call to the next: each call still binds its own values, a rebuilt library's changed
// text is what runs next, and a definition statement run by a script retires the kept
// statements that read the table it changed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// The "keep" library's methods, each a script, made into "keep.qel" in the broker's folder.
bool MakeKeepLibrary(const SampleBroker& sample,
                     const std::vector<std::pair<std::string, std::string>>& methods) {
  return sample.MakeLibrary("keep", methods);
}

constexpr char kProbeMake[] =
    "@field DONE N\n"
    "create table KEEP_PROBE (ID integer);\n"
    "commit;\n"
    "insert into KEEP_PROBE (ID) values (1)\n";
constexpr char kProbeAll[] =
    "@field ID N\n@field EXTRA N\n@field MARK A10\n"
    "select KEEP_PROBE.*, 'end' as MARK from KEEP_PROBE\n";
constexpr char kProbeWiden[] =
    "@field DONE N\n"
    "alter table KEEP_PROBE add EXTRA integer;\n"
    "commit;\n"
    "update KEEP_PROBE set EXTRA = 5\n";

std::vector<std::pair<std::string, std::string>> KeepMethods(const char* get_by_key) {
  return {{"items.get", get_by_key},
          {"probe.make", kProbeMake},
          {"probe.all", kProbeAll},
          {"probe.widen", kProbeWiden}};
}

class ScriptKeepBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker("keep.*");
    if (sample_->Made() && MakeKeepLibrary(*sample_, KeepMethods(kGetByKey))) sample_->Start();
  }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
  }
  // The NAME the method answers for the key ("" on failure, which the test reports).
  static std::string NameOf(int32_t id) {
    const CallOutcome outcome = sample_->Call("sample:keep.items.get", {"ID=" + std::to_string(id)});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
    if (outcome.rows.size() != 1) return {};
    return outcome.rows[0].at("NAME");
  }

  static SampleBroker* sample_;
};

SampleBroker* ScriptKeepBrokerTest::sample_ = nullptr;

TEST_F(ScriptKeepBrokerTest, EachCallBindsItsOwnValues) {
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(NameOf(1), "Ana Souza");
    EXPECT_EQ(NameOf(2), "Bruno Lima");
    EXPECT_EQ(NameOf(3), "Carla Dias");
  }
}

// A rebuilt library with another text for the method: the broker reloads it and the next
// calls run the new text, not what was kept of the old one.
TEST_F(ScriptKeepBrokerTest, ARebuiltLibrarysTextRunsNext) {
  ASSERT_EQ(NameOf(1), "Ana Souza");
  ASSERT_EQ(NameOf(1), "Ana Souza");
  ASSERT_TRUE(MakeKeepLibrary(*sample_, KeepMethods(kGetByKeyChanged)));
  // The reload follows the file's change notice: bounded wait for it.
  std::string name;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((name = NameOf(1)) != "v2 Ana Souza" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(name, "v2 Ana Souza");
  EXPECT_EQ(NameOf(2), "v2 Bruno Lima");
  ASSERT_TRUE(MakeKeepLibrary(*sample_, KeepMethods(kGetByKey)));
  const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((name = NameOf(3)) != "Carla Dias" && std::chrono::steady_clock::now() < back)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(name, "Carla Dias");
}

// A script's definition statement changes a table that a kept "select t.*" reads: the
// next call parses again and reads the new column.
TEST_F(ScriptKeepBrokerTest, ADefinitionThroughAScriptRetiresKeptStatements) {
  CallOutcome made = sample_->Call("sample:keep.probe.make");
  ASSERT_EQ(made.exit_code, 0) << made.error;
  for (int call = 0; call < 3; ++call) {
    const CallOutcome before = sample_->Call("sample:keep.probe.all");
    ASSERT_EQ(before.exit_code, 0) << before.error;
    ASSERT_EQ(before.rows.size(), 1u);
    EXPECT_EQ(before.rows[0].at("ID"), "1");
    EXPECT_NE(before.rows[0].at("EXTRA"), "5");  // no such column yet
    EXPECT_EQ(before.rows[0].at("MARK"), "end");
  }
  const CallOutcome widened = sample_->Call("sample:keep.probe.widen");
  ASSERT_EQ(widened.exit_code, 0) << widened.error;
  for (int call = 0; call < 3; ++call) {
    const CallOutcome after = sample_->Call("sample:keep.probe.all");
    ASSERT_EQ(after.exit_code, 0) << after.error;
    ASSERT_EQ(after.rows.size(), 1u);
    EXPECT_EQ(after.rows[0].at("EXTRA"), "5");
  }
}

}  // namespace
}  // namespace qel::test
