// The counters: numbers and blocks, the counter file byte for byte in both versions, the
// ranges reserved in the shared table, and what a restart after a lost flush hands out.
#include "server/counters/nsu_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/scratch_folder.h"

namespace qel {
namespace {

std::string FileBytes(const std::string& path) { return test::ReadFileBytes(path); }

// Least significant byte first, as the counter file stores its numbers: 300 becomes 2C 01 00 00.
std::string Int32Bytes(int32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// The QELSYS_COUNTERS table as the brokers of one database share it: the top reserved so
// far per counter name.
class SharedCounterTable : public TNsuRangeStore {
 public:
  // Answers the new top of the counter, so the caller owns the size numbers that end there. With
  // low 0 and size 100 the first call answers 100, for 1 to 100; a second call with size 200
  // answers 300, for 101 to 300. The low end matters only on a counter's first reservation.
  int32_t Reserve(const std::string& alias, const std::string& name, int32_t size,
                  int32_t low) override {
    std::lock_guard lock(mutex_);
    aliases.push_back(alias);
    sizes.push_back(size);
    auto it = tops.find(name);
    if (it == tops.end()) return tops[name] = low + size;
    return it->second += size;
  }
  void CopyCounters(const std::vector<std::pair<std::string, int32_t>>& counters) override {
    std::lock_guard lock(mutex_);
    // A table that already has counters is left as it is, because overwriting a top with a lower
    // one would let reserved numbers be given out again.
    if (!tops.empty()) return;
    for (const auto& [name, value] : counters) tops[name] = value;
  }

  // Managers may reserve from several threads at once; a test that reads the lists while a manager
  // could still be reserving takes this lock too.
  std::mutex mutex_;
  std::map<std::string, int32_t> tops;
  // One entry per reservation, in step with sizes, so the length of either list tells how often
  // the table was asked.
  std::vector<std::string> aliases;
  std::vector<int32_t> sizes;
};

// Shared by the tests of this program and not reset between them, so a test that passes FakeClock
// sets it first.
uint32_t fake_now = 1000;
uint32_t FakeClock() { return fake_now; }

// An answer is the first number of the block its step asked for; the rest of the block belongs to
// the caller.
struct StepCase {
  const char* name;
  std::vector<int32_t> steps;
  std::vector<int32_t> answers;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class CounterStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(CounterStepTest, StepsAnswerFreshBlocks) {
  test::ScratchFolder folder;
  TNsuManager manager(folder / "counters.nsulocal", 1, 0, 2147000000, nullptr);
  std::vector<int32_t> answers;
  for (int32_t step : GetParam().steps) answers.push_back(manager.GetNext("", "orders", step));
  EXPECT_EQ(answers, GetParam().answers);
}

// Step 0 takes one number, as does a negative one. After 1 and 2, a step of 5 answers 3 and takes
// 3 to 7, so the next answer is 8.
INSTANTIATE_TEST_SUITE_P(
    Steps, CounterStepTest,
    ::testing::Values(StepCase{"OneByOne", {0, 0, 0}, {1, 2, 3}},
                      StepCase{"BlockOfFive", {0, 0, 5, 0}, {1, 2, 3, 8}},
                      StepCase{"NegativeCountsAsOne", {0, -3, 0}, {1, 2, 3}},
                      StepCase{"BlockFirst", {10, 1, 0}, {1, 11, 12}}),
    [](const auto& info) { return info.param.name; });

// The low end itself is not handed out: a counter starts as if 500 had just been used, so its
// first number is 501. Another name starts there on its own.
TEST(NsuManager, NamesAreCaseBlindAndRangeLowIsTheStart) {
  test::ScratchFolder folder;
  TNsuManager manager(folder / "counters.nsulocal", 1, 500, 1000, nullptr);
  EXPECT_EQ(manager.GetNext("", "Orders", 0), 501);
  EXPECT_EQ(manager.GetNext("", "ORDERS", 0), 502);
  EXPECT_EQ(manager.GetNext("", "other", 0), 501);
}

// The high end, 3, is still handed out. The second refusal shows that a failed call neither moves
// the counter on nor starts it again from the bottom.
TEST(NsuManager, CounterAtTheTopOfItsRangeRefusesInsteadOfRepeating) {
  test::ScratchFolder folder;
  TNsuManager manager(folder / "counters.nsulocal", 1, 0, 3, nullptr);
  EXPECT_EQ(manager.GetNext("", "c", 0), 1);
  EXPECT_EQ(manager.GetNext("", "c", 0), 2);
  EXPECT_EQ(manager.GetNext("", "c", 0), 3);
  EXPECT_THROW(manager.GetNext("", "c", 0), ENsuError);
  EXPECT_THROW(manager.GetNext("", "c", 0), ENsuError);
}

// A version one file is a two-byte count of counters, then for each one the length of its name,
// the name in capitals and the last number given out. The lengths and numbers take four bytes
// each.
TEST(NsuManager, VersionOneFileBytes) {
  test::ScratchFolder folder;
  const std::string path = folder / "counters.nsulocal";
  {
    TNsuManager manager(path, 1, 0, 2147000000, nullptr);
    manager.GetNext("", "ab", 0);
    manager.GetNext("", "ab", 0);
    manager.GetNext("", "xyz", 0);
    manager.Save();
  }
  EXPECT_EQ(FileBytes(path), std::string("\x02\x00", 2) + Int32Bytes(2) + "AB" + Int32Bytes(2) +
                                 Int32Bytes(3) + "XYZ" + Int32Bytes(1));
}

// Version two puts its version number, 2, where this file has a name length of 2, so those bytes
// alone do not tell the versions apart. Read as version two, the next four bytes, A, B, 07 and 00,
// would be a name length of 475713 in a file of 21 bytes. The file's version also wins over the 2
// passed to the constructor.
TEST(NsuManager, VersionOneFileWithTwoLetterFirstNameStaysVersionOne) {
  // The four bytes after the count of this file are the first name's length, 2.
  test::ScratchFolder folder;
  const std::string path = folder.WriteFile(
      "counters.nsulocal",
      std::string("\x02\x00", 2) + Int32Bytes(2) + "AB" + Int32Bytes(7) + Int32Bytes(1) + "Q" +
          Int32Bytes(40));
  TNsuManager manager(path, 2, 0, 2147000000, nullptr);
  EXPECT_EQ(manager.Version(), 1);
  EXPECT_EQ(manager.GetNext("", "ab", 0), 8);
  EXPECT_EQ(manager.GetNext("", "q", 0), 41);
}

// The count says two counters, the first with a name of 255 letters. Its entry must still be
// stepped over in full, or the reader would look for K in the wrong place.
TEST(NsuManager, InvalidCounterInFileIsDroppedAndTheRestKept) {
  test::ScratchFolder folder;
  const std::string path = folder.WriteFile(
      "counters.nsulocal", std::string("\x02\x00", 2) + Int32Bytes(255) + std::string(255, 'N') +
                               Int32Bytes(9) + Int32Bytes(1) + "K" + Int32Bytes(4));
  TNsuManager manager(path, 1, 0, 2147000000, nullptr);
  ASSERT_EQ(manager.Counters().size(), 1u);
  EXPECT_EQ(manager.Counters()[0].name, "K");
}

// One reservation serves both numbers: the table's top goes to 100 and its list of aliases has a
// single entry. An empty alias reaches the table as the default one.
TEST(NsuManager, FirstUseInVersionTwoReservesARangeOfAHundred) {
  test::ScratchFolder folder;
  auto table = std::make_shared<SharedCounterTable>();
  fake_now = 1000;
  TNsuManager manager(folder / "counters.nsulocal", 2, 0, 2147000000, table, &FakeClock);
  EXPECT_EQ(manager.GetNext("", "ORDERS", 0), 1);
  EXPECT_EQ(manager.GetNext("", "ORDERS", 0), 2);
  EXPECT_EQ(table->tops["ORDERS"], 100);
  EXPECT_EQ(table->aliases, std::vector<std::string>{"castelwyn"});
}

TEST(NsuManager, NextRangeGrowsWithTheCounterRate) {
  test::ScratchFolder folder;
  auto table = std::make_shared<SharedCounterTable>();
  fake_now = 1000;
  TNsuManager manager(folder / "counters.nsulocal", 2, 0, 2147000000, table, &FakeClock);
  // Uses up the first range, 1 to 100, exactly, so the next call has to reserve again.
  for (int i = 0; i < 100; ++i) manager.GetNext("sales", "c", 0);
  fake_now += 5000;
  EXPECT_EQ(manager.GetNext("sales", "c", 0), 101);
  // The second reservation asks for 200 instead of 100, which takes the table's top from 100 to
  // 300.
  EXPECT_EQ(table->sizes, (std::vector<int32_t>{100, 200}));
  EXPECT_EQ(table->tops["C"], 300);
}

// Version two adds the version number after the two-byte count, and after each counter's last
// number the top of its reserved range and a clock value: here 1, 100 and 77.
TEST(NsuManager, VersionTwoFileBytes) {
  test::ScratchFolder folder;
  const std::string path = folder / "counters.nsulocal";
  auto table = std::make_shared<SharedCounterTable>();
  fake_now = 77;
  {
    TNsuManager manager(path, 2, 0, 2147000000, table, &FakeClock);
    manager.GetNext("", "n", 0);
    manager.Save();
  }
  EXPECT_EQ(FileBytes(path), std::string("\x01\x00", 2) + Int32Bytes(2) + Int32Bytes(1) + "N" +
                                 Int32Bytes(1) + Int32Bytes(100) + Int32Bytes(77));
}

// The save happens when only 1 has been given out, but the numbers go on to 11. Going on from the
// saved number would answer 2 again, so the restarted manager must pass everything handed out, at
// the price of a gap.
TEST(NsuManager, RestartAfterALostFlushNeverRepeatsANumber) {
  test::ScratchFolder folder;
  const std::string path = folder / "counters.nsulocal";
  auto table = std::make_shared<SharedCounterTable>();
  std::set<int32_t> handed_out;
  {
    TNsuManager manager(path, 2, 0, 2147000000, table);
    handed_out.insert(manager.GetNext("", "c", 0));
    manager.Save();
    // Handed out after the last flush; the manager then goes without saving, as a
    // process that dies would.
    for (int i = 0; i < 10; ++i) handed_out.insert(manager.GetNext("", "c", 0));
    manager.StopWriter();
  }
  TNsuManager restarted(path, 2, 0, 2147000000, table);
  const int32_t next = restarted.GetNext("", "c", 0);
  EXPECT_EQ(handed_out.count(next), 0u);
  EXPECT_GT(next, *handed_out.rbegin());
}

// Both managers keep files of their own and share only the table, so distinct numbers depend on
// its reservations not overlapping. Only the first number of a block is recorded here.
TEST(NsuManager, TwoBrokersOnOneDatabaseNeverShareANumber) {
  test::ScratchFolder one, two;
  auto table = std::make_shared<SharedCounterTable>();
  TNsuManager a(one / "counters.nsulocal", 2, 0, 2147000000, table);
  TNsuManager b(two / "counters.nsulocal", 2, 0, 2147000000, table);
  std::set<int32_t> numbers;
  for (int i = 0; i < 500; ++i) {
    EXPECT_TRUE(numbers.insert(a.GetNext("", "c", 0)).second);
    EXPECT_TRUE(numbers.insert(b.GetNext("", "c", i % 3)).second);
  }
}

// A table whose reservations after the first wait until the test opens them, as a
// database under load would.
class SlowCounterTable : public SharedCounterTable {
 public:
  int32_t Reserve(const std::string& alias, const std::string& name, int32_t size,
                  int32_t low) override {
    {
      std::unique_lock lock(gate_mutex);
      // The first reservation passes at once, as no number can be given without it. Later ones
      // wait on the flag, so opening the gate before a caller arrives is not missed.
      if (++calls > 1) gate.wait(lock, [this] { return open; });
    }
    // Called after the gate's lock is released, so a waiting reservation and the table's own lock
    // are not held together.
    return SharedCounterTable::Reserve(alias, name, size, low);
  }
  // The flag is set under the lock that the waiting side checks it with, or a wake-up could slip
  // between its check and its wait. The gate stays open afterwards.
  void Open() {
    {
      std::lock_guard lock(gate_mutex);
      open = true;
    }
    gate.notify_all();
  }

  std::mutex gate_mutex;
  std::condition_variable gate;
  int calls = 0;
  bool open = false;
};

// Reserving ahead: once half of a range is handed out the next one is reserved off the
// callers' time, so they go on getting numbers while the database is slow, and the next
// range follows on without a reservation of its own.
TEST(NsuManager, NextRangeIsReservedAheadOffTheCallersTime) {
  test::ScratchFolder folder;
  auto table = std::make_shared<SlowCounterTable>();
  fake_now = 1000;
  TNsuManager manager(folder / "counters.nsulocal", 2, 0, 2147000000, table, &FakeClock);
  manager.SetReserveAhead(true);
  fake_now += 10000;
  // The gate is still shut, so these hundred numbers must all come from the first range while the
  // second reservation hangs. They run on a thread of their own so that the wait for them can be
  // timed.
  auto first_hundred = std::async(std::launch::async, [&] {
    std::vector<int32_t> numbers;
    for (int i = 0; i < 100; ++i) numbers.push_back(manager.GetNext("sales", "c", 0));
    return numbers;
  });
  ASSERT_EQ(first_hundred.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a caller waited for the reservation ahead";
  std::vector<int32_t> expected(100);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(first_hundred.get(), expected);
  table->Open();
  // Follows directly on the first range. The two aliases checked below prove that this call used
  // the range reserved ahead and did not ask for a third.
  EXPECT_EQ(manager.GetNext("sales", "c", 0), 101);
  manager.StopWriter();
  std::lock_guard lock(table->mutex_);
  EXPECT_EQ(table->aliases, (std::vector<std::string>{"sales", "sales"}));
  EXPECT_EQ(table->sizes.at(0), 100);
  // The size of the second range depends on the counter's rate, so it is taken from the table's
  // record and not written out as a number.
  EXPECT_EQ(table->tops["C"], 100 + table->sizes.at(1));
}

TEST(NsuManager, ReservingAheadNeverRepeatsANumberAcrossBrokersAndSteps) {
  test::ScratchFolder one, two;
  auto table = std::make_shared<SharedCounterTable>();
  TNsuManager a(one / "counters.nsulocal", 2, 0, 2147000000, table);
  TNsuManager b(two / "counters.nsulocal", 2, 0, 2147000000, table);
  a.SetReserveAhead(true);
  b.SetReserveAhead(true);
  std::set<int32_t> numbers;
  std::vector<std::thread> threads;
  std::mutex numbers_lock;
  bool distinct = true;
  // Two threads share each manager, so callers compete inside a broker as well as between brokers.
  for (TNsuManager* manager : {&a, &b, &a, &b})
    threads.emplace_back([&, manager] {
      for (int i = 0; i < 3000; ++i) {
        // A step of 150 is larger than a first range of 100, so some blocks cannot fit in what is
        // left of a range.
        const int32_t step = i % 7 == 0 ? 150 : 0;
        const int32_t first = manager->GetNext("", "c", step);
        std::lock_guard lock(numbers_lock);
        // Records the whole block, not just its first number, so overlapping blocks are caught.
        // The insertion stands before the && so that it still runs after a repeat has been found.
        for (int32_t n = first; n < first + std::max(step, 1); ++n)
          distinct = numbers.insert(n).second && distinct;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(distinct);
}

TEST(NsuManager, ThreadsAskingAtOnceGetDistinctNumbers) {
  test::ScratchFolder folder;
  TNsuManager manager(folder / "counters.nsulocal", 1, 0, 2147000000, nullptr);
  // Sized before the threads start, so each thread appends to its own list without a lock and no
  // list moves.
  std::vector<std::vector<int32_t>> got(8);
  std::vector<std::thread> threads;
  for (auto& list : got)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) list.push_back(manager.GetNext("", "c", 0));
    });
  for (auto& thread : threads) thread.join();
  std::set<int32_t> all;
  for (const auto& list : got) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 8000u);
  // With 8000 distinct numbers and a highest of 8000, starting from 1, there are no gaps either.
  EXPECT_EQ(*all.rbegin(), 8000);
}

TEST(NsuManager, VersionOneConvertsToTwoThroughTheTable) {
  test::ScratchFolder folder;
  const std::string path = folder / "counters.nsulocal";
  auto table = std::make_shared<SharedCounterTable>();
  TNsuManager manager(path, 1, 0, 2147000000, table);
  for (int i = 0; i < 5; ++i) manager.GetNext("", "c", 0);
  // Copies the counters to the table and rewrites the file at once, without a call to Save: the
  // four bytes after the count now hold version 2.
  manager.SetVersion(2);
  EXPECT_EQ(table->tops["C"], 5);
  EXPECT_EQ(FileBytes(path).substr(2, 4), Int32Bytes(2));
  // The first range is reserved on top of the copied 5, so it begins at 6 and nothing given out
  // under version one comes back.
  EXPECT_EQ(manager.GetNext("", "c", 0), 6);
}

// Two brokers sharing a counter folder: the second is refused while the first holds the
// file, also after the first has replaced the file by saving; once the first has gone, the
// file opens with its counters.
TEST(NsuManager, ACounterFileHeldByAnotherManagerIsRefused) {
  test::ScratchFolder folder;
  const std::string path = folder / "counters.nsulocal";
  // Tries to open a second manager on the same file and answers the refusal's text, or "opened". A
  // manager that does open is gone again when the lambda returns.
  auto refusal = [&] {
    try {
      TNsuManager second(path, 1, 0, 2147000000, nullptr);
    } catch (const ENsuError& error) {
      return std::string(error.what());
    }
    return std::string("opened");
  };
  const std::string in_use = "Counter file " + path + " is in use by another broker";
  {
    TNsuManager first(path, 1, 0, 2147000000, nullptr);
    EXPECT_EQ(refusal(), in_use);
    EXPECT_EQ(first.GetNext("", "c", 0), 1);
    first.Save();  // a new file takes the old one's place, and its lock
    EXPECT_EQ(refusal(), in_use);
    EXPECT_EQ(first.GetNext("", "c", 0), 2);
    // Stores the 2 before the manager goes, so the next one continues with 3.
    first.Save();
  }
  TNsuManager again(path, 1, 0, 2147000000, nullptr);
  EXPECT_EQ(again.GetNext("", "c", 0), 3);
}

// The folder does not exist, so the constructor must fail at once; otherwise the trouble would
// show only at the first save, after numbers had been given out.
TEST(NsuManager, UnwritableFileIsRefused) {
  try {
    TNsuManager manager("/nonexistent-folder/counters.nsulocal", 1, 0, 10, nullptr);
    FAIL();
  } catch (const ENsuError& error) {
    EXPECT_STREQ(error.what(), "Can not open/create file /nonexistent-folder/counters.nsulocal");
  }
}

// The prefix is what stands before the first dot, or empty without one. The first name part ends
// at the earliest separator, whichever it is: in host:lib!ext.obj the colon comes before the
// exclamation mark, so the answer is host.
TEST(NsuNames, LibraryPrefixAndFirstNamePart) {
  EXPECT_EQ(LibraryPrefix("sales.orders.list"), "sales");
  EXPECT_EQ(LibraryPrefix("plain"), "");
  EXPECT_EQ(FirstNamePart("sales_v2.orders"), "sales");
  EXPECT_EQ(FirstNamePart("host:lib!ext.obj"), "host");
  EXPECT_EQ(FirstNamePart("lib!ext.obj"), "lib");
}

}  // namespace
}  // namespace qel
