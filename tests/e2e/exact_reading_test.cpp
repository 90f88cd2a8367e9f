// What a client sends reaches the sample exactly as sent, or is refused by name, on every
// road of the real broker (HTTP and the binary port; the multi-process run repeats it with
// the calls in worker processes): each route takes the verbs it serves and answers 405 with
// "Allow" (501 for a verb HTTP does not define) before anything runs; a parameter's value is
// read by its declared type from a query, a JSON body and a package whose definitions are
// the client's own texts; $filter reads the literals a key reads; a system option given twice
// or with a value it does not take is refused on every route. A refused call stores nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/sample_users.h"
#include "contract/interface_registry.h"
#include "recordset/variant_convert.h"

namespace qel::test {
namespace {

class ExactReadingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QELInterfaces();
    sample_ = new SampleBroker();
    if (!sample_->Made()) return;
    http_port_ = FreePort();
    WriteGatewaySettings(sample_->Folder().Path(),
                         {.port = http_port_, .address = "127.0.0.1", .closed_to_anonymous = true});
    failure_ = PrepareSampleUsers(*sample_);
    if (!failure_.empty()) return;
    sample_->Start();
    if (!sample_->Started()) {
      failure_ = "the broker did not start: " + sample_->Folder().Stderr();
      return;
    }
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      answered = Curl("/api/logout").status == 400;
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!answered) failure_ = "the gateway did not answer";
    session_ = LoginSession(Curl, "admin/" + sample_->Passwords().at("admin"));
    if (session_.empty()) failure_ = "the administrator's login failed";
  }
  static void TearDownTestSuite() {
    if (sample_ != nullptr) sample_->Stop();
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_EQ(failure_, "");
  }

  static HttpReply Curl(const std::string& path, const std::vector<std::string>& arguments = {}) {
    static std::atomic<int> calls = 0;
    return RunCurl(sample_->Folder().Path() + "/curl" + std::to_string(++calls),
                   "http://127.0.0.1:" + std::to_string(http_port_) + path, arguments);
  }
  // The request with the administrator's session, by the verb, with a JSON body if any.
  static HttpReply Send(const std::string& verb, const std::string& path, const std::string& body = {},
                        std::vector<std::string> headers = {}) {
    std::vector<std::string> arguments = {"-X", verb, "-H", "QEL-Session: " + session_};
    if (!body.empty()) {
      arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    for (const std::string& header : headers) arguments.insert(arguments.end(), {"-H", header});
    return Curl(path, arguments);
  }

  // The call on the binary port with each value a text of the client's own definitions,
  // as qelcall sends them without the method's library.
  static TypedOutcome CallWithTexts(const std::string& method,
                                    const std::vector<std::pair<std::string, std::string>>& values) {
    auto rows = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
    auto defs = std::make_unique<TQELSymbolDefs>();
    std::vector<Variant> texts;
    for (const auto& [name, text] : values) {
      TQELSymbolDef& def = defs->AddSymbol(name);
      def.SetFormat('A');
      def.SetSize(40);
      texts.emplace_back(text);
    }
    rows->SetFieldDefs(std::move(defs));
    rows->SetName(method);
    rows->AppendValues(texts);
    return sample_->CallWithParameters(method, *rows);
  }

  // What a refused call could have changed: the customers, the products' stock, the
  // orders of each customer, as the binary port reads them.
  static std::string Stored() {
    std::string text;
    const auto add = [&text](const std::string& method, const std::vector<TypedArgument>& arguments) {
      const TypedOutcome outcome = sample_->CallTyped(method, arguments);
      text += method + (outcome.error.empty() ? "" : " failed: " + outcome.error) + "\n";
      for (const auto& row : outcome.rows) {
        for (const auto& [name, value] : row) text += name + "=" + VarToText(value) + " ";
        text += "\n";
      }
    };
    add("sample.customers.list", {});
    add("sample.products.list", {});
    for (int32_t id = 1; id <= 8; ++id) add("sample.orders.list", {{"CUSTOMER_ID", Variant(id)}});
    return text;
  }

  static SampleBroker* sample_;
  static int32_t http_port_;
  static std::string failure_;
  static std::string session_;
};
SampleBroker* ExactReadingTest::sample_ = nullptr;
int32_t ExactReadingTest::http_port_ = 0;
std::string ExactReadingTest::failure_;
std::string ExactReadingTest::session_;

