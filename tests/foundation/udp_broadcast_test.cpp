// Broadcasts need a network of their own: the fixture makes two network namespaces
// joined by a veth pair and creates each socket inside one of them, so that nothing
// is ever sent on the machine's own network. Skipped unless run as root with `ip`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/os_error.h"
#include "foundation/process.h"
#include "foundation/udp.h"

namespace qel {
namespace {

constexpr int kCommandWait = 10000;  // ms for one `ip` command
constexpr int kAttempts = 50;        // broadcasts tried while the link comes up...
constexpr int kAttemptWait = 200;    // ...each waiting this many ms for its datagram

// Runs `ip` with the arguments; true when it ends with code 0.
bool Ip(const std::vector<std::string>& arguments) {
  try {
    TProcess ip("ip", "", -1, false, arguments);
    return ip.WaitFor(kCommandWait) == TProcess::WaitResult::kObject0 && ip.ExitCode() == 0;
  } catch (const EOSError&) {
    return false;
  }
}

// A TUdp whose socket lives in the named namespace, or nullptr when the namespace
// could not be entered (then nothing was created anywhere).
std::unique_ptr<TUdp> UdpInNamespace(const std::string& name) {
  std::unique_ptr<TUdp> udp;
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat wanted {};
    const bool entered = ::fstat(fd, &wanted) == 0 && ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    struct stat current {};
    if (!entered || ::stat("/proc/thread-self/ns/net", &current) != 0) return;
    if (current.st_ino != wanted.st_ino || current.st_dev != wanted.st_dev) return;
    udp = std::make_unique<TUdp>();
  }).join();
  return udp;
}

class UdpBroadcast : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!Ip({"-V"})) GTEST_SKIP() << "needs the ip tool";
    const std::string suffix = std::to_string(::getpid());
    sender_ns_ = "qeludpA" + suffix;
    receiver_ns_ = "qeludpB" + suffix;
    if (!Ip({"netns", "add", sender_ns_})) GTEST_SKIP() << "cannot make network namespaces";
    ASSERT_TRUE(Ip({"netns", "add", receiver_ns_}));
    ASSERT_TRUE(Ip({"-n", sender_ns_, "link", "add", "vA", "type", "veth", "peer", "name", "vB",
                    "netns", receiver_ns_}));
    ASSERT_TRUE(Ip({"-n", sender_ns_, "addr", "add", "10.199.0.1/24", "dev", "vA"}));
    ASSERT_TRUE(Ip({"-n", receiver_ns_, "addr", "add", "10.199.0.2/24", "dev", "vB"}));
    ASSERT_TRUE(Ip({"-n", sender_ns_, "link", "set", "vA", "up"}));
    ASSERT_TRUE(Ip({"-n", receiver_ns_, "link", "set", "vB", "up"}));
    // 255.255.255.255 leaves by the default route.
    ASSERT_TRUE(Ip({"-n", sender_ns_, "route", "add", "default", "dev", "vA"}));
  }

  void TearDown() override {
    if (!sender_ns_.empty()) Ip({"netns", "del", sender_ns_});
    if (!receiver_ns_.empty()) Ip({"netns", "del", receiver_ns_});
  }

  std::string sender_ns_;
  std::string receiver_ns_;
};

TEST_F(UdpBroadcast, MessageWithoutAddressIsBroadcastOnThePort) {
  auto receiver = UdpInNamespace(receiver_ns_);
  auto sender = UdpInNamespace(sender_ns_);
  ASSERT_NE(receiver, nullptr);
  ASSERT_NE(sender, nullptr);
  receiver->Bind();
  sender->SetPort(receiver->LocalPort());
  receiver->SetTimeOut(kAttemptWait);

  TUdpMsg question;
  question.SetText("who serves?");
  std::unique_ptr<TUdpMsg> received;
  for (int attempt = 0; attempt < kAttempts && !received; ++attempt) {
    try {
      sender->Send(question);
    } catch (const EOSError&) {
      // The veth link may not carry packets yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(kAttemptWait));
      continue;
    }
    received = receiver->Receive();
  }
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(question.PeerAddressText(), "255.255.255.255");
  EXPECT_EQ(question.PeerPort(), receiver->LocalPort());
  EXPECT_EQ(received->Text(), "who serves?");
  EXPECT_EQ(received->PeerAddressText(), "10.199.0.1");

  // The answer goes straight back to the one who asked.
  received->SetText("here");
  receiver->Send(*received);
  sender->SetTimeOut(kAttempts * kAttemptWait);
  auto answer = sender->Receive();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Text(), "here");
  EXPECT_EQ(answer->PeerAddressText(), "10.199.0.2");
}

}  // namespace
}  // namespace qel
