// A call forwarded to a worker process answers its client with the bytes the broker in
// single-process mode answers with: the master sends the worker's reply on as it came.
// Both brokers run the sample over databases made alike, called over the binary port by
// hand. (A caller in the master that reads a worker's result, the login, is checked by the
// login suite in multi-process mode.)
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/sample_fixture.h"
#include "server/wire_client_fixture.h"

namespace qel::test {
namespace {

// The sample's broker in the process mode asked for, whatever the environment says.
void SetReplyTestProcessMode(const BrokerFolder& folder, int mode) {
  const std::string file = folder.Path() + "/qelserver.ini";
  std::string settings = testing::ReadFile(file);
  for (const char* line : {"multi_process_mode=1", "multi_process_mode=2"}) {
    const std::size_t at = settings.find(line);
    if (at != std::string::npos)
      settings.replace(at, std::string(line).size(), "multi_process_mode=" + std::to_string(mode));
  }
  testing::WriteFile(file, settings);
}

class WorkerReplyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int mode : {1, 2}) {
      auto* broker = new SampleBroker();
      SetReplyTestProcessMode(broker->Folder(), mode);
      if (broker->Made()) broker->Start();
      (mode == 1 ? single_ : multi_) = broker;
    }
  }
  static void TearDownTestSuite() {
    delete single_;
    delete multi_;
    single_ = multi_ = nullptr;
  }
  void SetUp() override {
    for (SampleBroker* broker : {single_, multi_}) {
      ASSERT_TRUE(broker->Made());
      ASSERT_TRUE(broker->Started()) << broker->Folder().Stderr();
    }
  }

  static SampleBroker* single_;
  static SampleBroker* multi_;
};
SampleBroker* WorkerReplyTest::single_ = nullptr;
SampleBroker* WorkerReplyTest::multi_ = nullptr;

struct ReplyCase {
  const char* name;
  const char* method;
  std::vector<FieldShape> fields;
  Row row;
  bool compressed;
};

TEST_F(WorkerReplyTest, ForwardedRepliesCarryTheSingleProcessBrokersBytes) {
  const ReplyCase cases[] = {
      {"one row", "sample.customers.get", {{"ID", 'N', 4, 0}}, {IntValue(2)}, false},
      {"no row", "sample.customers.get", {{"ID", 'N', 4, 0}}, {IntValue(987654)}, false},
      {"one row, compressed", "sample.customers.get", {{"ID", 'N', 4, 0}}, {IntValue(2)}, true},
      {"every row", "sample.customers.list", {{"CITY", 'A', 40, 0}}, {std::nullopt}, false},
      {"every row, compressed", "sample.customers.list", {{"CITY", 'A', 40, 0}}, {std::nullopt},
       true},
      {"refused", "sample.customers.get", {{"ID", 'A', 10, 0}}, {TextValue("not a key")}, false},
  };
  WireClient single(single_->Port());
  WireClient multi(multi_->Port());
  int32_t call_id = 40;
  for (const ReplyCase& c : cases) {
    FormShape form;
    form.fields = c.fields;
    form.rows = {c.row};
    RequestSpec request;
    request.call_id = ++call_id;
    request.method = c.method;
    request.compressed = c.compressed;
    request.form = RecordsetForm(form);
    const std::optional<Reply> expected = single.Call(request, kPatienceMs);
    const std::optional<Reply> forwarded = multi.Call(request, kPatienceMs);
    ASSERT_TRUE(expected.has_value()) << c.name;
    ASSERT_TRUE(forwarded.has_value()) << c.name;
    EXPECT_EQ(forwarded->CallId(), call_id) << c.name;
    EXPECT_EQ(forwarded->MethodName(), c.method) << c.name;
    EXPECT_EQ(forwarded->kind, expected->kind) << c.name << ": " << forwarded->text;
    if (expected->kind == 2) {
      // The worker's failure reaches the client behind the forwarding's prefix.
      EXPECT_NE(forwarded->text.find("\nRemote Call Error:"), std::string::npos)
          << c.name << ": " << forwarded->text;
      continue;
    }
    ASSERT_EQ(forwarded->form.has_value(), expected->form.has_value()) << c.name;
    if (!expected->form) continue;
    EXPECT_EQ(forwarded->form->flags, expected->form->flags) << c.name;
    EXPECT_EQ(forwarded->form->tags, expected->form->tags) << c.name;
    EXPECT_EQ(forwarded->form->definitions, expected->form->definitions) << c.name;
    EXPECT_EQ(forwarded->form->data, expected->form->data) << c.name;
    EXPECT_EQ(forwarded->form->directory, expected->form->directory) << c.name;
  }
  // The first case had a row, the list more than one: the comparison saw rows.
  const auto list = multi.Call([&] {
    FormShape form;
    form.fields = {{"CITY", 'A', 40, 0}};
    form.rows = {{std::nullopt}};
    RequestSpec request;
    request.call_id = ++call_id;
    request.method = "sample.customers.list";
    request.form = RecordsetForm(form);
    return request;
  }(), kPatienceMs);
  ASSERT_TRUE(list.has_value() && list->form.has_value());
  EXPECT_GT(list->form->RowCount(), 1);
}

}  // namespace
}  // namespace qel::test
