// Methods that are not scripts, on the real broker with the sample application: the
// sample's C++ extension library (libsample.so) and its JavaScript module run by node
// children of the broker. Their rows and failures reach the client; concurrent calls
// each get their own answer; a node child killed in the middle of a call fails that call
// and the next one is served; names that could reach outside the folder are refused.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process_table.h"
#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

class ExtensionMethodsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker();
    if (sample_->Made()) sample_->Start();
  }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
  }

  static TypedOutcome Echo(const std::string& text, int32_t delay_ms) {
    return sample_->CallTyped("sample.jsdemo.echo", {{"TEXT", Variant(text)}, {"DELAY_MS", Variant(delay_ms)}});
  }

  static SampleBroker* sample_;
};

SampleBroker* ExtensionMethodsTest::sample_ = nullptr;

TEST_F(ExtensionMethodsTest, TheCppExtensionAnswersRowsAndItsFailureReachesTheClient) {
  const CallOutcome rows = sample_->Call("sample.native.numbers", {"COUNT=3"});
  ASSERT_EQ(rows.exit_code, 0) << rows.error;
  ASSERT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.rows[2].at("N"), "3");
  EXPECT_EQ(rows.rows[2].at("SQUARE"), "9");
  EXPECT_EQ(rows.rows[2].at("LABEL"), "n=3");

  const CallOutcome failed = sample_->Call("sample.native.numbers", {"COUNT=-1"});
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_NE(failed.error.find("(EqelMethodError)"), std::string::npos) << failed.error;
  EXPECT_NE(failed.error.find("COUNT must be between 0 and 10000, not -1"), std::string::npos) << failed.error;
  // The library was loaded once, for both calls.
  int loads = 0;
  for (const std::string& line : sample_->Folder().LogTexts())
    loads += line.starts_with("EXTENSION_LIBRARY_LOADED ") && line.ends_with("/libsample.so");
  EXPECT_EQ(loads, 1);
}

TEST_F(ExtensionMethodsTest, JavaScriptAnswersRowsItBuiltAndRowsItQueriedBack) {
  const TypedOutcome built = sample_->CallTyped("sample.jsdemo.numbers", {{"COUNT", Variant(1000)}});
  ASSERT_EQ(built.error, "");
  ASSERT_EQ(built.rows.size(), 1000u);
  EXPECT_EQ(built.rows[999].at("N").AsInt64(), 1000);
  EXPECT_EQ(built.rows[999].at("SQUARE").AsInt64(), 1000000);
  EXPECT_EQ(built.rows[999].at("LABEL").AsString(), "n=1000");

  for (const char* city : {"Porto", "Lisboa"}) {
    const CallOutcome queried = sample_->Call("sample.jsdemo.customers", {std::string("CITY=") + city});
    const CallOutcome listed = sample_->Call("sample.customers.list", {std::string("CITY=") + city});
    ASSERT_EQ(queried.exit_code, 0) << queried.error;
    ASSERT_FALSE(listed.rows.empty());
    EXPECT_EQ(queried.rows, listed.rows) << city;
  }

  const CallOutcome failed = sample_->Call("sample.jsdemo.numbers", {"COUNT=-2"});
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_NE(failed.error.find("(EJsError)"), std::string::npos) << failed.error;
  EXPECT_NE(failed.error.find("COUNT must be between 0 and 10000, not -2"), std::string::npos) << failed.error;
}

TEST_F(ExtensionMethodsTest, EightConcurrentJavaScriptCallsEachGetTheirOwnAnswer) {
  std::vector<std::future<TypedOutcome>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [i] { return Echo("call " + std::to_string(i), 300); }));
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(calls[i].wait_for(std::chrono::milliseconds(kPatienceMs * 2)), std::future_status::ready);
    const TypedOutcome outcome = calls[i].get();
    ASSERT_EQ(outcome.error, "") << i;
    ASSERT_EQ(outcome.rows.size(), 1u) << i;
    EXPECT_EQ(outcome.rows[0].at("TEXT").AsString(), "call " + std::to_string(i));
  }
}

TEST_F(ExtensionMethodsTest, ACallWhoseNodeChildIsKilledFailsAndTheNextOneIsServed) {
  ASSERT_EQ(Echo("warm", 0).error, "");
  auto slow = std::async(std::launch::async, [] { return Echo("slow call", 20000); });
  // The method says on the broker's standard error that it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (sample_->Folder().Stderr().find("echo: slow call") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // The broker's node children, or its workers' when calls run there.
  const std::vector<pid_t> children = DescendantsNamed(sample_->Process().ProcessId(), "node");
  ASSERT_FALSE(children.empty());
  for (const pid_t child : children) ::kill(child, SIGKILL);
  ASSERT_EQ(slow.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
  const TypedOutcome killed = slow.get();
  EXPECT_NE(killed.error.find("Error running node bridge"), std::string::npos) << killed.error;

  const TypedOutcome next = Echo("after", 0);
  ASSERT_EQ(next.error, "");
  ASSERT_EQ(next.rows.size(), 1u);
  EXPECT_EQ(next.rows[0].at("TEXT").AsString(), "after");
}

TEST_F(ExtensionMethodsTest, ALibraryNameThatLeavesTheFolderIsRefused) {
  // Something a lookup that left the folder could find.
  testing::WriteFile(sample_->Folder().Path() + "/../x.obj.js", "exports.m = () => [];");
  for (const char* name : {"lib!../x", "lib!../x.obj.m", "sample!/../x.obj.m"}) {
    const CallOutcome refused = sample_->Call(name);
    EXPECT_NE(refused.exit_code, 0) << name;
    EXPECT_FALSE(refused.error.empty()) << name;
  }
  std::filesystem::remove(sample_->Folder().Path() + "/../x.obj.js");
  const CallOutcome still = sample_->Call("sample.native.numbers", {"COUNT=1"});
  EXPECT_EQ(still.exit_code, 0) << still.error;
}

}  // namespace
}  // namespace qel::test
