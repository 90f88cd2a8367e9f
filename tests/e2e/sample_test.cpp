// The sample application end to end: the real broker over a real embedded database,
// called through qelcall as a user would. Until the broker carries a script engine the
// sample's calls are answered with that error, and the tests that need the scripts say so
// and are skipped.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/sample_fixture.h"
#include "e2e/sample_users.h"
#include "foundation/exact_decimal.h"
#include "server/wire_client_fixture.h"
#include "recordset/requested_structure.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"

namespace qel::test {
namespace {

constexpr char kNoEngine[] = "Script engine not available in this broker";

// One sample broker per back end, started by the first test that needs it and stopped
// at the end of the suite.
class SampleBase : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    for (auto& [back_end, broker] : Brokers()) broker->Stop();
    Brokers().clear();
  }
  void StartSample(const std::string& back_end) {
    std::unique_ptr<SampleBroker>& broker = Brokers()[back_end];
    if (!broker) {
      broker = std::make_unique<SampleBroker>(std::string(), back_end);
      if (broker->Made()) {
        // The HTTP gateway as the sample ships it: logins checked on the data source "sample".
        HttpPorts()[back_end] = FreePort();
        WriteGatewaySettings(broker->Folder().Path(), {.port = HttpPorts()[back_end]});
        users_error_ = PrepareSampleUsers(*broker);
        broker->Start();
      }
    }
    sample_ = broker.get();
    http_port_ = HttpPorts()[back_end];
    ASSERT_TRUE(sample_->Made()) << back_end << " " << PgServer::Error();
    ASSERT_EQ(users_error_, "");
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
  }
  // Skips the test while the broker cannot run scripts.
  void SkipWithoutScripts() {
    const CallOutcome probe = Call("sample.products.list");
    if (probe.error.find(kNoEngine) != std::string::npos) GTEST_SKIP() << kNoEngine;
  }
  CallOutcome Call(const std::string& method, const std::vector<std::string>& arguments = {}) const {
    return sample_->Call(method, arguments);
  }
  // Echoes the values through sample.types.echo and compares what comes back.
  void ExpectEchoed(const std::vector<std::pair<std::string, std::string>>& values) const {
    std::vector<std::string> arguments;
    for (const auto& [name, value] : values) arguments.push_back(name + "=" + value);
    const CallOutcome echoed = Call("sample.types.echo", arguments);
    ASSERT_EQ(echoed.exit_code, 0) << echoed.error;
    ASSERT_EQ(echoed.rows.size(), 1u);
    for (const auto& [name, value] : values) EXPECT_EQ(echoed.rows[0].at(name), value) << name;
  }

  static std::map<std::string, std::unique_ptr<SampleBroker>>& Brokers() {
    static std::map<std::string, std::unique_ptr<SampleBroker>> brokers;
    return brokers;
  }
  static std::map<std::string, int32_t>& HttpPorts() {
    static std::map<std::string, int32_t> ports;
    return ports;
  }
  SampleBroker* sample_ = nullptr;
  int32_t http_port_ = 0;  // the HTTP gateway's plain port
  static inline std::string users_error_;
};

// The sample's behaviour, the same on every back end.
class SampleTest : public SampleBase, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { StartSample(GetParam()); }
};

// The sample's scripts: skipped while the broker cannot run scripts.
class SampleScriptTest : public SampleTest {
 protected:
  void SetUp() override {
    SampleTest::SetUp();
    if (HasFatalFailure()) return;
    SkipWithoutScripts();
  }
  // The product's stock as the sample lists it; -1 when it is not listed.
  int StockOf(const std::string& product) const {
    for (const auto& row : Call("sample.products.list").rows)
      if (row.at("ID") == product) return std::stoi(row.at("STOCK"));
    return -1;
  }
};

// sample.types.echo selects from Firebird's own one-row table, in Firebird's types.
class SampleFirebirdTest : public SampleBase {
 protected:
  void SetUp() override {
    StartSample(kFirebirdBackEnd);
    if (HasFatalFailure()) return;
    SkipWithoutScripts();
  }
};

// What only a direct look at the PostgreSQL database can set up.
class SamplePostgresTest : public SampleBase {
 protected:
  void SetUp() override {
    StartSample(kPostgresBackEnd);
    if (HasFatalFailure()) return;
    SkipWithoutScripts();
  }
};

TEST_P(SampleTest, ScriptMethodsAreServedFromTheLibraryNotTakenForNativeOnes) {
  const CallOutcome outcome = Call("sample.products.list");
  EXPECT_EQ(outcome.error.find("Can not find qel extension"), std::string::npos) << outcome.error;
  EXPECT_EQ(outcome.error.find("encontrada no servidor"), std::string::npos) << outcome.error;
}

// The sample's settings ask for the HTTP gateway, which starts right after the broker; a
// call's round trip is past that point.
TEST_P(SampleTest, SettingsStartTheHttpGateway) {
  Call("sample.products.list");
  EXPECT_EQ(sample_->Folder().CountOf("STARTING_HTTP_SERVER"), 1);
  EXPECT_EQ(
      sample_->Folder().CountOf("SERVICE_NOT_AVAILABLE HTTP_GATEWAY (running without HTTP)"), 0);
}

TEST_P(SampleTest, UnknownMethodIsAnErrorWithNonZeroExit) {
  const CallOutcome outcome = Call("sample.nothing.here");
  EXPECT_NE(outcome.exit_code, 0);
  EXPECT_NE(outcome.error.find("sample.nothing.here"), std::string::npos) << outcome.error;
}

// A data source the client names is one of the configured aliases, or the call fails with
// an error that names it; its text is never opened as a database.
TEST_P(SampleScriptTest, UnknownDataSourceIsRefusedWithoutOpeningIt) {
  const std::string folder = sample_->Folder().Path();
  const std::string planted = folder + "/data/planted.fdb";
  ASSERT_TRUE(sample_->MakeDatabase("data/planted.fdb", QEL_SAMPLE_SCHEMA));
  const auto connections_made = [&] {
    size_t made = 0;
    for (const std::string& text : sample_->Folder().LogTexts())
      for (size_t at = text.find("NEW_CONNECTION ID:"); at != std::string::npos;
           at = text.find("NEW_CONNECTION ID:", at + 1))
        ++made;
    return made;
  };
  ASSERT_EQ(Call("sample.products.list").exit_code, 0);
  const size_t before = connections_made();
  for (const std::string& alias :
       {std::string("nosuch"), std::string("../../etc/passwd"), planted, std::string("sample_x"),
        std::string("qelsystem")}) {
    const CallOutcome outcome = Call(alias + ":sample.customers.list");
    EXPECT_NE(outcome.exit_code, 0) << alias;
    EXPECT_NE(outcome.error.find("Unknown data source \"" + alias + "\""), std::string::npos)
        << outcome.error;
    EXPECT_EQ(outcome.error.find("I/O error"), std::string::npos) << outcome.error;
  }
  EXPECT_EQ(connections_made(), before);
  // The configured alias named by the client, in any case, still serves.
  const CallOutcome named = Call("SAMPLE:sample.customers.list");
  EXPECT_EQ(named.exit_code, 0) << named.error;
  EXPECT_GE(named.rows.size(), 3u);
}

// Through the hand-written client, which can leave a parameter out of its request: a CITY
// left out is null, as one sent null, and lists every customer.
TEST_P(SampleScriptTest, ACityLeftOutOrNullListsEveryCustomer) {
  const auto call = [&](const std::vector<FieldShape>& params, const Row& row) {
    FormShape result;
    result.kind = 0;
    result.fields = {{"ID", 'N', 4, 0}, {"NAME", 'A', 60, 0}, {"CITY", 'A', 40, 0}};
    FormShape form;
    form.full_name = "sample.customers.list";
    form.fields = params;
    form.rows = {row};
    form.tags.emplace_back("QELRESULT/REQUESTED/1.0", DefinitionsForm(result));
    RequestSpec request;
    request.method = "sample.customers.list";
    request.form = RecordsetForm(form);
    WireClient client(sample_->Port());
    return client.Call(request, kPatienceMs);
  };
  const auto left_out = call({{"OTHER", 'A', 40, 0}}, {TextValue("x")});
  ASSERT_TRUE(left_out.has_value());
  ASSERT_EQ(left_out->kind, 1) << left_out->text;
  ASSERT_TRUE(left_out->form.has_value());
  const auto null_city = call({{"CITY", 'A', 40, 0}}, {std::nullopt});
  ASSERT_TRUE(null_city.has_value());
  ASSERT_EQ(null_city->kind, 1) << null_city->text;
  ASSERT_TRUE(null_city->form.has_value());
  EXPECT_GE(null_city->form->RowCount(), 3);
  EXPECT_EQ(left_out->form->RowCount(), null_city->form->RowCount());
}

// A list that #MAKELIST makes of no rows matches nothing: the sales user sees no customer
// of Lisboa (its row filter keeps Porto's), so the names it lists are none, and the
// statement that looks for them is still valid SQL on every back end.
TEST_P(SampleScriptTest, AnEmptyListMatchesNothing) {
  const std::string password = sample_->Passwords().at("vendas");
  const CallOutcome lisboa = sample_->Call("sample.customers.namesakes", {"CITY=Lisboa"}, "vendas", password);
  ASSERT_EQ(lisboa.exit_code, 0) << lisboa.error;
  EXPECT_TRUE(lisboa.rows.empty());
  const CallOutcome porto = sample_->Call("sample.customers.namesakes", {"CITY=Porto"}, "vendas", password);
  ASSERT_EQ(porto.exit_code, 0) << porto.error;
  EXPECT_FALSE(porto.rows.empty());
  // The administrator, without a filter, finds Lisboa's.
  const CallOutcome admin = Call("sample.customers.namesakes", {"CITY=Lisboa"});
  ASSERT_EQ(admin.exit_code, 0) << admin.error;
  EXPECT_FALSE(admin.rows.empty());
}

// "not in" over a list of nothing keeps every row: the sales user, whose list of Lisboa's
// names is empty, gets every customer he may see; the administrator every customer but
// Lisboa's.
TEST_P(SampleScriptTest, NotInAnEmptyListKeepsEveryRow) {
  const std::string password = sample_->Passwords().at("vendas");
  const auto ids = [](const CallOutcome& outcome) {
    std::set<std::string> found;
    for (const auto& row : outcome.rows) found.insert(row.at("ID"));
    return found;
  };
  const CallOutcome strangers = sample_->Call("sample.customers.strangers", {"CITY=Lisboa"}, "vendas", password);
  ASSERT_EQ(strangers.exit_code, 0) << strangers.error;
  const CallOutcome seen = sample_->Call("sample.customers.list", {"CITY="}, "vendas", password);
  ASSERT_EQ(seen.exit_code, 0) << seen.error;
  ASSERT_FALSE(seen.rows.empty());
  EXPECT_EQ(ids(strangers), ids(seen));

  const CallOutcome admin = Call("sample.customers.strangers", {"CITY=Lisboa"});
  ASSERT_EQ(admin.exit_code, 0) << admin.error;
  std::set<std::string> lisboa_names;
  for (const auto& row : Call("sample.customers.list", {"CITY=Lisboa"}).rows) lisboa_names.insert(row.at("NAME"));
  ASSERT_FALSE(lisboa_names.empty());
  EXPECT_FALSE(admin.rows.empty());
  for (const auto& row : admin.rows) EXPECT_EQ(lisboa_names.count(row.at("NAME")), 0u) << row.at("NAME");
  // "in" over the same empty list still keeps none.
  const CallOutcome none = sample_->Call("sample.customers.namesakes", {"CITY=Lisboa"}, "vendas", password);
  ASSERT_EQ(none.exit_code, 0) << none.error;
  EXPECT_TRUE(none.rows.empty());
}

