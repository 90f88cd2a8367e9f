// The roads into a user's session besides the gateway's own password login, on the real
// broker: a desktop client's broker session joined over HTTP by its login ticket (and
// logged out by it), the
// maximum of logins counted over the broker's desktop sessions as well, login names
// holding "@", which the gateway has the broker's own login method decide, and logged-in
// callers that stay logged in under every road at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/mixed_load.h"
#include "e2e/sample_fixture.h"
#include "e2e/sample_users.h"

namespace qel::test {
namespace {

constexpr int kSessionsPerAddress = 150;

class LoginRoadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker();
    http_port_ = FreePort();
    if (!sample_->Made() || !PrepareSampleUsers(*sample_).empty()) return;
    WriteGatewaySettings(sample_->Folder().Path(), {.port = http_port_, .secure_port = FreePort()});
    // The bound of sessions per address, which loopback's callers share, low enough that
    // the mixed load reaches it within its time.
    const std::string settings_file = sample_->Folder().Path() + "/qelserver.ini";
    std::string settings = testing::ReadFile(settings_file);
    const std::string bound = "sessions_per_address=1000";
    settings.replace(settings.find(bound), bound.size(), "sessions_per_address=" + std::to_string(kSessionsPerAddress));
    testing::WriteFile(settings_file, settings);
    sample_->Start();
    if (!sample_->Started()) return;
    {
      SampleAdmin admin(*sample_);
      admin.StageGroup("porto", "CITY|#.CITY = 'Porto'");
      admin.StageUser("vendas", "root\\porto", "pw-vendas-2");
      admin.StageUser("unico", "root\\porto", "pw-unico-3", {}, "1");
      admin.StageUser("eva@shop", "root\\porto", "pw-eva-5");
      admin.StageUser("lento", "root\\porto", "pw-lento-6");
      admin.StageUser("lenta", "root\\porto", "pw-lenta-7");
      for (const char* user : {"rajadab", "rajadah", "rajadac"}) admin.StageUser(user, "root\\porto", "pw-rajada-8");
      admin.StageUser("inteiro", "root\\porto", "pw-q?");
      admin.StageUser("recarga", "root\\porto", "pw-recarga-9");
      admin.Apply();
    }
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
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
    ASSERT_TRUE(ready_) << "the gateway did not answer";
  }

  static HttpReply Curl(const std::string& path, const std::vector<std::string>& arguments = {}) {
    static std::atomic<int> calls{0};  // tries are sent from several threads at once
    return RunCurl(sample_->Folder().Path() + "/curl" + std::to_string(++calls),
                   "http://127.0.0.1:" + std::to_string(http_port_) + path, arguments);
  }
  static HttpReply Customers(const std::string& session) {
    return Curl("/api/sample/customers/list?$format=json", {"-H", "QEL-Session: " + session});
  }

  static SampleBroker* sample_;
  static int32_t http_port_;
  static bool ready_;
};
SampleBroker* LoginRoadsTest::sample_ = nullptr;
int32_t LoginRoadsTest::http_port_ = 0;
bool LoginRoadsTest::ready_ = false;

TEST_F(LoginRoadsTest, ADesktopSessionIsJoinedByItsTicketAsItsUserAndOutlivesTheRequest) {
  const std::string ticket = LoginTicket(sample_->Port(), "desk-vendas", "vendas", "pw-vendas-2");
  ASSERT_EQ(ticket.rfind("error: ", 0), std::string::npos) << ticket;
  for (int round = 0; round < 2; ++round) {  // the first request's end leaves the session
    const HttpReply reply = Customers(ticket);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_GT(CountOf(reply.body, "Porto"), 0) << reply.body;  // the desktop user's row filter
    EXPECT_EQ(CountOf(reply.body, "Lisboa"), 0) << reply.body;
  }
  // The session's key is the client's own name for it, not a secret: it opens nothing.
  EXPECT_EQ(Customers("desk-vendas").status, 401);
  std::string forged = ticket;
  forged[0] = forged[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Customers(forged).status, 401);
}

