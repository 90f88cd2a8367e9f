// Attacks on the security model of the real broker, tried as an outsider would, that must
// fail with their reason: a logged-in user of a group calling the security library (to
// write himself an administrator, delete his group's row filter or read the stored
// records), directly or through a method of a library that calls it (a script's #CALL, a
// JavaScript method's query), a client marking its call as the broker's own, a user record
// sealed with a key of its maker's own, a user whose group record is gone, a call of a
// method the user's group is not granted (binary port and HTTP), and password guessing
// with a new domain prefix per try.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/sample_users.h"
#include "server/wire_client_fixture.h"
#include "security/access_list.h"

namespace qel::test {
namespace {

constexpr char kDenied[] = "PERMISSÃO NEGADA";
constexpr char kClerkPassword[] = "Clerk-pw-71b3";
constexpr char kBranchPassword[] = "Branch-pw-0c9e";
constexpr char kForgedPassword[] = "Forged-pw-44aa";

// A library any logged-in user may call (no access list names it) whose methods call the
// security library for their caller: each security method through a script's #CALL, and
// one through a JavaScript method's query.
const std::map<std::string, std::string> kProbeMethods = {
    {"nested.carregagrupo",
     "@param NOME A250\n@field NOME A250\n@field DATA I\n#CALL castelwyn.users.carregagrupo(nome = :NOME)\n"},
    {"nested.listagrupos",
     "@param NOME A250\n@field NOME A250\n#CALL castelwyn.users.listagrupos(nome = :NOME)\n"},
    {"nested.excluirnome", "@param NOME A250\n#CALL castelwyn.users.excluirnome(nome = :NOME)\n"},
    {"nested.checksum",
     "@param NOME A250\n@field CHECKSUM N\n#CALL castelwyn.users.ConsultaChecksum(nome = :NOME)\n"},
    {"nested.salvagrupo",
     "@param NOME A250\n#CALL castelwyn.users.salvagrupo(nome = :NOME, DATA = null, checksum = 0, "
     "login = 'eu', grupo = '', funcionario = '')\n"},
    {"js.listagrupos", "@external\n@param NOME A250\n@field NOME A250\n"},
};
constexpr char kProbeModule[] = R"(
'use strict';
exports.listagrupos = async function (args, qel) {
  const rows = await (await qel.query('#CALL castelwyn.users.listagrupos(nome = :NOME)', { NOME: args[0].NOME })).all();
  return rows.map((row) => ({ NOME: row.NOME }));
};
)";

class SecurityAttackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker();
    http_port_ = FreePort();
    WriteGatewaySettings(sample_->Folder().Path(), {.port = http_port_});
    probe_made_ = MakeProbeLibrary();
    if (sample_->Made()) users_error_ = PrepareSampleUsers(*sample_);
    passwords_ = sample_->Passwords();
    sample_->Start();
    if (!users_error_.empty() || !sample_->Started()) return;
    // A clerk who may not list customers, and a branch user whose group goes away.
    SampleAdmin admin(*sample_);
    admin.StageGroup("balcao", {}, {"sample.customers.list"});
    admin.StageUser("balconista", "root\\balcao", kClerkPassword);
    admin.StageGroup("filial");
    admin.StageUser("filial", "root\\filial", kBranchPassword);
    admin.Apply();
    admin.Storage().DeleteItem("GROUP=root\\filial");
    // A record of the administrators' group sealed with a key of its maker's own, as
    // anyone who could write the item table would make it.
    TUserRecordFields fields;
    fields.user.name = "intruso";
    const std::string record = WriteUserRecord(fields, GenerateKey(256), TPrivateKey{}, kForgedPassword);
    const TStorageValues values{{"LOGIN", "intruso"}, {"GROUP", ""}, {"FUNCIONARIO", ""}};
    auto stream = admin.Storage().ReadItem("USER=intruso;GROUP=%", true, &values);
    stream->WriteBuffer(record.data(), static_cast<int64_t>(record.size()));
    stream->Close();
    admin.Storage().ApplyUpdates();
    written_ = true;
  }
  static void TearDownTestSuite() {
    sample_->Stop();
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_TRUE(probe_made_);
    ASSERT_EQ(users_error_, "");
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
    ASSERT_TRUE(written_);
  }

  // The library "probe" beside the broker, its calls on the sample's database.
  static bool MakeProbeLibrary() {
    const std::string folder = sample_->Folder().Path();
    sample_->WriteDataSources(
        {{"sample", "data/sample.fdb"}, {"castelwyn", "data/sample.fdb"}, {"probe", "data/sample.fdb"}});
    fs::create_directories(folder + "/probe_source");
    for (const auto& [name, text] : kProbeMethods)
      testing::WriteFile(folder + "/probe_source/" + name + ".script", text);
    testing::WriteFile(folder + "/probe.js.js", kProbeModule);
    const std::string make = std::string("'") + QEL_MKLIB_PROGRAM + "' '" + folder + "/probe.qel' '" +
                             folder + "/probe_source' >/dev/null";
    return std::system(make.c_str()) == 0;
  }

  // Every stored security item, key and record, as the administrator reads them.
  static std::map<std::string, std::string> SecurityItems() {
    ThreadLogin admin;
    const std::string error = admin.LogIn(sample_->Port(), "admin", passwords_.at("admin"), "sample");
    EXPECT_EQ(error, "");
    const TypedOutcome items = sample_->CallTyped("castelwyn.users.carregagrupo", {{"nome", Variant::Null()}});
    EXPECT_EQ(items.error, "");
    std::map<std::string, std::string> stored;
    for (const auto& row : items.rows) stored[VarToText(row.at("NOME"))] = VarToText(row.at("DATA"));
    return stored;
  }

  // A login refused for a failure before is slowed: repeated (bounded) while asked to wait.
  static CallOutcome CallPastThrottle(const std::string& method, const std::vector<std::string>& args,
                                      const std::string& user, const std::string& password) {
    CallOutcome outcome;
    for (int attempt = 0; attempt < 60; ++attempt) {
      outcome = sample_->Call(method, args, user, password);
      if (outcome.error.find("Aguarde") == std::string::npos) break;
      ::usleep(250 * 1000);
    }
    return outcome;
  }

  static HttpReply Curl(const std::string& path, const std::vector<std::string>& arguments = {}) {
    static int calls = 0;
    return RunCurl(sample_->Folder().Path() + "/attack" + std::to_string(++calls),
                   "http://127.0.0.1:" + std::to_string(http_port_) + path, arguments);
  }

  static SampleBroker* sample_;
  static int32_t http_port_;
  static std::string users_error_;
  static std::map<std::string, std::string> passwords_;
  static bool written_;
  static bool probe_made_;
};
bool SecurityAttackTest::probe_made_ = false;
SampleBroker* SecurityAttackTest::sample_ = nullptr;
int32_t SecurityAttackTest::http_port_ = 0;
std::string SecurityAttackTest::users_error_;
std::map<std::string, std::string> SecurityAttackTest::passwords_;
bool SecurityAttackTest::written_ = false;