// A number that is no number is refused by name, not stored as another value.
TEST_F(SampleFirebirdTest, NotANumberIsRefused) {
  for (const char* name : {"NUM", "MONEY"}) {
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
      const TypedOutcome outcome = sample_->CallTyped("sample.types.echo", {{name, Variant(bad)}});
      EXPECT_NE(outcome.error.find(std::string(" for parameter ") + name), std::string::npos)
          << name << " " << bad << ": " << outcome.error;
      EXPECT_NE(outcome.error.find(std::isnan(bad) ? "Invalid value NaN" : "Invalid value infinity"),
                std::string::npos)
          << outcome.error;
      EXPECT_TRUE(outcome.rows.empty());
    }
  }
}

// A failing statement's error tells the client what failed, not the statement as the
// broker rewrote it; the broker's log keeps the statement.
TEST_P(SampleScriptTest, ErrorsSentToClientsCarryNoStatement) {
  const CallOutcome outcome = Call("sample.customers.add", {"CITY=Faro"});
  ASSERT_NE(outcome.exit_code, 0);
  // The column named as the database names it (PostgreSQL in lower case).
  std::string upper = outcome.error;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(upper.find("NAME"), std::string::npos) << outcome.error;
  EXPECT_EQ(outcome.error.find("at SQL"), std::string::npos) << outcome.error;
  EXPECT_EQ(outcome.error.find("insert into"), std::string::npos) << outcome.error;
  EXPECT_EQ(outcome.error.find("values ("), std::string::npos) << outcome.error;
  const auto texts = sample_->Folder().LogTexts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
    return text.find(" at SQL: ") != std::string::npos && text.find("CUSTOMERS") != std::string::npos;
  }));
}

TEST_P(SampleScriptTest, CustomersListedAllOrByCity) {
  const CallOutcome all = Call("sample.customers.list");
  ASSERT_EQ(all.exit_code, 0) << all.error;
  ASSERT_GE(all.rows.size(), 3u);
  EXPECT_EQ(all.rows[0].at("NAME"), "Ana Souza");
  const CallOutcome lisboa = Call("sample.customers.list", {"CITY=Lisboa"});
  ASSERT_EQ(lisboa.exit_code, 0) << lisboa.error;
  for (const auto& row : lisboa.rows) EXPECT_EQ(row.at("CITY"), "Lisboa");
  EXPECT_GE(lisboa.rows.size(), 2u);
  EXPECT_LT(lisboa.rows.size(), all.rows.size());
}

TEST_P(SampleScriptTest, CustomerByKeyOneRowOrNone) {
  const CallOutcome one = Call("sample.customers.get", {"ID=2"});
  ASSERT_EQ(one.exit_code, 0) << one.error;
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(one.rows[0].at("NAME"), "Bruno Lima");
  EXPECT_EQ(one.rows[0].at("CITY"), "Porto");
  const CallOutcome none = Call("sample.customers.get", {"ID=999999"});
  ASSERT_EQ(none.exit_code, 0) << none.error;
  EXPECT_TRUE(none.rows.empty());
}

TEST_P(SampleScriptTest, AddedCustomerWithQuotesRoundTripsUnchanged) {
  const CallOutcome added = Call("sample.customers.add", {"NAME=Seán O'Brien", "CITY=Dún 'Laoghaire'"});
  ASSERT_EQ(added.exit_code, 0) << added.error;
  ASSERT_EQ(added.rows.size(), 1u);
  const std::string id = added.rows[0].at("ID");
  const CallOutcome read = Call("sample.customers.get", {"ID=" + id});
  ASSERT_EQ(read.exit_code, 0) << read.error;
  ASSERT_EQ(read.rows.size(), 1u);
  EXPECT_EQ(read.rows[0].at("NAME"), "Seán O'Brien");
  EXPECT_EQ(read.rows[0].at("CITY"), "Dún 'Laoghaire'");
}

TEST_P(SampleScriptTest, ProductsListed) {
  const CallOutcome products = Call("sample.products.list");
  ASSERT_EQ(products.exit_code, 0) << products.error;
  ASSERT_EQ(products.rows.size(), 3u);
  EXPECT_EQ(products.rows[2].at("NAME"), "Stapler");
}

TEST_P(SampleScriptTest, OrderPlacedListedAndCancelled) {
  const auto stock = [&](const std::string& id) {
    for (const auto& row : Call("sample.products.list").rows)
      if (row.at("ID") == id) return std::stoi(row.at("STOCK"));
    return -1;
  };
  const int before = stock("2");
  const CallOutcome placed = Call("sample.orders.place", {"CUSTOMER_ID=3", "PRODUCT_ID=2", "QTY=4"});
  ASSERT_EQ(placed.exit_code, 0) << placed.error;
  ASSERT_EQ(placed.rows.size(), 1u);
  const std::string id = placed.rows[0].at("ID");
  EXPECT_EQ(stock("2"), before - 4);
  const CallOutcome listed = Call("sample.orders.list", {"CUSTOMER_ID=3"});
  ASSERT_EQ(listed.exit_code, 0) << listed.error;
  bool found = false;
  for (const auto& row : listed.rows)
    if (row.at("ID") == id) found = row.at("QTY") == "4" && row.at("PRODUCT_ID") == "2";
  EXPECT_TRUE(found);
  const CallOutcome cancelled = Call("sample.orders.cancel", {"ID=" + id});
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.error;
  EXPECT_EQ(stock("2"), before);
  for (const auto& row : Call("sample.orders.list", {"CUSTOMER_ID=3"}).rows) EXPECT_NE(row.at("ID"), id);
}

TEST_P(SampleScriptTest, FailingOrderLeavesNoTrace) {
  const auto snapshot = [&] {
    return std::make_pair(Call("sample.products.list").rows, Call("sample.orders.list", {"CUSTOMER_ID=2"}).rows);
  };
  const auto before = snapshot();
  const CallOutcome refused = Call("sample.orders.place", {"CUSTOMER_ID=2", "PRODUCT_ID=3", "QTY=50"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.error.find("Not enough stock for this order"), std::string::npos) << refused.error;
  EXPECT_EQ(snapshot(), before);
  // The next key handed out follows the last one: the refused order took none.
  const CallOutcome first = Call("sample.customers.add", {"NAME=Key probe", "CITY=X"});
  ASSERT_EQ(first.exit_code, 0) << first.error;
  const CallOutcome refused_again = Call("sample.orders.place", {"CUSTOMER_ID=2", "PRODUCT_ID=3", "QTY=50"});
  EXPECT_NE(refused_again.exit_code, 0);
  const CallOutcome second = Call("sample.customers.add", {"NAME=Key probe", "CITY=X"});
  ASSERT_EQ(second.exit_code, 0) << second.error;
  EXPECT_EQ(std::stoi(second.rows.at(0).at("ID")), std::stoi(first.rows.at(0).at("ID")) + 1);
}

TEST_P(SampleScriptTest, CancellingACustomersOrdersCallsTheCancelOfEach) {
  const CallOutcome added = Call("sample.customers.add", {"NAME=Many Orders", "CITY=Braga"});
  ASSERT_EQ(added.exit_code, 0) << added.error;
  const std::string customer = added.rows.at(0).at("ID");
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Call("sample.orders.place", {"CUSTOMER_ID=" + customer, "PRODUCT_ID=2", "QTY=1"}).exit_code, 0);
  ASSERT_EQ(Call("sample.orders.list", {"CUSTOMER_ID=" + customer}).rows.size(), 3u);
  const CallOutcome cancelled = Call("sample.customers.cancel_orders", {"CUSTOMER_ID=" + customer});
  if (cancelled.error.find("Statement not supported here: #CALL") != std::string::npos)
    GTEST_SKIP() << "this broker's scripts cannot call methods (#CALL) yet";
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.error;
  ASSERT_EQ(cancelled.rows.size(), 1u);
  EXPECT_EQ(cancelled.rows[0].at("REMAINING"), "0");
  EXPECT_TRUE(Call("sample.orders.list", {"CUSTOMER_ID=" + customer}).rows.empty());
}

// The entity set's writing methods and the derived create, on every back end: a customer
// made, changed, enrolled as a member and removed; an order moved to another product
// moves the stock along.
TEST_P(SampleScriptTest, EntitySetWritesAndDerivedCreateLand) {
  const CallOutcome made = Call("sample.customer.create", {"NAME=Entity Probe", "CITY=Faro"});
  ASSERT_EQ(made.exit_code, 0) << made.error;
  ASSERT_EQ(made.rows.size(), 1u);
  const std::string id = made.rows[0].at("ID");
  const CallOutcome changed = Call("sample.customer.update", {"ID=" + id, "NAME=Entity Changed", "CITY=Evora"});
  ASSERT_EQ(changed.exit_code, 0) << changed.error;
  const CallOutcome read = Call("sample.customers.get", {"ID=" + id});
  ASSERT_EQ(read.rows.size(), 1u) << read.error;
  EXPECT_EQ(read.rows[0].at("NAME"), "Entity Changed");
  EXPECT_EQ(read.rows[0].at("CITY"), "Evora");
  const CallOutcome removed = Call("sample.customer.remove", {"ID=" + id});
  ASSERT_EQ(removed.exit_code, 0) << removed.error;
  EXPECT_TRUE(Call("sample.customers.get", {"ID=" + id}).rows.empty());

  const CallOutcome member = Call("sample.members.enrol", {"NAME=Member Probe", "CITY=Tavira"});
  ASSERT_EQ(member.exit_code, 0) << member.error;
  ASSERT_EQ(member.rows.size(), 1u);
  EXPECT_EQ(member.rows[0].at("SINCE_CITY"), "Tavira");

  const auto stock = [&](const std::string& product) {
    for (const auto& row : Call("sample.products.list").rows)
      if (row.at("ID") == product) return std::stoi(row.at("STOCK"));
    return -1;
  };
  const CallOutcome placed = Call("sample.orders.place", {"CUSTOMER_ID=3", "PRODUCT_ID=2", "QTY=2"});
  ASSERT_EQ(placed.exit_code, 0) << placed.error;
  const std::string order = placed.rows.at(0).at("ID");
  const int pens = stock("2");
  const int notebooks = stock("1");
  const CallOutcome moved =
      Call("sample.orders.update", {"ID=" + order, "CUSTOMER_ID=3", "PRODUCT_ID=1", "QTY=1"});
  ASSERT_EQ(moved.exit_code, 0) << moved.error;
  EXPECT_EQ(stock("2"), pens + 2);
  EXPECT_EQ(stock("1"), notebooks - 1);
  ASSERT_EQ(Call("sample.orders.cancel", {"ID=" + order}).exit_code, 0);
  EXPECT_EQ(stock("1"), notebooks);
}