// A logout over HTTP that names a desktop session by its ticket ends that broker session,
// as the client's own logout would: neither road opens it afterwards. A logout naming no
// live session changes nothing.
TEST_F(LoginRoadsTest, ALogoutByTheTicketEndsTheJoinedDesktopSession) {
  const std::string ticket = LoginTicket(sample_->Port(), "desk-leaving", "vendas", "pw-vendas-2");
  ASSERT_EQ(ticket.rfind("error: ", 0), std::string::npos) << ticket;
  const std::string other = LoginTicket(sample_->Port(), "desk-staying", "vendas", "pw-vendas-2");
  ASSERT_EQ(other.rfind("error: ", 0), std::string::npos) << other;
  auto desktop_cities = [&](const std::string& workstation, const std::string& held) {
    ClaimedTags claimed({{"client_wsid", workstation}, {"castelwyne_ticket", held}});
    const TypedOutcome outcome = sample_->CallTyped("sample.customers.list", {});
    std::string cities = outcome.error;
    for (const auto& row : outcome.rows) cities += VarToText(row.at("CITY")) + ";";
    return cities;
  };
  ASSERT_EQ(Customers(ticket).status, 200);
  ASSERT_EQ(desktop_cities("desk-leaving", ticket), "Porto;");

  EXPECT_EQ(Curl("/api/logout", {"-H", "QEL-Session: " + std::string(32, 'A')}).status, 200);
  EXPECT_EQ(Curl("/api/logout", {"-H", "QEL-Session: desk-leaving"}).status, 200);
  EXPECT_EQ(Customers(ticket).status, 200) << "a logout naming no live session ended one";

  EXPECT_EQ(Curl("/api/logout", {"-H", "QEL-Session: " + ticket}).status, 200);
  EXPECT_EQ(Customers(ticket).status, 401);
  // The desktop client's calls no longer run as its user: its row filter is gone with it.
  EXPECT_NE(desktop_cities("desk-leaving", ticket).find("Lisboa"), std::string::npos);
  // The user's other desktop session stays.
  EXPECT_EQ(Customers(other).status, 200);
  EXPECT_EQ(desktop_cities("desk-staying", other), "Porto;");
}

TEST_F(LoginRoadsTest, TheMaximumOfLoginsCountsTheUsersDesktopSessions) {
  const std::string ticket = LoginTicket(sample_->Port(), "desk-unico", "unico", "pw-unico-3");
  ASSERT_EQ(ticket.rfind("error: ", 0), std::string::npos) << ticket;
  const HttpReply refused = Curl("/api/login", {"-H", "QEL-Authorization: unico/pw-unico-3"});
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_NE(refused.body.find("ultrapassado o m"), std::string::npos) << refused.body;
  // Another user is not bound by it.
  EXPECT_FALSE(LoginSession(Curl, "vendas/pw-vendas-2").empty());
}