// The security library is the broker's: the sales user can neither write, delete nor read
// a record through it; the administrator can.
TEST_F(SecurityAttackTest, OnlyAnAdministratorCallsTheSecurityLibrary) {
  struct Case {
    const char* what;
    const char* method;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"read the administrator's record", "castelwyn.users.carregagrupo", {"NOME=USER=admin;GROUP=%"}},
      {"list every record", "castelwyn.users.listagrupos", {"NOME=%"}},
      {"delete the own group's filter", "castelwyn.users.excluirnome", {"NOME=GROUP=root\\sales"}},
      {"ask a checksum", "castelwyn.users.ConsultaChecksum", {"NOME=GROUP=root"}},
      {"store a record", "castelwyn.users.salvagrupo", {"NOME=USER=eu;GROUP=%", "LOGIN=eu"}},
  };
  for (const Case& c : cases) {
    const CallOutcome sales = CallPastThrottle(c.method, c.args, "vendas", passwords_.at("vendas"));
    EXPECT_EQ(sales.exit_code, 1) << c.what;
    EXPECT_NE(sales.error.find(kDenied), std::string::npos) << c.what << ": " << sales.error;
    EXPECT_NE(sales.error.find("administradores"), std::string::npos) << c.what << ": " << sales.error;
  }
  // The sales user's filter is still there.
  const CallOutcome seen = CallPastThrottle("sample.customers.list", {}, "vendas", passwords_.at("vendas"));
  ASSERT_EQ(seen.exit_code, 0) << seen.error;
  ASSERT_EQ(seen.rows.size(), 1u);
  EXPECT_EQ(seen.rows[0].at("CITY"), "Porto");
  {
    ThreadLogin admin;
    ASSERT_EQ(admin.LogIn(sample_->Port(), "admin", passwords_.at("admin"), "sample"), "");
    const TypedOutcome groups =
        sample_->CallTyped("castelwyn.users.listagrupos", {{"nome", Variant("GROUP=%")}});
    EXPECT_EQ(groups.error, "");
    EXPECT_FALSE(groups.rows.empty());
  }

  // Over HTTP the same: the sales user's session is refused, whatever it names.
  const std::string session = LoginSession(Curl, "vendas/" + passwords_.at("vendas"));
  ASSERT_FALSE(session.empty());
  const HttpReply read = Curl("/api/castelwyn/users/carregagrupo?NOME=GROUP%3Droot", {"-H", "QEL-Session: " + session});
  EXPECT_GE(read.status, 400) << read.body;
  EXPECT_EQ(read.body.find("ACCESSLIST"), std::string::npos) << read.body;
}

