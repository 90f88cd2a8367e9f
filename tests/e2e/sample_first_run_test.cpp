// The sample as a fresh ./run.sh makes it: qelmkusers makes the signing key, the groups,
// the access list and two users once, prints their passwords and keeps them in an
// owner-only file; the printed users log in on the real broker and see their rows; a
// second start makes nothing new; no password or key text reaches any other file. Also
// the administrative session: only an administrator's login gets it, whatever the client
// claims.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/sample_fixture.h"
#include "foundation/ansi.h"
#include "foundation/scratch_folder.h"
#include "security/client_storage.h"
#include "security/elgamal.h"
#include "security/trust_anchor.h"
#include "security/user.h"

namespace qel::test {
namespace {

// The lines "  <user> <password>" after qelmkusers' heading.
std::map<std::string, std::string> PrintedUsers(const std::string& output) {
  std::map<std::string, std::string> users;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ", 0) != 0) continue;
    std::istringstream words(line);
    std::string name, password;
    if (words >> name >> password) users[name] = password;
  }
  return users;
}

class SampleFirstRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker();
    if (sample_->Made()) made_ = sample_->MakeUsers(printed_);
    users_ = PrintedUsers(printed_);
    // The gateway's settings as run.sh places them: its ports follow the broker's.
    std::filesystem::copy_file(std::filesystem::path(QEL_SAMPLE_SETTINGS).parent_path() / kGatewaySettingsFile,
                               GatewaySettingsPath(sample_->Folder().Path()));
    sample_->Start();
    http_port_ = sample_->Port() + 2;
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
    ASSERT_EQ(users_.count("admin"), 1u) << printed_;
    ASSERT_EQ(users_.count("vendas"), 1u) << printed_;
  }

  // The lines "<user>=<password>" of the users file.
  static std::map<std::string, std::string> FileUsers() {
    std::map<std::string, std::string> users;
    std::istringstream lines(testing::ReadFile(sample_->UsersFile()));
    for (std::string line; std::getline(lines, line);) {
      const size_t equals = line.find('=');
      if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
      users[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return users;
  }

  static std::vector<std::string> Cities(const CallOutcome& outcome) {
    std::vector<std::string> cities;
    for (const auto& row : outcome.rows) cities.push_back(row.at("CITY"));
    return cities;
  }

  // The key the user's password opens, read over the broker as that user.
  // The key the user's record opens, read through the security methods by the
  // administrator (nobody else may call them).
  static TPublicKey KeyOf(const std::string& user) {
    const std::string password = users_.at(user);
    const std::string ticket = LoginTicket(sample_->Port(), "key-" + user, "admin", users_.at("admin"));
    EXPECT_EQ(ticket.size(), 32u) << ticket;
    ClaimedTags tags({{"client_wsid", "key-" + user}, {"castelwyne_ticket", ticket}});
    ScratchFolder cache;
    TqelCustomStorage::SetCacheFolder(cache.Path().string());
    TPublicKey key;
    {
      TqelClientStorage storage("127.0.0.1:" + std::to_string(sample_->Port()), "sample");
      TUserList users;
      users.SetStorage(&storage);
      users.Authenticate(user, password, TUserList::kPassword);
      key = users.Key();
    }
    TqelCustomStorage::SetCacheFolder({});
    return key;
  }

  static HttpReply Curl(const std::string& path, const std::vector<std::string>& arguments = {}) {
    static int calls = 0;
    const std::string url = path.rfind("https:", 0) == 0 ? path : "http://127.0.0.1:" + std::to_string(http_port_) + path;
    return RunCurl(sample_->Folder().Path() + "/web" + std::to_string(++calls), url, arguments);
  }

  static SampleBroker* sample_;
  static int32_t http_port_;
  static int made_;
  static std::string printed_;
  static std::map<std::string, std::string> users_;
};
SampleBroker* SampleFirstRunTest::sample_ = nullptr;
int32_t SampleFirstRunTest::http_port_ = 0;
int SampleFirstRunTest::made_ = -1;
std::string SampleFirstRunTest::printed_;
std::map<std::string, std::string> SampleFirstRunTest::users_;

TEST_F(SampleFirstRunTest, TheUsersArePrintedOnceAndKeptInAnOwnerOnlyFile) {
  EXPECT_EQ(FileUsers(), users_);
  EXPECT_NE(users_.at("admin"), users_.at("vendas"));
  for (const auto& [name, password] : users_) EXPECT_GE(password.size(), 16u) << name;
  struct stat status {};
  ASSERT_EQ(::stat(sample_->UsersFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(SampleFirstRunTest, ThePrintedUsersLogInAndSeeTheirRows) {
  struct Case {
    std::string user;
    std::vector<std::string> cities;
  };
  const Case cases[] = {
      {"vendas", {"Porto"}},
      {"admin", {"Lisboa", "Porto", "Lisboa"}},
  };
  for (const Case& c : cases) {
    const CallOutcome outcome = sample_->Call("sample.customers.list", {}, c.user, users_.at(c.user));
    ASSERT_EQ(outcome.exit_code, 0) << c.user << ": " << outcome.error;
    EXPECT_EQ(Cities(outcome), c.cities) << c.user;
  }
  // A filter the client claims changes nothing for the sales user.
  const std::string ticket = LoginTicket(sample_->Port(), "claims-pc", "vendas", users_.at("vendas"));
  ASSERT_EQ(ticket.size(), 32u) << ticket;
  {
    ClaimedTags claimed({{"client_wsid", "claims-pc"},
                         {"castelwyne_ticket", ticket},
                         {"castelwyne_data_filter", "FILTER:CITY|#.CITY = 'Lisboa'"},
                         {"castelwyne_c_grp", ""}});
    const TypedOutcome outcome = sample_->CallTyped("sample.customers.list", {});
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.rows.size(), 1u);
    EXPECT_EQ(VarToText(outcome.rows[0].at("CITY")), "Porto");
  }
  // The security methods stay closed to a caller without a login.
  const CallOutcome closed = sample_->Call("castelwyn.users.listagrupos", {"NOME=%"});
  EXPECT_EQ(closed.exit_code, 1);
  EXPECT_NE(closed.error.find("PERMISSÃO NEGADA"), std::string::npos) << closed.error;
}

// The access list's entries are menu items: every user sees the methods their group may
// call as the menu tree, by library, object and method.
TEST_F(SampleFirstRunTest, TheMenuTreeShowsEachUserTheSampleMethods) {
  // The shipped settings name no port: HTTP on the broker's port + 2, HTTPS on + 3, with
  // the certificate made on the first start; Basic credentials are the printed users'.
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = Curl("/api/logout").status == 400;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << "no gateway on the broker's port + 2";
  const HttpReply secure =
      Curl("https://localhost:" + std::to_string(sample_->Port() + 3) + "/api/sample/customers/list?$format=json",
           {"--cacert", sample_->Folder().Path() + "/https/gateway.crt", "-u", "vendas:" + users_.at("vendas")});
  EXPECT_EQ(secure.status, 200) << secure.body;
  EXPECT_NE(secure.body.find("Porto"), std::string::npos) << secure.body;
  EXPECT_EQ(secure.body.find("Lisboa"), std::string::npos) << secure.body;

  for (const char* user : {"admin", "vendas"}) {
    const std::string session = LoginSession(Curl, std::string(user) + "/" + users_.at(user));
    ASSERT_FALSE(session.empty()) << user;
    const HttpReply routes = Curl("/api/routes", {"-H", "QEL-Session: " + session});
    ASSERT_EQ(routes.status, 200) << user << ": " << routes.body;
    EXPECT_EQ(routes.body.rfind("[{\"text\":\"sample\",\"nodes\":[", 0), 0u) << user << ": " << routes.body;
    EXPECT_NE(routes.body.find("{\"text\":\"list\",\"key\":\"sample.customers.list\"}"), std::string::npos)
        << user << ": " << routes.body;
  }
}

TEST_F(SampleFirstRunTest, OnlyTheAdministratorsKeySignsAndNoSecretIsWrittenElsewhere) {
  const TPublicKey admin = KeyOf("admin");
  const TPublicKey sales = KeyOf("vendas");
  ASSERT_FALSE(admin.x.IsEmpty());
  EXPECT_TRUE(sales.x.IsEmpty());
  EXPECT_TRUE(sales.y == admin.y);
  // The installation's key beside the program is the checking part of the same key.
  const TPublicKey anchor = ReadTrustAnchor(sample_->Folder().Path() + "/qelsecurity.key");
  EXPECT_TRUE(anchor.y == admin.y);
  EXPECT_TRUE(anchor.p == admin.p);
  EXPECT_TRUE(anchor.x.IsEmpty());

  std::vector<std::string> secrets = {KeyToText(admin), admin.x.ToDecimal(), admin.x.ToBytes()};
  for (const auto& [name, password] : users_) secrets.push_back(password);
  std::vector<std::string> folders = {sample_->Folder().Path()};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) folders.push_back(runtime);
  int files = 0;
  for (const std::string& folder : folders) {
    std::error_code error;
    for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      if (!entry->is_regular_file() || entry->path() == sample_->UsersFile()) continue;
      // The guard's own login, owner-only, beside the users file.
      if (entry->path() == sample_->Folder().Path() + "/qelguard_login.ini") {
        EXPECT_EQ(entry->status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        continue;
      }
      if (entry->file_size() > (64u << 20)) continue;
      const std::string text = testing::ReadFile(entry->path().string());
      ++files;
      for (const std::string& secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << entry->path() << " holds a secret";
    }
  }
  EXPECT_GT(files, 0);
}

// A client asks for the one administrative session with "client_is_admin"; only the login
// of an administrator gets it, and a second one is refused while the first is listed.
TEST_F(SampleFirstRunTest, OnlyAnAdministratorsLoginMakesTheAdministrativeSession) {
  const std::vector<std::pair<std::string, std::string>> asks = {{"client_is_admin", "1"}};
  {
    ClaimedTags claimed({{"client_wsid", "asks-anonymous"}, {"client_is_admin", "1"}});
    EXPECT_EQ(sample_->CallTyped("sample.products.list", {}).error, "");
  }
  const std::string refusal = Ansi("Já existe uma sessão administrativa em andamento");
  struct Case {
    const char* what;
    std::string workstation;
    std::string user;
    bool asks;
    bool refused;
  };
  const Case cases[] = {
      {"the sales user asking", "asks-sales", "vendas", true, false},
      {"the administrator asking", "asks-admin-1", "admin", true, false},
      {"a second administrator asking", "asks-admin-2", "admin", true, true},
      {"an administrator not asking", "asks-admin-3", "admin", false, false},
  };
  for (const Case& c : cases) {
    const std::string ticket = LoginTicket(sample_->Port(), c.workstation, c.user,
                                           users_.at(c.user), c.asks ? asks : decltype(asks){});
    if (c.refused) {
      EXPECT_NE(ticket.find(refusal), std::string::npos) << c.what << ": " << ticket;
    } else {
      EXPECT_EQ(ticket.size(), 32u) << c.what << ": " << ticket;
    }
  }
}

// Stops the suite's broker and starts it again: the last test of the suite.
TEST_F(SampleFirstRunTest, ASecondStartMakesNoNewUsers) {
  sample_->Stop();
  const std::string file = testing::ReadFile(sample_->UsersFile());
  std::string again;
  EXPECT_EQ(sample_->MakeUsers(again), 0);
  EXPECT_EQ(again, "");
  EXPECT_EQ(testing::ReadFile(sample_->UsersFile()), file);
  sample_->Start();
  ASSERT_TRUE(sample_->Folder().WaitForLine("BROKER_STARTED", 2)) << sample_->Folder().Stderr();
  const CallOutcome outcome =
      sample_->Call("sample.customers.list", {}, "vendas", users_.at("vendas"));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.error;
  EXPECT_EQ(Cities(outcome), std::vector<std::string>{"Porto"});
}

// With worker processes, every call of the administrator, each from a session of its own
// (qelcall starts one per run), is served: the administrative session is the master's, and
// a worker never makes one of the identity the master forwards.
TEST(SampleAdministratorInWorkers, EveryCallOfTheAdministratorIsServed) {
  SampleBroker sample;
  ASSERT_TRUE(sample.Made());
  const std::string file = sample.Folder().Path() + "/qelserver.ini";
  std::string settings = testing::ReadFile(file);
  const std::size_t single = settings.find("multi_process_mode=1");
  if (single != std::string::npos) settings.replace(single, 20, "multi_process_mode=2");
  testing::WriteFile(file, settings);
  std::string printed;
  ASSERT_EQ(sample.MakeUsers(printed), 0) << testing::ReadFile(sample.Folder().Path() + "/mkusers.err");
  const std::map<std::string, std::string> users = PrintedUsers(printed);
  ASSERT_EQ(users.count("admin"), 1u) << printed;
  sample.Start();
  ASSERT_TRUE(sample.Started()) << sample.Folder().Stderr();
  for (int call = 1; call <= 3; ++call) {
    const CallOutcome outcome = sample.Call("sample.customers.list", {}, "admin", users.at("admin"));
    EXPECT_EQ(outcome.exit_code, 0) << "call " << call << ": " << outcome.error;
    EXPECT_EQ(outcome.rows.size(), 3u) << "call " << call;
  }
  sample.Stop();
}

}  // namespace
}  // namespace qel::test
