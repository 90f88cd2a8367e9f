// The HTTP gateway of the real broker, through curl: logins and sessions, REST calls of the
// sample's methods with their OData documents, the refusals (no credentials, anonymous
// system calls, admission limits, oversized bodies, foreign origins) and the same over TLS. Users and groups
// are written through the security layer on the binary port, as an administrator would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "contract/interface_registry.h"
#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/sample_fixture.h"
#include "e2e/sample_users.h"
#include "foundation/scratch_folder.h"
#include "e2e/page_server.h"
#include "gateway/pam_matrix_service.h"
#include "security/client_storage.h"
#include "security/group.h"
#include "security/user.h"

namespace qel::test {
namespace {

constexpr const char* kToken = "tk-5f1c2a9e7b3d4c60";

// A row of WAITS takes the time it names to go in: the method "work.slow.wait" of a small
// library beside the sample's holds its admission unit that long.
constexpr char kWaitSchema[] = R"(
create table WAITS (MS integer);
commit;
create trigger WAITS_WAIT for WAITS before insert as declare until_at timestamp; begin until_at = dateadd(new.MS millisecond to cast('NOW' as timestamp)); while (cast('NOW' as timestamp) < until_at) do until_at = until_at; end;
commit;
)";
constexpr char kWaitMethod[] = R"(@param MS N
@field MS N
insert into WAITS (MS) values (:MS);
select cast(:MS as integer) as MS from RDB$DATABASE
)";
// A new row of a REST call starts with its parameters' defaults.
constexpr char kDefaultsMethod[] = R"(@param NAME A40
@param DAY D
@param YEAR N
@default NAME (sem nome)
@default DAY today+1
@default YEAR year
@field NAME A40
@field DAY D
@field YEAR N
select cast(:NAME as varchar(40)) as NAME, cast(:DAY as date) as "DAY", cast(:YEAR as integer) as "YEAR" from RDB$DATABASE
)";
// One call of the method at a time; more than two running or waiting are refused.
constexpr char kSlowWaitLimits[] = "[work.slow.wait]\nconcurrency=1\n";

class HttpGatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixture's users and groups are written by the sample's administrator.
    sample_ = new SampleBroker();
    http_port_ = FreePort();
    https_port_ = FreePort();
    page_port_ = FreePort();
    // The sample's database with the tokens an administrator issued.
    const std::string database = sample_->Folder().Path() + "/data/sample.fdb";
    std::filesystem::remove(database);
    const std::string schema = sample_->Folder().Path() + "/schema.sql";
    testing::WriteFile(schema, testing::ReadFile(QEL_SAMPLE_SCHEMA) +
                                   "\ninsert into MODULE_TOKENS (TOKEN, METHOD) values "
                                   "('" + std::string(kToken) + "', 'sample.customers.get');\n"
                                   "insert into MODULE_TOKENS (TOKEN, METHOD) values "
                                   "('" + std::string(kToken) + "', 'sample.orders.list');\ncommit;\n" +
                                   kWaitSchema);
    if (!sample_->MakeDatabase("data/sample.fdb", schema) || !PrepareSampleUsers(*sample_).empty())
      return;
    const std::string source = sample_->Folder().Path() + "/work_source";
    std::filesystem::create_directories(source);
    testing::WriteFile(source + "/slow.wait.script", kWaitMethod);
    testing::WriteFile(source + "/defaults.echo.script", kDefaultsMethod);
    if (std::system(("'" + std::string(QEL_MKLIB_PROGRAM) + "' " +
                     ShellQuoted(sample_->Folder().Path() + "/work.qel") + " " + ShellQuoted(source) + " >/dev/null")
                        .c_str()) != 0)
      return;
    // The documents library that "/api/attach" stores files with: its method takes the file
    // as a nested row and answers the rows it was given.
    const std::string ged = sample_->Folder().Path() + "/ged_source";
    std::filesystem::create_directories(ged);
    testing::WriteFile(ged + "/ged_anexos.arquivo.script",
                       "@contract 9\n@param FILE_NAME A200\n@param STREAM I\nselect 1 from RDB$DATABASE\n");
    testing::WriteFile(ged + "/ged_anexos.incluir.script",
                       "@param ANEXOS R\n@record ANEXOS castelwyn!ged.ged_anexos.arquivo\n"
                       "@field FILE_NAME A200\n@field STREAM I\nANEXOS\n");
    if (std::system(("'" + std::string(QEL_MKLIB_PROGRAM) + "' " +
                     ShellQuoted(sample_->Folder().Path() + "/castelwyn!ged.qel") + " " + ShellQuoted(ged) +
                     " >/dev/null").c_str()) != 0)
      return;
    sample_->WriteDataSources(
        {{"sample", "data/sample.fdb"}, {"work", "data/sample.fdb"}, {"castelwyn", "data/sample.fdb"}});
    testing::WriteFile(sample_->Folder().Path() + "/qelServerMethodCfg.ini", kSlowWaitLimits);
    // System accounts of a PAM service in the folder: "maria" logs in as the sales user,
    // "jose" is mapped to nobody.
    const std::string pam = sample_->Folder().Path() + "/pam";
    std::filesystem::create_directories(pam);
    WritePamMatrixService(pam, "qeltest",
                          {{"gestor", "pw-gestor-1"}, {"maria", "pw-maria-3"}, {"jose", "pw-jose-4"}});
    WriteGatewaySettings(
        sample_->Folder().Path(),
        {.port = http_port_,
         .secure_port = https_port_,
         .listener = "maxbody=\"65536\"",
         .authentication = "anonymousmethods=\"sample.products.list\" pamaccounts=\"maria=vendas\" "
                           "pamservice=\"qeltest\" pamconfdir=\"" + pam + "\"",
         .elements = "<cors origins=\"http://app.example,http://127.0.0.1:" +
                     std::to_string(page_port_) + "\"/>"});
    sample_->Start();
    if (!sample_->Made() || !sample_->Started()) return;
    {
      SampleAdmin admin(*sample_);
      admin.StageGroup("porto", "CITY|#.CITY = 'Porto'");
      admin.StageUser("gestor", "root", "pw-gestor-1", {"7", ""});
      admin.StageUser("vendas", "root\\porto", "pw-vendas-2", {"7", ""});
      admin.Apply();
    }
    TqelCustomStorage::SetCacheFolder(cache_->Path().string());
    ready_ = WaitForGateway();
  }
  static void TearDownTestSuite() {
    TqelCustomStorage::SetCacheFolder({});
    sample_->Stop();
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
    ASSERT_TRUE(ready_) << "the gateway did not answer";
  }

  // curl with the arguments; the path goes to the plain port unless a full URL is given.
  static HttpReply Curl(const std::string& target, const std::vector<std::string>& arguments = {}) {
    static std::atomic<int> calls = 0;
    const std::string url = target.rfind("http", 0) == 0
                                ? target
                                : "http://127.0.0.1:" + std::to_string(http_port_) + target;
    return RunCurl(sample_->Folder().Path() + "/curl" + std::to_string(++calls), url, arguments);
  }

  // Requests of the method whose start the broker logged so far.
  static size_t StartsOf(const std::string& method) {
    const std::string wanted = "REQUEST_START COMMAND:" + method;
    size_t count = 0;
    for (const std::string& text : sample_->Folder().LogTexts()) count += text.rfind(wanted, 0) == 0 ? 1 : 0;
    return count;
  }

  static bool WaitForGateway() {
    for (int i = 0; i < 200; ++i) {
      if (Curl("/api/logout").status == 400) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static std::string Login(const std::string& credentials) { return LoginSession(Curl, credentials); }

  static bool XmlIsWellFormed(const std::string& text) {
    const std::string file = sample_->Folder().Path() + "/document.xml";
    testing::WriteFile(file, text);
    return std::system(("xmllint --noout " + ShellQuoted(file) + " 2>/dev/null").c_str()) == 0;
  }

  static SampleBroker* sample_;
  static ScratchFolder* cache_;
  static int32_t http_port_;
  static int32_t https_port_;
  static int32_t page_port_;
  static bool ready_;
};
SampleBroker* HttpGatewayTest::sample_ = nullptr;
ScratchFolder* HttpGatewayTest::cache_ = new ScratchFolder();
int32_t HttpGatewayTest::http_port_ = 0;
int32_t HttpGatewayTest::https_port_ = 0;
int32_t HttpGatewayTest::page_port_ = 0;
bool HttpGatewayTest::ready_ = false;

TEST_F(HttpGatewayTest, LoginAnswersTheSessionAndAWrongPasswordTheJsonError) {
  const HttpReply good = Curl("/api/login", {"-H", "QEL-Authorization: gestor/pw-gestor-1"});
  EXPECT_EQ(good.status, 200) << good.body;
  EXPECT_NE(good.body.find("\"user_name\":\"gestor\""), std::string::npos) << good.body;
  EXPECT_NE(good.body.find("\"group_name\":\"root\""), std::string::npos) << good.body;
  const std::string session = Login("gestor/pw-gestor-1");
  EXPECT_EQ(session.size(), 32u) << "a random session id";

  const HttpReply bad = Curl("/api/login", {"-H", "QEL-Authorization: gestor/wrong"});
  EXPECT_EQ(bad.status, 401);
  EXPECT_NE(bad.body.find("\"error\""), std::string::npos) << bad.body;
  EXPECT_NE(bad.body.find("NEGADA"), std::string::npos) << bad.body;

  // The application name picks the data source: only a configured one.
  const HttpReply other = Curl("/api/login", {"-H", "QEL-Authorization: gestor/pw-gestor-1", "-H",
                                              "QEL-AppName: employees"});
  EXPECT_EQ(other.status, 401);
  EXPECT_NE(other.body.find("employees is not available"), std::string::npos) << other.body;

  const HttpReply again = Curl("/api/login", {"-H", "QEL-Session: " + session});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Curl("/api/login", {"-H", "QEL-Session: nosuchsession"}).status, 401);
  EXPECT_EQ(Curl("/api/logout", {"-H", "QEL-Session: " + session}).status, 200);
  EXPECT_EQ(Curl("/api/sample/customers/list", {"-H", "QEL-Session: " + session}).status, 401)
      << "a session ended by logout is gone";
}

TEST_F(HttpGatewayTest, AListCallAnswersTheRowsOfTheBinaryPort) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const HttpReply reply = Curl("/api/sample/customers/list?CITY=Lisboa",
                               {"-H", "QEL-Session: " + session, "-H", "Accept: application/json"});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("\"odata.count\":"), std::string::npos) << reply.body;
  const CallOutcome binary = sample_->Call("sample.customers.list", {"CITY=Lisboa"});
  ASSERT_EQ(binary.exit_code, 0) << binary.error;
  ASSERT_FALSE(binary.rows.empty());
  EXPECT_NE(reply.body.find("\"odata.count\":" + std::to_string(binary.rows.size())),
            std::string::npos) << reply.body;
  for (const auto& row : binary.rows)
    EXPECT_NE(reply.body.find(row.at("NAME")), std::string::npos) << row.at("NAME");
  EXPECT_EQ(CountOf(reply.body, "Lisboa"), static_cast<int>(binary.rows.size()));
}

