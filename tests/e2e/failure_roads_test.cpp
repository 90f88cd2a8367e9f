// Each class of failure answered as what it is on every road, on each back end (and, run
// again with QEL_SAMPLE_PROCESS_MODE=2, with the calls forwarded to worker processes):
// values the database refuses (a check, a foreign key, a null) are the client's (400,
// EqelValueRefused) and name their rule, the stock rule is 422 (EValidationError), a login
// name longer than its column is a failed login, not the server's condition. No answer
// carries a statement, a file path or the database's own words, and nothing is stored
// where the answer says the call failed. One broker per back end serves every case.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/sample_fixture.h"
#include "e2e/sample_users.h"

namespace qel::test {
namespace {

struct Failure {
  const char* name;
  const char* method;       // sample.<object>.<method>
  const char* http_path;    // the method road's path, or the entity set's
  std::vector<TypedArgument> arguments;
  const char* json;         // the same values as the HTTP roads send them
  int status;
  const char* binary_class;
  const char* named;        // what the answer names (the rule), in upper case
};

const std::vector<Failure>& Failures() {
  static const std::vector<Failure> failures{
      {"a check violated", "sample.orders.place", "/api/sample/orders/place",
       {{"CUSTOMER_ID", Variant(int32_t{1})}, {"PRODUCT_ID", Variant(int32_t{1})}, {"QTY", Variant(int32_t{0})}},
       R"({"CUSTOMER_ID":1,"PRODUCT_ID":1,"QTY":0})", 400, "EqelValueRefused", "CHECK"},
      {"a foreign key violated", "sample.orders.place", "/api/sample/orders/place",
       {{"CUSTOMER_ID", Variant(int32_t{9999})}, {"PRODUCT_ID", Variant(int32_t{1})}, {"QTY", Variant(int32_t{1})}},
       R"({"CUSTOMER_ID":9999,"PRODUCT_ID":1,"QTY":1})", 400, "EqelValueRefused", "FOREIGN KEY"},
      {"the stock rule", "sample.orders.place", "/api/sample/orders/place",
       {{"CUSTOMER_ID", Variant(int32_t{1})}, {"PRODUCT_ID", Variant(int32_t{1})}, {"QTY", Variant(int32_t{1000000})}},
       R"({"CUSTOMER_ID":1,"PRODUCT_ID":1,"QTY":1000000})", 422, "EValidationError", "NOT ENOUGH STOCK"},
      {"a null refused by an entity set", "sample.customer.create", "/api/sample/customer",
       {{"CITY", Variant(std::string("Faro"))}}, R"({"CITY":"Faro"})", 400, "EqelValueRefused", "NAME"},
  };
  return failures;
}

// What no answer may carry.
void ExpectNothingOfTheDatabase(const std::string& answer, const std::string& where) {
  for (const char* word : {"insert into", "at SQL", "INSERT INTO", "values (", "/tmp/", ".fdb",
                           "violates", "Operation violates", "violation of", "Dynamic SQL"})
    EXPECT_EQ(answer.find(word), std::string::npos) << where << ": " << answer;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class FailureRoadsTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void TearDownTestSuite() {
    for (auto& [back_end, broker] : Brokers()) broker->Stop();
    Brokers().clear();
  }
  void SetUp() override {
    std::unique_ptr<SampleBroker>& broker = Brokers()[GetParam()];
    if (!broker) {
      broker = std::make_unique<SampleBroker>(std::string(), GetParam());
      if (broker->Made()) {
        Ports()[GetParam()] = FreePort();
        WriteGatewaySettings(broker->Folder().Path(), {.port = Ports()[GetParam()]});
        UsersError() = PrepareSampleUsers(*broker);
        broker->Start();
      }
    }
    sample_ = broker.get();
    ASSERT_TRUE(sample_->Made()) << GetParam() << " " << PgServer::Error();
    ASSERT_EQ(UsersError(), "");
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
  }

  HttpReply Curl(const std::string& path, const std::vector<std::string>& arguments) const {
    return RunCurl(sample_->Folder().Path() + "/curl", "http://127.0.0.1:" +
                   std::to_string(Ports()[GetParam()]) + path, arguments);
  }
  std::string Session() const {
    return LoginSession([&](const std::string& path, const std::vector<std::string>& arguments) {
      return Curl(path, arguments);
    }, "admin/" + sample_->Passwords().at("admin"));
  }
  // What a failed call may have left: the orders and the stock of every product.
  std::string Stored() const {
    std::string stored;
    for (const auto& row : sample_->Call("sample.products.list").rows) stored += row.at("STOCK") + ",";
    for (int customer : {1, 2, 3})
      stored += std::to_string(sample_->Call("sample.orders.list", {"CUSTOMER_ID=" + std::to_string(customer)})
                                   .rows.size()) + ",";
    stored += std::to_string(sample_->Call("sample.customers.list").rows.size());
    return stored;
  }

  static std::map<std::string, std::unique_ptr<SampleBroker>>& Brokers() {
    static std::map<std::string, std::unique_ptr<SampleBroker>> brokers;
    return brokers;
  }
  static std::map<std::string, int32_t>& Ports() {
    static std::map<std::string, int32_t> ports;
    return ports;
  }
  static std::string& UsersError() {
    static std::string error;
    return error;
  }
  SampleBroker* sample_ = nullptr;
};

TEST_P(FailureRoadsTest, RefusedValuesAndRulesAnswerTheirClassOnEveryRoad) {
  const std::string session = Session();
  ASSERT_FALSE(session.empty());
  const std::string before = Stored();
  for (const Failure& failure : Failures()) {
    // The binary road: the class a binary client reads, and the rule named.
    const TypedOutcome binary = sample_->CallTyped(failure.method, failure.arguments);
    const std::string where = std::string(failure.name) + " (binary)";
    EXPECT_NE(binary.error.find(std::string(") (") + failure.binary_class + ") "), std::string::npos)
        << where << ": " << binary.error;
    EXPECT_NE(Upper(binary.error).find(failure.named), std::string::npos) << where << ": " << binary.error;
    ExpectNothingOfTheDatabase(binary.error, where);
    // The HTTP roads: the method's path, and the entity set's where the method is one.
    const HttpReply reply =
        Curl(failure.http_path, {"-X", "POST", "-H", "QEL-Session: " + session, "-H",
                                 "Content-Type: application/json", "-H", "Accept: application/json",
                                 "--data", failure.json});
    const std::string http = std::string(failure.name) + " (POST " + failure.http_path + ")";
    EXPECT_EQ(reply.status, failure.status) << http << ": " << reply.body;
    EXPECT_NE(Upper(reply.body).find(failure.named), std::string::npos) << http << ": " << reply.body;
    EXPECT_EQ(reply.headers.find("Retry-After"), std::string::npos) << http;
    ExpectNothingOfTheDatabase(reply.body, http);
  }
  EXPECT_EQ(Stored(), before) << "a refused call left something stored";
}

// A name longer than the column it is looked up in is a name no user has: the login is
// refused as any wrong name is, on both login roads, and not told as the server's
// condition (503, "Login not possible now").
TEST_P(FailureRoadsTest, ALoginNameLongerThanItsColumnIsAFailedLogin) {
  const std::string name(58, 'n');
  const std::string binary = LoginTicket(sample_->Port(), "failure-roads", name, "pw");
  EXPECT_EQ(binary.rfind("error: ", 0), 0u) << binary;
  EXPECT_EQ(binary.find("EqelLoginUnavailable"), std::string::npos) << binary;
  EXPECT_EQ(binary.find("not possible now"), std::string::npos) << binary;
  ExpectNothingOfTheDatabase(binary, "binary login");
  const HttpReply reply = Curl("/api/login", {"-H", "QEL-Authorization: " + name + "/pw"});
  EXPECT_EQ(reply.status, 401) << reply.body;
  ExpectNothingOfTheDatabase(reply.body, "HTTP login");
}

INSTANTIATE_TEST_SUITE_P(BackEnds, FailureRoadsTest,
                         ::testing::Values(kFirebirdBackEnd, kPostgresBackEnd));

}  // namespace
}  // namespace qel::test
