// The sample's multidimensional universe through the real broker: over HTTP its entity
// sets, its EDMX document (read by an OData client library), its help page, the refusals
// of what names no universe or object, the rows of its queries (a sales user's only of his
// group's city) and the pool of loaded universes; queries the processor does not answer
// yet say so. A method parameter looked up in the application's universe ("castelwyn") is
// described by that universe for a logged-in caller. On the binary port the pass-through
// method runs script text for administrators only: a user, an anonymous caller or one
// claiming the broker's own mark is refused; a broker-bound universe in this process
// loads through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/edmx_check.h"
#include "e2e/sample_users.h"
#include "foundation/json.h"
#include "multidim/bound/broker_universe.h"
#include "multidim/model/mdo_list.h"
#include "recordset/variant_convert.h"

namespace qel::test {
namespace {

constexpr char kNotGenerated[] = "not generated yet";
// The description of a method whose parameter is looked up in the application's universe.
constexpr char kAnonymousDescription[] = "sample.customers.get.$metadata";

class SampleUniverseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QELInterfaces();
    sample_ = new SampleBroker(SampleBroker::kShippedSettings);
    if (!sample_->Made()) return;
    http_port_ = FreePort();
    const int32_t secure_port = FreePort();
    // Anonymous callers reach one method's description, and nothing else.
    WriteGatewaySettings(sample_->Folder().Path(),
                         {.port = http_port_,
                          .secure_port = secure_port,
                          .address = "127.0.0.1",
                          .authentication = "allowanonymous=\"false\" anonymousmethods=\"" +
                                            std::string(kAnonymousDescription) + "\""});
    // The same universe under a name no interface library has: its documents are its own.
    std::filesystem::copy_file(sample_->Folder().Path() + "/mdmeta/sample.mdu",
                               sample_->Folder().Path() + "/mdmeta/shop.mdu");
    // A universe that only the test of the pool asks for.
    std::filesystem::copy_file(sample_->Folder().Path() + "/mdmeta/sample.mdu",
                               sample_->Folder().Path() + "/mdmeta/pair.mdu");
    users_error_ = PrepareSampleUsers(*sample_);
    if (!users_error_.empty()) return;
    sample_->Start();
    ready_ = sample_->Started() && WaitForGateway();
    if (!ready_) return;
    admin_session_ = LoginSession(Curl, "admin/" + sample_->Passwords().at("admin"));
    sales_session_ = LoginSession(Curl, "vendas/" + sample_->Passwords().at("vendas"));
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
    ASSERT_FALSE(admin_session_.empty());
    ASSERT_FALSE(sales_session_.empty());
  }

  static HttpReply Curl(const std::string& path, const std::vector<std::string>& arguments = {}) {
    static std::atomic<int> calls = 0;
    return RunCurl(sample_->Folder().Path() + "/curl" + std::to_string(++calls),
                   "http://127.0.0.1:" + std::to_string(http_port_) + path, arguments);
  }
  static HttpReply As(const std::string& session, const std::string& path,
                      std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.end(), {"-H", "QEL-Session: " + session});
    return Curl(path, arguments);
  }
  static bool WaitForGateway() {
    for (int i = 0; i < 200; ++i) {
      if (Curl("/api/logout").status == 400) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The values of a text field in a JSON reply's rows, in order.
  static std::vector<std::string> Values(const std::string& body, const std::string& field) {
    std::vector<std::string> values;
    const std::string key = "\"" + field + "\":\"";
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
      const size_t start = at + key.size();
      values.push_back(body.substr(start, body.find('"', start) - start));
    }
    return values;
  }

  // A query whose script the processor does not write yet.
  static bool NotGeneratedYet(const HttpReply& reply) {
    return reply.status == 501 && reply.body.find(kNotGenerated) != std::string::npos;
  }

  static SampleBroker* sample_;
  static int32_t http_port_;
  static bool ready_;
  static std::string users_error_;
  static std::string admin_session_;
  static std::string sales_session_;
};

SampleBroker* SampleUniverseTest::sample_ = nullptr;
int32_t SampleUniverseTest::http_port_ = 0;
bool SampleUniverseTest::ready_ = false;
std::string SampleUniverseTest::users_error_;
std::string SampleUniverseTest::admin_session_;
std::string SampleUniverseTest::sales_session_;

