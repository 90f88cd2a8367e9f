/*
 * Checks a single log at the level of its files: the names built from log name, kind and time, the
 * bytes a batch of entries leaves, and the cutting and purging that a size limit brings. The tests
 * plant files of chosen sizes, write a batch, then compare what the folder holds. The time passed
 * to WriteLines picks the file while each entry prints its own time, so a test can move from hour
 * to hour without waiting. Folder, size limit and sharing are settings outside the log object, so
 * the fixture sets them up around each test.
 */
#include "foundation/log_class.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/hash_of_string.h"
#include "foundation/log_files.h"
#include "foundation/log_test_support.h"
#include "platform/program.h"
#include "platform/temp_folder.h"

namespace qel {
namespace {

using testing::FilesIn;
using testing::FileSize;
using testing::LocalTime;
using testing::MakeSizedFile;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

constexpr long long kMiB = 1048576;

class LogClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogFolder(folder_.Path());
    SetLogSizeLimit(0);
  }
  // Limit and sharing outlive a test, so they are put back here; the folder needs no reset because
  // SetUp sets a new one.
  void TearDown() override {
    SetLogSizeLimit(0);
    SetLogFilesShared(true);
  }

  static std::string Program() { return platform::ProgramName(); }
  // The defaults give a line without a request number, from thread 1, at 10:05:03.045.
  static LogEntry Line(const std::string& text, int32_t request = 0, uint32_t thread = 1) {
    LogEntry entry;
    entry.time = LocalTime(2020, 12, 28, 10, 5, 3, 45);
    entry.request_id = request;
    entry.text = text;
    entry.thread_id = thread;
    return entry;
  }
  // The hour changes only the file that is chosen: with hour 9 the line goes to "_201228_09.txt"
  // but still shows 10:05.
  static void Write(LogClass& log, int hour, const std::string& text = "LINE") {
    const LogEntry entry = Line(text);
    log.WriteLines(std::span<const LogEntry>(&entry, 1), LocalTime(2020, 12, 28, hour, 30));
  }

  TempFolder folder_;
};