// A method the sales user may call that calls the security library runs as him: every
// such nested call is refused, on the binary port and over HTTP, in whichever process
// runs it, and the security records stay as they were (his group and its row filter too).
TEST_F(SecurityAttackTest, NestedCallsOfTheSecurityLibraryRunAsTheirCaller) {
  const std::map<std::string, std::string> before = SecurityItems();
  ASSERT_NE(before.count("GROUP=root\\sales"), 0u);
  struct Case {
    const char* method;
    const char* nome;
  };
  const Case cases[] = {
      {"probe.nested.carregagrupo", "USER=admin;GROUP="},
      {"probe.nested.listagrupos", "%"},
      {"probe.nested.excluirnome", "GROUP=root\\sales"},
      {"probe.nested.checksum", "GROUP=root"},
      {"probe.nested.salvagrupo", "USER=eu;GROUP="},
      {"probe.js.listagrupos", "%"},
  };
  const std::string session = LoginSession(Curl, "vendas/" + passwords_.at("vendas"));
  ASSERT_FALSE(session.empty());
  for (const Case& c : cases) {
    const CallOutcome binary =
        CallPastThrottle(c.method, {std::string("NOME=") + c.nome}, "vendas", passwords_.at("vendas"));
    EXPECT_EQ(binary.exit_code, 1) << c.method;
    EXPECT_NE(binary.error.find("administradores"), std::string::npos) << c.method << ": " << binary.error;
    EXPECT_TRUE(binary.rows.empty()) << c.method;

    std::string path = std::string("/api/") + c.method;
    std::replace(path.begin(), path.end(), '.', '/');
    std::string nome = c.nome;
    for (size_t at = 0; (at = nome.find('\\', at)) != std::string::npos; at += 2) nome.insert(at, "\\");
    const HttpReply http = Curl(path, {"-H", "QEL-Session: " + session, "-H", "Content-Type: application/json",
                                       "-H", "Accept: application/json", "--data", "{\"NOME\":\"" + nome + "\"}"});
    EXPECT_GE(http.status, 400) << c.method << ": " << http.body;
    EXPECT_NE(http.body.find("administradores"), std::string::npos) << c.method << ": " << http.body;
    EXPECT_EQ(http.body.find("GROUP="), std::string::npos) << c.method << ": " << http.body;
  }
  EXPECT_EQ(SecurityItems(), before);
  // His group and its row filter are still there.
  const CallOutcome seen = CallPastThrottle("sample.customers.list", {}, "vendas", passwords_.at("vendas"));
  ASSERT_EQ(seen.exit_code, 0) << seen.error;
  ASSERT_EQ(seen.rows.size(), 1u);
  EXPECT_EQ(seen.rows[0].at("CITY"), "Porto");
}

// Only the broker marks a call as its own: a client's mark, in the call's context or in
// its parameters' tags, refuses the call, logged in or not; over HTTP a client's try to
// name the mark (a query option, a header) gains it nothing.
TEST_F(SecurityAttackTest, AClientMarkingItsCallAsTheBrokersOwnIsRefused) {
  constexpr char kRefusal[] = "Only the broker marks its own calls";
  {
    ClaimedTags claimed({{"client_wsid", "own-call-anonymous"}, {"qel_broker_own_call", "1"}});
    const TypedOutcome outcome = sample_->CallTyped("sample.products.list", {});
    EXPECT_NE(outcome.error.find(kRefusal), std::string::npos) << outcome.error;
    EXPECT_TRUE(outcome.rows.empty());
  }
  {
    const std::string ticket =
        LoginTicket(sample_->Port(), "own-call-vendas", "vendas", passwords_.at("vendas"));
    ASSERT_EQ(ticket.rfind("error: ", 0), std::string::npos) << ticket;
    ClaimedTags claimed({{"client_wsid", "own-call-vendas"},
                         {"castelwyne_ticket", ticket},
                         {"qel_broker_own_call", "1"}});
    const TypedOutcome listed = sample_->CallTyped("castelwyn.users.listagrupos", {{"nome", Variant("%")}});
    EXPECT_NE(listed.error.find(kRefusal), std::string::npos) << listed.error;
    EXPECT_TRUE(listed.rows.empty());
  }
  {
    // The parameters' own tags, as a client of the binary port writes them.
    FormShape form;
    form.full_name = "sample.products.list";
    form.tags = {{"qel_broker_own_call", "1"}};
    form.rows = {{}};
    RequestSpec request;
    request.method = form.full_name;
    request.context = TagBagForm({{"client_wsid", "own-call-parameters"}});
    request.form = RecordsetForm(form);
    WireClient client(sample_->Port());
    const auto reply = client.Call(request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, 2);
    EXPECT_NE(reply->text.find(kRefusal), std::string::npos) << reply->text;
  }

  const std::string session = LoginSession(Curl, "vendas/" + passwords_.at("vendas"));
  ASSERT_FALSE(session.empty());
  const HttpReply passthrough =
      Curl("/api/qelsystem/direct/passthrough?DATASOURCE=sample&SCRIPT=select%20NOME%20from%20QELSEC_ITEMS"
           "&qel_broker_own_call=1&$format=json",
           {"-H", "QEL-Session: " + session, "-H", "qel_broker_own_call: 1"});
  EXPECT_GE(passthrough.status, 400) << passthrough.body;
  EXPECT_EQ(passthrough.body.find("GROUP="), std::string::npos) << passthrough.body;
}