// The sample's universe, and the application's own over the same objects; "sample" is
// also the sample's library, whose entity set comes first.
TEST_F(SampleUniverseTest, TheUniverseListsItsEntitySets) {
  for (const std::string universe : {"/api/sample", "/api/castelwyn"}) {
    for (const std::string& session : {admin_session_, sales_session_}) {
      const HttpReply reply = As(session, universe);
      ASSERT_EQ(reply.status, 200) << universe << ": " << reply.body;
      EXPECT_NE(reply.headers.find("application/json"), std::string::npos) << reply.headers;
      EXPECT_EQ(reply.body, std::string(R"({"d":{"EntitySets":[)") +
                                (universe == "/api/sample" ? R"("customer",)" : "") +
                                R"("calendar","customers","orders","products"]}})")
          << universe;
    }
  }
}

TEST_F(SampleUniverseTest, WhatNamesNoUniverseOrObjectIsNotFound) {
  for (const std::string path :
       {"/api/nosuch", "/api/nosuch/customers", "/api/..%2Fsample", "/api/sample/nosuch",
        "/api/sample/customers/nosuch", "/api/sample!x", "/api/shop/customers(1)/nosuch"}) {
    const HttpReply reply = As(admin_session_, path);
    EXPECT_EQ(reply.status, 404) << path << ": " << reply.body;
  }
}

TEST_F(SampleUniverseTest, NothingAnswersWithoutALogin) {
  for (const std::string path : {"/api/sample", "/api/shop/$metadata", "/api/sample/customers"})
    EXPECT_EQ(Curl(path).status, 401) << path;
}

// A universe whose name no library has answers its own documents; "sample" is also the
// sample's library, whose documents keep its name.
TEST_F(SampleUniverseTest, TheEdmxDocumentReadsInAnODataClient) {
  const HttpReply reply = As(admin_session_, "/api/shop/$metadata");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.headers.find("application/xml"), std::string::npos);
  EXPECT_EQ(EdmxFaults(reply.body, sample_->Folder().Path() + "/shop.edmx"), "");
  for (const std::string set : {"customers", "orders", "products", "calendar"})
    EXPECT_NE(reply.body.find("<EntitySet Name=\"" + set + "\""), std::string::npos) << set;
  EXPECT_NE(reply.body.find("<PropertyRef Name=\"id\" />"), std::string::npos);
  EXPECT_NE(reply.body.find("<Property Name=\"city\" Type=\"Edm.String\""), std::string::npos);
}

TEST_F(SampleUniverseTest, TheHelpPageListsTheObjectsAndTheirAttributes) {
  const HttpReply reply = As(admin_session_, "/api/shop/$help");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.headers.find("text/html"), std::string::npos);
  EXPECT_NE(reply.body.find("<h2>customers</h2>"), std::string::npos);
  EXPECT_NE(reply.body.find("/api/shop/customers"), std::string::npos);
  EXPECT_NE(reply.body.find("<td>Customer number</td>"), std::string::npos);
}

TEST_F(SampleUniverseTest, AKeyIsOneValue) {
  for (const std::string path : {"/api/sample/customers(1%20or%201=1)", "/api/sample/customers('a'')"}) {
    const HttpReply reply = As(admin_session_, path);
    EXPECT_EQ(reply.status, 400) << path << ": " << reply.body;
    EXPECT_NE(reply.body.find("invalid key"), std::string::npos) << reply.body;
  }
}