TEST_F(LoginRoadsTest, ANameWithAtIsDecidedByTheBrokersLoginWithItsGroupAndFilters) {
  const HttpReply login = Curl("/api/login", {"-H", "QEL-Authorization: eva@shop/pw-eva-5"});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_NE(login.body.find("\"user_name\":\"eva@shop\""), std::string::npos) << login.body;
  EXPECT_NE(login.body.find("\"group_name\":\"root\\\\porto\""), std::string::npos) << login.body;
  const std::string session = LoginSession(Curl, "eva@shop/pw-eva-5");
  ASSERT_FALSE(session.empty());
  const HttpReply reply = Customers(session);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_GT(CountOf(reply.body, "Porto"), 0) << reply.body;
  EXPECT_EQ(CountOf(reply.body, "Lisboa"), 0) << reply.body;
  const HttpReply wrong = Curl("/api/login", {"-H", "QEL-Authorization: eva@shop/pw-wrong"});
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  EXPECT_NE(wrong.body.find("Senha inv"), std::string::npos) << wrong.body;
  EXPECT_EQ(Curl("/api/login", {"-H", "QEL-Authorization: ninguem@shop/pw"}).status, 401);
  // The binary port's login reads the same record, once the wrong password's wait is over
  // (every road counts it).
  std::string ticket;
  for (int i = 0; i < 100; ++i) {
    ticket = LoginTicket(sample_->Port(), "desk-eva", "eva@shop", "pw-eva-5");
    if (ticket.find("Aguarde") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ticket.rfind("error: ", 0), std::string::npos) << ticket;
}

// Every road at once (mixed_load.h) for a bounded time: no call of a logged-in caller is
// refused for want of a login or answered outside the user's row filter, on the binary
// port or over HTTP. QEL_MIXED_LOAD_SECONDS runs it longer by hand (60 s by default).
TEST_F(LoginRoadsTest, LoggedInCallersStayLoggedInUnderEveryRoadAtOnce) {
  const char* seconds = std::getenv("QEL_MIXED_LOAD_SECONDS");
  const int run_seconds = seconds != nullptr && std::atoi(seconds) > 0 ? std::atoi(seconds) : 60;
  mixed_load::Target target;
  target.port = sample_->Port();
  target.http_port = http_port_;
  target.folder = sample_->Folder().Path();
  target.user = "vendas";
  target.password = "pw-vendas-2";
  target.own_city = "Porto";
  target.until = mixed_load::Clock::now() + std::chrono::seconds(run_seconds);
  target.max_calls = 200000;
  mixed_load::Tally tally;
  mixed_load::Run(target, {}, tally);

  std::string examples;
  for (const std::string& example : tally.examples) examples += "\n  " + example;
  std::printf("mixed load, %d s: %lld calls, %lld login required, %lld unfiltered, %lld other failures\n",
              run_seconds, static_cast<long long>(tally.calls.load()),
              static_cast<long long>(tally.login_required.load()),
              static_cast<long long>(tally.unfiltered.load()),
              static_cast<long long>(tally.other_failures.load()));
  EXPECT_GT(tally.calls.load(), 100);
  EXPECT_EQ(tally.login_required.load(), 0) << examples;
  EXPECT_EQ(tally.unfiltered.load(), 0) << examples;
  EXPECT_EQ(tally.other_failures.load(), 0) << examples;
}

// A user whose wrong passwords made one road wait is made to wait on every road: the right
// password sent by another road meanwhile is refused unread. Each round makes sure a wait
// is open on one road (a wrong password opens it, or finds the last one still open) and
// tries the others inside it; the wait was still open after them when that road still
// refuses at the end. A round whose wait ran out first, on a slow machine, leaves a longer
// one for the next (each failure doubles it).
struct ThrottleRoad {
  const char* name;
  const char* user;
  const char* password;
  bool binary_first;
};

class LoginThrottleRoads : public LoginRoadsTest, public ::testing::WithParamInterface<ThrottleRoad> {
 protected:
  static constexpr char kWait[] = "Aguarde antes de tentar de novo";
  static constexpr char kTooMany[] = "Too many failed logins";
  static std::string Binary(const std::string& user, const std::string& password) {
    return LoginTicket(sample_->Port(), "throttle-" + user, user, password);
  }
  static HttpReply HttpLogin(const std::string& user, const std::string& password) {
    return Curl("/api/login", {"-H", "QEL-Authorization: " + user + "/" + password});
  }
  static HttpReply HttpBasic(const std::string& user, const std::string& password) {
    return Curl("/api/sample/customers/list?$format=json", {"-u", user + ":" + password});
  }
  // A wrong password on the case's first road: true when it was refused unread (a wait
  // is open there).
  static bool FirstRoadWaits(const ThrottleRoad& c) {
    if (c.binary_first) {
      const std::string wrong = Binary(c.user, "wrong");
      EXPECT_EQ(wrong.rfind("error: ", 0), 0u) << wrong;
      return wrong.find(kWait) != std::string::npos;
    }
    const HttpReply wrong = HttpLogin(c.user, "wrong");
    EXPECT_NE(wrong.status, 200) << wrong.body;
    return wrong.body.find(kTooMany) != std::string::npos;
  }
};

TEST_P(LoginThrottleRoads, AWaitOnOneRoadHoldsOnEveryRoad) {
  const ThrottleRoad& c = GetParam();
  const std::string user = c.user;
  const std::string right = c.password;
  bool inside = false;
  for (int round = 0; round < 8 && !inside && !HasFailure(); ++round) {
    if (!FirstRoadWaits(c) && !FirstRoadWaits(c)) continue;
    // The right password on the other roads: refused, unread.
    std::vector<std::string> answers;
    if (c.binary_first) {
      for (const HttpReply& reply : {HttpLogin(user, right), HttpBasic(user, right)}) {
        answers.push_back(std::to_string(reply.status) + " " + reply.body);
      }
    } else {
      answers.push_back(Binary(user, right));
    }
    if (!FirstRoadWaits(c)) continue;
    inside = true;
    for (const std::string& answer : answers) {
      EXPECT_TRUE(answer.find(kWait) != std::string::npos || answer.find(kTooMany) != std::string::npos)
          << answer;
      EXPECT_EQ(answer.find("\"session\""), std::string::npos) << answer;
      EXPECT_EQ(answer.rfind("200 ", 0), std::string::npos) << answer;
    }
  }
  EXPECT_TRUE(inside) << "no round kept its wait open across the other roads";
}

INSTANTIATE_TEST_SUITE_P(
    Roads, LoginThrottleRoads,
    ::testing::Values(ThrottleRoad{"BinaryThenHttp", "lento", "pw-lento-6", true},
                      ThrottleRoad{"HttpThenBinary", "lenta", "pw-lenta-7", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Forty wrong passwords for one user sent at once from one address, after one wrong try,
// on each road, once that try's wait is over: the try being checked holds the others, which
// then meet the wait its failure opened. So at most two passwords are checked (their answers tell "Senha
// inválida"); every other try is refused unread.
struct BurstRoad {
  const char* name;
  const char* user;
  int road;  // 0 binary port, 1 /api/login, 2 Basic
};

class LoginBurst : public LoginRoadsTest, public ::testing::WithParamInterface<BurstRoad> {
 protected:
  static std::string Try(const BurstRoad& road, int index) {
    const std::string user = road.user;
    if (road.road == 0) return LoginTicket(sample_->Port(), "burst-" + std::to_string(index), user, "wrong");
    const HttpReply reply =
        road.road == 1 ? Curl("/api/login", {"-H", "QEL-Authorization: " + user + "/wrong"})
                       : Curl("/api/sample/customers/list?$format=json", {"-u", user + ":wrong"});
    return std::to_string(reply.status) + " " + reply.body;
  }
};

TEST_P(LoginBurst, FortyWrongTriesAtOnceCheckAtMostTwoPasswords) {
  constexpr int kTries = 40;
  const BurstRoad& road = GetParam();
  EXPECT_NE(Try(road, -1).find("Senha inv"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first wait (1 s)
  std::vector<std::string> answers(kTries);
  std::vector<std::thread> tries;
  for (int i = 0; i < kTries; ++i) tries.emplace_back([&, i] { answers[static_cast<size_t>(i)] = Try(road, i); });
  for (std::thread& t : tries) t.join();
  int checked = 0;
  for (const std::string& answer : answers) {
    if (answer.find("Senha inv") != std::string::npos) {
      ++checked;
      continue;
    }
    EXPECT_TRUE(answer.find("Aguarde antes de tentar de novo") != std::string::npos ||
                answer.find("Too many failed logins") != std::string::npos)
        << answer;
  }
  EXPECT_LE(checked, 2) << "passwords checked of " << kTries << " tries at once";
}

INSTANTIATE_TEST_SUITE_P(Roads, LoginBurst,
                         ::testing::Values(BurstRoad{"Binary", "rajadab", 0}, BurstRoad{"ApiLogin", "rajadah", 1},
                                           BurstRoad{"Basic", "rajadac", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    for (size_t k = 0; k < 4; ++k)
      text += i + k <= bytes.size() ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return text;
}

// The right password followed by a zero byte and more, on the binary port: the text
// arrives whole (the client's own writer stops at a zero byte, so the test writes it into
// the call's form) and is refused.
std::string BinaryLoginWithZero(int32_t port, const std::string& user, const std::string& password,
                                const std::string& tail) {
  ClaimedTags claimed({{"client_wsid", "zero-" + user}});
  const std::string marked = password + "\x01" + tail;
  TqelRecordset parameters(TStructureKind::kParameters);
  FillLoginParameters(parameters, user, marked);
  std::string form = parameters.SaveToString();
  const size_t at = form.find(marked);
  if (at == std::string::npos) return "error: the test found no password in the call's form";
  form[at + password.size()] = '\0';
  TqelRecordset sent(TStructureKind::kParameters);
  sent.LoadFromString(form);
  sent.SetName("qelsystem.users.login");
  std::string error;
  SendLogin(port, sent, error);
  return error.empty() ? "logged in" : "error: " + error;
}

// A credential is compared as all of its bytes on every road: a zero byte, or a character
// the server's encoding cannot hold (which would become "?", the stored password's own
// last character), refuses the login; the right password still logs in on each road.
TEST_F(LoginRoadsTest, ACredentialIsAllOfItsBytesOnEveryRoad) {
  const auto basic = [](const std::string& credentials) {
    return Curl("/api/sample/customers/list?$format=json", {"-H", "Authorization: Basic " + Base64(credentials)});
  };
  const auto api_login = [](const std::string& credentials) {
    return Curl("/api/login", {"-H", "QEL-Authorization: " + credentials});
  };
  // Each refusal opens a wait: the right password is tried again once it is over.
  const auto eventually = [](const std::function<HttpReply()>& call) {
    HttpReply reply;
    for (int i = 0; i < 100; ++i) {
      reply = call();
      if (reply.body.find("Too many failed logins") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return reply;
  };
  const std::string wide = "pw-q\xC4\x81";  // "pw-q" and a letter outside the encoding
  EXPECT_EQ(basic("inteiro:" + wide).status, 401);
  EXPECT_EQ(eventually([&] { return api_login("inteiro/" + wide); }).status, 401);
  EXPECT_EQ(eventually([&] { return basic(std::string("inteiro:pw-q?\0x", 15)); }).status, 401);
  EXPECT_EQ(eventually([&] { return basic("inteiro:pw-q?"); }).status, 200);
  EXPECT_EQ(eventually([&] { return api_login("inteiro/pw-q?"); }).status, 200);

  const auto binary = [](const std::function<std::string()>& call) {
    std::string answer;
    for (int i = 0; i < 100; ++i) {
      answer = call();
      if (answer.find("Aguarde") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return answer;
  };
  const std::string zero =
      binary([] { return BinaryLoginWithZero(sample_->Port(), "inteiro", "pw-q?", "anything"); });
  EXPECT_EQ(zero.rfind("error: ", 0), 0u) << zero;
  EXPECT_NE(zero.find("Senha inv"), std::string::npos) << zero;
  const std::string ticket = binary([] { return LoginTicket(sample_->Port(), "zero-right", "inteiro", "pw-q?"); });
  EXPECT_EQ(ticket.rfind("error: ", 0), std::string::npos) << ticket;
}

// Logins with the right password while the security library is rewritten in place over
// and over (a reader may meet it half written or between versions): a login the library
// could not serve is not possible now (503 over HTTP), never refused as a wrong password
// (401) nor counted, so no later try is made to wait; once the rewrites end, logins pass.
TEST_F(LoginRoadsTest, LoginsWhileTheSecurityLibraryIsRewrittenAreNeverRefused) {
  constexpr int kRewrites = 12;
  constexpr int kMostLogins = 240;
  const std::string library = sample_->Folder().Path() + "/castelwyn.qel";
  const std::string bytes = testing::ReadFile(library);
  ASSERT_FALSE(bytes.empty());
  std::atomic<bool> rewriting{true};
  std::thread writer([&] {
    for (int i = 0; i < kRewrites; ++i) {
      {
        std::ofstream out(library, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
        out.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        out.write(bytes.data() + bytes.size() / 2, static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    rewriting = false;
  });
  std::vector<std::string> refused;
  int logins = 0;
  int unavailable = 0;
  for (; logins < kMostLogins && rewriting; ++logins) {
    if (logins % 2 == 0) {
      const HttpReply reply = Curl("/api/login", {"-H", "QEL-Authorization: recarga/pw-recarga-9"});
      if (reply.status == 503) ++unavailable;
      if (reply.status != 200 && reply.status != 503) refused.push_back(std::to_string(reply.status) + " " + reply.body);
    } else {
      const std::string ticket = LoginTicket(sample_->Port(), "recarga-desk", "recarga", "pw-recarga-9");
      if (ticket.find("Aguarde") != std::string::npos || ticket.find("Senha inv") != std::string::npos)
        refused.push_back(ticket);
    }
  }
  writer.join();
  std::printf("%d logins during %d rewrites, %d not possible now\n", logins, kRewrites, unavailable);
  std::string examples;
  for (size_t i = 0; i < refused.size() && i < 5; ++i) examples += "\n  " + refused[i];
  EXPECT_TRUE(refused.empty()) << refused.size() << " refused:" << examples;
  HttpReply after;
  for (int i = 0; i < 100; ++i) {
    after = Curl("/api/login", {"-H", "QEL-Authorization: recarga/pw-recarga-9"});
    if (after.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(after.status, 200) << after.body;
}

}  // namespace
}  // namespace qel::test