// A restock takes the database-wide named lock "stock" for the call: concurrent restocks
// all land, and the lock ends with each call (the next one is not kept waiting).
TEST_P(SampleScriptTest, RestocksUnderANamedLockAllLand) {
  const auto stock = [&] { return StockOf("1"); };
  const int before = stock();
  const CallOutcome one = Call("sample.products.restock", {"PRODUCT_ID=1", "QTY=5"});
  ASSERT_EQ(one.exit_code, 0) << one.error;
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(one.rows[0].at("STOCK"), std::to_string(before + 5));
  std::vector<std::thread> callers;
  std::vector<CallOutcome> outcomes(3);
  for (size_t i = 0; i < outcomes.size(); ++i)
    callers.emplace_back([&, i] { outcomes[i] = Call("sample.products.restock", {"PRODUCT_ID=1", "QTY=1"}); });
  for (std::thread& caller : callers) caller.join();
  for (const CallOutcome& outcome : outcomes) EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
  EXPECT_EQ(stock(), before + 8);
}

// Orders and restocks of one product take the one named lock "stock" and wait their
// turns: none fails on an update conflict (Firebird refuses a second transaction's change
// of a row another changed), and the stock adds up.
TEST_P(SampleScriptTest, RestocksBesideOrdersWaitTheirTurn) {
  constexpr int kCallers = 4;  // restocking and ordering by turns
  constexpr int kRounds = 3;
  const std::string enough = "QTY=" + std::to_string(kCallers * kRounds);
  ASSERT_EQ(Call("sample.products.restock", {"PRODUCT_ID=1", enough}).exit_code, 0);
  const int before = StockOf("1");
  std::vector<CallOutcome> outcomes(kCallers * kRounds);
  std::vector<std::thread> callers;
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      for (int round = 0; round < kRounds; ++round) {
        outcomes[caller * kRounds + round] =
            caller % 2 == 0 ? Call("sample.products.restock", {"PRODUCT_ID=1", "QTY=2"})
                            : Call("sample.orders.place", {"CUSTOMER_ID=3", "PRODUCT_ID=1", "QTY=1"});
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  std::vector<std::string> orders;
  for (int caller = 0; caller < kCallers; ++caller) {
    for (int round = 0; round < kRounds; ++round) {
      const CallOutcome& outcome = outcomes[caller * kRounds + round];
      EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
      if (caller % 2 != 0 && outcome.exit_code == 0) orders.push_back(outcome.rows.at(0).at("ID"));
    }
  }
  EXPECT_EQ(StockOf("1"), before + (kCallers / 2) * kRounds * (2 - 1));
  for (const std::string& order : orders)
    EXPECT_EQ(Call("sample.orders.cancel", {"ID=" + order}).exit_code, 0);
}

// The totals are gathered in a temporary table of the call: each call sees only its own
// rows, however often the table is reused.
TEST_P(SampleScriptTest, TotalsGatheredInATemporaryTable) {
  const auto totals = [&] {
    const CallOutcome outcome = Call("sample.orders.totals");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
    std::map<std::string, std::string> by_product;
    for (const auto& row : outcome.rows) by_product[row.at("PRODUCT_ID")] = row.at("QTY");
    return by_product;
  };
  // The seed orders: one each of products 1 (1), 2 (5) and 3 (1).
  const std::map<std::string, std::string> seed{{"1", "1"}, {"2", "5"}, {"3", "1"}};
  EXPECT_EQ(totals(), seed);
  EXPECT_EQ(totals(), seed);  // the shared table again, emptied by the first call's end
}

TEST_P(SampleScriptTest, RecentOrdersCarryTheirAgeInDays) {
  const CallOutcome recent = Call("sample.orders.recent", {"REF=2026-02-20 15:30:00"});
  ASSERT_EQ(recent.exit_code, 0) << recent.error;
  // Seed orders 1 (2026-01-05 10:00) and 2 (2026-02-10 15:30) are before the moment.
  std::map<std::string, std::string> ages;
  for (const auto& row : recent.rows) ages[row.at("ID")] = row.at("AGE_DAYS");
  EXPECT_EQ(ages["2"], "10");
  EXPECT_EQ(ages["1"], "46");
  EXPECT_EQ(ages.count("3"), 0u);
}

// The seed orders pivoted by month: one row per customer, a cell per month, the same
// answer on every back end. Orders placed by other tests come later than the moment.
TEST_P(SampleScriptTest, OrdersPivotedByMonth) {
  const CallOutcome pivot = Call("sample.orders.by_month", {"UNTIL=2026-04-01 00:00:00"});
  ASSERT_EQ(pivot.exit_code, 0) << pivot.error;
  ASSERT_EQ(pivot.rows.size(), 2u);
  const std::vector<std::string> fields{"CUSTOMER_ID", "NAME", "QTY", "TOTAL", "ORDERS", "MEAN",
                                        "MONTHS"};
  // (qelcall's table shows a cell without its trailing blank.)
  const std::vector<std::vector<std::string>> expected{
      {"1", "Ana Souza", "\"5\" \"1\" \"\"", "6", "2", "3", "\"1\" \"2\" \"3\""},
      {"2", "Bruno Lima", "\"\" \"\" \"1\"", "1", "1", "1", "\"1\" \"2\" \"3\""}};
  for (size_t row = 0; row < expected.size(); ++row) {
    for (size_t field = 0; field < fields.size(); ++field) {
      EXPECT_EQ(pivot.rows[row].at(fields[field]), expected[row][field])
          << "row " << row << " " << fields[field];
    }
  }
}

TEST_F(SampleFirebirdTest, EveryFieldTypeEchoedUnchanged) {
  ExpectEchoed({{"TXT", "O'Brien & Ça"},
                {"INT", "-42"},
                {"NUM", "1234.5"},
                {"FLAG", "True"},
                {"DAY", "2026-03-01"},
                {"STAMP", "2026-03-01 10:20:30"},
                {"CLOCK", "10:20:30"},
                {"MONEY", "99.25"}});
  ExpectEchoed({{"FLAG", "False"}, {"INT", "0"}});
}

TEST_F(SampleFirebirdTest, BlobFieldsEchoedUnchanged) {
  ExpectEchoed({{"MEMO", std::string(300, 'm')}, {"DATA", "bytes"}});
}

// sample.types.echo called with typed values through the client call object: every field
// comes back in its own type with its value.
struct EchoCase {
  const char* name;
  std::vector<TypedArgument> arguments;
};

// The echo method's parameters, all given: TXT A40, INT N, NUM N15.2, FLAG B, DAY D,
// STAMP H, CLOCK T, MONEY M, MEMO A (long), DATA I (binary).
std::vector<TypedArgument> EchoArguments(Variant txt, Variant integer, Variant num, Variant flag,
                                         Variant day, Variant stamp, Variant clock, Variant money,
                                         Variant memo, Variant data) {
  return {{"TXT", std::move(txt)},     {"INT", std::move(integer)}, {"NUM", std::move(num)},
          {"FLAG", std::move(flag)},   {"DAY", std::move(day)},     {"STAMP", std::move(stamp)},
          {"CLOCK", std::move(clock)}, {"MONEY", std::move(money)}, {"MEMO", std::move(memo)},
          {"DATA", std::move(data)}};
}

Variant When(const char* text) { return Variant::Date(ParseDateTime(text)); }

// Every byte value, repeated past 64 KiB.
std::string AllBytes(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 256);
  return bytes;
}

// Windows-1252 text past 64 KiB, accented letters and quotes among the plain ones.
std::string LongText(size_t length) {
  const std::string piece = "O'Brien \xc7" "a \xe9t\xe9 \"q\" ";
  std::string text;
  while (text.size() < length) text += piece;
  return text.substr(0, length);
}