// $select names the fields of the rows: the method's contract shows none of them by itself.
TEST_F(HttpGatewayTest, AListCallsSelectAnswersTheFieldsItNames) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const CallOutcome binary = sample_->Call("sample.customers.list", {"CITY=Lisboa"});
  ASSERT_EQ(binary.exit_code, 0) << binary.error;
  ASSERT_FALSE(binary.rows.empty());
  const struct {
    const char* select;
    std::vector<std::string> fields;
  } cases[] = {{"NAME", {"NAME"}}, {"name,%20CITY", {"NAME", "CITY"}}, {"CITY,ID", {"ID", "CITY"}}};
  for (const auto& query : cases) {
    const HttpReply reply =
        Curl(std::string("/api/sample/customers/list?CITY=Lisboa&$format=json&$select=") + query.select,
             {"-H", "QEL-Session: " + session});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(CountOf(reply.body, "{\""), static_cast<int>(binary.rows.size()) + 1) << reply.body;
    // The fields come in the method's order, each row holding only those named.
    for (const auto& row : binary.rows) {
      std::string object;
      for (const std::string& field : query.fields) {
        std::string key = field;
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string value = field == "ID" ? row.at(field) : "\"" + row.at(field) + "\"";
        object += (object.empty() ? "{" : ",") + ("\"" + key + "\":" + value);
      }
      EXPECT_NE(reply.body.find(object + "}"), std::string::npos) << query.select << ": " << reply.body;
    }
  }
}

TEST_F(HttpGatewayTest, TheSalesUserSeesOnlyItsCity) {
  const std::string session = Login("vendas/pw-vendas-2");
  ASSERT_FALSE(session.empty());
  const HttpReply reply = Curl("/api/sample/customers/list?$format=json",
                               {"-H", "QEL-Session: " + session});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_GT(CountOf(reply.body, "Porto"), 0) << reply.body;
  EXPECT_EQ(CountOf(reply.body, "Lisboa"), 0) << reply.body;
}

TEST_F(HttpGatewayTest, APostAddsACustomerAndUnknownMembersAnswer400) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const HttpReply added = Curl("/api/sample/customers/add",
                               {"-H", "QEL-Session: " + session, "-H",
                                "Content-Type: application/json", "--data",
                                "{\"NAME\":\"Gateway Lda\",\"CITY\":\"Faro\"}"});
  EXPECT_EQ(added.status, 200) << added.body;
  const CallOutcome listed = sample_->Call("sample.customers.list", {"CITY=Faro"});
  bool found = false;
  for (const auto& row : listed.rows) found = found || row.at("NAME") == "Gateway Lda";
  EXPECT_TRUE(found);

  const HttpReply member = Curl("/api/sample/customers/add",
                                {"-H", "QEL-Session: " + session, "-H",
                                 "Content-Type: application/json", "--data", "{\"NOPE\":1}"});
  EXPECT_EQ(member.status, 400);
  EXPECT_NE(member.body.find("Bad request: Attribute \\\"NOPE\\\" not found in sample.customers.add"),
            std::string::npos) << member.body;
  const HttpReply query = Curl("/api/sample/customers/list?NOPE=1&$format=json",
                               {"-H", "QEL-Session: " + session});
  EXPECT_EQ(query.status, 400);
  EXPECT_NE(query.body.find("Bad request: Parameter NOPE not found in sample.customers.list"),
            std::string::npos) << query.body;
}

// An object with a descriptor is an entity set: the key goes in parentheses and the verb
// picks the set's method.
TEST_F(HttpGatewayTest, EntitySetsTakeTheirMethodFromTheVerb) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const auto call = [&](const std::string& verb, const std::string& path, const std::string& body = {}) {
    std::vector<std::string> arguments{"-X", verb, "-H", "QEL-Session: " + session, "-H",
                                       "Accept: application/json"};
    if (!body.empty()) {
      arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data", body});
    }
    return Curl(path, arguments);
  };
  const HttpReply one = call("GET", "/api/sample/customer(1)");
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_NE(one.body.find("Ana Souza"), std::string::npos) << one.body;
  EXPECT_EQ(call("GET", "/api/sample/customer(99999)").status, 404);

  const HttpReply no_key = call("GET", "/api/sample/customer");
  EXPECT_EQ(no_key.status, 400);
  EXPECT_NE(no_key.body.find("An entity key must be passed to process GET, PUT and DELETE operations"),
            std::string::npos) << no_key.body;
  const HttpReply post_key = call("POST", "/api/sample/customer(1)", "{\"NAME\":\"X\"}");
  EXPECT_EQ(post_key.status, 400);
  EXPECT_NE(post_key.body.find("No entity key is allowed in POST operations"), std::string::npos)
      << post_key.body;

  const HttpReply made = call("POST", "/api/sample/customer", "{\"NAME\":\"Entidade Lda\",\"CITY\":\"Braga\"}");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string uri = made.body;
  for (size_t slash; (slash = uri.find("\\/")) != std::string::npos;) uri.erase(slash, 1);
  const std::string prefix = "/api/sample/customer/read(";
  const size_t at = uri.find(prefix);
  ASSERT_NE(at, std::string::npos) << made.body;
  const std::string key = uri.substr(at + prefix.size(), uri.find(')', at) - at - prefix.size());
  ASSERT_FALSE(key.empty()) << made.body;
  const std::string entity = "/api/sample/customer(" + key + ")";

  // A partial change keeps the members it does not name; X-HTTP-Method stands for the verb.
  EXPECT_EQ(call("PATCH", entity, "{\"CITY\":\"Faro\"}").status, 202);
  HttpReply changed = call("GET", entity);
  EXPECT_NE(changed.body.find("Entidade Lda"), std::string::npos) << changed.body;
  EXPECT_NE(changed.body.find("Faro"), std::string::npos) << changed.body;
  const HttpReply merged = Curl(entity, {"-X", "POST", "-H", "X-HTTP-Method: MERGE", "-H",
                                         "QEL-Session: " + session, "-H",
                                         "Content-Type: application/json", "--data",
                                         "{\"CITY\":\"Evora\"}"});
  EXPECT_EQ(merged.status, 202) << merged.body;
  changed = call("GET", entity);
  EXPECT_NE(changed.body.find("Evora"), std::string::npos) << changed.body;
  EXPECT_EQ(call("PATCH", "/api/sample/customer(99999)", "{\"CITY\":\"Faro\"}").status, 404);

  EXPECT_EQ(call("DELETE", entity).status, 204);
  EXPECT_EQ(call("GET", entity).status, 404);
}