// Verbs × routes: the method road, an import, a library's entity set and entity, a
// universe's set and entity, documents, the logins, the attachment upload and the files.
TEST_F(ExactReadingTest, EachRouteTakesTheVerbsItServesAndNoOther) {
  struct Case {
    const char* verb;
    const char* path;
    int status;
    const char* allow;  // "" when the reply names none
    const char* tunnelled = "";  // X-HTTP-Method
  };
  const Case cases[] = {
      {"FOO", "/api/sample/customers/add?NAME='Foo1'&CITY='Faro'", 501, ""},
      {"FOO", "/api/sample/add?NAME_='Foo1'&CITY='Faro'", 501, ""},
      {"FOO", "/api/sample/customers/list", 501, ""},
      {"POST", "/api/sample/customers/add?NAME='Foo2'&CITY='Faro'", 501, "", "FOO"},
      {"PUT", "/api/sample/customers/add?NAME='Foo3'&CITY='Faro'", 405, "GET, POST"},
      {"DELETE", "/api/sample/customers/list", 405, "GET, POST"},
      {"PATCH", "/api/sample/add?NAME_='Foo4'&CITY='Faro'", 405, "GET, POST"},
      {"PATCH", "/api/sample/customers_list?CITY='Porto'", 405, "GET, POST"},
      {"POST", "/api/sample/customers/add?NAME='Foo5'&CITY='Faro'", 405, "GET, POST", "PUT"},
      {"PUT", "/api/sample/customers", 405, "GET, POST"},
      {"DELETE", "/api/sample/customers(2)", 405, "GET, POST"},
      {"PUT", "/api/sample/$metadata", 405, "GET"},
      {"DELETE", "/api/sample/customers/list/$metadata", 405, "GET"},
      {"POST", "/api/sample/$help", 405, "GET"},
      {"PUT", "/api/routes", 405, "GET"},
      {"PUT", "/api/login", 405, "GET, POST"},
      {"DELETE", "/api/logout", 405, "GET, POST"},
      {"FOO", "/api/login", 501, ""},
      {"GET", "/api/attach", 405, "POST"},
      {"POST", "/index.html", 405, "GET, HEAD"},
      {"DELETE", "/files/web-apps/index.html", 405, "GET, HEAD"},
      {"BREW", "/index.html", 501, ""},
  };
  const std::string before = Stored();
  for (const Case& c : cases) {
    const std::string label = std::string(c.verb) + " " + c.path + " " + c.tunnelled;
    std::vector<std::string> headers;
    if (*c.tunnelled != '\0') headers.push_back(std::string("X-HTTP-Method: ") + c.tunnelled);
    const HttpReply reply = Send(c.verb, c.path, "", headers);
    EXPECT_EQ(reply.status, c.status) << label << "\n" << reply.body;
    if (*c.allow != '\0') {
      EXPECT_NE(reply.headers.find(std::string("Allow: ") + c.allow), std::string::npos) << label << "\n" << reply.headers;
    }
  }
  EXPECT_EQ(Stored(), before);
  // The verbs each serves still run: a read by GET, a call by POST, an entity by its key.
  EXPECT_EQ(Send("GET", "/api/sample/customers/list?$format=json").status, 200);
  EXPECT_EQ(Send("GET", "/api/sample/customer(2)?$format=json").status, 200);
  EXPECT_EQ(Send("GET", "/api/sample/customers(2)?$format=json").status, 200);
  EXPECT_EQ(Send("GET", "/api/sample/$metadata").status, 200);
  // A successful change of a whole entity answers no content.
  const HttpReply put = Send("PUT", "/api/sample/customer(3)", R"({"NAME":"Carla Dias","CITY":"Lisboa"})");
  EXPECT_EQ(put.status, 204) << put.body;
  EXPECT_EQ(Stored(), before);
}