const std::map<std::string, char> kEchoLetters = {
    {"TXT", 'A'}, {"INT", 'N'}, {"NUM", 'N'}, {"FLAG", 'B'}, {"DAY", 'D'},
    {"STAMP", 'H'}, {"CLOCK", 'T'}, {"MONEY", 'M'}, {"MEMO", 'A'}, {"DATA", 'I'}};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class EchoTest : public SampleFirebirdTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(EchoTest, EveryFieldComesBackInItsTypeUnchanged) {
  const EchoCase& c = GetParam();
  const TypedOutcome echoed = sample_->CallTyped("sample.types.echo", c.arguments);
  ASSERT_EQ(echoed.error, "");
  EXPECT_EQ(echoed.letters, kEchoLetters);
  ASSERT_EQ(echoed.rows.size(), 1u);
  const auto& row = echoed.rows[0];
  for (const TypedArgument& argument : c.arguments) {
    SCOPED_TRACE(argument.name);
    ASSERT_EQ(row.count(argument.name), 1u);
    const Variant& got = row.at(argument.name);
    const Variant& sent = argument.value;
    if (sent.IsNull()) {
      EXPECT_TRUE(got.IsNull()) << VarToText(got);
      continue;
    }
    ASSERT_EQ(got.Type(), sent.Type()) << VarToText(got);
    if (sent.Type() == VarType::kDate) {
      EXPECT_NEAR(got.AsDouble(), sent.AsDouble(), 1e-9) << VarToText(got);
    } else if (sent.IsString()) {
      const std::string bytes = got.AsString();
      EXPECT_EQ(bytes.size(), sent.AsString().size());
      EXPECT_TRUE(bytes == sent.AsString()) << "the bytes differ";
    } else {
      EXPECT_EQ(VarToText(got), VarToText(sent));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, EchoTest,
    ::testing::Values(
        EchoCase{"Plain", EchoArguments(Variant("O'Brien & \xc7" "a"), Variant(int32_t{-42}),
                                        Variant(1234.5), Variant(true), When("2026-03-01"),
                                        When("2026-03-01 10:20:30"), When("10:20:30"),
                                        Variant::Currency(99.25), Variant(std::string(300, 'm')),
                                        Variant(std::string("\x00\xff bytes \xff\x00", 11)))},
        EchoCase{"Edges", EchoArguments(Variant(std::string(40, 'x')), Variant(int32_t{2147483647}),
                                        Variant(-0.01), Variant(false), When("1900-01-01"),
                                        When("1999-12-31 23:59:59"), When("00:00:01"),
                                        Variant::Currency(-1234567.8912),
                                        Variant(std::string("\xe9")),
                                        Variant(std::string(1, '\0')))},
        EchoCase{"LongValues",
                 EchoArguments(Variant("a"), Variant(int32_t{0}), Variant(0.0), Variant(true),
                               When("2026-01-01"), When("2026-01-01 00:00:00"), When("23:59:59"),
                               Variant::Currency(0), Variant(LongText(70000)),
                               Variant(AllBytes(70000)))},
        EchoCase{"Nulls", EchoArguments(Variant::Null(), Variant::Null(), Variant::Null(),
                                        Variant::Null(), Variant::Null(), Variant::Null(),
                                        Variant::Null(), Variant::Null(), Variant::Null(),
                                        Variant::Null())}),
    [](const ::testing::TestParamInfo<EchoCase>& info) { return info.param.name; });

// A client that sends three of sample.types.echo's ten parameters: the seven it left out
// are null, not unknown names.
TEST_F(SampleFirebirdTest, ParametersNotSentAreNull) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  for (const auto& [name, letter, size] : {std::tuple{"TXT", 'A', 40}, std::tuple{"INT", 'N', 4},
                                           std::tuple{"DAY", 'D', 8}}) {
    TQELSymbolDef& def = defs->AddSymbol(name);
    def.SetFormat(letter);
    def.SetSize(static_cast<uint16_t>(size));
  }
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetFieldDefs(std::move(defs));
  parameters.SetName("sample.types.echo");
  parameters.AppendValues({Variant("three"), Variant(int32_t{3}), Variant::Null()});
  const TypedOutcome echoed = sample_->CallWithParameters("sample.types.echo", parameters);
  ASSERT_EQ(echoed.error, "");
  ASSERT_EQ(echoed.rows.size(), 1u);
  EXPECT_EQ(VarToText(echoed.rows[0].at("TXT")), "three");
  EXPECT_EQ(VarToText(echoed.rows[0].at("INT")), "3");
  for (const char* name : {"NUM", "FLAG", "DAY", "STAMP", "CLOCK", "MONEY", "MEMO", "DATA"})
    EXPECT_TRUE(echoed.rows[0].at(name).IsNull()) << name << " " << VarToText(echoed.rows[0].at(name));
}

// qelcall prints a null field blank whatever its type: a number with decimals or money
// left out is not 0.
TEST_F(SampleFirebirdTest, QelcallPrintsNullNumbersBlank) {
  const CallOutcome echoed = Call("sample.types.echo", {"TXT=three"});
  ASSERT_EQ(echoed.exit_code, 0) << echoed.error;
  ASSERT_EQ(echoed.rows.size(), 1u);
  for (const char* name : {"INT", "NUM", "MONEY"}) EXPECT_EQ(echoed.rows[0].at(name), "") << name;
  const CallOutcome amounts = Call("sample.types.amounts", {"BIG=1.5", "MONEY=2.25"});
  ASSERT_EQ(amounts.exit_code, 0) << amounts.error;
  ASSERT_EQ(amounts.rows.size(), 1u);
  EXPECT_EQ(amounts.rows[0].at("BIG"), "1.5");
  EXPECT_EQ(amounts.rows[0].at("EXACT"), "");
  EXPECT_EQ(amounts.rows[0].at("MONEY"), "2.25");
}

// Empty long values come back empty, not null.
TEST_F(SampleFirebirdTest, EmptyBlobsComeBackEmpty) {
  const TypedOutcome echoed = sample_->CallTyped(
      "sample.types.echo",
      EchoArguments(Variant("x"), Variant(int32_t{7}), Variant::Null(), Variant::Null(),
                    Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(),
                    Variant(std::string()), Variant(std::string())));
  ASSERT_EQ(echoed.error, "");
  ASSERT_EQ(echoed.rows.size(), 1u);
  for (const char* name : {"MEMO", "DATA"}) {
    const Variant& got = echoed.rows[0].at(name);
    EXPECT_TRUE(got.IsString() && got.AsString().empty()) << name << " " << VarToText(got);
  }
  EXPECT_EQ(VarToText(echoed.rows[0].at("INT")), "7");
}

TEST_P(SampleScriptTest, FiftyConcurrentAddsAllCommitWithDistinctKeys) {
  constexpr int kAdds = 50;
  std::vector<CallOutcome> outcomes(kAdds);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAdds; ++i)
    threads.emplace_back([&, i] {
      outcomes[i] = Call("sample.customers.add", {"NAME=Concurrent " + std::to_string(i), "CITY=Faro"});
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> keys;
  for (const auto& outcome : outcomes) {
    ASSERT_EQ(outcome.exit_code, 0) << outcome.error;
    ASSERT_EQ(outcome.rows.size(), 1u);
    keys.insert(outcome.rows[0].at("ID"));
  }
  EXPECT_EQ(keys.size(), static_cast<size_t>(kAdds));
  int in_faro = 0;
  for (const auto& row : Call("sample.customers.list", {"CITY=Faro"}).rows)
    in_faro += row.at("NAME").rfind("Concurrent ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(in_faro, kAdds);
}

// A key the counter hands out that a row already holds: the database's duplicate-key
// failure is recognised as one, and the add takes the next key instead.
// The PostgreSQL server restarts under eight clients: their calls fail at most while it is
// down, and all succeed again once it is back, on the same broker: each client's first call
// begun after the return succeeds (a pooled connection the restart cut is opened anew for
// it), and none fails after. Logins that meet the lost connection, the broker's and the
// HTTP gateway's (Basic credentials and its login), are errors, not refused passwords: the
// gateway answers 503 with the reason, and the administrator logs in at once afterwards on
// both. (How soon the calls come back, about a second here, is not a test's business.)
TEST_F(SamplePostgresTest, CallsComeBackOnceTheServerReturnsWithoutABrokerRestart) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  constexpr int kClients = 8;
  const auto now_ms = [] {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  };
  struct Tally {
    std::atomic<int> succeeded{0};
    std::atomic<int> failed{0};
    std::atomic<int64_t> first_success_after_return{-1};
    std::atomic<int> failures_after_success{0};
    std::string late_error;
    // The first call begun after the return: 1 when it succeeded, 0 when it failed.
    std::atomic<int> first_begun_after_return{-1};
    std::string first_error;
  };
  std::vector<Tally> tallies(kClients);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> returned_at{-1};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Tally& tally = tallies[static_cast<size_t>(i)];
      const auto deadline = steady_clock::now() + std::chrono::seconds(90);
      for (int call = 0; call < 100000 && !stop && steady_clock::now() < deadline; ++call) {
        const bool begun_after_return = returned_at.load() >= 0;
        const TypedOutcome outcome = sample_->CallTyped("sample.products.list", {});
        const int64_t at = now_ms(), back = returned_at.load();
        int unset = -1;
        if (begun_after_return &&
            tally.first_begun_after_return.compare_exchange_strong(unset, outcome.error.empty() ? 1 : 0))
          tally.first_error = outcome.error;
        if (outcome.error.empty()) {
          ++tally.succeeded;
          int64_t none = -1;
          if (back >= 0) tally.first_success_after_return.compare_exchange_strong(none, at);
        } else {
          ++tally.failed;
          if (tally.first_success_after_return >= 0 && tally.failures_after_success++ == 0)
            tally.late_error = outcome.error;
        }
        if (!outcome.error.empty()) std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  const auto wait_for = [&](const std::function<bool()>& done, int seconds) {
    const auto until = steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
    return done();
  };
  const auto all = [&](const std::function<bool(const Tally&)>& test) {
    return std::all_of(tallies.begin(), tallies.end(), test);
  };
  const std::string admin = sample_->Passwords().at("admin");
  EXPECT_TRUE(wait_for([&] { return all([](const Tally& t) { return t.succeeded > 0; }); }, 30));
  ASSERT_TRUE(PgServer::Pause());
  // Down: the clients' calls fail, and so do logins, for want of the database.
  const int failed_before = std::accumulate(tallies.begin(), tallies.end(), 0,
                                            [](int sum, const Tally& t) { return sum + t.failed.load(); });
  wait_for([&] {
    return std::accumulate(tallies.begin(), tallies.end(), 0,
                           [](int sum, const Tally& t) { return sum + t.failed.load(); }) > failed_before + kClients;
  }, 20);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string refused = LoginTicket(sample_->Port(), "restart-probe", "admin", admin);
    EXPECT_EQ(refused.rfind("error: ", 0), 0u) << refused;
    EXPECT_EQ(refused.find("Senha"), std::string::npos) << refused;
  }
  const std::string gateway = "http://127.0.0.1:" + std::to_string(http_port_);
  int curls = 0;
  const auto curl = [&](const std::string& path, const std::vector<std::string>& arguments) {
    return RunCurl(sample_->Folder().Path() + "/restart-curl" + std::to_string(++curls), gateway + path,
                   arguments);
  };
  const std::string list = "/api/sample/products/list?$format=json";
  const std::vector<std::string> basic = {"-u", "admin:" + admin};
  const std::vector<std::string> login = {"-H", "QEL-Authorization: admin/" + admin};
  for (int attempt = 0; attempt < 4; ++attempt) {
    for (const auto& [name, path, arguments] : {std::tuple{"Basic", list, basic}, std::tuple{"login", std::string("/api/login"), login}}) {
      const HttpReply reply = curl(path, arguments);
      EXPECT_EQ(reply.status, 503) << name << ": " << reply.body;
      EXPECT_NE(reply.body.find("Login not possible now"), std::string::npos) << name << ": " << reply.body;
      EXPECT_EQ(reply.headers.find("WWW-Authenticate"), std::string::npos) << name << ": " << reply.headers;
      EXPECT_NE(reply.headers.find("Retry-After: "), std::string::npos) << name << ": " << reply.headers;
    }
  }
  ASSERT_TRUE(PgServer::Resume());
  returned_at = now_ms();
  const bool back = wait_for([&] {
    return all([](const Tally& t) { return t.first_success_after_return >= 0; });
  }, 30);
  // The administrator is not slowed by the logins the lost connection failed.
  const std::string ticket = LoginTicket(sample_->Port(), "restart-probe", "admin", admin);
  const HttpReply basic_after = curl(list, basic);
  const HttpReply login_after = curl("/api/login", login);
  stop = true;
  for (std::thread& client : clients) client.join();
  EXPECT_TRUE(back);
  for (int i = 0; i < kClients; ++i) {
    const Tally& tally = tallies[static_cast<size_t>(i)];
    EXPECT_GE(tally.first_success_after_return.load(), 0) << "client " << i;
    EXPECT_EQ(tally.failures_after_success, 0) << "client " << i << ": " << tally.late_error;
    EXPECT_EQ(tally.first_begun_after_return, 1) << "client " << i << ": " << tally.first_error;
    std::printf("client %d: first call after the return succeeded %lld ms after it\n", i,
                static_cast<long long>(tally.first_success_after_return - returned_at));
  }
  EXPECT_EQ(ticket.rfind("error: ", 0), std::string::npos) << ticket;
  EXPECT_FALSE(ticket.empty());
  EXPECT_EQ(basic_after.status, 200) << basic_after.body;
  EXPECT_EQ(login_after.status, 200) << login_after.body;
}

// pg_ctl restart -m fast, ten times, under four binary and four HTTP clients that read and
// write: the broker lives through every restart (statements of the connections the
// restarts cut are never handed to the driver again), and after each return every
// client's calls succeed again within a bounded number of tries. Each restart waits until
// every client has succeeded since the last one, so each one meets all roads busy.
TEST_F(SamplePostgresTest, TenFastRestartsUnderBinaryAndHttpClientsLeaveEveryRoadServing) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  constexpr int kRestarts = 10;
  constexpr int kBinaryClients = 4;
  constexpr int kClients = 2 * kBinaryClients;
  // A failed try waits this long before the next: the tries bound the window after a return.
  constexpr int kPauseMs = 50;
  constexpr int kMaxTriesAfterReturn = 40;
  const std::string admin = sample_->Passwords().at("admin");
  const std::string gateway = "http://127.0.0.1:" + std::to_string(http_port_);
  const std::vector<std::string> basic = {"-u", "admin:" + admin};
  // One call of a client, a read or a write on its road: the error, or "".
  const auto call = [&](int client, int n) -> std::string {
    const bool write = n % 2 == 1;
    const std::string name = "Restart " + std::to_string(client) + "." + std::to_string(n);
    if (client < kBinaryClients) {
      const TypedOutcome outcome =
          write ? sample_->CallTyped("sample.customers.add",
                                     {{"NAME", Variant(name)}, {"CITY", Variant(std::string("Reinicio"))}})
                : sample_->CallTyped("sample.products.list", {});
      return outcome.error;
    }
    std::vector<std::string> arguments = basic;
    if (write)
      arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data",
                                         "{\"NAME\":\"" + name + "\",\"CITY\":\"Reinicio\"}"});
    const HttpReply reply =
        RunCurl(sample_->Folder().Path() + "/restart-http-" + std::to_string(client),
                gateway + (write ? "/api/sample/customers/add" : "/api/sample/products/list?$format=json"),
                arguments);
    return reply.status == 200 ? "" : "HTTP " + std::to_string(reply.status) + ": " + reply.body;
  };
  // Per client and epoch (0 before the first restart, r after the r-th returned): the tries
  // begun in the epoch until one succeeded, and whether one did.
  struct Epoch {
    std::atomic<int> tries{0};
    std::atomic<bool> succeeded{false};
    std::string last_error;
  };
  std::vector<std::vector<Epoch>> epochs(kClients);
  for (auto& client : epochs) client = std::vector<Epoch>(kRestarts + 1);
  std::atomic<int> epoch{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const auto deadline = steady_clock::now() + std::chrono::seconds(600);
      for (int n = 0; n < 1000000 && !stop && steady_clock::now() < deadline; ++n) {
        const int begun_in = epoch.load();
        Epoch& e = epochs[static_cast<size_t>(i)][static_cast<size_t>(begun_in)];
        const bool counted = !e.succeeded;
        if (counted) ++e.tries;
        const std::string error = call(i, n);
        if (error.empty()) {
          e.succeeded = true;
          continue;
        }
        if (counted) e.last_error = error;
        std::this_thread::sleep_for(milliseconds(kPauseMs));
      }
    });
  }
  const auto all_succeeded_in = [&](int e) {
    for (const auto& client : epochs)
      if (!client[static_cast<size_t>(e)].succeeded) return false;
    return true;
  };
  const auto wait_for = [&](int e) {
    const auto until = steady_clock::now() + std::chrono::seconds(60);
    while (!all_succeeded_in(e) && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
    return all_succeeded_in(e);
  };
  bool restarted = true;
  EXPECT_TRUE(wait_for(0)) << "the clients did not get going";
  for (int r = 1; r <= kRestarts && restarted; ++r) {
    restarted = PgServer::Restart();
    epoch = r;
    const auto returned = steady_clock::now();
    if (!wait_for(r)) break;
    std::printf("restart %d: every client served again %lld ms after the return\n", r,
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(steady_clock::now() - returned).count()));
  }
  stop = true;
  for (std::thread& client : clients) client.join();
  ASSERT_TRUE(restarted) << "pg_ctl restart failed";
  EXPECT_TRUE(sample_->Process().IsRunning()) << sample_->Folder().Stderr();
  for (int i = 0; i < kClients; ++i) {
    for (int r = 1; r <= kRestarts; ++r) {
      const Epoch& e = epochs[static_cast<size_t>(i)][static_cast<size_t>(r)];
      EXPECT_TRUE(e.succeeded) << "client " << i << " after restart " << r << ": " << e.last_error;
      EXPECT_LE(e.tries.load(), kMaxTriesAfterReturn)
          << "client " << i << " after restart " << r << ": " << e.last_error;
    }
  }
  // Every later call works: both roads, reads and writes.
  for (int i = 0; i < kClients; ++i)
    for (int n = 0; n < 2; ++n) EXPECT_EQ(call(i, 1000 + n), "") << "client " << i;
}