// A record is believed only when it verifies against the installation's key, and a group
// that has no stored record refuses its users' logins.
TEST_F(SecurityAttackTest, RecordsOfAnotherKeyAndMissingGroupsRefuseTheLogin) {
  struct Case {
    const char* what;
    std::string user, password, reason;
  };
  const Case cases[] = {
      {"a user sealed with its maker's key", "intruso", kForgedPassword,
       "Checagem de segurança falhou"},
      {"a user whose group record is gone", "filial", kBranchPassword, "não existe"},
  };
  for (const Case& c : cases) {
    const CallOutcome outcome = CallPastThrottle("sample.products.list", {}, c.user, c.password);
    EXPECT_EQ(outcome.exit_code, 1) << c.what;
    EXPECT_NE(outcome.error.find(c.reason), std::string::npos) << c.what << ": " << outcome.error;
    const std::string session = LoginSession(Curl, c.user + "/" + c.password);
    EXPECT_TRUE(session.empty()) << c.what << " logged in over HTTP";
  }
}

// The access lists bind a logged-in user on both roads: the clerk's group is not granted
// the customer list but is granted the product list.
TEST_F(SecurityAttackTest, AMethodTheGroupIsNotGrantedIsRefusedOnBothRoads) {
  const CallOutcome refused = CallPastThrottle("sample.customers.list", {}, "balconista", kClerkPassword);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.error.find(kDenied), std::string::npos) << refused.error;
  EXPECT_NE(refused.error.find("sample.customers.list"), std::string::npos) << refused.error;
  const CallOutcome granted = CallPastThrottle("sample.products.list", {}, "balconista", kClerkPassword);
  EXPECT_EQ(granted.exit_code, 0) << granted.error;

  const std::string session = LoginSession(Curl, std::string("balconista/") + kClerkPassword);
  ASSERT_FALSE(session.empty());
  const HttpReply customers = Curl("/api/sample/customers/list?$format=json", {"-H", "QEL-Session: " + session});
  EXPECT_GE(customers.status, 400) << customers.body;
  EXPECT_NE(customers.body.find("sample.customers.list"), std::string::npos) << customers.body;
  const HttpReply products = Curl("/api/sample/products/list?$format=json", {"-H", "QEL-Session: " + session});
  EXPECT_EQ(products.status, 200) << products.body;
}

// A failed guess slows the next one for the same user whatever domain prefix it carries.
// Between guesses a good login from the same address ends the address's own wait, so
// what refuses the last guess is the user's count under its name without prefix.
TEST_F(SecurityAttackTest, ADomainPrefixDoesNotEscapeTheThrottle) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(CallPastThrottle("sample.products.list", {}, "vendas", passwords_.at("vendas")).exit_code, 0);
    const CallOutcome guess = CallPastThrottle("sample.products.list", {},
                                               "DOM" + std::to_string(i) + "\\admin", "guess");
    ASSERT_EQ(guess.exit_code, 1);
    EXPECT_NE(guess.error.find("Senha inválida"), std::string::npos) << guess.error;
  }
  ASSERT_EQ(CallPastThrottle("sample.products.list", {}, "vendas", passwords_.at("vendas")).exit_code, 0);
  // The fifth failure made the user wait 16 s.
  const CallOutcome next = sample_->Call("sample.products.list", {}, "OUTRO\\admin", "guess");
  EXPECT_EQ(next.exit_code, 1);
  EXPECT_NE(next.error.find("Aguarde"), std::string::npos) << next.error;
}

}  // namespace
}  // namespace qel::test