// Parameter types × values × roads: sample.types.echo answers each parameter as it was
// read, by GET (query), POST (JSON body) and the binary port with the client's own text
// definitions (what qelcall sends without the library).
TEST_F(ExactReadingTest, AValueIsReadByItsDeclaredTypeOrRefusedByName) {
  struct Case {
    const char* parameter;
    const char* text;      // as a query or a binary text sends it
    const char* json;      // as a JSON body sends it ("" to send the text quoted)
    const char* expected;  // the value answered as text; nullptr when refused
  };
  const Case cases[] = {
      {"INT", "5", "5", "5"},
      {"INT", "-7", "\"-7\"", "-7"},
      {"INT", " 12 ", "", "12"},
      {"INT", "5.0", "5.0", "5"},
      {"INT", "1.5", "1.5", nullptr},
      {"INT", "2.5", "2.5", nullptr},
      {"INT", "abc", "", nullptr},
      {"INT", "2147483648", "2147483648", nullptr},
      {"INT", "-2147483649", "-2147483649", nullptr},
      {"INT", "1e400", "", nullptr},
      {"NUM", "1.25", "1.25", "1.25"},
      {"NUM", "3", "\"3\"", "3"},
      {"NUM", "abc", "", nullptr},
      {"NUM", "1.234", "1.234", nullptr},
      {"MONEY", "12.5", "12.5", "12.5"},
      {"MONEY", "x12", "", nullptr},
      {"FLAG", "true", "true", "True"},
      {"FLAG", "0", "\"0\"", "False"},
      {"FLAG", "yes", "", nullptr},
      {"DAY", "2026-01-05", "", "2026-01-05"},
      {"DAY", "x", "", nullptr},
      {"DAY", "2026-13-45", "", nullptr},
      {"STAMP", "2026-01-05T10:30:00", "", "2026-01-05 10:30:00"},
      {"STAMP", "x", "", nullptr},
      {"STAMP", "12", "", nullptr},
      {"CLOCK", "x", "", nullptr},
  };
  const std::map<std::string, std::string> lower = {{"INT", "int"},     {"NUM", "num"},   {"MONEY", "money"},
                                                    {"FLAG", "flag"},   {"DAY", "day"},   {"STAMP", "stamp"},
                                                    {"CLOCK", "clock"}};
  for (const Case& c : cases) {
    const std::string label = std::string(c.parameter) + "=" + c.text;
    std::string escaped;
    for (const char ch : std::string(c.text)) escaped += ch == ' ' ? std::string("%20") : std::string(1, ch);
    // GET: the query string.
    const HttpReply get = Send("GET", "/api/sample/types/echo?" + std::string(c.parameter) + "=" + escaped +
                                          "&$format=json&$dateformat=iso");
    // POST: the JSON body.
    const std::string json = *c.json != '\0' ? c.json : "\"" + std::string(c.text) + "\"";
    const HttpReply post = Send("POST", "/api/sample/types/echo?$format=json&$dateformat=iso",
                                "{\"" + std::string(c.parameter) + "\":" + json + "}");
    // The binary port: the value as a text field of the client's own definitions.
    const TypedOutcome binary = CallWithTexts("sample.types.echo", {{c.parameter, c.text}});
    if (c.expected == nullptr) {
      EXPECT_EQ(get.status, 400) << "GET " << label << "\n" << get.body;
      EXPECT_NE(get.body.find(c.parameter), std::string::npos) << "GET " << label << "\n" << get.body;
      EXPECT_EQ(post.status, 400) << "POST " << label << " " << json << "\n" << post.body;
      EXPECT_NE(post.body.find(c.parameter), std::string::npos) << "POST " << label << "\n" << post.body;
      EXPECT_NE(binary.error.find(c.parameter), std::string::npos) << "binary " << label << ": " << binary.error;
      continue;
    }
    EXPECT_EQ(get.status, 200) << "GET " << label << "\n" << get.body;
    EXPECT_EQ(post.status, 200) << "POST " << label << " " << json << "\n" << post.body;
    ASSERT_TRUE(binary.error.empty()) << "binary " << label << ": " << binary.error;
    ASSERT_EQ(binary.rows.size(), 1u) << label;
    EXPECT_EQ(VarToText(binary.rows[0].at(c.parameter)), c.expected) << "binary " << label;
    // The JSON answers write the value in their own form; its digits or its day are there.
    const std::string expected = std::string(c.expected).substr(0, 10);
    const std::string field = "\"" + lower.at(c.parameter) + "\":";
    for (const HttpReply* reply : {&get, &post}) {
      const size_t at = reply->body.find(field);
      ASSERT_NE(at, std::string::npos) << label << "\n" << reply->body;
      const std::string value = reply->body.substr(at + field.size(), 32);
      if (expected == "True" || expected == "False")
        EXPECT_EQ(value.rfind(expected == "True" ? "true" : "false", 0), 0u) << label << "\n" << reply->body;
      else
        EXPECT_NE(value.find(expected), std::string::npos) << label << "\n" << reply->body;
    }
  }
  // Empty and null are null on every road.
  for (const char* path : {"/api/sample/types/echo?INT=&$format=json", "/api/sample/types/echo?INT=null&$format=json"}) {
    const HttpReply reply = Send("GET", path);
    EXPECT_EQ(reply.status, 200) << path << "\n" << reply.body;
    EXPECT_NE(reply.body.find("\"int\":null"), std::string::npos) << path << "\n" << reply.body;
  }
  EXPECT_NE(Send("POST", "/api/sample/types/echo?$format=json", R"({"INT":null})").body.find("\"int\":null"),
            std::string::npos);
  // A Boolean is no number.
  EXPECT_EQ(Send("POST", "/api/sample/types/echo?$format=json", R"({"INT":true})").status, 400);
}