// The extension method sample.native.tally counts in the key/value store, whose locked
// increment runs on the second connection of subtransactions, kept between calls beside
// each pooled connection, in every process. PostgreSQL restarts (fast) three times after
// parallel tallies gave every connection in use, in every worker, such a second connection:
// once the server is back and a plain call succeeded, every tally of as many parallel
// clients succeeds, on every connection and worker, not only those a restart left alone.
TEST_F(SamplePostgresTest, AnExtensionMethodServesOnEveryConnectionAfterRestarts) {
  constexpr int kRounds = 3;
  constexpr int kClients = 8;
  constexpr int kTalliesEach = 4;
  // kClients tallies at once, kTalliesEach times: the failures' texts.
  const auto parallel_tallies = [&](const std::string& name) {
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        for (int i = 0; i < kTalliesEach; ++i) {
          const TypedOutcome tally = sample_->CallTyped(
              "sample.native.tally", {{"NAME", Variant(name)}, {"AMOUNT", Variant(int32_t{1})}});
          if (!tally.error.empty()) failures[static_cast<size_t>(c)] += "\n" + tally.error;
        }
      });
    for (std::thread& client : clients) client.join();
    std::string failed;
    for (const std::string& text : failures) failed += text;
    return failed;
  };
  ASSERT_EQ(parallel_tallies("before restarts"), "");
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    ASSERT_TRUE(PgServer::Restart());
    std::string error = "no call made";
    for (int attempt = 0; attempt < 200 && !error.empty(); ++attempt) {
      error = sample_->CallTyped("sample.products.list", {}).error;
      if (!error.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(error, "") << "the server did not come back";
    EXPECT_EQ(parallel_tallies("round " + std::to_string(round)), "");
  }
  const TypedOutcome total = sample_->CallTyped(
      "sample.native.tally", {{"NAME", Variant(std::string("before restarts"))}, {"AMOUNT", Variant(int32_t{0})}});
  ASSERT_EQ(total.error, "");
  ASSERT_EQ(total.rows.size(), 1u);
  EXPECT_EQ(VarToText(total.rows[0].at("TOTAL")), std::to_string(kClients * kTalliesEach));
}

