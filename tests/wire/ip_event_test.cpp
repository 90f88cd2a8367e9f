// The event channel: a message reaches the target registered under its name, in this
// process or another, and its answer comes back; unknown targets, full channels and
// names left behind by dead processes.
#include "wire/ip_event.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/exception.h"
#include "platform/shared_memory.h"

namespace qel {
namespace {

// A channel of this test process alone.
std::string Suffix(const std::string& what) {
  return "_TEST_" + what + "_" + std::to_string(::getpid());
}

struct RemoveBlock {
  std::string suffix;
  ~RemoveBlock() { platform::TSharedMemory::Remove("Global\\QEL_IPC_SHAREDDATA_1" + suffix); }
};

TEST(IPEvent, AMessageReachesItsTargetAndTheAnswerComesBack) {
  const RemoveBlock remove{Suffix("ROUND")};
  TIPEvent target(remove.suffix);
  target.SetOnMessage([](TIPEvent&, int32_t id, int32_t& answer, int32_t& argument, int32_t&) {
    answer = id + argument;
    argument = -1;
  });
  target.Register("TARVELL/TEST/1.0");
  TIPEvent sender(remove.suffix);
  int32_t argument = 5;
  int32_t answer = 0;
  sender.SendMessage("TARVELL/TEST/1.0", 20003, argument, answer);
  EXPECT_EQ(answer, 20008);
  EXPECT_EQ(argument, -1);
}

TEST(IPEvent, ATargetInAnotherProcessAnswers) {
  const RemoveBlock remove{Suffix("FORK")};
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    TIPEvent target(remove.suffix);
    std::atomic<bool> done{false};
    target.SetOnMessage([&](TIPEvent&, int32_t id, int32_t& answer, int32_t&, int32_t&) {
      answer = id * 2;
      done = true;
    });
    target.Register("TARVELL/CHILD/1.0");
    (void)!::write(ready[1], "r", 1);
    for (int i = 0; i < 1000 && !done; ++i) ::usleep(10000);
    ::usleep(100000);  // the answer is written after the handler
    ::_exit(done ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  TIPEvent sender(remove.suffix);
  int32_t argument = 0;
  int32_t answer = 0;
  sender.SendMessage("TARVELL/CHILD/1.0", 21, argument, answer);
  EXPECT_EQ(answer, 42);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(IPEvent, UnknownTargetsAndFullTablesAreRefused) {
  const RemoveBlock remove{Suffix("REFUSE")};
  TIPEvent sender(remove.suffix);
  try {
    sender.Send("TARVELL/NOBODY/1.0", 1);
    FAIL() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "Target not found");
  }
  std::vector<std::unique_ptr<TIPEvent>> targets;
  for (int32_t i = 0; i < TIPEvent::kTargets; ++i) {
    targets.push_back(std::make_unique<TIPEvent>(remove.suffix));
    targets.back()->Register("T" + std::to_string(i));
  }
  TIPEvent one_more(remove.suffix);
  try {
    one_more.Register("T-extra");
    FAIL() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "No more space for targets");
  }
  targets.front()->Register("");  // gives its slot back
  EXPECT_NO_THROW(one_more.Register("T-extra"));
}

TEST(IPEvent, ANameOf36CharactersFillsTheFieldAndStillMatches) {
  const RemoveBlock remove{Suffix("LONG")};
  const std::string name(36, 'N');
  TIPEvent target(remove.suffix);
  std::atomic<int32_t> heard{0};
  target.SetOnMessage([&](TIPEvent&, int32_t id, int32_t&, int32_t&, int32_t&) { heard = id; });
  target.Register(name);
  TIPEvent sender(remove.suffix);
  sender.Send(name, 7);
  EXPECT_EQ(heard.load(), 7);
}

}  // namespace
}  // namespace qel
