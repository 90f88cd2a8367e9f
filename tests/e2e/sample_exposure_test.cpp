// What an attacker reaches of the sample on the real broker, binary port and HTTP: with
// the sample's settings as shipped nothing opens without a login; the sales user's row
// filter holds for the orders of the customers it hides and for updates and deletes; and
// a flood of sessions, anonymous or of one user, keeps the session lists bounded without
// locking anyone else out.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

// Replaces each "name=value" line of the folder's settings by the given one.
void ChangeSettings(const SampleBroker& sample,
                    const std::vector<std::pair<std::string, std::string>>& changes) {
  const std::string file = sample.Folder().Path() + "/qelserver.ini";
  std::string settings = testing::ReadFile(file);
  for (const auto& [name, value] : changes) {
    const std::string line = "\n" + name + "=";
    const size_t at = settings.find(line) + line.size();
    settings.replace(at, settings.find('\n', at) - at, value);
  }
  testing::WriteFile(file, settings);
}

// The rows of a JSON reply that carry the field, whatever the case of its name.
int RowsWith(const std::string& body, const std::string& field) {
  std::string lower = body;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return CountOf(lower, "\"" + field + "\"");
}

// ---- the sample as shipped ----

class SampleExposureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker(SampleBroker::kShippedSettings);
    http_port_ = FreePort();
    const int32_t secure_port = FreePort();
    WriteGatewaySettings(sample_->Folder().Path(),
                         {.port = http_port_,
                          .secure_port = secure_port,
                          .address = "127.0.0.1",
                          .closed_to_anonymous = true,
                          .authentication = "maxsessions=\"" + std::to_string(kHttpSessions) + "\""});
    std::string printed;
    if (sample_->Made()) made_ = sample_->MakeUsers(printed);
    users_ = sample_->Passwords();
    sample_->Start();
    ready_ = sample_->Started() && WaitForGateway();
  }
  static void TearDownTestSuite() {
    sample_->Stop();
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_EQ(made_, 0) << testing::ReadFile(sample_->Folder().Path() + "/mkusers.err");
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
    ASSERT_TRUE(ready_) << "the gateway did not answer";
    ASSERT_EQ(users_.count("admin"), 1u);
    ASSERT_EQ(users_.count("vendas"), 1u);
  }

  static constexpr int kHttpSessions = 4;

  static HttpReply Curl(const std::string& path, const std::vector<std::string>& arguments = {}) {
    static std::atomic<int> calls = 0;
    return RunCurl(sample_->Folder().Path() + "/curl" + std::to_string(++calls),
                   "http://127.0.0.1:" + std::to_string(http_port_) + path, arguments);
  }

  static bool WaitForGateway() {
    for (int i = 0; i < 200; ++i) {
      if (Curl("/api/logout").status == 400) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static std::string HttpLogin(const std::string& user) {
    return LoginSession(Curl, user + "/" + users_.at(user));
  }

  // The call through qelcall logged in as the user; the administrator's calls go through
  // one login of this process instead (each qelcall would ask for a session of its own,
  // and an administrator's second session is refused while the first is listed).
  static CallOutcome As(const std::string& user, const std::string& method,
                        const std::vector<std::string>& arguments = {}) {
    if (user != "admin") return sample_->Call(method, arguments, user, users_.at(user));
    static const std::string ticket =
        LoginTicket(sample_->Port(), "admin-reader", "admin", users_.at("admin"));
    ClaimedTags claimed({{"client_wsid", "admin-reader"}, {"castelwyne_ticket", ticket}});
    std::vector<TypedArgument> typed;
    for (const std::string& argument : arguments) {
      const size_t equals = argument.find('=');
      const std::string value = argument.substr(equals + 1);
      const bool number = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
      typed.push_back({argument.substr(0, equals),
                       number ? Variant(static_cast<int32_t>(std::stol(value))) : Variant(value)});
    }
    const TypedOutcome outcome = sample_->CallTyped(method, typed);
    CallOutcome result;
    result.exit_code = outcome.error.empty() ? 0 : 1;
    result.error = outcome.error;
    for (const auto& row : outcome.rows) {
      auto& texts = result.rows.emplace_back();
      for (const auto& [name, value] : row) texts[name] = VarToText(value);
    }
    return result;
  }

  static SampleBroker* sample_;
  static int made_;
  static std::map<std::string, std::string> users_;
  static int32_t http_port_;
  static bool ready_;
};
SampleBroker* SampleExposureTest::sample_ = nullptr;
int SampleExposureTest::made_ = -1;
std::map<std::string, std::string> SampleExposureTest::users_;
int32_t SampleExposureTest::http_port_ = 0;
bool SampleExposureTest::ready_ = false;

TEST_F(SampleExposureTest, AnAnonymousClientIsRefusedTheSamplesMethods) {
  struct Case {
    const char* method;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"sample.customers.list", {}},
      {"sample.customers.get", {"ID=1"}},
      {"sample.orders.list", {"CUSTOMER_ID=1"}},
      {"sample.products.list", {}},
      {"sample.customer.update", {"ID=1", "NAME=Taken", "CITY=Porto"}},
      {"sample.customer.remove", {"ID=3"}},
      {"sample.orders.cancel", {"ID=1"}},
      {"sample.native.tally", {"NAME=visits", "AMOUNT=1"}},
  };
  for (const Case& c : cases) {
    const CallOutcome outcome = sample_->Call(c.method, c.arguments);
    EXPECT_EQ(outcome.exit_code, 1) << c.method;
    EXPECT_TRUE(outcome.rows.empty()) << c.method;
    EXPECT_NE(outcome.error.find("fazer login"), std::string::npos) << c.method << ": " << outcome.error;
  }
  for (const char* path : {"/api/sample/customers/list?$format=json",
                           "/api/sample/orders/list?CUSTOMER_ID=1&$format=json"}) {
    const HttpReply reply = Curl(path);
    EXPECT_NE(reply.status, 200) << path;
    EXPECT_EQ(reply.body.find("Lisboa"), std::string::npos) << path;
    EXPECT_EQ(RowsWith(reply.body, "qty"), 0) << path;
  }
  // Nothing changed.
  const CallOutcome customers = As("admin", "sample.customers.list");
  ASSERT_EQ(customers.exit_code, 0) << customers.error;
  EXPECT_EQ(customers.rows.size(), 3u);
  EXPECT_EQ(customers.rows[0].at("NAME"), "Ana Souza");
  EXPECT_EQ(As("admin", "sample.orders.list", {"CUSTOMER_ID=1"}).rows.size(), 2u);
}