// The database is away: a call is the server's passing condition, not the client's
// fault, on every road. The binary port answers EqelDatabaseUnavailable, whether a script
// or an extension library met it, and the write it refused left
// nothing; HTTP answers 503 with "Retry-After" on a method's road, the universe's and
// OData's, for a session that logged in before. No answer carries the database's own
// words (the log keeps them). Once the database is back every road serves again.
TEST_F(SamplePostgresTest, AnUnreachableDatabaseIsTheServersPassingConditionOnEveryRoad) {
  constexpr char kUnavailable[] = "The database is not available now";
  const std::string gateway = "http://127.0.0.1:" + std::to_string(http_port_);
  int curls = 0;
  const auto curl = [&](const std::string& path, const std::vector<std::string>& arguments) {
    return RunCurl(sample_->Folder().Path() + "/outage-curl" + std::to_string(++curls), gateway + path,
                   arguments);
  };
  const std::string session = LoginSession(curl, "admin/" + sample_->Passwords().at("admin"));
  ASSERT_FALSE(session.empty());
  const std::vector<std::string> in_session = {"-H", "QEL-Session: " + session};
  struct Road {
    const char* name;
    std::string path;
  };
  const Road roads[] = {{"method", "/api/sample/products/list?$format=json"},
                        {"universe", "/api/sample/customers?$format=json"},
                        {"OData entity", "/api/sample/customer(2)?$format=json"},
                        {"OData import", "/api/sample/customers_list?CITY='Porto'&$format=json"}};
  for (const Road& road : roads) ASSERT_EQ(curl(road.path, in_session).status, 200) << road.name;
  const size_t orders_before = Call("sample.orders.list", {"CUSTOMER_ID=1"}).rows.size();
  ASSERT_TRUE(PgServer::Pause());
  struct Resume {
    bool paused = true;
    ~Resume() {
      if (paused) PgServer::Resume();
    }
  } resume;
  // What the database's own words about being away would show.
  const auto expect_no_database_words = [](const std::string& answer, const std::string& where) {
    for (const char* words : {"FATAL", "could not connect", "Connection refused", "/tmp/", "at SQL"})
      EXPECT_EQ(answer.find(words), std::string::npos) << where << ": " << answer;
  };
  const std::vector<std::pair<std::string, std::vector<TypedArgument>>> binary_calls{
      {"sample.products.list", {}},
      {"sample.orders.place",
       {{"CUSTOMER_ID", Variant(int32_t{1})}, {"PRODUCT_ID", Variant(int32_t{1})}, {"QTY", Variant(int32_t{1})}}},
      {"sample.native.tally", {{"NAME", Variant(std::string("outage"))}, {"AMOUNT", Variant(int32_t{1})}}},
  };
  for (const auto& [method, arguments] : binary_calls) {
    const TypedOutcome binary = sample_->CallTyped(method, arguments);
    EXPECT_NE(binary.error.find(kUnavailable), std::string::npos) << method << ": " << binary.error;
    EXPECT_NE(binary.error.find("(EqelDatabaseUnavailable)"), std::string::npos) << method << ": " << binary.error;
    expect_no_database_words(binary.error, method);
  }
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const HttpReply reply = curl(road.path, in_session);
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_NE(reply.headers.find("Retry-After: 5"), std::string::npos) << reply.headers;
    EXPECT_NE(reply.body.find(kUnavailable), std::string::npos) << reply.body;
    expect_no_database_words(reply.body, road.name);
  }
  std::vector<std::string> writing = in_session;
  writing.insert(writing.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                                 R"({"CUSTOMER_ID":1,"PRODUCT_ID":1,"QTY":1})"});
  const HttpReply placed = curl("/api/sample/orders/place?$format=json", writing);
  EXPECT_EQ(placed.status, 503) << placed.body;
  EXPECT_NE(placed.headers.find("Retry-After: 5"), std::string::npos) << placed.headers;
  expect_no_database_words(placed.body, "POST place");
  resume.paused = false;
  ASSERT_TRUE(PgServer::Resume());
  std::string error = "no call made";
  for (int attempt = 0; attempt < 200 && !error.empty(); ++attempt) {
    error = sample_->CallTyped("sample.products.list", {}).error;
    if (!error.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(error, "");
  for (const Road& road : roads) EXPECT_EQ(curl(road.path, in_session).status, 200) << road.name;
  // The orders refused while the database was away were not placed.
  EXPECT_EQ(Call("sample.orders.list", {"CUSTOMER_ID=1"}).rows.size(), orders_before);
}

TEST_F(SamplePostgresTest, DuplicateGeneratedKeyTakesTheNextOne) {
  const CallOutcome first = Call("sample.customers.add", {"NAME=Dup probe", "CITY=X"});
  ASSERT_EQ(first.exit_code, 0) << first.error;
  const int next = std::stoi(first.rows.at(0).at("ID")) + 1;
  PgServer::Psql("insert into customers (id, name, city) values (" + std::to_string(next) +
                 ", 'Taken', 'X')");
  const CallOutcome second = Call("sample.customers.add", {"NAME=Dup probe", "CITY=X"});
  ASSERT_EQ(second.exit_code, 0) << second.error;
  EXPECT_GT(std::stoi(second.rows.at(0).at("ID")), next);
  std::map<std::string, std::string> names;
  for (const auto& row : Call("sample.customers.list", {"CITY=X"}).rows) names[row.at("ID")] = row.at("NAME");
  EXPECT_EQ(names[std::to_string(next)], "Taken");
  EXPECT_EQ(names[second.rows.at(0).at("ID")], "Dup probe");
}

// A table gains the filtered column from another program while the broker runs: the sales
// user's very next call, by HTTP and by the binary port, answers only the rows of Porto;
// dropped again, every product comes back (on PostgreSQL at the next call, on Firebird once
// its engine in the broker has the change) and no call fails.
TEST_P(SampleScriptTest, ATableThatGainsTheFilteredColumnIsFilteredAtOnce) {
  const std::string password = sample_->Passwords().at("vendas");
  const auto binary_ids = [&](const std::string& when) {
    const CallOutcome listed = sample_->Call("sample.products.list", {}, "vendas", password);
    EXPECT_EQ(listed.exit_code, 0) << when << ": " << listed.error;
    std::set<std::string> ids;
    for (const auto& row : listed.rows) ids.insert(row.at("ID"));
    return ids;
  };
  int curls = 0;
  const auto http_names = [&](const std::string& when) {
    const HttpReply reply =
        RunCurl(sample_->Folder().Path() + "/gained-column" + std::to_string(++curls),
                "http://127.0.0.1:" + std::to_string(http_port_) + "/api/sample/products/list?$format=json",
                {"-u", "vendas:" + password});
    EXPECT_EQ(reply.status, 200) << when << ": " << reply.body;
    std::set<std::string> names;
    for (const char* name : {"Notebook", "Pen", "Stapler"}) {
      if (reply.body.find(std::string("\"") + name + "\"") != std::string::npos) names.insert(name);
    }
    return names;
  };
  const std::set<std::string> every_name = {"Notebook", "Pen", "Stapler"};
  const std::set<std::string> all_ids = binary_ids("before");
  ASSERT_TRUE(all_ids.count("2")) << "the sample's Pen";
  ASSERT_EQ(http_names("before"), every_name);
  struct DropAtEnd {
    const SampleBroker& sample;
    ~DropAtEnd() { sample.RunOutside("alter table PRODUCTS drop CITY;"); }
  } drop_at_end{*sample_};

  const std::string added =
      sample_->RunOutside("alter table PRODUCTS add CITY varchar(40);\ncommit;\nupdate PRODUCTS set CITY = 'Porto' where ID = 2;");
  ASSERT_EQ(added.find("ERROR"), std::string::npos) << added;
  ASSERT_EQ(added.find("failed"), std::string::npos) << added;
  EXPECT_EQ(http_names("HTTP, first call after the column came"), std::set<std::string>{"Pen"});
  EXPECT_EQ(binary_ids("binary, after the column came"), std::set<std::string>{"2"});
  EXPECT_EQ(http_names("HTTP, again"), std::set<std::string>{"Pen"});
  EXPECT_EQ(Call("sample.products.list").rows.size(), all_ids.size()) << "a caller without a filter sees all";

  const std::string dropped = sample_->RunOutside("alter table PRODUCTS drop CITY;");
  ASSERT_EQ(dropped.find("ERROR"), std::string::npos) << dropped;
  ASSERT_EQ(dropped.find("failed"), std::string::npos) << dropped;
  if (std::string(GetParam()) == kFirebirdBackEnd) {
    // Firebird's attachments learn of another process's change to a table's format from
    // its lock, delivered apart from the statement: until the broker's engine has it, its
    // statements still read the table as it was (filtered as before). Each call meanwhile
    // answers, filtered or whole; the change reaches the broker within seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::set<std::string> ids = binary_ids("binary, while the change reaches the engine");
    while (ids != all_ids && std::chrono::steady_clock::now() < until) {
      EXPECT_EQ(ids, std::set<std::string>{"2"}) << "binary, while the change reaches the engine";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ids = binary_ids("binary, while the change reaches the engine");
    }
  }
  EXPECT_EQ(binary_ids("binary, first call after the column went"), all_ids);
  EXPECT_EQ(http_names("HTTP, after the column went"), every_name);
  EXPECT_EQ(binary_ids("binary, again"), all_ids);
}

// A column changed by another program meets the statements the broker keeps prepared: the
// call that meets the change prepares its statement again, its row filter in it, and
// answers, as do the later ones. The sales user sees the customers of Porto throughout.
struct OutsideChange {
  const char* name;
  const char* statement;
};

void PrintTo(const OutsideChange& c, std::ostream* os) { *os << c.name; }

class SampleOutsideChangeTest : public SamplePostgresTest,
                                public ::testing::WithParamInterface<OutsideChange> {};

TEST_P(SampleOutsideChangeTest, ServesTheFilteredUserWithinTheSameCall) {
  const std::string password = sample_->Passwords().at("vendas");
  const auto porto_only = [&](const std::string& when) {
    const CallOutcome listed = sample_->Call("sample.customers.list", {"CITY="}, "vendas", password);
    ASSERT_EQ(listed.exit_code, 0) << when << ": " << listed.error;
    ASSERT_FALSE(listed.rows.empty()) << when;
    for (const auto& row : listed.rows) EXPECT_EQ(row.at("CITY"), "Porto") << when;
  };
  porto_only("before");
  const std::string altered = PgServer::Psql(GetParam().statement);
  ASSERT_EQ(altered.find("ERROR"), std::string::npos) << altered;
  porto_only("the call that meets the change");
  porto_only("after");
  ASSERT_EQ(Call("sample.customers.get", {"ID=1"}).rows.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SampleOutsideChangeTest,
    ::testing::Values(
        OutsideChange{"AColumnsTypeChanged", "alter table CUSTOMERS alter column NAME type varchar(70)"},
        OutsideChange{"AColumnAdded", "alter table CUSTOMERS add column if not exists REGION varchar(20)"},
        OutsideChange{"AColumnAddedWithADefault",
                      "alter table CUSTOMERS add column if not exists VISITS integer default 0 not null"},
        OutsideChange{"AColumnAddedAndDropped",
                      "alter table CUSTOMERS add DROPPED varchar(5); "
                      "alter table CUSTOMERS drop column DROPPED"}),
    [](const ::testing::TestParamInfo<OutsideChange>& info) { return info.param.name; });

// The key/value store's first use comes inside a call's transaction with a named lock
// held, by a logged-in user: its table is made where the lock and every later call see
// it, and the counter goes on from call to call.
TEST_P(SampleScriptTest, KeyValueStoreFirstUsedInsideATransactionUnderALock) {
  const std::string password = sample_->Passwords().at("vendas");
  for (int call = 1; call <= 3; ++call) {
    const CallOutcome tally =
        sample_->Call("sample.native.tally", {"NAME=visits", "AMOUNT=5"}, "vendas", password);
    ASSERT_EQ(tally.exit_code, 0) << "call " << call << ": " << tally.error;
    ASSERT_EQ(tally.rows.size(), 1u);
    EXPECT_EQ(tally.rows[0].at("TOTAL"), std::to_string(5 * call));
  }
}

// The lines of the sample's change-log files added since the counts given (lines per
// file name, across the day folders), each file's after the ones before, files in name
// order; the file's table name and the line's own, without its time and transaction
// number.
using ChangeLineCounts = std::map<std::string, size_t>;

std::map<std::string, std::vector<std::string>> ChangeLogLines(const std::string& folder) {
  std::map<std::string, std::vector<std::string>> lines;
  std::error_code ignored;
  std::vector<fs::path> days;
  for (const auto& day : fs::directory_iterator(folder + "/logs", ignored))
    if (day.is_directory() && day.path().filename().string().rfind('_', 0) != 0) days.push_back(day.path());
  std::sort(days.begin(), days.end());
  for (const fs::path& day : days)
    for (const auto& file : fs::directory_iterator(day, ignored)) {
      const std::string text = testing::ReadFile(file.path().string());
      std::vector<std::string>& kept = lines[file.path().filename().string()];
      for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        kept.push_back(text.substr(start, end - start));
    }
  return lines;
}

ChangeLineCounts CountsOf(const std::map<std::string, std::vector<std::string>>& lines) {
  ChangeLineCounts counts;
  for (const auto& [file, kept] : lines) counts[file] = kept.size();
  return counts;
}

// "01", the kind, 8 characters of time, 10 of transaction number, then the rest.
constexpr size_t kChangeTimeAt = 3, kChangeTransactionEnd = 21;

std::vector<std::string> ChangesSince(const std::string& folder, const ChangeLineCounts& before,
                                      const std::map<std::string, std::string>& keys) {
  std::vector<std::string> changes;
  for (const auto& [file, kept] : ChangeLogLines(folder)) {
    std::string table = file;
    for (char& c : table) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto known = before.find(file);
    for (size_t i = known == before.end() ? 0 : known->second; i < kept.size(); ++i) {
      std::string line = kept[i];
      if (line.size() >= kChangeTransactionEnd)
        line = line.substr(0, kChangeTimeAt) + line.substr(kChangeTransactionEnd);
      // The keys this back end's counters handed out, by what they stand for.
      const auto digit_at = [&](size_t at) {
        return at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]));
      };
      for (const auto& [key, name] : keys)
        for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1))
          if ((at == 0 || !digit_at(at - 1)) && !digit_at(at + key.size())) line.replace(at, key.size(), name);
      changes.push_back(table + ": " + line);
    }
  }
  return changes;
}

// The same write calls on the Firebird and on the PostgreSQL sample write the same change
// records, but for their times, transaction numbers and the keys each database handed out.
class SampleBackEndsTest : public SampleBase {};

TEST_F(SampleBackEndsTest, TheSameWriteCallsLogTheSameChangesOnEveryBackEnd) {
  constexpr char kUser[] = "changes";
  constexpr char kPassword[] = "Changes-pw-81c4";
  std::map<std::string, std::vector<std::string>> changes;
  for (const char* back_end : {kFirebirdBackEnd, kPostgresBackEnd}) {
    SCOPED_TRACE(back_end);
    StartSample(back_end);
    if (HasFatalFailure()) return;
    SkipWithoutScripts();
    if (IsSkipped()) return;
    WriteSampleUser(*sample_, "changes", kUser, kPassword);
    const auto call = [&](const std::string& method, const std::vector<std::string>& arguments) {
      CallOutcome outcome = sample_->Call(method, arguments, kUser, kPassword);
      EXPECT_EQ(outcome.exit_code, 0) << method << ": " << outcome.error;
      return outcome;
    };
    const std::string folder = sample_->Folder().Path();
    const ChangeLineCounts before = CountsOf(ChangeLogLines(folder));
    const CallOutcome added = call("sample.customers.add", {"NAME=Change Probe", "CITY=Faro"});
    ASSERT_EQ(added.rows.size(), 1u);
    const std::string customer = added.rows[0].at("ID");
    call("sample.customer.update", {"ID=" + customer, "NAME=Change Probe Moved", "CITY=Braga"});
    const CallOutcome placed =
        call("sample.orders.place", {"CUSTOMER_ID=" + customer, "PRODUCT_ID=2", "QTY=2"});
    ASSERT_EQ(placed.rows.size(), 1u);
    const std::string order = placed.rows[0].at("ID");
    call("sample.orders.cancel", {"ID=" + order});
    call("sample.customer.remove", {"ID=" + customer});
    changes[back_end] = ChangesSince(folder, before, {{customer, "<customer>"}, {order, "<order>"}});
    EXPECT_FALSE(changes[back_end].empty());
  }
  EXPECT_EQ(changes[kFirebirdBackEnd], changes[kPostgresBackEnd]);
}