TEST_F(LogClassTest, FileNamesFollowTheKindOfTheLog) {
  const auto at = LocalTime(2020, 12, 28, 10, 59, 59);
  // Method and user logs get one file a day; the other kinds, 7 included, get the program name in
  // front and one file an hour. Slashes, backslashes and a NUL byte become underscores. A single
  // dot between letters stays, but dots in a row are replaced one by one: "x...y" gives "x___y",
  // and the six characters of "../../" give six underscores.
  const struct {
    std::string name;
    int32_t kind;
    std::string file;
  } cases[] = {
      {"", kProgramLog, Program() + "_201228_10.txt"},
      {"FAULTS", kProgramLog, Program() + "FAULTS_201228_10.txt"},
      {"lib.intf.method", kMethodLog, "@M_lib.intf.method_201228.txt"},
      {"joe", kUserLog, "@U_joe_201228.txt"},
      {"CALLS", 7, Program() + "CALLS_201228_10.txt"},
      {"../../etc/passwd", kMethodLog, "@M_______etc_passwd_201228.txt"},
      {"dom\\joe", kUserLog, "@U_dom_joe_201228.txt"},
      {std::string("a\0b", 3), kUserLog, "@U_a_b_201228.txt"},
      {"x...y", kMethodLog, "@M_x___y_201228.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LogClass(c.name, c.kind).FileNameAt(at), folder_ / c.file) << c.name;
  EXPECT_EQ(LogClass("", 0).FileNameAt(LocalTime(2021, 1, 2, 3)),
            folder_ / (Program() + "_210102_03.txt"));
}

TEST_F(LogClassTest, MutexNameIsSharedByProcessesOfTheSameProgram) {
  // The hash of the program path keeps apart logs of the same name that belong to programs in
  // different places.
  EXPECT_EQ(LogClass::MutexName("FAULTS"),
            "QEL_LOG_MUTEX_" + std::to_string(HashOfString(platform::ProgramPath())) + "_FAULTS");
}

TEST_F(LogClassTest, LinesCarryRequestProcessThreadAndTime) {
  LogClass log("FMT", kProgramLog);
  // Covers the special cases of the line head. The entry with empty text writes no line, request
  // -1 is printed as unsigned 32 bits, 4294967295, and request 0 leaves the number and its dash
  // out. The \xE9 byte is not valid UTF-8 on its own and must pass through unchanged.
  std::vector<LogEntry> entries = {Line("REQUEST_START COMMAND:x", 7, 1234), Line("", 5, 1),
                                   Line("NEG", -1, 55), Line("\xE9 bytes as they are", 0, 9)};
  entries[2].time = LocalTime(2020, 12, 28, 10, 5, 3, 46);
  // Dated in January, yet it lands in the December file with the rest of its batch.
  entries[3].time = LocalTime(2020, 1, 2, 23, 4, 5, 6);
  log.WriteLines(entries, LocalTime(2020, 12, 28, 10, 30));
  const std::string pid = std::to_string(::getpid());
  const std::string expected = "7-" + pid + "-1234 12/28/20 10:05:03:045 REQUEST_START COMMAND:x\r\n" +
                               "4294967295-" + pid + "-55 12/28/20 10:05:03:046 NEG\r\n" + pid +
                               "-9 01/02/20 23:04:05:006 \xE9 bytes as they are\r\n";
  const std::string file = folder_ / (Program() + "FMT_201228_10.txt");
  EXPECT_EQ(ReadFile(file), expected);
  // One minute later but within the same hour, so the line is appended to the same file.
  log.WriteLines(std::span<const LogEntry>(entries.data(), 1), LocalTime(2020, 12, 28, 10, 31));
  EXPECT_EQ(ReadFile(file), expected + "7-" + pid + "-1234 12/28/20 10:05:03:045 REQUEST_START COMMAND:x\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogClassTest, AFileOverTheLimitIsCopiedAndEmptiedBeforeTheNextBatch) {
  SetLogSizeLimit(100);
  LogClass log("SIZE", kProgramLog);
  const std::string file = log.FileNameAt(LocalTime(2020, 12, 28, 10, 30));
  const std::string big = folder_ / (Program() + "SIZE_201228_10_BIG.txt");
  // Already over the limit of 100 before the log opens it, so the very first batch must move these
  // bytes aside.
  WriteFile(file, std::string(150, 'a'));
  Write(log, 10, "FIRST");
  EXPECT_EQ(ReadFile(big), std::string(150, 'a'));
  const std::string first = ReadFile(file);
  EXPECT_NE(first.find("FIRST\r\n"), std::string::npos);
  EXPECT_EQ(first.find('a'), std::string::npos);

  Write(log, 10, std::string(200, 'b'));  // passes the limit by this batch
  EXPECT_GT(FileSize(file), 200);
  // The size is looked at before a batch is written, not after, so the long line goes in whole and
  // nothing is cut yet.
  EXPECT_EQ(ReadFile(big), std::string(150, 'a'));
  const std::string before_cut = ReadFile(file);
  Write(log, 10, "THIRD");
  // The new copy replaces the old one: the 150 bytes of 'a' are gone, and the hour keeps a single
  // "_BIG" file.
  EXPECT_EQ(ReadFile(big), before_cut);
  EXPECT_EQ(ReadFile(file).find("FIRST"), std::string::npos);
  EXPECT_NE(ReadFile(file).find("THIRD"), std::string::npos);
}

TEST_F(LogClassTest, WithoutALimitFilesGrowUncut) {
  LogClass log("NOLIMIT", kProgramLog);
  const std::string file = log.FileNameAt(LocalTime(2020, 12, 28, 10, 30));
  ASSERT_TRUE(MakeSizedFile(file, 20 * kMiB));
  Write(log, 10);
  EXPECT_GT(FileSize(file), 20 * kMiB);
  // A single file means that no "_BIG" copy was made either.
  EXPECT_EQ(FilesIn(folder_.Path()).size(), 1u);
}

struct PurgeCase {
  const char* title;
  int32_t limit;
  std::vector<std::pair<std::string, long long>> files;  // after Program() + "P_"
  std::vector<std::string> remaining;                   // the same, after the write at 10 h
};

// googletest finds this function by its name and prints the title in place of the raw bytes of the
// case.
void PrintTo(const PurgeCase& c, std::ostream* os) { *os << c.title; }

class LogPurgeTest : public LogClassTest, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(LogPurgeTest, OpeningANewFilePurgesTheOldestFiles) {
  const PurgeCase& c = GetParam();
  SetLogSizeLimit(c.limit);
  for (const auto& [name, size] : c.files)
    ASSERT_TRUE(MakeSizedFile(folder_ / (Program() + "P_" + name), size)) << name;
  // A method log that is also called P; the purge of the program log must leave it alone.
  WriteFile(folder_ / "@M_P_201228.txt", std::string(10, 'm'));
  LogClass log("P", kProgramLog);
  Write(log, 10);
  std::vector<std::string> expected;
  for (const std::string& name : c.remaining) expected.push_back(Program() + "P_" + name);
  expected.push_back("@M_P_201228.txt");
  // The program name may sort before or after "@", so the expected list is sorted as a whole.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FilesIn(folder_.Path()), expected);
}

// With a limit of only 1000 bytes the purge still starts at 10 MiB, while a larger limit raises
// that mark: 18 MiB stay whole under 20 MiB. Cutting goes by the limit itself, which is why the 6
// MiB file of the current hour turns up as a "_BIG" copy in the first case. A file of exactly the
// limit is not over it and gets no copy.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogPurgeTest,
    ::testing::Values(
        // Walking back 6, 12 MiB passes 10 MiB at the second newest: it and the oldest go.
        PurgeCase{"ThreeHoursOfSixMiB", 1000,
                  {{"201228_08.txt", 6 * kMiB}, {"201228_09.txt", 6 * kMiB}, {"201228_10.txt", 6 * kMiB}},
                  {"201228_10.txt", "201228_10_BIG.txt"}},
        PurgeCase{"ThreeHoursUnderALargerLimit", 20 * kMiB,
                  {{"201228_08.txt", 6 * kMiB}, {"201228_09.txt", 6 * kMiB}, {"201228_10.txt", 6 * kMiB}},
                  {"201228_08.txt", "201228_09.txt", "201228_10.txt"}},
        PurgeCase{"NothingPassesTheThreshold", 1000,
                  {{"201228_08.txt", kMiB}, {"201228_09.txt", kMiB}},
                  {"201228_08.txt", "201228_09.txt", "201228_10.txt"}},
        // The newest alone passes: every older file goes, the newest and the file being
        // written stay.
        PurgeCase{"NewestAlonePasses", 1000,
                  {{"201228_08.txt", kMiB}, {"201228_09.txt", kMiB}, {"201228_11.txt", 11 * kMiB}},
                  {"201228_10.txt", "201228_11.txt"}},
        PurgeCase{"CurrentFileAtTheLimitPassesByOneBatch", 10485760,
                  {{"201228_09.txt", kMiB}, {"201228_10.txt", 10485760}},
                  {"201228_10.txt"}},
        // A copy sorts before its own file; other logs that share the prefix never count.
        PurgeCase{"CopiesCountOtherLogsDoNot", 1000,
                  {{"201228_09_BIG.txt", 6 * kMiB}, {"201228_09.txt", 6 * kMiB},
                   {"SLOW_201228_09.txt", 11 * kMiB}, {"notes.txt", 11 * kMiB},
                   {"201228_9.txt", 11 * kMiB}},
                  {"201228_09.txt", "201228_10.txt", "SLOW_201228_09.txt", "notes.txt", "201228_9.txt"}},
        PurgeCase{"OffWithoutALimit", 0,
                  {{"201228_08.txt", 6 * kMiB}, {"201228_09.txt", 6 * kMiB}, {"201228_10.txt", 6 * kMiB}},
                  {"201228_08.txt", "201228_09.txt", "201228_10.txt"}}),
    [](const ::testing::TestParamInfo<PurgeCase>& info) { return info.param.title; });

TEST_F(LogClassTest, OnlyANewFileTriggersThePurge) {
  SetLogSizeLimit(1000);
  const std::string prefix = folder_ / (Program() + "H_");
  ASSERT_TRUE(MakeSizedFile(prefix + "201228_07.txt", 6 * kMiB));
  ASSERT_TRUE(MakeSizedFile(prefix + "201228_08.txt", 6 * kMiB));
  LogClass log("H", kProgramLog);
  Write(log, 9);  // first file of this log: purge
  // Walking back, 08 brings 6 MiB and 07 makes it 12, past the 10 MiB mark, so 07 goes. FileSize
  // answers -1 for a file that does not exist.
  EXPECT_EQ(FileSize(prefix + "201228_07.txt"), -1);
  ASSERT_TRUE(MakeSizedFile(prefix + "201228_06.txt", 6 * kMiB));
  Write(log, 9);  // same file: no purge
  EXPECT_EQ(FileSize(prefix + "201228_06.txt"), 6 * kMiB);
  Write(log, 10);  // the hour changed: new file, purge
  EXPECT_EQ(FileSize(prefix + "201228_06.txt"), -1);
  // The walk meets 08 before the planted 06, so 08 is still under the mark and stays.
  EXPECT_EQ(FileSize(prefix + "201228_08.txt"), 6 * kMiB);
  EXPECT_GT(FileSize(prefix + "201228_10.txt"), 0);
}

// Both ways of cutting leave the same files behind: the lines before the cut in the
// "_BIG" file, the batch that found the file too big alone in the file.
TEST_F(LogClassTest, CuttingKeepsTheSameBytesWhetherTheLogIsSharedOrNot) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "alone");
    SetLogFilesShared(shared);
    SetLogSizeLimit(100);
    // Both rounds use the same folder, so each needs a log name of its own.
    const std::string name = shared ? "CUTSHARED" : "CUTALONE";
    LogClass log(name, kProgramLog);
    const std::string file = log.FileNameAt(LocalTime(2020, 12, 28, 10, 30));
    const std::string big = folder_ / (Program() + name + "_201228_10_BIG.txt");
    Write(log, 10, std::string(120, 'x'));
    const std::string before_cut = ReadFile(file);
    Write(log, 10, "AFTER");
    EXPECT_EQ(ReadFile(big), before_cut);
    const std::string after = ReadFile(file);
    EXPECT_EQ(after.find('x'), std::string::npos);
    EXPECT_NE(after.find("AFTER\r\n"), std::string::npos);
  }
}