// The calls that store: a refused value stores nothing, an accepted one its exact value.
TEST_F(ExactReadingTest, ARefusedCallStoresNothing) {
  const std::string before = Stored();
  for (const char* body : {R"({"CUSTOMER_ID":1,"PRODUCT_ID":2,"QTY":1.5})", R"({"CUSTOMER_ID":1,"PRODUCT_ID":2,"QTY":2.5})",
                           R"({"CUSTOMER_ID":1,"PRODUCT_ID":2,"QTY":"two"})", R"({"CUSTOMER_ID":1.5,"PRODUCT_ID":2,"QTY":1})",
                           R"({"CUSTOMER_ID":1,"PRODUCT_ID":2,"QTY":4294967297})"}) {
    const HttpReply reply = Send("POST", "/api/sample/orders/place", body);
    EXPECT_EQ(reply.status, 400) << body << "\n" << reply.body;
  }
  EXPECT_EQ(Send("POST", "/api/sample/orders/place?QTY=1.5&CUSTOMER_ID=1&PRODUCT_ID=2").status, 400);
  // A date that is none is refused, not read as null (which answers no row).
  const HttpReply month = Send("GET", "/api/sample/orders/by_month?UNTIL=x&$format=json");
  EXPECT_EQ(month.status, 400) << month.body;
  EXPECT_NE(month.body.find("UNTIL"), std::string::npos) << month.body;
  EXPECT_EQ(Stored(), before);

  // The native method's counter: a text that is a number adds that number, on the binary
  // port as over HTTP; a fraction or a word adds nothing.
  const auto tally = [](const std::string& amount) {
    return CallWithTexts("sample.native.tally", {{"NAME", "exact"}, {"AMOUNT", amount}});
  };
  const TypedOutcome first = tally("5");
  ASSERT_TRUE(first.error.empty()) << first.error;
  ASSERT_EQ(first.rows.size(), 1u);
  EXPECT_EQ(VarToText(first.rows[0].at("TOTAL")), "5");
  EXPECT_NE(tally("1.5").error.find("AMOUNT"), std::string::npos);
  EXPECT_NE(tally("five").error.find("AMOUNT"), std::string::npos);
  const HttpReply over_http = Send("POST", "/api/sample/native/tally?$format=json", R"({"NAME":"exact","AMOUNT":"2"})");
  EXPECT_EQ(over_http.status, 200) << over_http.body;
  EXPECT_NE(over_http.body.find("\"total\":7"), std::string::npos) << over_http.body;
  EXPECT_EQ(Send("POST", "/api/sample/native/tally?$format=json", R"({"NAME":"exact","AMOUNT":0.5})").status, 400);
  const TypedOutcome last = tally("0");
  ASSERT_EQ(last.rows.size(), 1u) << last.error;
  EXPECT_EQ(VarToText(last.rows[0].at("TOTAL")), "7");
}

