// Writes under a row filter on the real broker, with the sample's sales user (root\sales:
// the customers of Porto and their orders): a script whose UPDATE or DELETE names an order
// of a Lisboa customer is refused with a message naming the filter, and nothing of the
// call is kept, the stock it moved on its way included; the same change of a Porto order
// goes through. Over the binary port and over an HTTP POST alike.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/sample_fixture.h"
#include "e2e/sample_users.h"

namespace qel::test {
namespace {

class FilteredWriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker();
    http_port_ = FreePort();
    if (!sample_->Made()) return;
    users_error_ = PrepareSampleUsers(*sample_);
    if (!users_error_.empty()) return;
    password_ = sample_->Passwords()["vendas"];
    WriteGatewaySettings(sample_->Folder().Path(), {.port = http_port_, .secure_port = FreePort()});
    sample_->Start();
    if (!sample_->Started()) return;
    for (int i = 0; i < 200 && !ready_; ++i) {
      ready_ = Curl("/api/logout").status == 400;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  static void TearDownTestSuite() {
    sample_->Stop();
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_EQ(users_error_, "");
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
    ASSERT_TRUE(ready_) << "the gateway did not answer";
  }

  static HttpReply Curl(const std::string& path, const std::vector<std::string>& arguments = {}) {
    static int calls = 0;
    return RunCurl(sample_->Folder().Path() + "/curl" + std::to_string(++calls),
                   "http://127.0.0.1:" + std::to_string(http_port_) + path, arguments);
  }

  // Stock by product id, read without a filter.
  static std::map<std::string, std::string> Stock() {
    std::map<std::string, std::string> stock;
    const CallOutcome outcome = sample_->Call("sample.products.list");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
    for (const auto& row : outcome.rows) stock[row.at("ID")] = row.at("STOCK");
    return stock;
  }
  // "product/qty" of each order of the customer, by order id, read without a filter.
  static std::map<std::string, std::string> Orders(const std::string& customer) {
    std::map<std::string, std::string> orders;
    const CallOutcome outcome = sample_->Call("sample.orders.list", {"CUSTOMER_ID=" + customer});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
    for (const auto& row : outcome.rows) orders[row.at("ID")] = row.at("PRODUCT_ID") + "/" + row.at("QTY");
    return orders;
  }

  // The roads a call of the sales user takes.
  struct Road {
    const char* name;
    // Runs the method as the sales user with the arguments ("NAME=value"); answers the
    // error text, empty when the call succeeded.
    std::string (*call)(const std::string& method, const std::vector<std::string>& arguments);
  };

  static std::string BinaryCall(const std::string& method, const std::vector<std::string>& arguments) {
    const CallOutcome outcome = sample_->Call(method, arguments, "vendas", password_);
    if (outcome.exit_code == 0) return {};
    return outcome.error.empty() ? "failed without a message" : outcome.error;
  }

  static std::string HttpCall(const std::string& method, const std::vector<std::string>& arguments) {
    const std::string session = LoginSession(Curl, "vendas/" + password_);
    if (session.empty()) return "no login";
    std::string body;
    for (const std::string& argument : arguments) {
      const size_t equals = argument.find('=');
      body += std::string(body.empty() ? "{" : ",") + "\"" + argument.substr(0, equals) +
              "\":" + argument.substr(equals + 1);
    }
    body += "}";
    std::string path = "/api/" + method;
    for (char& c : path)
      if (c == '.') c = '/';
    const HttpReply reply =
        Curl(path, {"-H", "QEL-Session: " + session, "-H", "Content-Type: application/json",
                    "-H", "Accept: application/json", "--data", body});
    if (reply.status == 200) return {};
    return "HTTP " + std::to_string(reply.status) + ": " + reply.body;
  }
  static std::vector<Road> Roads() {
    return {{"binary port", &FilteredWriteTest::BinaryCall}, {"HTTP POST", &FilteredWriteTest::HttpCall}};
  }

  static SampleBroker* sample_;
  static int32_t http_port_;
  static std::string users_error_;
  static std::string password_;
  static bool ready_;
};
SampleBroker* FilteredWriteTest::sample_ = nullptr;
int32_t FilteredWriteTest::http_port_ = 0;
std::string FilteredWriteTest::users_error_;
std::string FilteredWriteTest::password_;
bool FilteredWriteTest::ready_ = false;

// Order 2 belongs to Ana Souza of Lisboa (customer 1): product 1, quantity 1.
TEST_F(FilteredWriteTest, AChangeOfAnOrderOutsideTheFilterIsRefusedAndNothingOfItIsKept) {
  for (const Road& road : Roads()) {
    SCOPED_TRACE(road.name);
    const auto stock = Stock();
    const auto lisboa = Orders("1");
    ASSERT_EQ(lisboa.at("2"), "1/1");
    ASSERT_EQ(stock.at("3"), "2");

    const std::string update =
        road.call("sample.orders.update", {"ID=2", "CUSTOMER_ID=2", "PRODUCT_ID=3", "QTY=2"});
    EXPECT_NE(update.find("row filter CUSTOMER_ID"), std::string::npos) << update;
    EXPECT_NE(update.find("ORDERS"), std::string::npos) << update;
    // The product's stock, taken by the same script before its UPDATE of ORDERS, is back.
    EXPECT_EQ(Stock(), stock);
    EXPECT_EQ(Orders("1"), lisboa);

    const std::string cancel = road.call("sample.orders.cancel", {"ID=2"});
    EXPECT_NE(cancel.find("row filter CUSTOMER_ID"), std::string::npos) << cancel;
    EXPECT_EQ(Stock(), stock);
    EXPECT_EQ(Orders("1"), lisboa);
  }
}

// Order 3 belongs to Bruno Lima of Porto (customer 2): product 3, quantity 1. Writing the
// same values again moves the stock back and forth and keeps the order.
TEST_F(FilteredWriteTest, TheSameChangeOfAnOrderInsideTheFilterGoesThrough) {
  for (const Road& road : Roads()) {
    SCOPED_TRACE(road.name);
    const auto stock = Stock();
    const auto porto = Orders("2");
    ASSERT_EQ(porto.at("3"), "3/1");
    EXPECT_EQ(road.call("sample.orders.update", {"ID=3", "CUSTOMER_ID=2", "PRODUCT_ID=3", "QTY=1"}), "");
    EXPECT_EQ(Stock(), stock);
    EXPECT_EQ(Orders("2"), porto);
  }
}

}  // namespace
}  // namespace qel::test