// The rows of a query equal those of the same question asked in SQL.
TEST_F(SampleUniverseTest, AnEntitySetAnswersTheRowsOfTheHandWrittenSelect) {
  const HttpReply reply = As(admin_session_, "/api/sample/customers?$format=json");
  if (NotGeneratedYet(reply)) GTEST_SKIP() << reply.body;
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> names = Values(reply.body, "name");
  const CallOutcome sql = sample_->Call("sample.customers.list", {}, "admin",
                                        sample_->Passwords().at("admin"));
  ASSERT_EQ(sql.exit_code, 0) << sql.error;
  std::vector<std::string> expected;
  for (const auto& row : sql.rows) expected.push_back(row.at("NAME"));
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// A client that accepts deflate gets the rows and the documents deflated; curl inflates them.
TEST_F(SampleUniverseTest, RepliesAreDeflatedForAClientThatAcceptsIt) {
  const std::vector<std::string> deflate = {"-H", "Accept-Encoding: deflate", "--compressed"};
  const auto deflated = [](std::string headers) {
    std::transform(headers.begin(), headers.end(), headers.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return headers.find("content-encoding:") != std::string::npos &&
           headers.find("deflate") != std::string::npos;
  };
  const HttpReply edmx = As(admin_session_, "/api/shop/$metadata", deflate);
  ASSERT_EQ(edmx.status, 200) << edmx.body;
  EXPECT_TRUE(deflated(edmx.headers)) << edmx.headers;
  EXPECT_EQ(EdmxFaults(edmx.body, sample_->Folder().Path() + "/shop_deflated.edmx"), "");
  const HttpReply rows = As(admin_session_, "/api/sample/customers?$select=name&$format=json", deflate);
  if (NotGeneratedYet(rows)) GTEST_SKIP() << rows.body;
  ASSERT_EQ(rows.status, 200) << rows.body;
  EXPECT_TRUE(deflated(rows.headers)) << rows.headers;
  EXPECT_FALSE(Values(rows.body, "name").empty()) << rows.body;
}

TEST_F(SampleUniverseTest, ASalesUserSeesOnlyHisGroupsCity) {
  const HttpReply reply = As(sales_session_, "/api/sample/customers?$format=json");
  if (NotGeneratedYet(reply)) GTEST_SKIP() << reply.body;
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::vector<std::string> cities = Values(reply.body, "city");
  ASSERT_FALSE(cities.empty());
  for (const std::string& city : cities) EXPECT_EQ(city, "Porto");
}

// The rows of a JSON reply, each as the values of the named members joined by "|"; a name
// "a/*" reads the members of every row nested in a, one text for each. keys gets, for
// every row, its members' names joined by "," (not those of the nested rows' descriptions,
// "$a.metadata").
std::vector<std::string> ReplyRows(const std::string& body, const std::vector<std::string>& names,
                                   std::set<std::string>& keys) {
  std::vector<std::string> rows;
  const std::unique_ptr<TJSONbase> document = ParseJSON(body);
  const TJSONbase* value = document ? document->GetChild("value") : nullptr;
  // A path that ends at a key answers the one entity: the document is its row.
  std::vector<const TJSONbase*> objects;
  if (value != nullptr) {
    for (int32_t r = 0; r < value->GetCount(); ++r) objects.push_back(value->GetItem(r));
  } else if (document && document->GetKind() == TJSONKind::kObject && document->GetChild("error") == nullptr) {
    objects.push_back(document.get());
  }
  for (const TJSONbase* object : objects) {
    const TJSONbase& row = *object;
    std::string names_of_row;
    for (int32_t m = 0; m < row.GetCount(); ++m) {
      if (row.GetName(m).starts_with("$") || row.GetName(m).starts_with("odata.")) continue;
      names_of_row += (names_of_row.empty() ? "" : ",") + row.GetName(m);
    }
    keys.insert(names_of_row);
    std::vector<std::string> texts = {""};
    for (const std::string& name : names) {
      const size_t slash = name.find('/');
      const TJSONbase* member = row.GetChild(name.substr(0, slash));
      std::vector<std::string> values;
      if (member != nullptr && slash != std::string::npos) {
        for (int32_t n = 0; n < member->GetCount(); ++n) {
          const TJSONbase& nested = *member->GetItem(n);
          std::string text;
          for (int32_t m = 0; m < nested.GetCount(); ++m)
            text += (m ? "|" : "") + VarToText(nested.GetItem(m)->GetValue());
          values.push_back(text);
        }
      } else {
        values.push_back(member ? VarToText(member->GetValue()) : "(none)");
      }
      std::vector<std::string> longer;
      for (const std::string& text : texts) {
        for (const std::string& item : values) longer.push_back(text + (text.empty() ? "" : "|") + item);
      }
      texts = longer;
    }
    rows.insert(rows.end(), texts.begin(), texts.end());
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The path, key, `$select`, `$expand`, `$filter` and the JSON form all reach the processor
// and answer the rows of the same question asked in SQL, each row with the members asked
// for and nothing the query reads for itself (the filter's attribute, the key an expanded
// object is joined by, the level of a grouped attribute).
TEST_F(SampleUniverseTest, QueriesAnswerTheRowsOfTheHandWrittenSelect) {
  const std::vector<std::string> json = {"-X", "POST", "-H", "X-HTTP-Method: GET", "-H",
                                         "Content-Type: application/json", "--data",
                                         R"({"select":"customers.city, quantity","filter":"customers.city = 'Porto'"})"};
  const std::vector<std::string> calendar_json = {
      "-X", "POST", "-H", "X-HTTP-Method: GET", "-H", "Content-Type: application/json", "--data",
      R"({"select":"calendar.year, calendar.month, quantity, amount","filter":"calendar.month >= 2"})"};
  // The quantity of each product's last order day (a member without a plain name is named by
  // the hash of its text).
  const std::vector<std::string> grouping_json = {
      "-X", "POST", "-H", "X-HTTP-Method: GET", "-H", "Content-Type: application/json", "--data",
      R"({"select":"products.name, sum(orders.quantity){l:~,>orders.created}"})"};
  // An expression over two measures answers its own value (the document's select is MDQ).
  const std::vector<std::string> expression_json = {
      "-X", "POST", "-H", "X-HTTP-Method: GET", "-H", "Content-Type: application/json", "--data",
      R"j({"select":"customers.city, count(orders.id) + sum(orders.quantity)"})j"};
  const struct {
    std::string path;
    std::vector<std::string> arguments;
    std::string keys;                // the members of every row
    std::vector<std::string> reply;  // the members compared with the SQL's columns C1, C2, ...
    std::string sql;
  } cases[] = {
      {"/api/sample/customers(1)?$format=json", {}, "city,id,name,name_upper", {"id", "name", "city"},
       "select ID as C1, NAME as C2, CITY as C3 from CUSTOMERS where ID = 1"},
      // A bare name in the filter is the entity set's own attribute.
      {"/api/sample/customers?$filter=city%20eq%20'Porto'&$format=json", {}, "city,id,name,name_upper",
       {"id", "name", "city"}, "select ID as C1, NAME as C2, CITY as C3 from CUSTOMERS where CITY = 'Porto'"},
      {"/api/sample/customers?$select=name,city&$filter=city%20eq%20'Porto'&$format=json", {},
       "name,city", {"name", "city"}, "select NAME as C1, CITY as C2 from CUSTOMERS where CITY = 'Porto'"},
      // Each order with its customer, joined by the relation between the two.
      {"/api/sample/orders?$select=quantity,customers/city&$expand=customers&$format=json", {},
       "quantity,customers", {"quantity", "customers/*"},
       "select o.QTY as C1, c.CITY as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID"},
      {"/api/sample/orders?$expand=customers&$format=json", {},
       "id,customer,product,quantity,created,day,month,customers", {"id", "customer", "customers/*"},
       "select o.ID as C1, o.CUSTOMER_ID as C2, c.CITY as C3, c.ID as C4, c.NAME as C5, upper(c.NAME) as C6 "
       "from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID"},
      // The measure's sum per city.
      {"/api/sample?$format=json", json, "customers_city,sum_orders_quantity_",
       {"customers_city", "sum_orders_quantity_"},
       "select c.CITY as C1, sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "where c.CITY = 'Porto' group by c.CITY"},
      // The calendar: each order counted once in its year and month.
      {"/api/sample?$format=json", calendar_json, "",
       {"calendar_year", "calendar_month", "sum_orders_quantity_", "count_orders_id_"},
       "select extract(year from CREATED) as C1, extract(month from CREATED) as C2, sum(QTY) as C3, "
       "count(ID) as C4 from ORDERS where extract(month from CREATED) >= 2 "
       "group by extract(year from CREATED), extract(month from CREATED)"},
      {"/api/sample?$format=json", grouping_json, "", {"products_name", "f_2227061214"},
       "select p.NAME as C1, sum(o.QTY) as C2 from ORDERS o join PRODUCTS p on p.ID = o.PRODUCT_ID "
       "where o.CREATED = (select max(o2.CREATED) from ORDERS o2 join PRODUCTS p2 on p2.ID = o2.PRODUCT_ID "
       "where p2.NAME = p.NAME) group by p.NAME"},
      // A measure of the universe selected by its name on an entity set, by the set's rows.
      {"/api/sample/products?$select=name,amount&$format=json", {}, "name,amount", {"name", "amount"},
       "select p.NAME as C1, count(o.ID) as C2 from ORDERS o join PRODUCTS p on p.ID = o.PRODUCT_ID "
       "group by p.NAME"},
      {"/api/sample?$format=json", expression_json, "", {"customers_city", "f_3272380065"},
       "select c.CITY as C1, count(o.ID) + sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "group by c.CITY"},
  };
  for (const auto& query : cases) {
    const HttpReply reply = As(admin_session_, query.path, query.arguments);
    ASSERT_EQ(reply.status, 200) << query.path << ": " << reply.body;
    std::set<std::string> keys;
    const std::vector<std::string> rows = ReplyRows(reply.body, query.reply, keys);
    if (!query.keys.empty()) {
      EXPECT_EQ(keys, std::set<std::string>{query.keys}) << query.path << ": " << reply.body;
    }
    const CallOutcome sql = sample_->Call("qelsystem.direct.passthrough",
                                          {"DATASOURCE=sample", "SCRIPT=" + query.sql}, "admin",
                                          sample_->Passwords().at("admin"));
    ASSERT_EQ(sql.exit_code, 0) << query.sql << ": " << sql.error;
    std::vector<std::string> expected;
    for (const auto& row : sql.rows) {
      std::string text;
      for (size_t column = 1; row.count("C" + std::to_string(column)) != 0; ++column)
        text += (column > 1 ? "|" : "") + row.at("C" + std::to_string(column));
      expected.push_back(text);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_FALSE(expected.empty()) << query.sql;
    EXPECT_EQ(rows, expected) << query.path << ": " << reply.body;
  }
}

// The kept amounts of exact decimals, as a method answers them over HTTP: every digit in
// JSON, XML and Atom (as Edm.Decimal); a JSON number sent for a decimal parameter is read
// as written, and refused with the field and the value when it has more places than the
// field.
TEST_F(SampleUniverseTest, AmountsAnswerEveryDigitInEveryFormat) {
  const struct {
    int id;
    const char* n182;
    const char* n184;
  } rows[] = {{4, "1234.56", "1234.56"},
              {5, "9999999999999.99", "12345678901.2345"},
              {6, "-1234567890123.45", "-0.0001"},
              {7, "12345678901234.56", "0"},
              {8, "0", "99999999999.9999"}};
  for (const auto& row : rows) {
    const std::string path = "/api/sample/types/amounts_get?ID=" + std::to_string(row.id) + "&$format=";
    const HttpReply json = As(admin_session_, path + "json");
    ASSERT_EQ(json.status, 200) << json.body;
    EXPECT_NE(json.body.find(std::string("\"n182\":") + row.n182 + ","), std::string::npos) << json.body;
    EXPECT_NE(json.body.find(std::string("\"n184\":") + row.n184 + ","), std::string::npos) << json.body;
    const HttpReply xml = As(admin_session_, path + "xml");
    ASSERT_EQ(xml.status, 200) << xml.body;
    EXPECT_NE(xml.body.find(std::string(">") + row.n182 + "<"), std::string::npos) << xml.body;
    EXPECT_NE(xml.body.find(std::string(">") + row.n184 + "<"), std::string::npos) << xml.body;
    const HttpReply atom = As(admin_session_, path + "atom");
    ASSERT_EQ(atom.status, 200) << atom.body;
    EXPECT_NE(atom.body.find(std::string("m:type=\"Edm.Decimal\">") + row.n182 + "<"), std::string::npos)
        << atom.body;
    EXPECT_NE(atom.body.find(std::string("m:type=\"Edm.Decimal\">") + row.n184 + "<"), std::string::npos)
        << atom.body;
  }
  const std::vector<std::string> post = {"-X", "POST", "-H", "Content-Type: application/json", "--data"};
  auto with = [&](const std::string& body) {
    std::vector<std::string> arguments = post;
    arguments.push_back(body);
    return arguments;
  };
  const HttpReply found = As(admin_session_, "/api/sample/types/amounts_find?$format=json",
                             with(R"({"N182":12345678901234.56})"));
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("\"n182\":12345678901234.56,"), std::string::npos) << found.body;
  EXPECT_NE(found.body.find("\"id\":7"), std::string::npos) << found.body;
  for (const std::string refused : {R"({"N182":0.005})", R"({"N184":12345678901234.5678})"}) {
    const HttpReply reply = As(admin_session_, "/api/sample/types/amounts_find?$format=json", with(refused));
    EXPECT_NE(reply.status, 200) << refused << ": " << reply.body;
    const std::string field = refused.substr(2, 4), value = refused.substr(8, refused.size() - 9);
    EXPECT_NE(reply.body.find(field), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(value), std::string::npos) << reply.body;
  }
}

// Two requests at once for a universe no request loaded before each load a copy when they
// overlap (the broker offers no way to make them overlap surely: the unit tests of the pool
// hold a universe busy); later requests take a copy from the pool and load none. The
// gateway's log says which request loaded one.
TEST_F(SampleUniverseTest, FreeUniversesAreReusedAndABusyOneCopiedAtMostOnce) {
  const auto count = [](const std::string& line) {
    int lines = 0;
    for (const std::string& text : sample_->Folder().LogTexts())
      if (text.find(line) != std::string::npos) ++lines;
    return lines;
  };
  // Each request logs one of the two lines; the log is written after the reply, so the
  // lines are awaited rather than read at once.
  const auto logged = [&](int requests) {
    for (int i = 0; i < 250 && count("UNIVERSE_LOADED pair") + count("UNIVERSE_REUSED pair") < requests; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return count("UNIVERSE_LOADED pair") + count("UNIVERSE_REUSED pair");
  };
  const std::string path = "/api/pair";
  std::thread other([&] { As(sales_session_, path); });
  const HttpReply reply = As(admin_session_, path);
  other.join();
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(logged(2), 2);
  const int copies = count("UNIVERSE_LOADED pair");
  EXPECT_GE(copies, 1);
  EXPECT_LE(copies, 2);
  constexpr int kLater = 3;
  for (int i = 0; i < kLater; ++i) ASSERT_EQ(As(sales_session_, path).status, 200);
  EXPECT_EQ(logged(2 + kLater), 2 + kLater);
  EXPECT_EQ(count("UNIVERSE_LOADED pair"), copies);
}

TEST_F(SampleUniverseTest, TheQueryLogHoldsNoSecret) {
  As(admin_session_, "/api/sample/customers?$select=name&$format=json");
  const std::string log = sample_->Folder().Path() + "/queryview.log";
  if (!std::filesystem::exists(log)) GTEST_SKIP() << "no script was generated";
  const std::string text = testing::ReadFile(log);
  EXPECT_EQ(text.find(sample_->Passwords().at("admin")), std::string::npos);
  EXPECT_EQ(text.find(admin_session_), std::string::npos);
}

// A parameter looked up in the application's universe ("md!castelwyn"): a logged-in
// caller's description names the universe's query of the key and display members, with
// their captions and types from the universe, and the look-up's fields become the members'
// SQL names; an anonymous caller (no universe is lent to him) gets an empty array and the
// names as the method gives them.
TEST_F(SampleUniverseTest, AMultidimensionalLookupIsDescribedByTheApplicationsUniverse) {
  const std::string path = "/api/sample/customers/get/$metadata";
  const std::string described =
      R"("lookupStruct":{"name":"castelwyn?$select=customers.id,customers.name","params":[],"fields":[)"
      R"({"name":"CUSTOMERS_ID","caption":"Customer","format":"N","size":8,"decimals":0},)"
      R"({"name":"CUSTOMERS_NAME","caption":"Customer","format":"A","size":60,"decimals":0,"flagsBin":0}]},)"
      R"("lookup":"md!castelwyn","lookupKey":"CUSTOMERS_ID","lookupCode":"","lookupDisplay":"CUSTOMERS_NAME"})";
  const std::string undescribed =
      R"("lookupStruct":[],"lookup":"md!castelwyn","lookupKey":"customers.id","lookupCode":"",)"
      R"("lookupDisplay":"customers.name"})";
  const struct {
    const char* who;
    std::string session;
    const std::string& expected;
  } callers[] = {{"admin", admin_session_, described},
                 {"vendas", sales_session_, described},
                 {"anonymous", "", undescribed}};
  for (const auto& caller : callers) {
    // Each caller twice: the second description takes the universe the first gave back.
    for (int round = 0; round < 2; ++round) {
      const HttpReply reply = caller.session.empty() ? Curl(path) : As(caller.session, path);
      ASSERT_EQ(reply.status, 200) << caller.who << ": " << reply.body;
      EXPECT_EQ(reply.body.rfind(R"({"name":"sample.customers.get",)", 0), 0u) << reply.body;
      EXPECT_NE(reply.body.find(R"("params":[{"name":"id",)"), std::string::npos) << reply.body;
      EXPECT_NE(reply.body.find(caller.expected), std::string::npos) << caller.who << ": " << reply.body;
      // The look-up is the parameter's; the fields carry none.
      EXPECT_EQ(reply.body.find("lookupStruct"), reply.body.rfind("lookupStruct")) << reply.body;
    }
  }
  // The anonymous road opens that one description and nothing more.
  for (const std::string other : {"/api/sample/customers/list/$metadata", "/api/castelwyn",
                                  "/api/sample/customers/get?ID=1"})
    EXPECT_EQ(Curl(other).status, 401) << other;
}

// ---- the pass-through method on the binary port ----

TEST_F(SampleUniverseTest, AnAdministratorRunsAScriptThroughThePassthrough) {
  const CallOutcome outcome =
      sample_->Call("qelsystem.direct.passthrough",
                    {"DATASOURCE=sample", "SCRIPT=select NAME from CUSTOMERS order by NAME"}, "admin",
                    sample_->Passwords().at("admin"));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.error;
  ASSERT_FALSE(outcome.rows.empty());
  EXPECT_EQ(outcome.rows.front().count("NAME"), 1u);
}

TEST_F(SampleUniverseTest, ThePassthroughRefusesWhoIsNoAdministrator) {
  const CallOutcome user = sample_->Call("qelsystem.direct.passthrough",
                                         {"DATASOURCE=sample", "SCRIPT=select NAME from CUSTOMERS"},
                                         "vendas", sample_->Passwords().at("vendas"));
  EXPECT_NE(user.exit_code, 0);
  EXPECT_NE(user.error.find("PERMISS"), std::string::npos) << user.error;
  const CallOutcome anonymous = sample_->Call("qelsystem.direct.passthrough",
                                              {"DATASOURCE=sample", "SCRIPT=select NAME from CUSTOMERS"});
  EXPECT_NE(anonymous.exit_code, 0);
  EXPECT_TRUE(anonymous.rows.empty());
  // Over HTTP it is nobody's: not even an administrator's session reaches it.
  const HttpReply http = As(admin_session_,
                            "/api/qelsystem/direct/passthrough?DATASOURCE=sample&SCRIPT=select%201%20from%20dual");
  EXPECT_EQ(http.status, 403) << http.body;
}

// The mark of the broker's own calls is the broker's: a client that sends it is refused.
TEST_F(SampleUniverseTest, AClientClaimingTheBrokersOwnCallIsRefused) {
  const std::string ticket =
      LoginTicket(sample_->Port(), "claimer", "vendas", sample_->Passwords().at("vendas"));
  ASSERT_FALSE(ticket.empty());
  ClaimedTags claimed({{"client_wsid", "claimer"},
                       {"castelwyne_ticket", ticket},
                       {"qel_broker_own_call", "1"}});
  TqelMDUniverse universe;
  universe.ServerAddress = "127.0.0.1:" + std::to_string(sample_->Port());
  std::vector<std::string> tables;
  try {
    universe.GetTableNames(tables);
    ADD_FAILURE() << "the claimed mark opened the pass-through";
  } catch (const std::exception& refused) {
    EXPECT_NE(std::string(refused.what()).find("Only the broker marks its own calls"), std::string::npos)
        << refused.what();
  }
  EXPECT_TRUE(tables.empty());
}

// A broker-bound universe of this process reads its documents and its tables through the
// broker, logged in as an administrator.
TEST_F(SampleUniverseTest, ABrokerBoundUniverseLoadsThroughTheBroker) {
  const std::string ticket =
      LoginTicket(sample_->Port(), "universe-reader", "admin", sample_->Passwords().at("admin"));
  ASSERT_FALSE(ticket.empty());
  ClaimedTags claimed({{"client_wsid", "universe-reader"}, {"castelwyne_ticket", ticket}});
  TqelMDUniverse universe;
  universe.ServerAddress = "127.0.0.1:" + std::to_string(sample_->Port());
  universe.LoadFromFile("sample.mdu");
  EXPECT_NE(universe.GetObjects().Find("customers"), nullptr);
  // The data source aggregates over a sub-query: the capability test finds no restriction.
  EXPECT_EQ(universe.GetCapabilities().Restrictions & 1, 0);
  std::vector<std::string> tables;
  universe.GetTableNames(tables);
  EXPECT_NE(std::find(tables.begin(), tables.end(), "CUSTOMERS"), tables.end());
}

}  // namespace
}  // namespace qel::test