TEST_F(HttpGatewayTest, AFinalParamsSegmentNamesTheMethodBeforeIt) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const HttpReply plain = Curl("/api/sample/customers/list?CITY=Lisboa&$format=json",
                               {"-H", "QEL-Session: " + session});
  const HttpReply params = Curl("/api/sample/customers/list/$params?CITY=Lisboa&$format=json",
                                {"-H", "QEL-Session: " + session});
  EXPECT_EQ(params.status, 200) << params.body;
  EXPECT_EQ(params.body, plain.body);
}

TEST_F(HttpGatewayTest, XmlAndAtomDocumentsAreWellFormed) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  for (const std::string format : {"xml", "atom"}) {
    const HttpReply reply = Curl("/api/sample/customers/list?$format=" + format,
                                 {"-H", "QEL-Session: " + session});
    EXPECT_EQ(reply.status, 200) << format;
    EXPECT_NE(reply.body.find("Ana Souza"), std::string::npos) << "every customer: " << reply.body;
    EXPECT_TRUE(XmlIsWellFormed(reply.body)) << format << ": " << reply.body;
  }
}

// A call that must succeed: failed logins slow further ones from the same address for a
// while (answered 401), which it waits out, bounded.
HttpReply CurlPastThrottle(const std::function<HttpReply()>& call) {
  HttpReply reply;
  for (int i = 0; i < 100; ++i) {
    reply = call();
    if (reply.status != 401) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return reply;
}

// Basic credentials are broker users, checked as a login is, and the request runs with the
// user's group and row filters; a system account logs in only when the settings map it to
// a broker user, and then runs as that user. Each case comes from an address of its own,
// so that a refused one does not slow the others.
TEST_F(HttpGatewayTest, BasicCredentialsRunAsABrokerUserWithItsGroupAndFilters) {
  // A mapped account's user is read with the store's key, which a login opens.
  ASSERT_FALSE(Login("gestor/pw-gestor-1").empty());
  struct Case {
    const char* name;
    const char* credentials;
    int status;
    bool sees_lisboa;     // for 200: the manager sees every city, the sales user Porto only
    const char* reason;   // for 401: a piece of the error's text
  };
  const Case cases[] = {
      {"manager", "gestor:pw-gestor-1", 200, true, ""},
      {"sales user, filtered", "vendas:pw-vendas-2", 200, false, ""},
      {"mapped system account runs as the sales user", "maria:pw-maria-3", 200, false, ""},
      {"broker user, wrong password", "vendas:nope", 401, false, "NEGADA"},
      {"system account mapped to nobody", "jose:pw-jose-4", 401, false, "jose"},
      {"mapped system account, wrong password", "maria:nope", 401, false, "maria refused"},
  };
  int address = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> arguments = {"-u", c.credentials, "--interface",
                                                "127.0.0." + std::to_string(++address)};
    const HttpReply reply = c.status == 200 ? CurlPastThrottle([&] {
      return Curl("/api/sample/customers/list?$format=json", arguments);
    })
                                            : Curl("/api/sample/customers/list?$format=json", arguments);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_GT(CountOf(reply.body, "Porto"), 0) << reply.body;
      EXPECT_EQ(CountOf(reply.body, "Lisboa") > 0, c.sees_lisboa) << reply.body;
    } else {
      EXPECT_NE(reply.headers.find("WWW-Authenticate: basic"), std::string::npos) << reply.headers;
      EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
    }
  }
}

// A GET only reads: a method that writes (by its contract, its statements or a method it
// calls), or one the gateway cannot see into, answers 405 with "Allow: POST" and the
// reason, and writes nothing; methods that read answer as before.
TEST_F(HttpGatewayTest, AGetRunsOnlyMethodsThatRead) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> arguments;
    int status;
    const char* reason;
  };
  const std::vector<std::string> logged_in = {"-H", "QEL-Session: " + session};
  const std::string add = "/api/sample/customers/add?NAME=Got%20Lda&CITY=Braga";
  const Case cases[] = {
      {"statements that write", add, logged_in, 405, "sample.customers.add writes (INSERT)"},
      {"a create contract", "/api/sample/orders/place?CUSTOMER_ID=1&PRODUCT_ID=1&QTY=1", logged_in,
       405, "sample.orders.place is a create method"},
      {"a call of a method that writes", "/api/sample/customers/cancel_orders?CUSTOMER_ID=1",
       logged_in, 405, "sample.orders.cancel writes"},
      {"outside the script language", "/api/sample/jsdemo/echo?TEXT=x", logged_in, 405,
       "outside the script language"},
      {"another verb named by a GET", add, {"-H", "QEL-Session: " + session, "-H", "X-HTTP-Method: POST"},
       405, "sample.customers.add writes"},
      {"Basic credentials", add, {"-u", "gestor:pw-gestor-1"}, 405, "sample.customers.add writes"},
      {"a read", "/api/sample/customers/list?CITY=Lisboa", logged_in, 200, ""},
      {"a read contract", "/api/sample/customers/profile?ID=1", logged_in, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"-H", "Accept: application/json"});
    const HttpReply reply = CurlPastThrottle([&] { return Curl(c.path, arguments); });
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 405) {
      EXPECT_NE(reply.headers.find("Allow: POST"), std::string::npos) << reply.headers;
      EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
    }
  }
  const CallOutcome braga = sample_->Call("sample.customers.list", {"CITY=Braga"});
  ASSERT_EQ(braga.exit_code, 0) << braga.error;
  for (const auto& row : braga.rows) EXPECT_NE(row.at("NAME"), "Got Lda") << "a refused GET wrote";
}