// A table of cases run on every back end, each case against the back end's sample broker.
template <typename Case>
class SampleCaseTest : public SampleBase,
                       public ::testing::WithParamInterface<std::tuple<const char*, Case>> {
 protected:
  void SetUp() override {
    StartSample(std::get<0>(this->GetParam()));
    if (HasFatalFailure()) return;
    SkipWithoutScripts();
  }
};

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<std::tuple<const char*, Case>>& info) {
  return std::string(std::string(std::get<0>(info.param)) == kPostgresBackEnd ? "Postgres" : "Firebird") +
         "_" + std::get<1>(info.param).name;
}

// Amounts at the edges of their NUMERIC fields, sent as typed parameters and read back
// from the database's results: each comes back exactly, or the call is refused with a
// message naming the field and the value; nothing wraps or rounds. A parameter field
// travels as a double, so a decimal of more digits than a double holds is refused before
// it is sent; one of 15 digits arrives exactly.
struct AmountCase {
  const char* name;
  const char* field;
  const char* value;
  bool refused = false;
};

class SampleAmountTest : public SampleCaseTest<AmountCase> {};

// A decimal text without its trailing zeros: "1234.5600" -> "1234.56", "-0.00" -> "0".
std::string PlainDecimal(std::string text) {
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

// The decimal a typed value stands for, to the places of its field.
std::string DecimalOf(const Variant& value, int32_t places) {
  if (value.IsString()) return PlainDecimal(value.AsString());
  if (value.IsNull() || value.IsEmpty()) return "null";
  return DecimalTextOfDouble(value.AsDouble(), places).value_or("?");
}

// A cell of qelcall's table: its line loses its trailing blanks, so a last column printed
// empty leaves a bar behind the cell before it.
std::string Cell(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '|')) text.pop_back();
  return text;
}

int32_t PlacesOf(const std::string& field) { return field == "BIG" || field == "N182" ? 2 : 4; }

TEST_P(SampleAmountTest, ExactOrRefusedByFieldAndValue) {
  const AmountCase& c = std::get<1>(GetParam());
  const TypedOutcome echoed =
      sample_->CallTyped("sample.types.amounts", {{c.field, Variant(std::string(c.value))}});
  if (c.refused) {
    EXPECT_NE(echoed.error.find(c.field), std::string::npos) << echoed.error;
    EXPECT_NE(echoed.error.find(c.value), std::string::npos) << echoed.error;
    EXPECT_TRUE(echoed.rows.empty());
    return;
  }
  ASSERT_EQ(echoed.error, "");
  ASSERT_EQ(echoed.rows.size(), 1u);
  EXPECT_EQ(DecimalOf(echoed.rows[0].at(c.field), PlacesOf(c.field)), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    BackEnds, SampleAmountTest,
    ::testing::Combine(::testing::Values(kFirebirdBackEnd, kPostgresBackEnd),
                       ::testing::Values(AmountCase{"LargestOfNumeric18_2", "BIG", "9999999999999999.99", true},
                                         AmountCase{"Numeric18_2OfFifteenDigits", "BIG", "9999999999999.99"},
                                         AmountCase{"NegativeNumeric18_2", "BIG", "-1234567890123.45"},
                                         AmountCase{"Numeric18_4PastTheDouble", "EXACT", "12345678901234.5678", true},
                                         AmountCase{"Numeric18_4OfFifteenDigits", "EXACT", "12345678901.2345"},
                                         AmountCase{"SmallestNumeric18_4", "EXACT", "0.0001"},
                                         AmountCase{"Numeric18_2OfSixteenDigits", "BIG", "12345678901234.56"},
                                         AmountCase{"SevenHundredths", "BIG", "0.07"},
                                         AmountCase{"OneTenth", "BIG", "0.1"},
                                         AmountCase{"ThreeTenths", "EXACT", "0.3"},
                                         AmountCase{"Numeric18_2", "BIG", "1234.56"},
                                         AmountCase{"Numeric18_4OfTwoPlaces", "EXACT", "1234.56"},
                                         AmountCase{"NegativeFraction", "EXACT", "-0.07"},
                                         AmountCase{"PastThePlacesOf18_2", "BIG", "0.005", true},
                                         AmountCase{"PastThePlacesOf18_4", "EXACT", "1.00001", true},
                                         AmountCase{"PastTheDigitsOf18_2", "BIG", "12345678901234567.5", true},
                                         AmountCase{"MoneyPastTheDouble", "MONEY", "12345678901234.5678", true},
                                         AmountCase{"MoneyOfFifteenDigits", "MONEY", "-12345678901.2345"},
                                         AmountCase{"Money", "MONEY", "-1234567.8912"})),
    CaseName<AmountCase>);

// Amounts kept in NUMERIC(18,2) and NUMERIC(18,4) columns: a typed parameter (a decimal
// text, or the double a binary client sends) finds the rows the database holds equal to
// it, and a stored one reads back as the database itself prints it. The seed rows of
// AMOUNTS hold each case's value; the rows other cases store are found too, and each row
// found holds the value.
struct KeptAmountCase {
  const char* name;
  const char* field;  // N182 or N184
  const char* value;
  int seeded_id;      // the seed row holding the value
};

class SampleKeptAmountTest : public SampleCaseTest<KeptAmountCase> {
 protected:
  // Each row's typed values against the database's own text of them.
  static void ExpectRowsAsTheDatabasePrintsThem(const TypedOutcome& outcome) {
    for (const auto& row : outcome.rows)
      for (const std::string field : {"N182", "N184"})
        EXPECT_EQ(DecimalOf(row.at(field), PlacesOf(field)), DecimalOf(row.at(field + "_TEXT"), 0))
            << field << " of row " << VarToText(row.at("ID"));
  }
  static std::set<int> IdsHolding(const TypedOutcome& outcome, const std::string& field, const std::string& value) {
    std::set<int> ids;
    for (const auto& row : outcome.rows) {
      EXPECT_EQ(DecimalOf(row.at(field + "_TEXT"), 0), value) << "row " << VarToText(row.at("ID"));
      ids.insert(VarToInteger(row.at("ID")));
    }
    return ids;
  }
};

TEST_P(SampleKeptAmountTest, FoundByTypedParametersAndStoredExactly) {
  const KeptAmountCase& c = std::get<1>(GetParam());
  const std::string field = c.field;
  // A decimal text, and the double a binary client sends: both find the seed row.
  for (const Variant& value : {Variant(std::string(c.value)), Variant(std::stod(c.value))}) {
    const TypedOutcome found = sample_->CallTyped("sample.types.amounts_find", {{field, value}});
    ASSERT_EQ(found.error, "");
    EXPECT_EQ(IdsHolding(found, field, c.value).count(c.seeded_id), 1u) << "found by " << VarToText(value);
    ExpectRowsAsTheDatabasePrintsThem(found);
  }
  // Through qelcall: the text read exactly, the answer printed with every digit.
  const CallOutcome called = Call("sample.types.amounts_find", {field + "=" + c.value});
  ASSERT_EQ(called.exit_code, 0) << called.error;
  bool seeded = false;
  for (const auto& row : called.rows) {
    EXPECT_EQ(Cell(row.at(field)), PlainDecimal(Cell(row.at(field + "_TEXT"))));
    EXPECT_EQ(Cell(row.at(field)), c.value);
    seeded = seeded || row.at("ID") == std::to_string(c.seeded_id);
  }
  EXPECT_TRUE(seeded);
  // Stored, then read back.
  const TypedOutcome stored = sample_->CallTyped("sample.types.amounts_store", {{field, Variant(std::string(c.value))}});
  ASSERT_EQ(stored.error, "");
  ASSERT_EQ(stored.rows.size(), 1u);
  const TypedOutcome read = sample_->CallTyped("sample.types.amounts_get", {{"ID", stored.rows[0].at("ID")}});
  ASSERT_EQ(read.error, "");
  ASSERT_EQ(read.rows.size(), 1u);
  EXPECT_EQ(DecimalOf(read.rows[0].at(field + "_TEXT"), 0), c.value);
  ExpectRowsAsTheDatabasePrintsThem(read);
}

INSTANTIATE_TEST_SUITE_P(
    BackEnds, SampleKeptAmountTest,
    ::testing::Combine(::testing::Values(kFirebirdBackEnd, kPostgresBackEnd),
                       ::testing::Values(KeptAmountCase{"SevenHundredths", "N182", "0.07", 1},
                                         KeptAmountCase{"OneTenth", "N182", "0.1", 2},
                                         KeptAmountCase{"ThreeTenths", "N182", "0.3", 3},
                                         KeptAmountCase{"TwoPlaces", "N182", "1234.56", 4},
                                         KeptAmountCase{"FifteenDigits", "N182", "9999999999999.99", 5},
                                         KeptAmountCase{"NegativeFifteenDigits", "N182", "-1234567890123.45", 6},
                                         KeptAmountCase{"SixteenDigits", "N182", "12345678901234.56", 7},
                                         KeptAmountCase{"SevenHundredthsAtFour", "N184", "0.07", 1},
                                         KeptAmountCase{"TwoPlacesAtFour", "N184", "1234.56", 4},
                                         KeptAmountCase{"FifteenDigitsAtFour", "N184", "12345678901.2345", 5},
                                         KeptAmountCase{"SmallestNegativeAtFour", "N184", "-0.0001", 6},
                                         KeptAmountCase{"LargestAtFour", "N184", "99999999999.9999", 8})),
    CaseName<KeptAmountCase>);

// What a parameter or a row cannot carry exactly is refused with the field and the value:
// a text with more places or digits than its field, the double of a binary client whose
// own decimal has more places than its field (never rounded by the database), and a kept
// value of more digits than the double an answer's field travels in. A double that only
// carries the noise of arithmetic stands for the decimal of its field's places.
TEST_P(SampleScriptTest, AmountsPastTheirFieldsAreRefusedByFieldAndValue) {
  const struct {
    const char* field;
    double value;
    const char* text;
  } refused_doubles[] = {{"N182", 0.005, "0.005"}, {"N182", -1234.567, "-1234.567"}, {"N184", 0.00001, "0.00001"}};
  for (const auto& r : refused_doubles) {
    for (const char* method : {"sample.types.amounts_find", "sample.types.amounts_store"}) {
      const TypedOutcome outcome = sample_->CallTyped(method, {{r.field, Variant(r.value)}});
      EXPECT_NE(outcome.error.find(r.field), std::string::npos) << method << ": " << outcome.error;
      EXPECT_NE(outcome.error.find(r.text), std::string::npos) << method << ": " << outcome.error;
      EXPECT_TRUE(outcome.rows.empty()) << method << " " << r.text;
    }
  }
  const TypedOutcome noisy = sample_->CallTyped("sample.types.amounts_find", {{"N182", Variant(0.1 + 0.2)}});
  ASSERT_EQ(noisy.error, "");
  std::set<int> noisy_ids;
  for (const auto& row : noisy.rows) {
    EXPECT_EQ(DecimalOf(row.at("N182_TEXT"), 0), "0.3");
    noisy_ids.insert(VarToInteger(row.at("ID")));
  }
  EXPECT_EQ(noisy_ids.count(3), 1u) << "the seed row holding 0.3";

  const struct {
    const char* field;
    const char* value;
  } refused[] = {{"N182", "0.005"},
                 {"N184", "0.00001"},
                 {"N182", "123456789012345678.5"},
                 {"N184", "12345678901234.5678"}};
  for (const auto& r : refused) {
    for (const char* method : {"sample.types.amounts_find", "sample.types.amounts_store"}) {
      const TypedOutcome outcome = sample_->CallTyped(method, {{r.field, Variant(std::string(r.value))}});
      EXPECT_NE(outcome.error.find(r.field), std::string::npos) << method << ": " << outcome.error;
      EXPECT_NE(outcome.error.find(r.value), std::string::npos) << method << ": " << outcome.error;
      const CallOutcome called = Call(method, {std::string(r.field) + "=" + r.value});
      EXPECT_NE(called.exit_code, 0);
      EXPECT_NE(called.error.find(r.value), std::string::npos) << method << ": " << called.error;
    }
  }
}

// Every seed row of AMOUNTS is answered, with every digit, on the binary port and over
// HTTP as JSON and XML: the sample ships values its own answers carry.
TEST_P(SampleScriptTest, EverySeedAmountIsAnsweredOnEveryRoad) {
  const std::vector<std::string> basic = {"-u", "admin:" + sample_->Passwords().at("admin")};
  const std::string gateway = "http://127.0.0.1:" + std::to_string(http_port_);
  for (int id = 1; id <= 8; ++id) {
    SCOPED_TRACE("row " + std::to_string(id));
    const TypedOutcome read = sample_->CallTyped("sample.types.amounts_get", {{"ID", Variant(id)}});
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.rows.size(), 1u);
    const std::map<std::string, std::string> kept = {{"N182", DecimalOf(read.rows[0].at("N182_TEXT"), 0)},
                                                     {"N184", DecimalOf(read.rows[0].at("N184_TEXT"), 0)}};
    for (const auto& [field, text] : kept) EXPECT_EQ(DecimalOf(read.rows[0].at(field), PlacesOf(field)), text);
    const std::string path = "/api/sample/types/amounts_get?ID=" + std::to_string(id) + "&$format=";
    const std::string file = sample_->Folder().Path() + "/amounts" + std::to_string(id);
    const HttpReply json = RunCurl(file + "json", gateway + path + "json", basic);
    ASSERT_EQ(json.status, 200) << json.body;
    const HttpReply xml = RunCurl(file + "xml", gateway + path + "xml", basic);
    ASSERT_EQ(xml.status, 200) << xml.body;
    for (const auto& [field, text] : kept) {
      std::string lower = field;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_NE(json.body.find("\"" + lower + "\":" + text + ","), std::string::npos) << json.body;
      EXPECT_NE(xml.body.find(">" + text + "<"), std::string::npos) << xml.body;
    }
  }
}