// What the sales user (customers of Porto, and their orders) and the administrator read.
// A schema evolution pauses the broker and changes tables under every caller: a user who
// is no administrator starts none, also where the data source has a dictionary.
TEST_F(SampleExposureTest, AUserWhoIsNoAdministratorEvolvesNothing) {
  std::filesystem::copy_file(QEL_SAMPLE_DICTIONARY, sample_->Folder().Path() + "/sample.dbd",
                             std::filesystem::copy_options::overwrite_existing);
  const int pauses = sample_->Folder().CountOf("EVOLVE_PAUSING_SERVER:sample");
  const CallOutcome refused = As("vendas", "qelsystem.database.evolve", {"DATA_SOURCE=sample"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.error.find("PERMISS"), std::string::npos) << refused.error;
  EXPECT_EQ(sample_->Folder().CountOf("EVOLVE_PAUSING_SERVER:sample"), pauses);
  EXPECT_EQ(As("vendas", "sample.products.list").exit_code, 0);
}

// An administrator's evolution pauses the broker, brings the sample's database to its
// dictionary (the customers' e-mail column with its default), and the broker serves on.
TEST_F(SampleExposureTest, AnAdministratorEvolvesTheSampleToItsDictionary) {
  std::filesystem::copy_file(QEL_SAMPLE_DICTIONARY, sample_->Folder().Path() + "/sample.dbd",
                             std::filesystem::copy_options::overwrite_existing);
  const int pauses = sample_->Folder().CountOf("EVOLVE_PAUSING_SERVER:sample");
  const auto as_admin = [](const std::string& method, const std::vector<std::string>& arguments) {
    return sample_->Call(method, arguments, "admin", users_.at("admin"));
  };
  const CallOutcome evolved = as_admin("qelsystem.database.evolve", {"DATA_SOURCE=sample"});
  ASSERT_EQ(evolved.exit_code, 0) << evolved.error;
  EXPECT_GT(sample_->Folder().CountOf("EVOLVE_PAUSING_SERVER:sample"), pauses);
  const CallOutcome emails =
      as_admin("qelsystem.direct.passthrough",
               {"DATASOURCE=sample", "SCRIPT=select ID, EMAIL from CUSTOMERS order by ID"});
  ASSERT_EQ(emails.exit_code, 0) << emails.error;
  ASSERT_EQ(emails.rows.size(), 3u);
  for (const auto& row : emails.rows) EXPECT_EQ(row.at("EMAIL"), "none");
  const CallOutcome again = as_admin("qelsystem.database.evolve", {"DATA_SOURCE=sample"});
  EXPECT_EQ(again.exit_code, 0) << again.error;
  EXPECT_EQ(As("vendas", "sample.products.list").exit_code, 0);
  EXPECT_EQ(As("admin", "sample.customers.list").rows.size(), 3u);
}

// The method that runs script text on a data source answers administrators only: a user
// who is no administrator reads nothing through it, whatever the script.
TEST_F(SampleExposureTest, AUserWhoIsNoAdministratorRunsNoScriptThroughThePassthrough) {
  const CallOutcome refused = As("vendas", "qelsystem.direct.passthrough",
                                 {"DATASOURCE=sample", "SCRIPT=select NAME from CUSTOMERS"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.error.find("PERMISS"), std::string::npos) << refused.error;
  EXPECT_TRUE(refused.rows.empty());
}

TEST_F(SampleExposureTest, TheSalesUsersRowFilterReachesTheOrdersThroughTheirCustomer) {
  struct Case {
    const char* user;
    const char* method;
    std::vector<std::string> arguments;
    size_t rows;
  };
  const Case cases[] = {
      {"vendas", "sample.customers.list", {}, 1},
      {"vendas", "sample.orders.list", {"CUSTOMER_ID=1"}, 0},
      {"vendas", "sample.orders.list", {"CUSTOMER_ID=2"}, 1},
      {"vendas", "sample.orders.draft", {"CUSTOMER_ID=1"}, 0},
      {"vendas", "sample.orders.totals", {}, 1},
      {"admin", "sample.customers.list", {}, 3},
      {"admin", "sample.orders.list", {"CUSTOMER_ID=1"}, 2},
      {"admin", "sample.orders.totals", {}, 3},
  };
  for (const Case& c : cases) {
    const CallOutcome outcome = As(c.user, c.method, c.arguments);
    ASSERT_EQ(outcome.exit_code, 0) << c.user << " " << c.method << ": " << outcome.error;
    EXPECT_EQ(outcome.rows.size(), c.rows) << c.user << " " << c.method;
  }
  // The same over HTTP.
  const std::string session = HttpLogin("vendas");
  ASSERT_FALSE(session.empty());
  const HttpReply hidden = Curl("/api/sample/orders/list?CUSTOMER_ID=1&$format=json",
                                {"-H", "QEL-Session: " + session});
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(RowsWith(hidden.body, "qty"), 0) << hidden.body;
  const HttpReply own = Curl("/api/sample/orders/list?CUSTOMER_ID=2&$format=json",
                             {"-H", "QEL-Session: " + session});
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(RowsWith(own.body, "qty"), 1) << own.body;
}

// The sales user's writes reach only the rows it may read: those of hidden customers and
// their orders stay as they were, whatever the call answers.
TEST_F(SampleExposureTest, TheSalesUsersUpdatesAndDeletesMissTheRowsItsFilterHides) {
  struct Case {
    const char* method;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"sample.customer.update", {"ID=1", "NAME=Taken", "CITY=Porto"}},
      {"sample.customer.remove", {"ID=3"}},
      {"sample.orders.cancel", {"ID=1"}},
      {"sample.orders.update", {"ID=2", "CUSTOMER_ID=2", "PRODUCT_ID=2", "QTY=1"}},
      {"sample.customers.cancel_orders", {"CUSTOMER_ID=1"}},
  };
  for (const Case& c : cases) As("vendas", c.method, c.arguments);
  const CallOutcome customers = As("admin", "sample.customers.list");
  ASSERT_EQ(customers.exit_code, 0) << customers.error;
  ASSERT_EQ(customers.rows.size(), 3u);
  EXPECT_EQ(customers.rows[0].at("NAME"), "Ana Souza");
  EXPECT_EQ(customers.rows[0].at("CITY"), "Lisboa");
  EXPECT_EQ(customers.rows[2].at("NAME"), "Carla Dias");
  const CallOutcome orders = As("admin", "sample.orders.list", {"CUSTOMER_ID=1"});
  ASSERT_EQ(orders.rows.size(), 2u);
  EXPECT_EQ(orders.rows[1].at("QTY"), "1");
  EXPECT_EQ(orders.rows[1].at("PRODUCT_ID"), "1");

  // Its own customer it may still change.
  const CallOutcome renamed =
      As("vendas", "sample.customer.update", {"ID=2", "NAME=Bruno Lima Jr", "CITY=Porto"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.error;
  EXPECT_EQ(As("admin", "sample.customers.get", {"ID=2"}).rows.at(0).at("NAME"), "Bruno Lima Jr");
  As("vendas", "sample.customer.update", {"ID=2", "NAME=Bruno Lima", "CITY=Porto"});
}

// A full HTTP session list makes room from the user that fills it: every login of one
// user goes through, the other user's too, and the oldest idle session is the one gone.
TEST_F(SampleExposureTest, OneUserFillingTheHttpSessionsLocksNobodyOut) {
  std::vector<std::string> sessions;
  for (int i = 0; i < kHttpSessions + 3; ++i) {
    sessions.push_back(HttpLogin("vendas"));
    ASSERT_FALSE(sessions.back().empty()) << "login " << i;
  }
  const std::string admin = HttpLogin("admin");
  ASSERT_FALSE(admin.empty());
  const auto status = [](const std::string& session) {
    return Curl("/api/sample/customers/list?$format=json", {"-H", "QEL-Session: " + session}).status;
  };
  EXPECT_EQ(status(admin), 200);
  EXPECT_EQ(status(sessions.back()), 200);
  EXPECT_EQ(status(sessions.front()), 401);
}

// ---- session bounds on the binary port ----

constexpr int kPerAddress = 12;
constexpr int kAnonymous = 8;

class SessionBoundsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker();
    ChangeSettings(*sample_, {{"sessions_per_address", std::to_string(kPerAddress)},
                              {"anonymous_sessions", std::to_string(kAnonymous)},
                              {"max_sessions", "100"}});
    std::string printed;
    if (sample_->Made()) made_ = sample_->MakeUsers(printed);
    users_ = sample_->Passwords();
    sample_->Start();
  }
  static void TearDownTestSuite() {
    sample_->Stop();
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_EQ(made_, 0) << testing::ReadFile(sample_->Folder().Path() + "/mkusers.err");
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
    ASSERT_EQ(users_.count("admin"), 1u);
  }

  // The broker's listed sessions, as the administrator reads them.
  static size_t ListedSessions() {
    const CallOutcome listed =
        sample_->Call("qelsystem.sessions.list", {}, "admin", users_.at("admin"));
    EXPECT_EQ(listed.exit_code, 0) << listed.error;
    return listed.rows.size();
  }

  static SampleBroker* sample_;
  static int made_;
  static std::map<std::string, std::string> users_;
};
SampleBroker* SessionBoundsTest::sample_ = nullptr;
int SessionBoundsTest::made_ = -1;
std::map<std::string, std::string> SessionBoundsTest::users_;

TEST_F(SessionBoundsTest, AnonymousCallsFromEverNewWorkstationsKeepTheListBounded) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int i = 0; i < 150 && std::chrono::steady_clock::now() < deadline; ++i) {
    ClaimedTags claimed({{"client_wsid", "flood-" + std::to_string(i)}});
    const TypedOutcome outcome = sample_->CallTyped("sample.products.list", {});
    ASSERT_EQ(outcome.error, "") << "call " << i;
  }
  // Every session of the flood came from this address and had no login.
  EXPECT_LE(ListedSessions(), static_cast<size_t>(kPerAddress));
}

TEST_F(SessionBoundsTest, OneUserLoggedInFromManyWorkstationsLocksNobodyOut) {
  for (int i = 0; i < 2 * kPerAddress; ++i) {
    const std::string ticket =
        LoginTicket(sample_->Port(), "sales-" + std::to_string(i), "vendas", users_.at("vendas"));
    ASSERT_EQ(ticket.size(), 32u) << "login " << i << ": " << ticket;
  }
  const std::string ticket =
      LoginTicket(sample_->Port(), "admin-pc", "admin", users_.at("admin"));
  EXPECT_EQ(ticket.size(), 32u) << ticket;
  EXPECT_LE(ListedSessions(), static_cast<size_t>(kPerAddress));
}

}  // namespace
}  // namespace qel::test