// Before a login a client may send a few kilobytes of body only (the login needs none):
// a request that names a live session, in its header or its URL, may send up to the
// configured limit; Basic credentials or none at all get 413 with the reason, unread.
TEST_F(HttpGatewayTest, LargerBodiesNeedASession) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const std::string file = sample_->Folder().Path() + "/memo.json";
  testing::WriteFile(file, "{\"MEMO\":\"" + std::string(30000, 'm') + "\"}");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> arguments;
    int status;
  };
  const std::string echo = "/api/sample/types/echo?$format=json";
  const Case cases[] = {
      {"session header", echo, {"-H", "QEL-Session: " + session}, 200},
      {"session in the URL", echo + "&$session=" + session, {}, 200},
      {"Basic credentials", echo, {"-u", "gestor:pw-gestor-1"}, 413},
      {"an unknown session", echo, {"-H", "QEL-Session: 0123456789abcdef0123456789abcdef"}, 413},
      {"no credentials", echo, {}, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + file});
    const HttpReply reply = Curl(c.path, arguments);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    if (c.status == 413)
      EXPECT_EQ(reply.body, "Request body too large for a client that has not logged in");
    else
      EXPECT_NE(reply.body.find(std::string(30000, 'm')), std::string::npos) << reply.body.substr(0, 200);
  }
}

TEST_F(HttpGatewayTest, ATokenOpensOnlyItsMethodsAndIsNoSessionId) {
  const auto with_token = [](const std::string& path, const std::string& token) {
    return Curl(path, {"-H", "QEL-Token: " + token, "-H", "Accept: application/json"});
  };
  const HttpReply one =
      CurlPastThrottle([&] { return with_token("/api/sample/customers/get?ID=1", kToken); });
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_NE(one.body.find("Ana Souza"), std::string::npos) << one.body;
  EXPECT_EQ(with_token("/api/sample/orders/list", kToken).status, 200);
  EXPECT_EQ(with_token("/api/sample/customers/list", kToken).status, 401)
      << "a method the token does not open";
  // The token is not the id of a session, during or after its requests.
  EXPECT_EQ(Curl("/api/sample/customers/get?ID=1", {"-H", std::string("QEL-Session: ") + kToken}).status,
            401);
  EXPECT_EQ(Curl("/api/login", {"-H", std::string("QEL-Session: ") + kToken}).status, 401);
  EXPECT_EQ(with_token("/api/sample/customers/get?ID=1", "tk-unknown").status, 401);
}

TEST_F(HttpGatewayTest, RefusalsWithoutCredentialsAnonymousSystemCallsAndReservedMethods) {
  const HttpReply none = Curl("/api/sample/customers/list");
  EXPECT_EQ(none.status, 401);
  EXPECT_NE(none.headers.find("WWW-Authenticate: basic"), std::string::npos) << none.headers;
  EXPECT_EQ(Curl("/api/qelsystem/sessions/list").status, 401);
  // The one method the configuration opens to anonymous calls.
  const HttpReply products = Curl("/api/sample/products/list?$format=json");
  EXPECT_EQ(products.status, 200) << products.body;
  EXPECT_NE(products.body.find("\"odata.count\":"), std::string::npos) << products.body;

  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(Curl("/api/castelwyn/users/carregagrupo", {"-H", "QEL-Session: " + session}).status, 403);
  EXPECT_EQ(Curl("/api/qelsystem/direct/PassThrough", {"-H", "QEL-Session: " + session}).status, 403)
      << "the pass-through method is refused over REST";
  EXPECT_EQ(Curl("/api/other:sample/customers/list", {"-H", "QEL-Session: " + session}).status, 403);
  const HttpReply named = Curl("/api/sample:sample/customers/list?CITY=Lisboa&$format=json",
                               {"-H", "QEL-Session: " + session});
  EXPECT_EQ(named.status, 200) << named.body;
  EXPECT_NE(named.body.find("Lisboa"), std::string::npos) << named.body;
  EXPECT_EQ(Curl("/api/sample/customers/nosuch", {"-H", "QEL-Session: " + session}).status, 404);

  const std::string big(100000, 'x');
  const std::string file = sample_->Folder().Path() + "/big.json";
  testing::WriteFile(file, "{\"NAME\":\"" + big + "\"}");
  EXPECT_EQ(Curl("/api/sample/customers/add",
                 {"-H", "QEL-Session: " + session, "--data-binary", "@" + file}).status, 413);
}

// Dates and Booleans of a JSON body in their OData forms, answered by the sample's echo;
// dates are read and written as UTC here ("$dateformat=isotz"), whatever the broker's zone.
TEST_F(HttpGatewayTest, BodyDatesAndBooleansInTheirODataForms) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const auto echo = [&](const std::string& body) {
    return Curl("/api/sample/types/echo?$dateformat=isotz",
                {"-H", "QEL-Session: " + session, "-H", "Content-Type: application/json", "--data", body});
  };
  const HttpReply dates = echo(R"({"DAY":"2020-03-04","STAMP":"/Date(1583298367089)/","FLAG":"T"})");
  ASSERT_EQ(dates.status, 200) << dates.body;
  EXPECT_NE(dates.body.find(R"("day":"2020-03-04T00:00:00.000Z")"), std::string::npos) << dates.body;
  EXPECT_NE(dates.body.find(R"("stamp":"2020-03-04T05:06:07.089Z")"), std::string::npos) << dates.body;
  EXPECT_NE(dates.body.find(R"("flag":true)"), std::string::npos) << dates.body;
  const HttpReply iso = echo(R"({"STAMP":"2021-12-31T23:59:58.5Z","FLAG":"false"})");
  ASSERT_EQ(iso.status, 200) << iso.body;
  EXPECT_NE(iso.body.find(R"("stamp":"2021-12-31T23:59:58.500Z")"), std::string::npos) << iso.body;
  EXPECT_NE(iso.body.find(R"("flag":false)"), std::string::npos) << iso.body;
  // The same forms in the query string.
  const HttpReply query = Curl("/api/sample/types/echo?DAY=2020-03-04&FLAG=true&$dateformat=isotz",
                               {"-H", "QEL-Session: " + session, "-H", "Accept: application/json"});
  ASSERT_EQ(query.status, 200) << query.body;
  EXPECT_NE(query.body.find(R"("day":"2020-03-04T00:00:00.000Z")"), std::string::npos) << query.body;
  EXPECT_NE(query.body.find(R"("flag":true)"), std::string::npos) << query.body;
  const HttpReply bad = echo(R"({"DAY":"2020-13-01"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_NE(bad.body.find("Bad request: Error in parameter DAY:"), std::string::npos) << bad.body;
}

