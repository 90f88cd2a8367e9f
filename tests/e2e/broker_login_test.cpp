// Logins on the real broker's binary port: the broker checks the user through the sample's
// security methods and runs the calls under the user's group and row filters, whatever
// identity the client's tags claim; a caller without a login reaches only the open methods.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "contract/interface_registry.h"
#include "e2e/sample_users.h"
#include "foundation/ansi.h"
#include "foundation/byte_stream.h"
#include "foundation/scratch_folder.h"
#include "recordset/tag_bag.h"
#include "recordset/variant_convert.h"
#include "security/client_storage.h"
#include "security/group.h"
#include "security/registry.h"
#include "security/user.h"
#include "wire/call_context.h"

namespace qel::test {
namespace {

constexpr char kNightPassword[] = "Night-pw-41c9";

class BrokerLoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker();
    if (sample_->Made()) users_error_ = PrepareSampleUsers(*sample_);
    sales_password_ = sample_->Passwords()["vendas"];
    sample_->Start();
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
    if (!written_) WriteRecords();
  }

  // Beside the sales user qelmkusers made ("root\\sales": the city Porto), a user of the
  // same group whose one permitted hour is twelve hours away, written by the administrator.
  void WriteRecords() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    SampleAdmin admin(*sample_);
    admin.StageUser("noturno", "root\\sales", kNightPassword,
                    {"1", std::to_string((local.tm_hour + 12) % 24)});
    admin.Apply();
    written_ = true;
  }

  // A login refused for a failure before is slowed: the call is repeated (bounded) while
  // the broker asks to wait.
  static CallOutcome CallPastThrottle(const std::string& method, const std::string& user,
                                      const std::string& password) {
    CallOutcome outcome;
    for (int attempt = 0; attempt < 40; ++attempt) {
      outcome = sample_->Call(method, {}, user, password);
      if (outcome.error.find("Aguarde") == std::string::npos) break;
      ::usleep(250 * 1000);
    }
    return outcome;
  }

  static std::string Ticket(const std::string& workstation, const std::string& user,
                            const std::string& password) {
    return LoginTicket(sample_->Port(), workstation, user, password);
  }

  static std::vector<std::string> Cities(const TypedOutcome& outcome) {
    std::vector<std::string> cities;
    for (const auto& row : outcome.rows) cities.push_back(VarToText(row.at("CITY")));
    return cities;
  }

  // How many times the trace names each security method the broker called.
  static std::map<std::string, int> SecurityCalls() {
    std::map<std::string, int> calls;
    const std::string mark = "SECURITY_CALL ";
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(sample_->Folder().Path() + "/trace")) {
      if (!entry.is_regular_file()) continue;
      const std::string text = testing::ReadFile(entry.path().string());
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        const size_t end = text.find_first_of("\r\n", at);
        ++calls[text.substr(at + mark.size(), end - at - mark.size())];
      }
    }
    return calls;
  }

  static SampleBroker* sample_;
  static std::string users_error_;
  static std::string sales_password_;
  static bool written_;
};
SampleBroker* BrokerLoginTest::sample_ = nullptr;
std::string BrokerLoginTest::users_error_;
std::string BrokerLoginTest::sales_password_;
bool BrokerLoginTest::written_ = false;

TEST_F(BrokerLoginTest, TheSalesUserSeesOnlyItsCity) {
  const CallOutcome outcome = sample_->Call("sample.customers.list", {}, "vendas", sales_password_);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.error;
  ASSERT_EQ(outcome.rows.size(), 1u);
  EXPECT_EQ(outcome.rows[0].at("CITY"), "Porto");
  // Without the login every city is there.
  EXPECT_EQ(sample_->Call("sample.customers.list").rows.size(), 3u);
}

TEST_F(BrokerLoginTest, ANestedCallKeepsTheSalesUsersRowFilter) {
  const CallOutcome outcome =
      sample_->Call("sample.customers.list_nested", {}, "vendas", sales_password_);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.error;
  ASSERT_EQ(outcome.rows.size(), 1u);
  EXPECT_EQ(outcome.rows[0].at("CITY"), "Porto");
  EXPECT_EQ(sample_->Call("sample.customers.list_nested").rows.size(), 3u);
}

// Tags by which a client claims an identity, a group and row filters of its own choosing.
const std::vector<std::pair<std::string, std::string>> kClaims = {
    {"client_username", "admin"},
    {"client_usergroup", ""},
    {"castelwyne_c_grp", "root"},
    {"castelwyne_data_filter", "FILTER:CITY|#.CITY = 'Lisboa'"},
};

TEST_F(BrokerLoginTest, RowFiltersAndGroupsClaimedInTheTagsAreNotBelieved) {
  const std::string ticket = Ticket("claims-pc", "vendas", sales_password_);
  ASSERT_EQ(ticket.size(), 32u) << ticket;
  struct Case {
    const char* what;
    std::string workstation;
    std::string ticket;
    std::vector<std::string> cities;
  };
  const Case cases[] = {
      {"logged in", "claims-pc", ticket, {"Porto"}},
      {"no ticket", "claims-pc", "", {"Lisboa", "Porto", "Lisboa"}},
      {"a wrong ticket", "claims-pc", std::string(32, 'A'), {"Lisboa", "Porto", "Lisboa"}},
      {"another workstation", "other-pc", ticket, {"Lisboa", "Porto", "Lisboa"}},
  };
  for (const Case& c : cases) {
    auto tags = kClaims;
    tags.push_back({"client_wsid", c.workstation});
    if (!c.ticket.empty()) tags.push_back({"castelwyne_ticket", c.ticket});
    ClaimedTags claimed(tags);
    // A nested call runs as its caller, whatever the tags claim.
    for (const char* method : {"sample.customers.list", "sample.customers.list_nested"}) {
      const TypedOutcome outcome = sample_->CallTyped(method, {});
      ASSERT_EQ(outcome.error, "") << c.what << " " << method;
      EXPECT_EQ(Cities(outcome), c.cities) << c.what << " " << method;
    }
  }
  // Without a login, no claim opens a closed method.
  auto tags = kClaims;
  tags.push_back({"client_wsid", "other-pc"});
  tags.push_back({"client_is_admin", "1"});
  ClaimedTags claimed(tags);
  const TypedOutcome closed =
      sample_->CallTyped("castelwyn.users.excluirnome", {{"nome", Variant("USER=vendas;GROUP=%")}});
  EXPECT_NE(closed.error.find(Ansi("PERMISSÃO NEGADA")), std::string::npos) << closed.error;
}

