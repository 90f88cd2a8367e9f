// The broker's locator answers, over UDP on its base port and in "QLLS" packages on its
// TCP port: the library files it holds, the redirects of "locations.ini" (read anew for
// every question) and names that try to leave its folders. One broker serves the suite.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/broker_fixture.h"
#include "foundation/udp.h"
#include "wire/client_conn.h"
#include "wire/locator.h"
#include "wire/locator_text.h"
#include "wire/package.h"
#include "wire/package_reader.h"
#include "wire/package_writer.h"

namespace qel::test {
namespace {

class LocatorServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new BrokerFolder("log_level=1\nPriority=7\n");
    fs::copy_file(QEL_SAMPLE_LIBRARY, fs::path(folder_->Path()) / "sample.qel");
    fs::create_directories(fs::path(folder_->Path()) / "files");
    testing::WriteFile(fs::path(folder_->Path()) / "files" / "readme.txt", "hello");
    testing::WriteFile(fs::path(folder_->Path()) / "secret.qel", "not in files/");
    port_ = FreePort();
    broker_ = folder_->Start({"-PORT", std::to_string(port_), "-NOMSG", "-NOINIT"}).release();
    ASSERT_TRUE(folder_->WaitForLine("BROKER_STARTED")) << folder_->Stderr();
    ASSERT_TRUE(folder_->WaitForLine("LOCATOR_STARTED:" + std::to_string(port_)));
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete folder_;
  }
  void TearDown() override { fs::remove(fs::path(folder_->Path()) / "locations.ini"); }

  static void Locations(const std::string& text) {
    testing::WriteFile(fs::path(folder_->Path()) / "locations.ini", text);
  }

  // The datagram answer to the question; the questions in `unanswered` go first, and as
  // the service answers in order, the first answer that comes must be this one's.
  static std::string AskUdp(const std::string& question,
                            const std::vector<std::string>& unanswered = {}) {
    TUdp udp;
    udp.SetPort(static_cast<uint16_t>(port_));
    udp.SetTimeOut(kPatienceMs);
    for (const auto& text : unanswered) {
      TUdpMsg message;
      message.SetAddress("127.0.0.1");
      message.SetText(text);
      udp.Send(message);
    }
    TUdpMsg message;
    message.SetAddress("127.0.0.1");
    message.SetText(question);
    udp.Send(message);
    const auto reply = udp.Receive();
    return reply ? reply->Text() : "(no answer)";
  }

  static std::string AskTcp(const std::string& question) {
    TClientConn conn("127.0.0.1:" + std::to_string(port_), true);
    TqelPackage package(conn);
    TqelPackageWriter writer(package);
    writer.WriteLocatorRequest(question);
    TqelPackageReader reader(package);
    std::string answer;
    reader.ReadTextMessage(answer);
    return answer;
  }

  // How many log lines hold the text, once that is at least `least` (the log is written
  // behind the answers) or the patience has run out.
  static int LinesHolding(const std::string& text, int least) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    for (;;) {
      int count = 0;
      for (const std::string& line : folder_->LogTexts())
        if (line.find(text) != std::string::npos) ++count;
      if (count >= least || std::chrono::steady_clock::now() >= deadline) return count;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static BrokerFolder* folder_;
  static TProcess* broker_;
  static int32_t port_;
};

BrokerFolder* LocatorServiceTest::folder_ = nullptr;
TProcess* LocatorServiceTest::broker_ = nullptr;
int32_t LocatorServiceTest::port_ = 0;

const std::string kNoAnswer = "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 missing 127.0.0.1#END#";

// The local addresses (hexadecimal, as /proc/net/udp shows them) of the datagram sockets
// bound to the port.
std::vector<std::string> UdpAddressesOn(int32_t port_number) {
  char port[8];
  std::snprintf(port, sizeof port, "%04X", static_cast<unsigned>(port_number));
  std::vector<std::string> bound;
  std::ifstream table("/proc/net/udp");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    const size_t colon = local.find(':');
    if (colon != std::string::npos && local.substr(colon + 1) == port) bound.push_back(local.substr(0, colon));
  }
  return bound;
}