TEST_F(HttpGatewayTest, ANewRowOfABodyStartsWithItsDefaults) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const auto post = [&](const std::string& body) {
    return Curl("/api/work/defaults/echo?$dateformat=iso",
                {"-H", "QEL-Session: " + session, "-H", "Content-Type: application/json", "--data", body});
  };
  const HttpReply defaults = post("{}");
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  ::localtime_r(&now, &today);
  EXPECT_NE(defaults.body.find(R"x("name":"(sem nome)")x"), std::string::npos) << defaults.body;
  EXPECT_NE(defaults.body.find("\"year\":" + std::to_string(today.tm_year + 1900)), std::string::npos)
      << defaults.body;
  std::tm tomorrow = today;
  tomorrow.tm_mday += 1;
  tomorrow.tm_hour = 12;
  std::mktime(&tomorrow);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tomorrow);
  EXPECT_NE(defaults.body.find(std::string("\"day\":\"") + day + "T00:00:00.000Z\""), std::string::npos)
      << defaults.body;
  const HttpReply sent = post(R"({"NAME":"Ana","YEAR":1999})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_NE(sent.body.find(R"("name":"Ana")"), std::string::npos) << sent.body;
  EXPECT_NE(sent.body.find(R"("year":1999)"), std::string::npos) << sent.body;
}

// The admission limits of "qelServerMethodCfg.ini" hold for REST calls as for the binary
// port: a call over the limit is refused with 401 and the refusal's text.
TEST_F(HttpGatewayTest, ACallOverItsAdmissionLimitAnswers401WithTheRefusal) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const auto wait = [&](int ms, double max_seconds) {
    return Curl("/api/work/slow/wait?MS=" + std::to_string(ms),
                {"-X", "POST", "-H", "QEL-Session: " + session, "-H", "Accept: application/json", "--max-time",
                 std::to_string(max_seconds)});
  };
  // One call holds the method's unit, a second waits for it, a third is one too many.
  const size_t earlier = StartsOf("work.slow.wait");
  std::future<HttpReply> holder = std::async(std::launch::async, [&] { return wait(3000, 20); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (StartsOf("work.slow.wait") == earlier && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(StartsOf("work.slow.wait"), earlier) << "the first call did not start";
  // Later calls go out one after another until one is refused: the first of them waits
  // for the unit, so the next is one too many, whichever curl reaches the broker first.
  std::vector<std::future<HttpReply>> later;
  HttpReply refused;
  const auto refusal_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (refused.status != 401 && std::chrono::steady_clock::now() < refusal_deadline) {
    later.push_back(std::async(std::launch::async, [&] { return wait(10, 20); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::future<HttpReply>& call : later) {
      if (!call.valid() || call.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
      const HttpReply reply = call.get();
      if (reply.status == 401) refused = reply;
      else EXPECT_EQ(reply.status, 200) << reply.body;
    }
  }
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_NE(refused.body.find("\"error\""), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("Too many concurrent calls to work.slow.wait"), std::string::npos)
      << refused.body;
  EXPECT_EQ(refused.headers.find("WWW-Authenticate"), std::string::npos)
      << "a refusal is no login challenge: " << refused.headers;
  const HttpReply held = holder.get();
  EXPECT_EQ(held.status, 200) << held.body;
  EXPECT_NE(held.body.find("3000"), std::string::npos) << held.body;
  for (std::future<HttpReply>& call : later) {
    if (!call.valid()) continue;
    const HttpReply reply = call.get();
    EXPECT_TRUE(reply.status == 200 || reply.status == 401) << reply.status << " " << reply.body;
  }
}

TEST_F(HttpGatewayTest, CorsAnswersOnlyConfiguredOrigins) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const HttpReply foreign = Curl("/api/sample/customers/list",
                                 {"-H", "QEL-Session: " + session, "-H", "Origin: http://evil.example"});
  EXPECT_EQ(foreign.headers.find("Access-Control-Allow-Origin"), std::string::npos) << foreign.headers;
  EXPECT_NE(foreign.headers.find("Vary: Origin"), std::string::npos);
  const HttpReply allowed = Curl("/api/sample/customers/list",
                                 {"-H", "QEL-Session: " + session, "-H", "Origin: http://app.example"});
  EXPECT_NE(allowed.headers.find("Access-Control-Allow-Origin: http://app.example"), std::string::npos)
      << allowed.headers;
  EXPECT_NE(allowed.headers.find("Vary: Origin"), std::string::npos);
  const HttpReply preflight = Curl("/api/sample/customers/list",
                                   {"-X", "OPTIONS", "-H", "Origin: http://evil.example"});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.headers.find("Access-Control-Allow-Origin"), std::string::npos);
}

// A browser page fetches the REST call with the session header (a preflighted request
// with credentials): from an allowed origin it reads the rows, from any other origin the
// browser refuses it the answer.
TEST_F(HttpGatewayTest, ABrowserPageOfAnAllowedOriginFetchesWithCredentials) {
  ASSERT_EQ(std::system("command -v chromium >/dev/null"), 0) << "chromium is not installed";
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const std::string page =
      "<!doctype html><html><body><pre id=\"out\">pending</pre><script>"
      "fetch('http://127.0.0.1:" + std::to_string(http_port_) +
      "/api/sample/customers/list?CITY=Lisboa&$format=json', {credentials: 'include', "
      "headers: {'QEL-Session': '" + session + "'}})"
      ".then(r => r.text().then(t => { document.getElementById('out').textContent = "
      "'status ' + r.status + ' ' + t; }))"
      ".catch(e => { document.getElementById('out').textContent = 'refused ' + e; });"
      "</script></body></html>";
  // A browser's start and end take seconds: both pages load at once.
  int runs = 0;
  const auto open_page = [&](const std::string& origin) {
    const std::string profile = sample_->Folder().Path() + "/chromium" + std::to_string(++runs);
    std::string command = "timeout 60 chromium --headless --disable-gpu --no-first-run "
                          "--disable-dev-shm-usage --virtual-time-budget=10000 --user-data-dir=" +
                          ShellQuoted(profile);
    if (::geteuid() == 0) command += " --no-sandbox";
    command += " --dump-dom " + ShellQuoted(origin + "/") + " 2>/dev/null";
    return ::popen(command.c_str(), "r");
  };
  const auto dom_of = [](FILE* pipe) {
    std::string dom;
    if (pipe == nullptr) return dom;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) dom.append(buffer, n);
    ::pclose(pipe);
    return dom;
  };

  PageServer allowed(page_port_, page);
  PageServer foreign(0, page);
  ASSERT_NE(allowed.Port(), 0);
  ASSERT_NE(foreign.Port(), 0);
  FILE* allowed_browser = open_page(allowed.Origin());
  FILE* foreign_browser = open_page(foreign.Origin());
  const std::string fetched = dom_of(allowed_browser);
  const std::string refused = dom_of(foreign_browser);
  EXPECT_NE(fetched.find("status 200"), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("Ana Souza"), std::string::npos) << fetched;
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("Ana Souza"), std::string::npos) << refused;
}

TEST_F(HttpGatewayTest, TheSameCallsOverTls) {
  const std::string certificate = sample_->Folder().Path() + "/https/gateway.crt";
  ASSERT_TRUE(std::filesystem::exists(certificate));
  const auto key = std::filesystem::status(sample_->Folder().Path() + "/https/gateway.key");
  EXPECT_EQ(key.permissions() & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  const std::string base = "https://localhost:" + std::to_string(https_port_);
  ASSERT_FALSE(Login("gestor/pw-gestor-1").empty());
  const HttpReply login = Curl(base + "/api/login",
                               {"--cacert", certificate, "-H", "QEL-Authorization: gestor/pw-gestor-1"});
  ASSERT_EQ(login.status, 200) << login.body;
  const size_t at = login.body.find("\"session\":\"") + 11;
  const std::string session = login.body.substr(at, 32);
  const HttpReply list = Curl(base + "/api/sample/customers/list?CITY=Lisboa&$format=json",
                              {"--cacert", certificate, "-H", "QEL-Session: " + session});
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"odata.count\":"), std::string::npos);
  EXPECT_EQ(Curl(base + "/api/sample/customers/list", {"--cacert", certificate}).status, 401);

  // TLS 1.2 offers forward-secret AEAD suites only: no CBC, no SHA-1 (the client offers
  // each suite alone, whatever its own defaults would refuse).
  struct Suite {
    const char* name;
    bool offered;
  };
  for (const Suite& suite : {Suite{"ECDHE-ECDSA-AES128-GCM-SHA256", true},
                             Suite{"ECDHE-ECDSA-CHACHA20-POLY1305", true},
                             Suite{"ECDHE-ECDSA-AES128-SHA", false}, Suite{"ECDHE-ECDSA-AES256-SHA384", false},
                             Suite{"ECDHE-ECDSA-AES128-SHA256", false}}) {
    const std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(https_port_) +
                                " -tls1_2 -cipher '" + suite.name + ":@SECLEVEL=0' </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()) == 0, suite.offered) << suite.name;
  }
}