TEST_F(BrokerLoginTest, ASecondLoginReadsTheRecordsFromTheCacheAfterOneChecksumEach) {
  std::map<std::string, int> before = SecurityCalls();
  ASSERT_EQ(sample_->Call("sample.products.list", {}, "vendas", sales_password_).exit_code, 0);
  std::map<std::string, int> first = SecurityCalls();
  ASSERT_EQ(sample_->Call("sample.products.list", {}, "vendas", sales_password_).exit_code, 0);
  std::map<std::string, int> second = SecurityCalls();
  const char* load = "castelwyn.users.carregagrupo";
  const char* checksum = "castelwyn.users.ConsultaChecksum";
  // Every record the login reads (the user, the groups on its path) once per login.
  const int records = first[load] - before[load] + first[checksum] - before[checksum];
  EXPECT_GE(records, 2);
  EXPECT_EQ(second[load] - first[load], 0);
  // Each record is checked against its checksum instead of loaded. How many checksums a
  // login asks for depends on what an earlier login of the suite's broker left cached.
  EXPECT_GE(second[checksum] - first[checksum], 1);
}

// One byte of the user's record flipped in the broker's cache file: the kept bytes no
// longer match the checksum kept with them, so the record is read from the server again
// and the user still logs in, now and later.
TEST_F(BrokerLoginTest, AFlippedByteInTheCachedUserRecordIsReadFromTheServerAgain) {
  ASSERT_EQ(sample_->Call("sample.products.list", {}, "vendas", sales_password_).exit_code, 0);
  const std::string file = sample_->Folder().Path() + "/users.cache";
  const std::string key = "USER=vendas;GROUP=%";
  std::string kept;
  TqelRegistryEntry entry;
  {
    TqelRegistry cache(file);
    ASSERT_TRUE(cache.GetEntry(key, entry));
    ASSERT_TRUE(cache.ReadValue(key, kept, false));
  }
  ASSERT_GT(entry.length, 8u);
  {
    std::fstream data(file, std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff at = entry.slot_offset + (entry.length - 4) / 2;
    data.seekg(at);
    char byte = 0;
    data.read(&byte, 1);
    data.seekp(at);
    byte = static_cast<char>(byte ^ 0x10);
    data.write(&byte, 1);
    ASSERT_TRUE(data.good());
  }
  for (int round = 0; round < 2; ++round) {
    const CallOutcome outcome = CallPastThrottle("sample.customers.list", "vendas", sales_password_);
    ASSERT_EQ(outcome.exit_code, 0) << "round " << round << ": " << outcome.error;
    ASSERT_EQ(outcome.rows.size(), 1u);
    EXPECT_EQ(outcome.rows[0].at("CITY"), "Porto");
  }
  std::string again;
  TqelRegistry cache(file);
  ASSERT_TRUE(cache.ReadValue(key, again, false));
  EXPECT_EQ(again, kept) << "the damaged record stayed in the cache";
}

TEST_F(BrokerLoginTest, ACallerWithoutLoginReachesOnlyTheOpenMethods) {
  const CallOutcome open = sample_->Call("sample.products.list");
  EXPECT_EQ(open.exit_code, 0) << open.error;
  const CallOutcome closed = sample_->Call("castelwyn.users.excluirnome", {"NOME=USER=vendas;GROUP=%"});
  EXPECT_EQ(closed.exit_code, 1);
  EXPECT_NE(closed.error.find("PERMISSÃO NEGADA"), std::string::npos) << closed.error;
}

TEST_F(BrokerLoginTest, RefusedLoginsAnswerTheirMessagesAndNoSecretIsLogged) {
  const CallOutcome wrong = CallPastThrottle("sample.customers.list", "vendas", "not-the-password");
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.error.find("Não é possível autenticar o usuário. Senha inválida."), std::string::npos)
      << wrong.error;
  const CallOutcome hours = CallPastThrottle("sample.customers.list", "noturno", kNightPassword);
  EXPECT_EQ(hours.exit_code, 1);
  EXPECT_NE(hours.error.find("Não é possivel autenticar o usuário. Periodo de Acesso não permitido"),
            std::string::npos)
      << hours.error;
  const CallOutcome right = CallPastThrottle("sample.customers.list", "vendas", sales_password_);
  EXPECT_EQ(right.exit_code, 0) << right.error;

  for (const auto& entry : std::filesystem::recursive_directory_iterator(sample_->Folder().Path() + "/trace")) {
    if (!entry.is_regular_file()) continue;
    const std::string text = testing::ReadFile(entry.path().string());
    for (const std::string& secret : {sales_password_, std::string(kNightPassword), std::string("not-the-password")})
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds " << secret;
  }
}

}  // namespace
}  // namespace qel::test