// Every method of the sample that reads answers on every back end, with the rows the seed
// data gives (at least as many where other tests add rows).
struct MethodCase {
  const char* name;
  const char* method;
  std::vector<std::string> arguments;
  size_t rows;  // at least
  const char* postgres_fault = nullptr;  // why it does not answer on PostgreSQL yet
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }

class SampleMethodTest : public SampleCaseTest<MethodCase> {};

TEST_P(SampleMethodTest, Answers) {
  const MethodCase& c = std::get<1>(GetParam());
  if (c.postgres_fault != nullptr && std::string(std::get<0>(GetParam())) == kPostgresBackEnd)
    GTEST_SKIP() << c.postgres_fault;
  const CallOutcome outcome = Call(c.method, c.arguments);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.error;
  EXPECT_GE(outcome.rows.size(), c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    BackEnds, SampleMethodTest,
    ::testing::Combine(
        ::testing::Values(kFirebirdBackEnd, kPostgresBackEnd),
        ::testing::Values(
            MethodCase{"ProductsList", "sample.products.list", {}, 3},
            MethodCase{"CustomersList", "sample.customers.list", {"CITY=Porto"}, 1},
            MethodCase{"CustomersListNested", "sample.customers.list_nested", {"CITY=Lisboa"}, 2},
            MethodCase{"CustomersGet", "sample.customers.get", {"ID=1"}, 1},
            MethodCase{"CustomersCard", "sample.customers.card", {"ID=1"}, 1},
            MethodCase{"CustomersRoster", "sample.customers.roster", {}, 3},
            MethodCase{"CustomersNamesakes", "sample.customers.namesakes", {"CITY=Lisboa"}, 2},
            MethodCase{"OrdersList", "sample.orders.list", {"CUSTOMER_ID=1"}, 2},
            MethodCase{"OrdersTotals", "sample.orders.totals", {}, 3},
            MethodCase{"OrdersRecent", "sample.orders.recent", {"REF=2026-02-20 15:30:00"}, 2},
            MethodCase{"OrdersByMonth", "sample.orders.by_month", {"UNTIL=2026-04-01 00:00:00"}, 2},
            MethodCase{"OrdersDraft", "sample.orders.draft", {"CUSTOMER_ID=1"}, 2},
            MethodCase{"EventsFired", "sample.events.fired", {}, 0},
            MethodCase{"EventsListeners", "sample.events.listeners", {}, 0},
            MethodCase{"CustomersPhoto", "sample.customers.photo", {"ID=1"}, 0},
            MethodCase{"ModulePermissions", "sample.module.permissions", {"TOKEN=none"}, 0},
            MethodCase{"JavaScriptCustomers", "sample.jsdemo.customers", {"CITY=Lisboa"}, 2},
            MethodCase{"JavaScriptNumbers", "sample.jsdemo.numbers", {"COUNT=3"}, 3},
            MethodCase{"NativeNumbers", "sample.native.numbers", {"COUNT=3"}, 3})),
    CaseName<MethodCase>);

// A result structure the caller sends with a write must hold the method's own answer: a
// foreign one is refused before the method runs, so the write commits nothing (the tally's
// total and the customers' rows stay as they were); one that holds the answer is served
// and the write is kept.
TEST_P(SampleScriptTest, AForeignResultStructureIsRefusedBeforeTheWriteRuns) {
  struct Field {
    const char* name;
    char format;
    uint16_t size;
  };
  const auto call = [&](const std::string& method, const std::vector<TypedArgument>& arguments,
                        const std::vector<Field>& fields) {
    TqelRecordset parameters(TStructureKind::kParameters);
    parameters.SetStructure(method);
    parameters.SetName(method);
    std::vector<Variant> values(static_cast<size_t>(parameters.GetFieldCount()));
    for (const TypedArgument& argument : arguments)
      values[static_cast<size_t>(parameters.GetFieldDefs()->IndexOf(argument.name))] = argument.value;
    parameters.AppendValues(values);
    TQELSymbolDefs requested;
    for (const Field& field : fields) {
      TQELSymbolDef& def = requested.AddSymbol(field.name);
      def.SetFormat(field.format);
      def.SetSize(field.size);
    }
    TqelClientRecordset call;
    call.SetStructure("127.0.0.1:" + std::to_string(sample_->Port()) + "@" + method);
    call.Tags().SetTag("QELRESULT/REQUESTED/1.0", RequestedStructureForm(requested));  // sent with the parameters
    call.Execute(&parameters);
    return std::make_pair(call.GetError() ? call.GetErrorMessage() : std::string(), call.GetRecordCount());
  };
  const std::string counter = std::string("foreign ") + GetParam();
  const auto total = [&] {
    const TypedOutcome read = sample_->CallTyped(
        "sample.native.tally", {{"NAME", Variant(counter)}, {"AMOUNT", Variant(int32_t{0})}});
    EXPECT_EQ(read.error, "");
    return read.rows.size() == 1 ? VarToText(read.rows[0].at("TOTAL")) : "no total";
  };
  const auto customers = [&] { return Call("sample.customers.list").rows.size(); };
  const std::vector<TypedArgument> tally = {{"NAME", Variant(counter)}, {"AMOUNT", Variant(int32_t{1})}};
  const std::vector<TypedArgument> customer = {{"NAME", Variant(std::string("Foreign Shape"))},
                                               {"CITY", Variant(std::string("Faro"))}};
  struct Case {
    const char* what;
    const char* method;
    const std::vector<TypedArgument>& arguments;
    std::vector<Field> fields;
    bool fits;
  };
  const Case cases[] = {
      {"a foreign field", "sample.native.tally", tally, {{"QUANT", 'N', 9}}, false},
      {"the total missing", "sample.native.tally", tally, {{"NAME", 'A', 40}}, false},
      {"the total as text", "sample.native.tally", tally, {{"NAME", 'A', 40}, {"TOTAL", 'A', 20}}, false},
      {"no field", "sample.customers.add", customer, {}, false},
      {"the key as text", "sample.customers.add", customer, {{"ID", 'A', 10}}, false},
      {"the tally's own and more", "sample.native.tally", tally,
       {{"EXTRA", 'A', 5}, {"TOTAL", 'N', 12}, {"NAME", 'A', 40}}, true},
      {"the customer's key", "sample.customers.add", customer, {{"ID", 'N', 9}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + ", " + c.what);
    const std::string total_before = total();
    const size_t customers_before = customers();
    const auto [error, rows] = call(c.method, c.arguments, c.fields);
    const bool tallied = std::string(c.method) == "sample.native.tally";
    if (!c.fits) {
      EXPECT_NE(error.find("does not fit"), std::string::npos) << error;
      EXPECT_EQ(total(), total_before);
      EXPECT_EQ(customers(), customers_before);
      continue;
    }
    ASSERT_EQ(error, "");
    ASSERT_EQ(rows, 1);
    EXPECT_EQ(total() != total_before, tallied);
    EXPECT_EQ(customers(), customers_before + (tallied ? 0 : 1));
  }
}

std::string BackEndName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == kPostgresBackEnd ? "Postgres" : "Firebird";
}

INSTANTIATE_TEST_SUITE_P(BackEnds, SampleTest, ::testing::Values(kFirebirdBackEnd, kPostgresBackEnd),
                         BackEndName);
INSTANTIATE_TEST_SUITE_P(BackEnds, SampleScriptTest,
                         ::testing::Values(kFirebirdBackEnd, kPostgresBackEnd), BackEndName);

}  // namespace
}  // namespace qel::test