// Two processes with the log open (two logs of the same name stand for them): after one
// cut the file, the other's next batch goes to the new file, and cuts nothing again.
TEST_F(LogClassTest, AWriterOfACutFileOpensTheNewOneAndCutsNothingAgain) {
  SetLogSizeLimit(100);
  LogClass first("STALE", kProgramLog);
  LogClass second("STALE", kProgramLog);
  const std::string file = first.FileNameAt(LocalTime(2020, 12, 28, 10, 30));
  const std::string big = folder_ / (Program() + "STALE_201228_10_BIG.txt");
  // Makes the second log open the file before the cut, so that it holds a stale file afterwards.
  Write(second, 10, "OPENED");
  Write(first, 10, std::string(120, 'x'));
  // The line of 120 characters took the file past 100, so this batch cuts first and is then alone
  // in the new file.
  Write(first, 10, "CUT BY FIRST");
  const std::string cut = ReadFile(big);
  EXPECT_NE(cut.find("OPENED"), std::string::npos);
  // The file this log had open is now the "_BIG" one, and over the limit. Judging by that size
  // would cut again and overwrite the copy with the short new file.
  Write(second, 10, "SECOND AFTER THE CUT");
  EXPECT_EQ(ReadFile(big), cut);
  const std::string now = ReadFile(file);
  EXPECT_NE(now.find("CUT BY FIRST"), std::string::npos);
  EXPECT_NE(now.find("SECOND AFTER THE CUT"), std::string::npos);
}

TEST_F(LogClassTest, ABatchIsDroppedWhenTheFileCannotBeOpened) {
  SetLogFolder(folder_ / "missing/");
  LogClass log("GONE", kProgramLog);
  Write(log, 10);
  // The same log object is used again: a failed open must not stop later batches, and the new
  // folder must take effect.
  SetLogFolder(folder_.Path());
  Write(log, 10, "BACK");
  EXPECT_NE(ReadFile(log.FileNameAt(LocalTime(2020, 12, 28, 10))).find("BACK"), std::string::npos);
}

}  // namespace
}  // namespace qel
