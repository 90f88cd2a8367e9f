// The locator's broadcast, answered by responders inside a network namespace of the
// test's own: the question leaves the client's namespace on port 6015 and the answers
// come back to it. Skipped unless run as root with `ip`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "foundation/os_error.h"
#include "foundation/udp.h"
#include "wire/client_settings_fixture.h"
#include "wire/location_cache.h"
#include "wire/locator.h"
#include "wire/net_namespace_fixture.h"

namespace qel {
namespace {

constexpr int kProbes = 50;      // probes sent while the link comes up...
constexpr int kProbeWait = 200;  // ...each some ms apart
constexpr char kProbe[] = "probe";

// Listens on the locator port inside its namespace until stopped; answers every datagram
// that is not a probe with the answers given, one datagram each.
class Responder {
 public:
  Responder(const std::string& name, std::vector<std::string> answers)
      : answers_(std::move(answers)), thread_(name, [this] { Serve(); }) {}
  ~Responder() { Stop(); }

  void Stop() {
    stop_ = true;
    thread_.Join();
  }
  bool Entered() { return thread_.Entered(); }
  bool SawProbe() const { return saw_probe_; }
  std::vector<std::string> Questions() {
    const std::lock_guard lock(mutex_);
    return questions_;
  }

 private:
  void Serve() {
    TUdp udp;
    udp.SetPort(kLocatorPort);
    udp.SetTimeOut(100);
    udp.Bind();
    for (int pass = 0; pass < 600 && !stop_; ++pass) {  // at most a minute
      auto message = udp.Receive();
      if (!message) continue;
      if (message->Text() == kProbe) {
        saw_probe_ = true;
        continue;
      }
      {
        const std::lock_guard lock(mutex_);
        questions_.push_back(message->Text());
      }
      for (const std::string& answer : answers_) {
        message->SetText(answer);
        udp.Send(*message);
      }
    }
  }

  std::vector<std::string> answers_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> saw_probe_{false};
  std::mutex mutex_;
  std::vector<std::string> questions_;
  test::NamespaceThread thread_;
};

class LocatorBroadcast : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLocationCache();
    const std::string skip = pair_.Make();
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
  void TearDown() override { ClearLocationCache(); }

  // Broadcasts probes from the client's namespace until the responder hears one.
  void WaitForLink(Responder& responder) {
    test::NamespaceThread prober(pair_.First(), [&] {
      TUdp udp;
      udp.SetPort(kLocatorPort);
      TUdpMsg probe;
      probe.SetText(kProbe);
      for (int i = 0; i < kProbes && !responder.SawProbe(); ++i) {
        try {
          udp.Send(probe);
        } catch (const EOSError&) {
          // The link may not carry packets yet.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kProbeWait));
      }
    });
    prober.Join();
    ASSERT_TRUE(prober.Entered());
    ASSERT_TRUE(responder.SawProbe());
  }

  // Runs LocateLibrary inside the client's namespace; the address, or the error text.
  std::string LocateFromClient(const std::string& name) {
    std::string result;
    test::NamespaceThread client(pair_.First(), [&] {
      try {
        result = LocateLibrary(name);
      } catch (const Exception& error) {
        result = "error: " + error.Message();
      }
    });
    client.Join();
    EXPECT_TRUE(client.Entered());
    return result;
  }

  test::NamespacePair pair_{"qelloc", "10.199.1"};
  test::ClientSettingsScope settings_;  // no forced locator servers
};

TEST_F(LocatorBroadcast, LowestPriorityTextWinsAndIsCached) {
  Responder responder(pair_.Second(), {"not an answer", "#RESPONSE#LIBRARY 1%10.199.1.9#END#",
                                       "#RESPONSE#LIBRARY 0%10.199.1.8#END#"});
  ASSERT_TRUE(responder.Entered());
  WaitForLink(responder);

  EXPECT_EQ(LocateFromClient("erp!reports"), "10.199.1.8");
  responder.Stop();
  EXPECT_EQ(responder.Questions(),
            std::vector<std::string>{"#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 erp#END#"});
  EXPECT_EQ(TLocationCache::Instance().Find("SERVER_IMPLEMENTS_LIBRARY_3 erp"), "0%10.199.1.8");
  // The next question is answered from the cache: nobody listens any more.
  EXPECT_EQ(LocateFromClient("erp"), "10.199.1.8");
}

TEST_F(LocatorBroadcast, QuestionNobodyAnswersIsNotFound) {
  Responder responder(pair_.Second(), {});
  ASSERT_TRUE(responder.Entered());
  WaitForLink(responder);

  EXPECT_EQ(LocateFromClient("erp"), "error: " + Ansi("Servidor para serviço erp não encontrado"));
  responder.Stop();
  EXPECT_EQ(responder.Questions().size(), 1u);
}

}  // namespace
}  // namespace qel
