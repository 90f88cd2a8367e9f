// The change-log files: publishing after commit, discarding, leftovers of a crash, lines of
// parallel commits, and the flush into "_inprocess/".
#include "db/change_log_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "db/change_log_fixture.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

using ChangeLogFilesTest = ChangeLogFixture;

// Stands for one committed transaction: the pending file is written first, then Publish moves its
// records to the day files. The buffer and the read lock are declared before `pending`, so both
// outlive it and its destructor still runs under the lock.
void Commit(const std::string& source, const std::vector<std::pair<std::string, std::string>>& records) {
  TChangeBuffer buffer;
  for (const auto& [table, line] : records) buffer.Add(table, line);
  TChangeLogReadLock lock;
  TPendingChanges pending(source, buffer);
  pending.Publish();
}

TEST_F(ChangeLogFilesTest, PublishedRecordsLandInTheDayFilePerTable) {
  // Both ORDERS lines of the first commit go to one file in the order they were added, though an
  // ITEMS line lies between them; the second commit appends a3 behind them.
  Commit("SALES", {{"ORDERS", "a1"}, {"ITEMS", "b1"}, {"ORDERS", "a2"}});
  Commit("SALES", {{"ORDERS", "a3"}});
  EXPECT_EQ(Read(logs_ + "20240309/SALES.ORDERS.log"), "a1\r\na2\r\na3\r\n");
  EXPECT_EQ(Read(logs_ + "20240309/SALES.ITEMS.log"), "b1\r\n");
  EXPECT_TRUE(std::filesystem::is_empty(logs_ + "_pending"));
}

TEST_F(ChangeLogFilesTest, DiscardedRecordsLeaveNothing) {
  TChangeBuffer buffer;
  buffer.Add("ORDERS", "x");
  {
    // The inner scope ends `pending` without a Publish, as a rollback would. The pending file has
    // to exist while the object lives, or the check after the scope would prove nothing.
    TChangeLogReadLock lock;
    TPendingChanges pending("SALES", buffer);
    EXPECT_FALSE(std::filesystem::is_empty(logs_ + "_pending"));
  }  // the database commit failed: never published
  EXPECT_TRUE(std::filesystem::is_empty(logs_ + "_pending"));
  EXPECT_FALSE(std::filesystem::exists(logs_ + "20240309"));
}

TEST_F(ChangeLogFilesTest, BadSourceNameIsRefusedBeforeAnyFile) {
  TChangeBuffer buffer;
  buffer.Add("ORDERS", "x");
  TChangeLogReadLock lock;
  // The source name becomes the first part of the log's file name, so one with path characters
  // must not get through. The constructor throws before it even creates the "_pending" folder.
  EXPECT_THROW(TPendingChanges("../etc", buffer), EChangeLogError);
  EXPECT_FALSE(std::filesystem::exists(logs_ + "_pending"));
}

// A process that ends between its pending file and its commit's answer, at the crash
// point given; the pending file it leaves behind.
void CrashingCommit(const char* point) {
  // The crash happens in a forked child, so the crash point is set in its environment only and the
  // test process goes on. Ending there runs no destructor, which is why the pending file stays
  // behind.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("QEL_CHANGELOG_CRASH_POINT", point, 1);
    TChangeBuffer buffer;
    buffer.Add("ORDERS", "o1");
    buffer.Add("ITEMS", "i1");
    buffer.Add("ORDERS", "o2");
    TChangeLogReadLock lock;
    TPendingChanges pending("SALES", buffer);
    // With the point "commit" the child ends here, its pending file written and nothing published;
    // with "publish" it passes this line and ends inside Publish.
    ChangeLogCrashPoint("commit");
    pending.Publish();
    ::_exit(0);
  }
  // The child must be gone before the test goes on: a living writer holds its pending file locked,
  // and recovery would pass over it.
  int status = 0;
  ::waitpid(child, &status, 0);
}

// Plays the database's part in a recovery: it answers the same for each marker and notes which
// markers were asked about and which were then given up as done.
struct Recovery {
  std::vector<std::string> asked;
  std::vector<std::string> forgotten;
  void Run(bool committed) {
    RecoverPendingChanges(
        "SALES",
        [&](const std::string& marker) {
          asked.push_back(marker);
          return committed;
        },
        [&](const std::string& marker) { forgotten.push_back(marker); });
  }
};