// What a call leaves in the logs is written once its reply is out: the request log line
// (credentials masked) and the closing line of the broker's call in "CALLS".
// The broker session of a session made for one request (anonymous, Basic) ends with its
// request, not at the making of a later session, in the broker and in the worker process
// that ran its call (which would otherwise keep it listed for the idle time-out); a
// logged-in session's stays.
TEST_F(HttpGatewayTest, OneRequestSessionsEndWithTheirRequest) {
  const int broker = sample_->Process().ProcessId();
  // The broker's own lines, or those of every process (its workers write to the same logs).
  const auto count_in = [broker](const char* prefix, bool every_process) {
    size_t n = 0;
    for (const LogLine& line : sample_->Folder().Log())
      n += (every_process || line.pid == broker) && line.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  };
  const auto count = [&](const char* prefix) { return count_in(prefix, false); };
  const auto wait_for_ends = [&](size_t ends, bool every_process = false) {
    // The log has a writer thread of its own: bounded wait for its lines.
    for (int i = 0; i < 100 && count_in("SESSION_END: ", every_process) < ends; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return count_in("SESSION_END: ", every_process);
  };
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"anonymous", {}},
      {"basic", {"-u", "gestor:pw-gestor-1"}},
  };
  // Sessions of earlier tests that ended meanwhile leave at the making of the next one.
  const size_t before = count("SESSION_END: ");
  ASSERT_EQ(Curl("/api/sample/products/list").status, 200);
  wait_for_ends(before + 1);
  for (const Case& c : cases) {
    const size_t started = count("SESSION_START: ");
    const size_t ended = count("SESSION_END: ");
    // Every session made and not ended so far, in any process: the logged-in sessions of
    // earlier tests.
    const size_t open_before = count_in("SESSION_START: ", true) - count_in("SESSION_END: ", true);
    // A refused login (the throttle after an earlier test's wrong password) makes no session.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(CurlPastThrottle([&] { return Curl("/api/sample/products/list", c.arguments); }).status,
                200)
          << c.name;
    }
    EXPECT_EQ(wait_for_ends(ended + 3), ended + 3) << c.name;
    EXPECT_EQ(count("SESSION_START: "), started + 3) << c.name;
    const size_t started_anywhere = count_in("SESSION_START: ", true);
    // (An earlier test's session may end meanwhile too.)
    EXPECT_GE(wait_for_ends(started_anywhere - open_before, true), started_anywhere - open_before)
        << c.name;
  }
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const size_t ended = count("SESSION_END: ");
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(Curl("/api/sample/products/list", {"-H", "QEL-Session: " + session}).status, 200);
  EXPECT_EQ(Curl("/api/logout", {"-H", "QEL-Session: " + session}).status, 200);
  // Ended at the logout, and only then.
  EXPECT_EQ(wait_for_ends(ended + 1), ended + 1);
}

