// The event channel: a message reaches the target registered under its name, in this
// process or another, and its answer comes back; unknown targets, full channels and
// names left behind by dead processes.
#include "wire/ip_event.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exception.h"
#include "foundation/little_endian.h"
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

// A sender gives up on a target that takes too long; the channel goes to the next sender.
// The first message's late answer must neither reach the second sender nor change the
// second message before the target reads it.
TEST(IPEvent, ALateAnswerNeverReachesTheNextSenderOfItsChannel) {
  const RemoveBlock remove{Suffix("LATE")};
  std::mutex lock;
  std::condition_variable changed;
  bool first_heard = false;
  bool release_first = false;
  TIPEvent target(remove.suffix);
  target.SetOnMessage([&](TIPEvent&, int32_t id, int32_t& answer, int32_t& argument, int32_t&) {
    if (id == 1) {
      std::unique_lock guard(lock);
      first_heard = true;
      changed.notify_all();
      changed.wait_for(guard, std::chrono::seconds(10), [&] { return release_first; });
      answer = 111;
      argument = 111;
      return;
    }
    answer = argument + 1000;
  });
  target.Register("TARVELL/SLOW/1.0");

  TIPEvent impatient(remove.suffix);
  impatient.SetAnswerWait(100);
  std::thread first([&] {
    try {
      impatient.Send("TARVELL/SLOW/1.0", 1);
      ADD_FAILURE() << "the slow answer came in time";
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message(), "Wait for target response failed");
    }
  });
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return first_heard; }));
  }
  first.join();  // gave up; its channel is free again

  TIPEvent patient(remove.suffix);
  int32_t argument = 7;
  int32_t answer = 0;
  std::thread second([&] { patient.SendMessage("TARVELL/SLOW/1.0", 2, argument, answer); });
  // The second message waits in the channel the first one had while the target is still
  // busy with the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard guard(lock);
    release_first = true;
  }
  changed.notify_all();
  second.join();
  EXPECT_EQ(answer, 1007);
  EXPECT_EQ(argument, 7);
}

// The slot holds 36 characters: a longer name would be cut and then answer for, or send
// to, another name with the same first 36 characters.
TEST(IPEvent, TargetNamesLongerThanTheSlotAreRefused) {
  const RemoveBlock remove{Suffix("TOOLONG")};
  const std::string base(36, 'L');
  TIPEvent target(remove.suffix);
  std::atomic<int32_t> heard{0};
  target.SetOnMessage([&](TIPEvent&, int32_t id, int32_t&, int32_t&, int32_t&) { heard = id; });
  for (const std::string& name : {base + "X", base + std::string(64, 'Y')}) {
    try {
      target.Register(name);
      ADD_FAILURE() << "registered " << name;
    } catch (const Exception& error) {
      EXPECT_TRUE(error.Message().starts_with("Target name too long")) << error.Message();
    }
  }
  target.Register(base);
  TIPEvent sender(remove.suffix);
  try {
    sender.Send(base + "Z", 9);
    ADD_FAILURE() << "a message went to a name longer than the slot";
  } catch (const Exception& error) {
    EXPECT_TRUE(error.Message().starts_with("Target name too long")) << error.Message();
  }
  EXPECT_EQ(heard.load(), 0);
  sender.Send(base, 3);
  EXPECT_EQ(heard.load(), 3);
}

// A child that registers the name and then waits to be killed.
pid_t StartTarget(const std::string& suffix, const std::string& name) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    TIPEvent target(suffix);
    target.Register(name);
    (void)!::write(ready[1], "r", 1);
    for (int i = 0; i < 6000; ++i) ::usleep(10000);
    ::_exit(0);
  }
  char c = 0;
  const bool registered = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ::close(ready[1]);
  return registered ? child : -1;
}

// Killed, not yet reaped: the process has ended, its pid still answers kill(pid, 0).
bool IsZombie(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    char state = 0;
    if (FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
      (void)!std::fscanf(stat, "%*d (%*[^)]) %c", &state);
      std::fclose(stat);
    }
    if (state == 'Z') return true;
    ::usleep(10000);
  }
  return false;
}

// A target killed hard keeps its entry until someone drops it. A message must never wait
// for it: the live target of the same name answers, and with none the message is refused
// at once.
TEST(IPEvent, EntriesOfEndedProcessesAreNeverAMessagesTarget) {
  const RemoveBlock remove{Suffix("ZOMBIE")};
  const pid_t first = StartTarget(remove.suffix, "TARVELL/GONE/1.0");
  ASSERT_GT(first, 0);
  // A live target of the same name registers after it, while it still runs.
  TIPEvent live(remove.suffix);
  std::atomic<int32_t> heard{0};
  live.SetOnMessage([&](TIPEvent&, int32_t id, int32_t&, int32_t&, int32_t&) { heard = id; });
  live.Register("TARVELL/GONE/1.0");
  const pid_t second = StartTarget(remove.suffix, "TARVELL/ALONE/1.0");
  ASSERT_GT(second, 0);
  ::kill(first, SIGKILL);
  ::kill(second, SIGKILL);
  ASSERT_TRUE(IsZombie(first));
  ASSERT_TRUE(IsZombie(second));

  TIPEvent sender(remove.suffix);
  sender.SetAnswerWait(5000);
  const auto started = std::chrono::steady_clock::now();
  sender.Send("TARVELL/GONE/1.0", 12);
  EXPECT_EQ(heard.load(), 12);
  try {
    sender.Send("TARVELL/ALONE/1.0", 13);
    ADD_FAILURE() << "a message went to a process that ended";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "Target not found");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // A target that ended never blocks its name's next registration.
  TIPEvent again(remove.suffix);
  again.SetOnMessage([&](TIPEvent&, int32_t id, int32_t&, int32_t&, int32_t&) { heard = id; });
  again.Register("TARVELL/ALONE/1.0");
  sender.Send("TARVELL/ALONE/1.0", 14);
  EXPECT_EQ(heard.load(), 14);
  ::waitpid(first, nullptr, 0);
  ::waitpid(second, nullptr, 0);
}

// An entry whose pid now belongs to another live process (this test's parent stands in
// for a process that took the pid again) is not that target.
TEST(IPEvent, AnEntryWhosePidWasTakenAgainIsNotItsTarget) {
  const RemoveBlock remove{Suffix("REUSED")};
  TIPEvent sender(remove.suffix);
  sender.SetAnswerWait(5000);
  {
    platform::TSharedMemory block("Global\\QEL_IPC_SHAREDDATA_1" + remove.suffix, TIPEvent::kBlockSize,
                                  platform::TSharedMemory::Mode::kOpen);
    uint8_t* target = block.Data() + 517;  // the first target's slot
    const std::string name = "TARVELL/REUSED/1.0";
    std::memcpy(target, name.data(), name.size());
    StoreInt32(target + 36, static_cast<int32_t>(::getppid()));
    StoreInt32(target + 40, 123456789);
  }
  const auto started = std::chrono::steady_clock::now();
  try {
    sender.Send("TARVELL/REUSED/1.0", 1);
    ADD_FAILURE() << "a message went to a process that never registered";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "Target not found");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace qel