TEST_F(ChangeLogFilesTest, CrashLeftoverWhoseMarkerDidNotCommitIsMovedAsideNeverPublished) {
  CrashingCommit("commit");
  // One file for the transaction, though its records belong to two tables.
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(logs_ + "_pending"), {}), 1);

  // Opening alone must not settle a complete leftover, because only the database knows whether its
  // marker committed.
  OpenChangeLogFiles();  // the next start: the database has not been asked yet
  EXPECT_FALSE(std::filesystem::is_empty(logs_ + "_pending"));
  Recovery recovery;
  recovery.Run(false);
  EXPECT_EQ(recovery.asked.size(), 1u);
  // The second callback is for published markers; one that never committed is not handed to it.
  EXPECT_TRUE(recovery.forgotten.empty());
  EXPECT_TRUE(std::filesystem::is_empty(logs_ + "_pending"));
  EXPECT_FALSE(std::filesystem::exists(logs_ + "20240309"));
  std::vector<std::string> moved;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logs_ + "_unconfirmed"))
    if (entry.is_regular_file()) moved.push_back(entry.path().filename().string() + "=" + Read(entry.path()));
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(moved, (std::vector<std::string>{"SALES.ITEMS.log=i1\r\n", "SALES.ORDERS.log=o1\r\no2\r\n"}));
  EXPECT_NE(TraceText().find("CHANGELOG_UNCONFIRMED"), std::string::npos);

  FlushChangeLogs();  // "_unconfirmed" is left where it is
  EXPECT_TRUE(std::filesystem::exists(logs_ + "_unconfirmed"));
  EXPECT_FALSE(std::filesystem::exists(logs_ + "_inprocess/_unconfirmed"));
}

// Whatever point the process ended at after its commit, the recovery publishes each
// record once, and only for the data source it serves.
class CommittedLeftoverTest : public ChangeLogFixture,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(CommittedLeftoverTest, IsPublishedOnceByTheRecovery) {
  Commit("SALES", {{"ORDERS", "before"}});
  CrashingCommit(GetParam());
  // Puts a later line into the same day file, so the recovery cannot count on the ended process's
  // records being the last ones there.
  Commit("SALES", {{"ORDERS", "after"}});  // another process's commit meanwhile
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(logs_ + "_pending"), {}), 1);

  // A recovery for another source must not even ask about this marker, and must leave the file for
  // the run below.
  Recovery elsewhere;
  RecoverPendingChanges(
      "OTHER", [&](const std::string& m) { elsewhere.asked.push_back(m); return true; },
      [](const std::string&) {});
  EXPECT_TRUE(elsewhere.asked.empty());

  Recovery recovery;
  recovery.Run(true);
  ASSERT_EQ(recovery.forgotten.size(), 1u);
  EXPECT_EQ(recovery.forgotten, recovery.asked);
  EXPECT_TRUE(std::filesystem::is_empty(logs_ + "_pending"));
  const std::string orders = Read(logs_ + "20240309/SALES.ORDERS.log");
  // Four lines are before, o1, o2 and after. A fifth would mean that the recovery repeated a
  // record the ended process had already written.
  EXPECT_EQ(std::count(orders.begin(), orders.end(), '\n'), 4) << orders;
  EXPECT_NE(orders.find("o1\r\no2\r\n"), std::string::npos) << orders;
  EXPECT_EQ(Read(logs_ + "20240309/SALES.ITEMS.log"), "i1\r\n");
  EXPECT_NE(TraceText().find("CHANGELOG_RECOVERED"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, CommittedLeftoverTest,
                         ::testing::Values("commit", "publish"), test::ParamName());

TEST_F(ChangeLogFilesTest, CutPendingFileIsMovedAsideRaw) {
  std::filesystem::create_directories(logs_ + "_pending");
  // The file stops one byte after its eight-character start, too short to hold a transaction.
  // Opening moves it aside unread under the same base name, with no question to the database.
  scratch_.WriteFile("logs/_pending/999999_1.pending", "QELCHGP1\x05");
  OpenChangeLogFiles();
  EXPECT_TRUE(std::filesystem::exists(logs_ + "_unconfirmed/999999_1.incomplete"));
  EXPECT_NE(TraceText().find("incomplete"), std::string::npos);
}

TEST_F(ChangeLogFilesTest, PendingFileOfALiveCommitIsLeftAlone) {
  // Another process's commit holds its pending file locked while it lives.
  std::filesystem::create_directories(logs_ + "_pending");
  const std::string path = scratch_.WriteFile("logs/_pending/1_1.pending", "QELCHGP1");
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file description, so this one shuts out another open of the file
  // even within the same process. The content is as cut as in the test before; only the lock keeps
  // the file in place.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  OpenChangeLogFiles();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(logs_ + "_unconfirmed"));
  ::close(fd);
}

TEST_F(ChangeLogFilesTest, ParallelCommitsKeepEachTransactionTogether) {
  // 8 threads x 100 commits x 5 lines give 4000 lines, each reading thread:commit:line, such as
  // "3:42:0" to "3:42:4".
  constexpr int kThreads = 8, kCommits = 100, kLines = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int c = 0; c < kCommits; ++c) {
        std::vector<std::pair<std::string, std::string>> records;
        for (int l = 0; l < kLines; ++l)
          records.push_back({"T", std::to_string(t) + ":" + std::to_string(c) + ":" + std::to_string(l)});
        Commit("DB", records);
      }
    });
  for (auto& thread : threads) thread.join();
  std::istringstream in(Read(logs_ + "20240309/DB.T.log"));
  std::string line;
  int count = 0, expected_line = 0;
  std::string current;
  while (std::getline(in, line)) {
    // getline takes the '\n' and leaves the '\r', which must go before the line number is
    // compared.
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    const std::string transaction = line.substr(0, line.rfind(':'));
    if (expected_line == 0) current = transaction;
    EXPECT_EQ(transaction, current);
    EXPECT_EQ(line.substr(line.rfind(':') + 1), std::to_string(expected_line));
    expected_line = (expected_line + 1) % kLines;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kCommits * kLines);
  EXPECT_EQ(TraceText().find("CHANGELOG_"), std::string::npos) << TraceText();
}

