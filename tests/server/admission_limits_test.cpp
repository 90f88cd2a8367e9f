/*
 * Checks admission at three levels: slots that separate processes share under a string key, rules
 * read from an ini file, and a count of running calls per method. Slots and places are held
 * through owning pointers, so a test gives one back by destroying its pointer and reads a refusal
 * as null. The config tests rewrite the ini file between calls to RuleFor and compare the answers.
 * Several tests hold their earlier slots or places on purpose, because the next expectation
 * depends on them still being taken.
 */
#include "server/workers/admission_limits.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_folder.h"

namespace qel {
namespace {

using testing::TempFolder;

// Slots are visible to other processes, so the process id keeps two runs on one machine from
// taking each other's units. The word keeps the tests of one run apart.
std::string UniqueKey(const std::string& what) {
  return "test_" + std::to_string(::getpid()) + "_" + what;
}

TEST(AdmissionSlot, LimitBoundsTheUnitsHeldAtOnceAndAReleasedUnitIsTakenAgain) {
  const std::string key = UniqueKey("bound");
  auto first = TAdmissionSlot::Take(key, 2, {}, 100);
  auto second = TAdmissionSlot::Take(key, 2, {}, 100);
  ASSERT_TRUE(first && second);
  // Two holders of one key must have different unit numbers; the same number twice would mean one
  // unit was given out twice.
  EXPECT_NE(first->Unit(), second->Unit());
  EXPECT_EQ(TAdmissionSlot::Take(key, 2, {}, 50), nullptr);
  // Another limit is another file.
  EXPECT_NE(TAdmissionSlot::Take(UniqueKey("other"), 1, {}, 50), nullptr);
  // The number has to be read before the reset destroys the slot. As second still holds the other
  // of the two units, the freed one is the only unit that the next Take can return.
  const int32_t freed = first->Unit();
  first.reset();
  auto again = TAdmissionSlot::Take(key, 2, {}, 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Unit(), freed);
}

TEST(AdmissionSlot, WaitEndsWhenCancelled) {
  const std::string key = UniqueKey("cancel");
  auto held = TAdmissionSlot::Take(key, 1, {}, 100);
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  // The held slot keeps the only unit busy, so this Take can't succeed. A timeout would also give
  // null, so the elapsed time tells the two apart: under 10 seconds means that the callback, not
  // the 60-second wait, ended it.
  EXPECT_EQ(TAdmissionSlot::Take(key, 1, [] { return true; }, 60000), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// SIGKILL runs no destructors, so the child never releases its slot itself. The unit can come back
// only if holding it ends with the process.
TEST(AdmissionSlot, UnitOfAKilledHolderComesBack) {
  const std::string key = UniqueKey("killed");
  int ready[2];
  // The pipe is made before the fork so that both processes share it. The parent's read then
  // blocks until the child has finished its Take.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto slot = TAdmissionSlot::Take(key, 1, {}, 1000);
    const char byte = slot ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    // pause returns after a handled signal, hence the loop. The child must neither leave this
    // scope, which would release the slot, nor return into the test runner.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // With the parent's own write end closed, a child that dies before writing makes the read return
  // 0 instead of blocking forever.
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, '1');
  EXPECT_EQ(TAdmissionSlot::Take(key, 1, {}, 50), nullptr);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // waitpid has returned by now, so the holder is really gone; kill alone only sends the signal.
  EXPECT_NE(TAdmissionSlot::Take(key, 1, {}, 5000), nullptr);
}

TEST(AdmissionConfig, RulesFollowTheFileAsItChanges) {
  TempFolder folder;
  const std::string path = folder.Path() + "/qelServerMethodCfg.ini";
  // The config is built while its file doesn't exist yet, and the same object must pick the file
  // up once it is written.
  TAdmissionConfig config(path);
  EXPECT_EQ(config.RuleFor("lib.obj.run").limit, 0);  // no file: no limit
  testing::WriteFile(path,
                     "[LIB.OBJ.RUN]\nconcurrency=3\nintent=2\n"
                     "[lib.obj.grouped]\ngroup=Shared\nconcurrency=9\n"
                     "[lib.obj.unbounded]\ngroup=nolimit\n"
                     "[shared]\nconcurrency=1\n");
  // The section is written in capitals and still answers for the lowercase method name. In the
  // same way group=Shared finds [shared], while the rule keeps the spelling given in the method's
  // section.
  TAdmissionRule rule = config.RuleFor("lib.obj.run");
  EXPECT_EQ(rule.limit, 3);
  EXPECT_EQ(rule.intent, 2);
  EXPECT_EQ(rule.group, "");
  rule = config.RuleFor("lib.obj.grouped");
  EXPECT_EQ(rule.group, "Shared");
  EXPECT_EQ(rule.limit, 1);  // the group's, not the method's own
  // The group nolimit needs no section of its own and gives INT32_MAX, unlike the 0 returned when
  // there is no file.
  EXPECT_EQ(config.RuleFor("lib.obj.unbounded").limit, INT32_MAX);
  // Puts time between the two writes so that their modification times can differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  testing::WriteFile(path, "[lib.obj.run]\nconcurrency=5\n");
  EXPECT_EQ(config.RuleFor("lib.obj.run").limit, 5);
  // The new file has no intent line, so the earlier 2 must be gone: a changed file replaces the
  // old rules and isn't merged into them.
  EXPECT_EQ(config.RuleFor("lib.obj.run").intent, 0);
}

// Within its recheck interval a config answers from its last look at the file, whatever
// happened to the file meanwhile; a config without one follows every change.
TEST(AdmissionConfig, RecheckIntervalHoldsTheLastLook) {
  TempFolder folder;
  const std::string path = folder.Path() + "/qelServerMethodCfg.ini";
  testing::WriteFile(path, "[lib.obj.run]\nconcurrency=3\nintent=2\n");
  // 600000 ms is ten minutes, far longer than the test runs, so this config looks at the file
  // once.
  TAdmissionConfig held(path, 600000);
  TAdmissionConfig followed(path);
  // This read has to come before the rewrite, as it is the look whose answer the config then
  // keeps.
  EXPECT_EQ(held.RuleFor("lib.obj.run").limit, 3);
  EXPECT_EQ(followed.RuleFor("lib.obj.run").limit, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  testing::WriteFile(path, "[lib.obj.run]\nconcurrency=7\n");
  const TAdmissionRule rule = held.RuleFor("lib.obj.run");
  EXPECT_EQ(rule.limit, 3);
  EXPECT_EQ(rule.intent, 2);
  EXPECT_EQ(followed.RuleFor("lib.obj.run").limit, 7);
  std::filesystem::remove(path);
  EXPECT_EQ(held.RuleFor("lib.obj.run").limit, 3);
  EXPECT_EQ(followed.RuleFor("lib.obj.run").limit, 0);
}

// Threads that read the rules before a change read the new ones once the interval has
// passed, and two configs read in turn on one thread each answer from their own file.
TEST(AdmissionConfig, EveryThreadSeesAChangeAfterTheIntervalAndEachConfigItsOwnFile) {
  TempFolder folder;
  const std::string first = folder.Path() + "/first.ini";
  const std::string second = folder.Path() + "/second.ini";
  testing::WriteFile(first, "[lib.obj.run]\nconcurrency=3\n");
  testing::WriteFile(second, "[lib.obj.run]\nconcurrency=4\n");
  TAdmissionConfig one(first, 20);
  TAdmissionConfig two(second, 20);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(one.RuleFor("lib.obj.run").limit, 3);
    EXPECT_EQ(two.RuleFor("lib.obj.run").limit, 4);
  }
  constexpr int kThreads = 4;
  std::atomic<int> before{0};
  std::atomic<bool> changed{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread reads the old limit before it reports in, so whatever it may have kept from
      // that read is already stale when the file changes. Mismatches are counted here and checked
      // on the main thread after the joins.
      if (one.RuleFor("lib.obj.run").limit != 3) ++wrong;
      ++before;
      while (!changed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Bounded: the interval is 20 ms; the new rules are seen well within 5 s.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (one.RuleFor("lib.obj.run").limit != 8) {
        if (std::chrono::steady_clock::now() > deadline) {
          ++wrong;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (two.RuleFor("lib.obj.run").limit != 4) ++wrong;
    });
  }
  while (before.load() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  testing::WriteFile(first, "[lib.obj.run]\nconcurrency=8\n");
  changed = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // 30 ms outlasts the 20 ms interval, so the main thread, which last read 3, must get 8 too.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(one.RuleFor("lib.obj.run").limit, 8);
  EXPECT_EQ(two.RuleFor("lib.obj.run").limit, 4);
}

TEST(AdmittedCalls, CountsCallsInUpToTheMostWithoutCaseAndNeverTheRefusedOnes) {
  TAdmittedCalls calls;
  std::vector<std::unique_ptr<TAdmittedCalls::TPlace>> places;
  for (const char* method : {"lib.obj.run", "LIB.OBJ.RUN", "Lib.Obj.Run", "lib.obj.RUN"})
    places.push_back(calls.Enter(method, 4));
  for (const auto& place : places) EXPECT_NE(place, nullptr);
  // Refused calls must leave no trace: after two refusals the count is still 4, not 6.
  EXPECT_EQ(calls.Enter("lib.obj.run", 4), nullptr);
  EXPECT_EQ(calls.Enter("lib.obj.run", 4), nullptr);
  EXPECT_EQ(calls.Count("lib.obj.run"), 4);
  // Another method has a count of its own.
  EXPECT_NE(calls.Enter("lib.obj.other", 4), nullptr);
  // The place from the line above was a temporary, destroyed at the end of its statement, so the
  // count is back at 0.
  EXPECT_EQ(calls.Count("lib.obj.other"), 0);
  places.pop_back();
  EXPECT_EQ(calls.Count("LIB.OBJ.RUN"), 3);
  auto again = calls.Enter("lib.obj.run", 4);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(calls.Enter("lib.obj.run", 4), nullptr);
  places.clear();
  again.reset();
  EXPECT_EQ(calls.Count("lib.obj.run"), 0);
}

// Calls that come at the same moment: exactly the most get in, whoever comes first.
TEST(AdmittedCalls, CallsArrivingTogetherRefuseOnlyThoseBeyondTheMost) {
  constexpr int kCallers = 12;
  constexpr int kMost = 4;
  for (int round = 0; round < 20; ++round) {
    TAdmittedCalls calls;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Sized before the threads start, so each caller writes its own element and the vector never
    // reallocates under them.
    std::vector<std::unique_ptr<TAdmittedCalls::TPlace>> places(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        places[static_cast<size_t>(i)] = calls.Enter("lib.obj.run", kMost);
      });
    }
    while (ready.load() < kCallers) std::this_thread::yield();
    go.store(true);
    for (std::thread& caller : callers) caller.join();
    // The places are still held here, so 4 of the 12 pointers are set and the count must agree
    // with them.
    EXPECT_EQ(std::count_if(places.begin(), places.end(), [](const auto& place) { return place != nullptr; }),
              kMost);
    EXPECT_EQ(calls.Count("lib.obj.run"), kMost);
  }
}

TEST(AdmissionKey, GroupNameFollowsTheInstanceNumber) {
  // Only the text from the first underscore on is compared, so the number before it may vary. A
  // key without an underscore would make substr throw.
  EXPECT_EQ(AdmissionKey("g").substr(AdmissionKey("g").find('_')), "_CGRP_g");
  EXPECT_EQ(AdmissionKey("").substr(AdmissionKey("").find('_')), "_CGRP_");
}

}  // namespace
}  // namespace qel