// Literals in $filter and in keys: one reading of each form the convention writes.
TEST_F(ExactReadingTest, AFilterReadsTheLiteralsAKeyReads) {
  const HttpReply added = Send("POST", "/api/sample/customers/add?NAME='O''Neil'&CITY='Faro'");
  ASSERT_EQ(added.status, 200) << added.body;
  struct Case {
    std::string path;
    int status;
    std::string found;  // in the answer ("" for none); for a refusal, in its message
    int rows;           // rows answered with "found", -1 when not counted
  };
  const Case cases[] = {
      {"/api/sample/customers?$filter=name eq 'O''Neil'", 200, "Neil", 1},
      {"/api/sample/customers?$filter=name eq 'O''Neil' or name eq 'Bruno Lima'", 200, "\"name\"", 2},
      {"/api/sample/customers?$filter=id eq 2L", 200, "Bruno Lima", 1},
      {"/api/sample/customers?$filter=id eq 2", 200, "Bruno Lima", 1},
      {"/api/sample/customers?$filter=id lt 2.5d", 200, "\"name\"", 2},
      {"/api/sample/customers?$filter=id lt 2.5M", 200, "\"name\"", 2},
      {"/api/sample/orders?$filter=created lt datetime'2026-02-01T00:00'&$select=id", 200, "\"id\"", 1},
      {"/api/sample/orders?$filter=created lt datetimeoffset'2026-02-01T00:00:00Z'&$select=id", 200, "\"id\"", 1},
      {"/api/sample/orders?$filter=created lt datetime'2026-13-01T00:00'", 400, "2026-13-01", -1},
      {"/api/sample/orders(1)", 200, "\"id\"", 1},
      {"/api/sample/orders(1L)", 200, "\"id\"", 1},
      {"/api/sample/orders(2147483648)", 400, "2147483648", -1},
      {"/api/sample/orders(1.5)", 400, "1.5", -1},
      {"/api/sample/calendar(datetime'2026-01-05T00:00')", 200, "", -1},
      {"/api/sample/calendar?$filter=day eq datetime'2026-01-05T00:00'", 200, "", -1},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    for (size_t at; (at = path.find(' ')) != std::string::npos;) path.replace(at, 1, "%20");
    const HttpReply reply = Send("GET", path + (path.find('?') == std::string::npos ? "?" : "&") + "$format=json");
    EXPECT_EQ(reply.status, c.status) << c.path << "\n" << reply.body;
    if (!c.found.empty()) {
      EXPECT_NE(reply.body.find(c.found), std::string::npos) << c.path << "\n" << reply.body;
    }
    if (c.rows >= 0) {
      EXPECT_EQ(CountOf(reply.body, c.found), c.rows) << c.path << "\n" << reply.body;
    }
  }
  // The key and the filter name the same day.
  const HttpReply key = Send("GET", "/api/sample/calendar(datetime'2026-01-05T00:00')?$format=json");
  const HttpReply filter = Send("GET", "/api/sample/calendar?$filter=day%20eq%20datetime'2026-01-05T00:00'&$format=json");
  EXPECT_EQ(CountOf(filter.body, "2026-01-05") + CountOf(filter.body, "Date("), CountOf(key.body, "2026-01-05") + CountOf(key.body, "Date("))
      << key.body << "\n" << filter.body;
}

// Options twice, unknown, or with a value they do not take, on every route; and paging of
// one entity.
TEST_F(ExactReadingTest, AnOptionTwiceOrUnknownIsRefusedByNameOnEveryRoute) {
  const char* const routes[] = {
      "/api/sample/customers/list",  // the method road
      "/api/sample/customers_list",  // an import
      "/api/sample/customer(2)",     // a library's entity
      "/api/sample/customers",       // a universe's set
      "/api/sample/customers(2)",    // a universe's entity
      "/api/sample",                 // the service root
      "/api/sample/$metadata",       // documents
      "/api/sample/$help",
      "/api/routes",
      "/api/login",
      "/api/logout",
  };
  struct Option {
    std::string query;
    std::string named;
  };
  const Option options[] = {
      {"$top=2&$top=3", "$top"},          {"$format=json&$format=xml", "$format"}, {"$foo=1", "$foo"},
      {"$format=bogus", "$format"},       {"$dateformat=bogus", "$dateformat"},    {"$case=bogus", "$case"},
      {"$top=abc", "$top"},               {"$skip=-1", "$skip"},                   {"$inlinecount=maybe", "$inlinecount"},
  };
  for (const char* route : routes) {
    for (const Option& option : options) {
      const std::string path = std::string(route) + "?" + option.query;
      const HttpReply reply = Send("GET", path);
      EXPECT_EQ(reply.status, 400) << path << "\n" << reply.body;
      EXPECT_NE(reply.body.find(option.named), std::string::npos) << path << "\n" << reply.body;
    }
  }
  // Options that page rows cannot apply to one entity.
  for (const char* path : {"/api/sample/customers(2)?$skip=1", "/api/sample/customer(2)?$skip=1",
                           "/api/sample/customers(2)?$top=1", "/api/sample/customer(2)?$inlinecount=allpages"}) {
    const HttpReply reply = Send("GET", path);
    EXPECT_EQ(reply.status, 400) << path << "\n" << reply.body;
    EXPECT_EQ(reply.body.find("passthrough"), std::string::npos) << path << "\n" << reply.body;
  }
  // Each option once, with a value it takes, still answers.
  const HttpReply two = Send("GET", "/api/sample/customers/list?$top=2&$format=json&$case=upper&$dateformat=iso");
  EXPECT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(CountOf(two.body, "\"NAME\""), 2) << two.body;
}

}  // namespace
}  // namespace qel::test