// Another connection's recovery scans the pending files while commits write theirs: it
// must never take for a leftover a file that its writer is still creating, nor one that
// its writer has just published and removed.
TEST_F(ChangeLogFilesTest, RecoveryBesideLiveCommitsTakesNoneOfTheirFiles) {
  constexpr int kThreads = 4, kCommits = 200;
  std::atomic<int> writing{kThreads};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int c = 0; c < kCommits; ++c) {
        try {
          // An exception leaving a thread's function would end the whole test program, so it is
          // counted here and checked after the join.
          Commit("DB", {{"T", std::to_string(t) + ":" + std::to_string(c)}});
        } catch (const std::exception&) {
          ++failures;
        }
      }
      --writing;
    });
  // The recovery answers "not committed" throughout, so a live file taken by mistake would end up
  // in "_unconfirmed" and its line would be missing from the 800. The scan limit only bounds the
  // loop.
  for (int scans = 0; writing > 0 && scans < 1000000; ++scans)
    RecoverPendingChanges("DB", [](const std::string&) { return false; }, [](const std::string&) {});
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  std::istringstream in(Read(logs_ + "20240309/DB.T.log"));
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, kThreads * kCommits);
  EXPECT_FALSE(std::filesystem::exists(logs_ + "_unconfirmed"));
}

TEST_F(ChangeLogFilesTest, FlushAppendsIntoInProcessAndSkipsUnderscoreFolders) {
  Commit("SALES", {{"ORDERS", "new"}});
  std::filesystem::create_directories(logs_ + "20240308");
  scratch_.WriteFile("logs/20240308/SALES.ORDERS.log", "older\r\n");
  std::filesystem::create_directories(logs_ + "_inprocess/20240309");
  // The target file already exists for this day, so the flush has to append to it; for 20240308
  // there is none yet.
  scratch_.WriteFile("logs/_inprocess/20240309/SALES.ORDERS.log", "before\r\n");
  std::filesystem::create_directories(logs_ + "_keep");
  scratch_.WriteFile("logs/_keep/X.Y.log", "stays\r\n");

  FlushChangeLogs();
  EXPECT_EQ(Read(logs_ + "_inprocess/20240309/SALES.ORDERS.log"), "before\r\nnew\r\n");
  EXPECT_EQ(Read(logs_ + "_inprocess/20240308/SALES.ORDERS.log"), "older\r\n");
  EXPECT_FALSE(std::filesystem::exists(logs_ + "20240309"));
  EXPECT_FALSE(std::filesystem::exists(logs_ + "20240308"));
  EXPECT_EQ(Read(logs_ + "_keep/X.Y.log"), "stays\r\n");

  Commit("SALES", {{"ORDERS", "after"}});  // a new day folder after the flush
  EXPECT_EQ(Read(logs_ + "20240309/SALES.ORDERS.log"), "after\r\n");
}

TEST_F(ChangeLogFilesTest, ClosedLogKeepsCommittedRecordsPending) {
  CloseChangeLogFiles();
  // Publish fails without throwing: the transaction has already committed, so the error goes to
  // the trace. Unlike a discarded buffer, the pending file outlives its object, and the recovery
  // below publishes it once the log is open again.
  Commit("SALES", {{"ORDERS", "late"}});
  EXPECT_NE(TraceText().find("CHANGELOG_PUBLISH_ERROR"), std::string::npos);
  EXPECT_FALSE(std::filesystem::is_empty(logs_ + "_pending"));
  OpenChangeLogFiles();
  Recovery recovery;
  recovery.Run(true);
  EXPECT_TRUE(std::filesystem::is_empty(logs_ + "_pending"));
  EXPECT_EQ(Read(logs_ + "20240309/SALES.ORDERS.log"), "late\r\n");
}

}  // namespace
}  // namespace qel::test