TEST_F(HttpGatewayTest, ARestCallKeepsItsRequestLogAndClosingLines) {
  const auto closing_lines = [] {
    int count = 0;
    for (const std::string& text : sample_->Folder().LogTexts())
      if (text.rfind("REQUEST sample.products.list ", 0) == 0 && text.find(" TIME:") != std::string::npos)
        ++count;
    return count;
  };
  const auto request_log = [] {
    std::string text;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(sample_->Folder().Path() + "/trace", ignored))
      if (entry.path().filename().string().find("HTTP_ODATA") != std::string::npos)
        text += testing::ReadFile(entry.path().string());
    return text;
  };
  const int before = closing_lines();
  constexpr int kCalls = 3;
  for (int i = 0; i < kCalls; ++i) {
    const HttpReply reply = Curl("/api/sample/products/list?$top=98" + std::to_string(i) + "&$format=json",
                                 {"-H", "Cookie: crumb-secret-55"});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  bool written = false;
  for (int i = 0; i < 250 && !written; ++i) {
    written = closing_lines() >= before + kCalls &&
              request_log().find("$top=98" + std::to_string(kCalls - 1)) != std::string::npos;
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(written) << closing_lines() - before << " closing lines";
  const std::string log = request_log();
  EXPECT_NE(log.find("Cookie: *****"), std::string::npos);
  EXPECT_EQ(log.find("crumb-secret-55"), std::string::npos);
}

// "/api/attach": a posted file goes to the documents library's method as the session's
// call; other requests to the path answer 404, and one without a session 401.
TEST_F(HttpGatewayTest, AnAttachmentPostRunsTheDocumentsMethod) {
  const auto stored = [] {
    int count = 0;
    for (const std::string& text : sample_->Folder().LogTexts())
      count += text.rfind("REQUEST castelwyn!ged.ged_anexos.incluir ", 0) == 0 ? 1 : 0;
    return count;
  };
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const std::vector<std::string> headers = {"-H", "QEL-Session: " + session, "-H", "x-file-name: nota.txt",
                                            "-H", "x-class: customer", "-H", "x-object: 7"};
  const int before = stored();
  std::vector<std::string> post = headers;
  post.insert(post.end(), {"-H", "Content-Type: application/octet-stream", "--data-binary", "bytes of the file"});
  const HttpReply reply = Curl("/api/attach", post);
  EXPECT_EQ(reply.status, 200) << reply.body;
  bool ran = false;
  for (int i = 0; i < 250 && !ran; ++i) {
    ran = stored() > before;
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ran) << "the documents method ran";

  EXPECT_EQ(Curl("/api/attach", headers).status, 405) << "a GET: the upload is sent by POST";
  std::vector<std::string> empty = headers;
  empty.insert(empty.end(), {"-X", "POST"});
  EXPECT_EQ(Curl("/api/attach", empty).status, 404) << "no body";
  EXPECT_EQ(Curl("/api/attach", {"--data-binary", "bytes"}).status, 401) << "no session";
  EXPECT_EQ(Curl("/api/sample/customers/list?$format=json", {"-H", "QEL-Session: " + session}).status, 200);
}

// The security library's methods are not served over HTTP, and not described either: the
// refusal says why, as the binary port's does, and the library's document leaves them out.
TEST_F(HttpGatewayTest, TheSecurityMethodsAreRefusedWithTheirReason) {
  const std::string session = Login("gestor/pw-gestor-1");
  ASSERT_FALSE(session.empty());
  const std::vector<std::string> with_session = {"-H", "QEL-Session: " + session};
  for (const char* path : {"/api/castelwyn/users/listagrupos?$format=json&nome=GROUP%3D%25",
                           "/api/castelwyn/users/listagrupos/$metadata"}) {
    const HttpReply refused = Curl(path, with_session);
    EXPECT_EQ(refused.status, 403) << path << ": " << refused.body;
    EXPECT_NE(refused.body.find("PERMISS"), std::string::npos) << path << ": " << refused.body;
    EXPECT_NE(refused.body.find("castelwyn.users.listagrupos"), std::string::npos) << path << ": " << refused.body;
  }
  const HttpReply library = Curl("/api/castelwyn/$metadata", with_session);
  EXPECT_EQ(library.body.find("listagrupos"), std::string::npos) << library.body;
  // Another library's methods are still described.
  const HttpReply sample = Curl("/api/sample/customers/list/$metadata", with_session);
  EXPECT_EQ(sample.status, 200) << sample.body;
}

// Runs last in the suite's order: every login above went through the log.
TEST_F(HttpGatewayTest, ZTheTraceFolderHoldsNoPassword) {
  ASSERT_EQ(Curl("/api/sample/customers/list?$session=abc", {"-u", "gestor:pw-gestor-1"}).status,
            401);
  // A login whose password is in its URL: the request's line is written once the reply is
  // sent, with the password's value hidden.
  Curl("/api/qelsystem/users/login?username=gestor&password=pw-gestor-1&$format=json");
  const auto traced = [] {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(sample_->Folder().Path() + "/trace", ignored)) {
      if (testing::ReadFile(entry.path().string()).find("username=gestor&password=*****") != std::string::npos)
        return true;
    }
    return false;
  };
  bool written = false;
  for (int i = 0; i < 250 && !(written = traced()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(written) << "the login's request line";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sample_->Folder().Path() + "/trace")) {
    if (!entry.is_regular_file()) continue;
    const std::string text = testing::ReadFile(entry.path().string());
    EXPECT_EQ(text.find("pw-gestor-1"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("pw-vendas-2"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("Z2VzdG9yOnB3LWdlc3Rvci0x"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("$session=abc"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("pw-maria-3"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(kToken), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace qel::test