// The same once the port has one (the service logs its start before it binds), or empty.
std::vector<std::string> UdpAddressesOnceBound(int32_t port) {
  std::vector<std::string> bound;
  for (int i = 0; i < 250 && (bound = UdpAddressesOn(port)).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return bound;
}

// The brokers of the tests run with QEL_LISTEN_ADDRESS=127.0.0.1: the locator's datagram
// socket is bound there, as the listener's is, and not on every address of the machine.
// The suite's broker forwards calls to workers; the one started here runs them itself.
TEST_F(LocatorServiceTest, TheLocatorListensOnTheAddressTheSettingsName) {
  EXPECT_EQ(UdpAddressesOnceBound(port_), std::vector<std::string>{"0100007F"}) << "port " << port_;
  EXPECT_NE(AskUdp("#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 sample 127.0.0.1#END#"), "(no answer)");

  BrokerFolder single("log_level=1\nmulti_process_mode=1\n");
  const int32_t port = FreePort();
  const std::unique_ptr<TProcess> broker = single.Start({"-PORT", std::to_string(port), "-NOMSG", "-NOINIT"});
  ASSERT_TRUE(single.WaitForLine("BROKER_STARTED")) << single.Stderr();
  ASSERT_TRUE(single.WaitForLine("LOCATOR_STARTED:" + std::to_string(port)));
  EXPECT_EQ(UdpAddressesOnceBound(port), std::vector<std::string>{"0100007F"}) << "port " << port;
}

TEST_F(LocatorServiceTest, UdpQuestionForALibraryHereIsAnsweredWithTheClientsAddress) {
  EXPECT_EQ(AskUdp("#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 sample 127.0.0.1#END#"),
            "#RESPONSE#LIBRARY 7%127.0.0.1#END#");
  EXPECT_EQ(AskUdp("#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 SAMPLE 127.0.0.1#END#"),
            "#RESPONSE#LIBRARY 7%127.0.0.1#END#");
  const std::string own = TUdp::GetLocalAddress().empty() ? "127.0.0.1" : TUdp::GetLocalAddress();
  EXPECT_EQ(AskUdp("#COMMAND#SERVER_IMPLEMENTS_LIBRARY_2 sample#END#"),
            "#RESPONSE#LIBRARY 7%" + own + "#END#");
  EXPECT_EQ(AskUdp("#COMMAND#SERVER_IMPLEMENTS_LIBRARY sample#END#"),
            "#RESPONSE#LIBRARY " + own + "#END#");
  EXPECT_EQ(AskUdp("#COMMAND#SERVER_IMPLEMENTS_FILES readme.txt#END#"),
            "#RESPONSE#FILES " + own + "#END#");
}

TEST_F(LocatorServiceTest, UdpQuestionsThatDoNotResolveHereGetNoAnswer) {
  const std::string answered = "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 sample 127.0.0.1#END#";
  EXPECT_EQ(AskUdp(answered,
                   {kNoAnswer, "not a question", "#COMMAND#UNKNOWN sample#END#",
                    "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 ../sample 127.0.0.1#END#",
                    "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 files/../sample 127.0.0.1#END#",
                    "#COMMAND#SERVER_IMPLEMENTS_FILES ../secret.qel#END#",
                    "#COMMAND#SERVER_IMPLEMENTS_FILES /etc/passwd#END#",
                    "#COMMAND#SERVER_IMPLEMENTS_FILES ..\\sample.qel#END#",
                    "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 sample#END#"}),
            "#RESPONSE#LIBRARY 7%127.0.0.1#END#");
}

TEST_F(LocatorServiceTest, UdpAnswersFollowTheRedirectsOfLocations) {
  struct Case {
    const char* locations;
    const char* question;
    const char* answer;
  };
  const Case cases[] = {
      {"[DEFAULT]\nany=10.0.0.5\n", "SERVER_IMPLEMENTS_LIBRARY_3 missing 127.0.0.1",
       "#RESPONSE#LIBRARY 10.0.0.5#END#"},
      {"[DEFAULT]\nany=10.0.0.5\n", "SERVER_IMPLEMENTS_LIBRARY_3 sample 127.0.0.1",
       "#RESPONSE#LIBRARY 10.0.0.5#END#"},
      {"[sample]\nany=srv2\n", "SERVER_IMPLEMENTS_LIBRARY_2 sample",
       "#RESPONSE#LIBRARY srv2#END#"},
      {"[DEFAULT]\nany=10.0.0.5\nsample=client\n",
       "SERVER_IMPLEMENTS_LIBRARY_3 sample 127.0.0.1", "#RESPONSE#LIBRARY 7%127.0.0.1#END#"},
      {"[shop]\nsales=10.9.9.9\n[DEFAULT]\nany=10.0.0.5\n",
       "SERVER_IMPLEMENTS_LIBRARY_3 sales::shop 127.0.0.1", "#RESPONSE#LIBRARY 10.9.9.9#END#"},
      {"[DEFAULT]\nany=files.example\n", "SERVER_IMPLEMENTS_FILES anything",
       "#RESPONSE#FILES files.example#END#"},
      {"[sample]\nany=127.0.0.1\n", "SERVER_IMPLEMENTS_LIBRARY_3 sample 127.0.0.1",
       "#RESPONSE#LIBRARY 7%127.0.0.1#END#"},
  };
  for (const auto& c : cases) {
    Locations(c.locations);
    EXPECT_EQ(AskUdp(std::string("#COMMAND#") + c.question + "#END#"), c.answer)
        << c.locations << c.question;
  }
}

TEST_F(LocatorServiceTest, ARedirectMayNameAServerWithItsPort) {
  Locations("[DEFAULT]\nany=127.0.0.1:" + std::to_string(port_) + "\n");
  EXPECT_EQ(AskUdp("#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 sample 127.0.0.1#END#"),
            "#RESPONSE#LIBRARY 127.0.0.1:" + std::to_string(port_) + "#END#");
}

// The redirects of "locations.ini" for a library answer alike whichever way the question
// came, a section's own key first.
TEST_F(LocatorServiceTest, UdpAndQllsFollowTheSameRedirects) {
  struct Case {
    const char* locations;
    const char* question;
    const char* answer;
  };
  const Case cases[] = {
      {"[sales]\nsales=10.9.9.9\n", "SERVER_IMPLEMENTS_LIBRARY_2 sales",
       "#RESPONSE#LIBRARY 10.9.9.9#END#"},
      {"[sales]\nsales=10.9.9.9\nany=srv2\n", "SERVER_IMPLEMENTS_LIBRARY_2 sales",
       "#RESPONSE#LIBRARY 10.9.9.9#END#"},
      {"[shop]\nsales=10.9.9.9\n[DEFAULT]\nany=10.0.0.5\n",
       "SERVER_IMPLEMENTS_LIBRARY_3 sales::shop 127.0.0.1", "#RESPONSE#LIBRARY 10.9.9.9#END#"},
      {"[sample]\nsample=client\n[DEFAULT]\nany=10.0.0.5\n",
       "SERVER_IMPLEMENTS_LIBRARY_3 sample 127.0.0.1", "#RESPONSE#LIBRARY 7%127.0.0.1#END#"},
      {"[sales]\nany=srv2\n", "SERVER_IMPLEMENTS_LIBRARY_2 sales", "#RESPONSE#LIBRARY srv2#END#"},
      {"[DEFAULT]\nsales=srv3\n", "SERVER_IMPLEMENTS_LIBRARY_2 sales", "#RESPONSE#LIBRARY srv3#END#"},
  };
  for (const auto& c : cases) {
    Locations(c.locations);
    const std::string question = std::string("#COMMAND#") + c.question + "#END#";
    EXPECT_EQ(AskUdp(question), c.answer) << "UDP " << c.locations << c.question;
    EXPECT_EQ(AskTcp(question), c.answer) << "TCP " << c.locations << c.question;
  }
}

// Datagrams that are no question leave no line; a question's control characters are
// written escaped, so that it cannot start a line of its own; and however fast questions
// come, the lines they write in one second stay bounded.
TEST_F(LocatorServiceTest, OnlyQuestionsAreLoggedEscapedAndWithinABound) {
  const std::string sentinel = "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 sample 127.0.0.1#END#";
  const std::string answered = "#RESPONSE#LIBRARY 7%127.0.0.1#END#";
  std::vector<std::string> junk;
  for (int i = 0; i < 200; ++i) junk.push_back(std::string(1, static_cast<char>('a' + i % 26)));
  ASSERT_EQ(AskUdp(sentinel, junk), answered);
  for (const std::string& text : folder_->LogTexts()) {
    EXPECT_NE(text, "LOCATOR_REQUEST_RECV");
    EXPECT_EQ(text.rfind("LOCATOR_REQUEST_RECV_OK:#COMMAND#", 0) == 0 ||
                  text.rfind("LOCATOR_REQUEST_RECV", 0) != 0,
              true)
        << text;
  }

  // Waits out the bound's second so that the forged question is written, not counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string forged =
      "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 missing\r\n1-1 2026-01-01 00:00:00 FORGED_LINE\n"
      "FORGED_TOO 127.0.0.1#END#";
  ASSERT_EQ(AskUdp(sentinel, {forged}), answered);
  ASSERT_EQ(AskTcp(forged), "");
  EXPECT_EQ(LinesHolding("missing\\x0D\\x0A1-1 2026-01-01 00:00:00 FORGED_LINE\\x0AFORGED_TOO", 2), 2);
  for (const std::string& text : folder_->LogTexts()) EXPECT_NE(text.rfind("FORGED", 0), 0u) << text;

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> flood;
  for (int i = 0; i < 150; ++i) flood.push_back(LocatorQuestionText("SERVER_IMPLEMENTS_LIBRARY_3 flood" + std::to_string(i) + " 127.0.0.1"));
  ASSERT_EQ(AskUdp(sentinel, flood), answered);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(AskUdp(sentinel), answered);
  EXPECT_GE(LinesHolding("LOCATOR_REQUEST_LOG_SKIPPED:", 1), 1);
  const int flood_lines = LinesHolding(" flood", 1);
  EXPECT_GT(flood_lines, 0);
  EXPECT_LE(flood_lines, 20 * (seconds + 2));
}

TEST_F(LocatorServiceTest, QllsPackagesAreAnsweredWithTheSameRules) {
  struct Case {
    const char* locations;
    std::string question;
    std::string answer;
  };
  const Case cases[] = {
      {"", "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 sample 127.0.0.1#END#",
       "#RESPONSE#LIBRARY 7%127.0.0.1#END#"},
      {"", kNoAnswer, ""},
      {"", "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 sample 127.0.0.1", ""},
      {"", "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 ../sample 127.0.0.1#END#", ""},
      // The plain library command looks no library up: only a redirect answers it.
      {"", "#COMMAND#SERVER_IMPLEMENTS_LIBRARY sample#END#", ""},
      {"[DEFAULT]\nany=srv9\n", "#COMMAND#SERVER_IMPLEMENTS_LIBRARY sample#END#",
       "#RESPONSE#LIBRARY srv9#END#"},
      {"[sample]\nany=srv2\n", "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_2 sample#END#",
       "#RESPONSE#LIBRARY srv2#END#"},
      // `local` counts only for a local name or the reference network.
      {"[sample]\nlocal=10.1.1.1\nany=srv2\n",
       "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 sample 127.0.0.1#END#", "#RESPONSE#LIBRARY srv2#END#"},
      {"[sample]\nlocal=192.168.1.77\nany=srv2\n",
       "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 sample 127.0.0.1#END#",
       "#RESPONSE#LIBRARY 192.168.1.77#END#"},
      {"[sample]\nlocal=localhost\nany=srv2\n",
       "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 sample 127.0.0.1#END#",
       "#RESPONSE#LIBRARY 7%127.0.0.1#END#"},
      {"", "#COMMAND#SERVER_IMPLEMENTS_FILES ../secret.qel#END#", ""},
  };
  for (const auto& c : cases) {
    Locations(c.locations);
    EXPECT_EQ(AskTcp(c.question), c.answer) << c.locations << c.question;
  }
  Locations("");
  // The client's own query appends the address it used, which the answer gives back.
  const std::string server = "127.0.0.1:" + std::to_string(port_);
  std::string answer;
  uint64_t expiry = 1;
  ASSERT_TRUE(QueryLocatorServer(server, "SERVER_IMPLEMENTS_LIBRARY_3 sample", answer, expiry));
  EXPECT_EQ(answer, server);
  EXPECT_EQ(expiry, 0u);
}

}  // namespace
}  // namespace qel::test
