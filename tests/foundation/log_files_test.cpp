/*
 * Drives the logging calls from end to end: a line is checked against the level, routed by the
 * current request to the program's, a method's or a user's log, and written at once or through a
 * writer thread. Levels, sharing, open logs and the writer belong to the process, so the fixture
 * resets them between tests. Where lines are queued, a test must flush before it reads the files
 * back. Later tests cover request end lines, a mutex held elsewhere, and several processes
 * appending to one file.
 */
#include "foundation/log_files.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/context_bridge.h"
#include "foundation/fake_log_context.h"
#include "foundation/log_class.h"
#include "foundation/log_test_support.h"
#include "foundation/request_end_log.h"
#include "platform/named_mutex.h"
#include "platform/program.h"
#include "platform/runtime_folder.h"
#include "platform/temp_folder.h"

namespace qel {
namespace {

using testing::FakeLogContext;
using testing::FilesStartingWith;
using testing::FileSize;
using testing::ReadFile;
using testing::TempFolder;

// Logs into a folder of the test's own, with the in-process context store.
class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextBridge::Instance().UseInProcessStoreForTesting();
    SetLogFolder(folder_.Path());
    SetLogSizeLimit(0);
    SetGlobalLogLevel(0);
  }
  // The writer stops before the logs are closed, because a line written after CloseAllLogs would
  // open its log again.
  void TearDown() override {
    StopAsyncLogWriter();
    CloseAllLogs();
    SetGlobalLogLevel(0);
    SetLogFilesShared(true);
    RemoveOwnMutexFiles();
  }

  // The log mutexes of this process's unique log names, left in the runtime folder.
  static void RemoveOwnMutexFiles() {
    // An empty log name gives the part that the mutex names of this program share. Of the files
    // found by it, only those containing this process id are removed, so that parallel runs keep
    // theirs.
    const std::string prefix = platform::RuntimeFolder::FileNameOf(LogClass::MutexName(""));
    const std::string pid = std::to_string(::getpid());
    const std::string& folder = platform::RuntimeFolder::Path();
    for (const std::string& name : FilesStartingWith(folder, prefix))
      if (name.find(pid) != std::string::npos) ::unlink((folder + name).c_str());
  }

  // A log name no other test process uses, so parallel runs never share its mutex.
  static std::string Unique(const std::string& name) {
    return name + std::to_string(::getpid());
  }
  static std::string Program() { return platform::ProgramName(); }

  // Everything written to the files whose names start with the prefix.
  std::string Contents(const std::string& prefix) const {
    // Program logs start a new file each hour. Joining the files lets a test that runs across the
    // hour still find all its lines.
    std::string text;
    for (const std::string& name : FilesStartingWith(folder_.Path(), prefix))
      text += ReadFile(folder_ / name);
    return text;
  }

  TempFolder folder_;
};

TEST_F(LogFilesTest, LevelRules) {
  // A line passes up to the higher of the global level and the trace level of its request. The
  // request can raise the limit but not lower it: with global 2 and trace -1, level 2 still
  // passes. With global 0 and trace 1, level 1 passes and level 2 does not.
  const struct {
    int32_t global;
    bool in_request;
    int32_t trace_level;
    int32_t level;
    bool passes;
  } cases[] = {
      {0, false, 0, -1, true}, {0, false, 0, 0, true},  {0, false, 0, 1, false},
      {0, true, 0, 1, false},  {0, true, 1, 1, true},   {0, true, 1, 2, false},
      {3, false, 0, 3, true},  {3, false, 0, 4, false}, {2, true, 5, 4, true},
      {2, true, -1, 2, true},  {-1, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    SetGlobalLogLevel(c.global);
    FakeLogContext context;
    context.trace_level = c.trace_level;
    context.request_id = 77;
    ScopedRequestContext scope(c.in_request ? &context : nullptr);
    // Both outputs start with wrong values, so the checks below prove that the call sets them,
    // even when the level is refused or no request is running.
    LogContext* seen = &context;
    int32_t request_id = -5;
    EXPECT_EQ(CheckLogLevel(c.level, seen, request_id), c.passes)
        << c.global << " " << c.in_request << " " << c.trace_level << " " << c.level;
    EXPECT_EQ(IsLogLevelEnabled(c.level), c.passes);
    EXPECT_EQ(seen, c.in_request ? static_cast<LogContext*>(&context) : nullptr);
    EXPECT_EQ(request_id, c.in_request ? 77 : 0);
  }
}

TEST_F(LogFilesTest, ARequestWithAHigherTraceLevelGetsItsOwnDetailedLines) {
  const std::string log = Unique("LVL");
  // Outside a request only the global level of 0 counts, so level 1 is dropped.
  WriteLog(1, "HIDDEN", log);
  FakeLogContext context;
  context.trace_level = 1;
  context.request_id = 77;
  {
    ScopedRequestContext scope(&context);
    WriteLog(1, "SHOWN", log);
    WriteLog(2, "TOO_DETAILED", log);
  }
  WriteLog(1, "HIDDEN_AGAIN", log);
  const std::string text = Contents(Program() + log + "_");
  EXPECT_NE(text.find("77-"), std::string::npos);
  EXPECT_NE(text.find(" SHOWN\r\n"), std::string::npos);
  // This search also covers "HIDDEN_AGAIN", the line written after the request scope ended.
  EXPECT_EQ(text.find("HIDDEN"), std::string::npos);
  EXPECT_EQ(text.find("TOO_DETAILED"), std::string::npos);
}

TEST_F(LogFilesTest, ARequestRaisesTheLevelOnlyOnItsOwnThread) {
  FakeLogContext context;
  context.trace_level = 5;
  ScopedRequestContext scope(&context);
  ASSERT_TRUE(IsLogLevelEnabled(5));
  // Starts as true, so the test passes only if the other thread really answers false.
  bool elsewhere = true;
  std::thread([&] { elsewhere = IsLogLevelEnabled(5); }).join();
  EXPECT_FALSE(elsewhere);
}

TEST_F(LogFilesTest, ABuiltLineIsBuiltOnlyWhenItsLevelPasses) {
  const std::string log = Unique("LAZY");
  int built = 0;
  // The line goes to the unnamed program log, so its text carries the unique name by which it is
  // found again.
  const auto line = [&] {
    ++built;
    return "BUILT " + log;
  };
  // Level 3 is above the global 0, so the callable must not run at all; that is what spares
  // callers the cost of building the text.
  WriteLog(3, line);
  EXPECT_EQ(built, 0);
  SetGlobalLogLevel(3);
  WriteLog(3, line);
  EXPECT_EQ(built, 1);
  EXPECT_NE(Contents(Program() + "_").find("BUILT " + log), std::string::npos);
}

TEST_F(LogFilesTest, RequestsRouteUnnamedLinesByTheirTraceType) {
  const std::string method = Unique("lib.intf.method");
  const std::string user = Unique("joe");
  const std::string named = Unique("NAMED");
  FakeLogContext context;
  context.method = method;
  context.user = user;
  ScopedRequestContext scope(&context);
  // Type 1 sends unnamed lines to the log of the method and type 2 to that of the user; 5 is
  // neither, so the line stays in the program's log. A line that names its log goes there whatever
  // the type.
  context.trace_type = 1;
  WriteLog(0, "TO_METHOD");
  WriteLog(0, "TO_NAMED", named);
  context.trace_type = 2;
  WriteLog(0, "TO_USER");
  context.trace_type = 5;
  WriteLog(0, "TO_MAIN_" + method);

  const auto method_files = FilesStartingWith(folder_.Path(), "@M_" + method + "_");
  ASSERT_EQ(method_files.size(), 1u);
  // Six digits and no hour: a method log has one file a day.
  EXPECT_TRUE(std::regex_match(method_files[0], std::regex("@M_.*_[0-9]{6}\\.txt")));
  EXPECT_NE(ReadFile(folder_ / method_files[0]).find("TO_METHOD"), std::string::npos);
  EXPECT_NE(Contents("@U_" + user + "_").find("TO_USER"), std::string::npos);
  EXPECT_NE(Contents(Program() + named + "_").find("TO_NAMED"), std::string::npos);
  EXPECT_NE(Contents(Program() + "_").find("TO_MAIN_" + method), std::string::npos);
  EXPECT_EQ(Contents("@M_").find("TO_NAMED"), std::string::npos);
}

TEST_F(LogFilesTest, NamesFromClientsNeverLeaveTheLogFolder) {
  const std::string escaped = Unique("escaped");
  // With this folder present, the raw name "@M_x/../../" would be a path that resolves to the
  // parent folder. Without it the open would fail, and the test would pass even if names were not
  // cleaned.
  std::filesystem::create_directory(folder_ / "@M_x");
  FakeLogContext context;
  context.trace_type = 1;
  context.method = "x/../../" + escaped;
  ScopedRequestContext scope(&context);
  WriteLog(0, "TRAVERSAL");
  // The seven characters of "/../../" after the x each become an underscore.
  EXPECT_NE(Contents("@M_x_______" + escaped + "_").find("TRAVERSAL"), std::string::npos);
  // On a path that ends in a slash, the first parent_path only drops the slash and the second goes
  // up one folder.
  const std::string parent = std::filesystem::path(folder_.Path()).parent_path().parent_path();
  EXPECT_TRUE(FilesStartingWith(parent + "/", escaped).empty());
}

TEST_F(LogFilesTest, WithoutAContextStoreRequestsChangeNothing) {
  // An empty library gives a bridge that finds no context store.
  ContextBridge bridge{platform::DynamicLibrary()};
  ASSERT_FALSE(bridge.ContextAvailable());
  FakeLogContext context;
  context.trace_level = 5;
  context.trace_type = 1;
  // The scope is opened on that bridge, so the global instance sees no request either, and neither
  // trace level 5 nor trace type 1 has an effect.
  ScopedRequestContext scope(&context, bridge);
  EXPECT_EQ(bridge.GetContext().Get(), nullptr);
  EXPECT_EQ(ContextBridge::Instance().GetContext().Get(), nullptr);
  EXPECT_FALSE(IsLogLevelEnabled(1));
  WriteLog(0, "MAIN");
  EXPECT_TRUE(FilesStartingWith(folder_.Path(), "@M_").empty());
}

TEST_F(LogFilesTest, TheWriterThreadCutsLogNamesTo30Characters) {
  const std::string name = Unique("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_LONG_NAME_");
  // The name must be longer than 30, or there would be nothing to cut. The first 30 characters are
  // the alphabet and "0123".
  ASSERT_GT(name.size(), 30u);
  StartAsyncLogWriter();
  WriteLog(0, "QUEUED", name);
  ASSERT_TRUE(FlushAsyncLogWriter(20000));
  const auto files = FilesStartingWith(folder_.Path(), Program() + name.substr(0, 30));
  ASSERT_EQ(files.size(), 1u);
  // Date and hour must follow directly after the 30 characters, which proves that the rest of the
  // name was dropped.
  EXPECT_TRUE(std::regex_match(files[0].substr(Program().size() + 30),
                               std::regex("_[0-9]{6}_[0-9]{2}\\.txt")));
  EXPECT_NE(ReadFile(folder_ / files[0]).find("QUEUED"), std::string::npos);

  StopAsyncLogWriter();
  WriteLog(0, "DIRECT", name);  // written at once, under the whole name
  EXPECT_NE(Contents(Program() + name + "_").find("DIRECT"), std::string::npos);
}

TEST_F(LogFilesTest, AnEmptyTextIsQueuedAndWritesNothing) {
  const std::string log = Unique("EMPTY");
  StartAsyncLogWriter();
  WriteLog(0, "", log);
  ASSERT_TRUE(FlushAsyncLogWriter(20000));
  const auto files = FilesStartingWith(folder_.Path(), Program() + log + "_");
  // The empty line still opens its log, so the file exists, with a size of 0.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(FileSize(folder_ / files[0]), 0);
}

TEST_F(LogFilesTest, LinesOfManyThreadsKeepEachThreadsOrder) {
  const std::string log = Unique("THREADS");
  StartAsyncLogWriter();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string text(1, 'T');
        text += std::to_string(t) + ' ' + std::to_string(i);
        WriteLog(0, text, log);
      }
    });
  // All threads must be done before the flush, so that it covers every line they queued.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(FlushAsyncLogWriter(20000));
  // Holds the number expected next from each thread, starting at 0. Lines of different threads may
  // mix freely, but those of one thread must count up without gaps.
  std::map<int, int> next;
  const std::regex line(R"(\d+-\d+ [0-9/]{8} [0-9:]{12} T(\d) (\d+))");
  const std::string text = Contents(Program() + log + "_");
  std::size_t start = 0, lines = 0;
  // Each turn takes the text up to a line end and steps over its two characters.
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2, ++lines) {
    std::smatch m;
    const std::string one = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    EXPECT_EQ(std::stoi(m[2]), next[std::stoi(m[1])]++);
  }
  EXPECT_EQ(lines, 2000u);
}

TEST_F(LogFilesTest, ClosedLogsOpenAgainAndAppend) {
  const std::string log = Unique("REOPEN");
  WriteLog(0, "ONE", log);
  // The next write has to open the file again, and must append to it: emptying it would lose
  // "ONE".
  CloseAllLogs();
  WriteLog(0, "TWO", log);
  const std::string text = Contents(Program() + log + "_");
  EXPECT_NE(text.find("ONE"), std::string::npos);
  EXPECT_NE(text.find("TWO"), std::string::npos);
}

// The texts of the lines, each without its "process-thread date time " head.
std::vector<std::string> LineTexts(const std::string& text) {
  std::vector<std::string> texts;
  // The request number is optional, since lines written outside a request have none.
  const std::regex head(R"(^(\d+-)?\d+-\d+ [0-9/]{8} [0-9:]{12} )");
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    texts.push_back(std::regex_replace(text.substr(start, end - start), head, ""));
  return texts;
}

TEST_F(LogFilesTest, ARequestEndLineIsTheTextItStandsForByteForByte) {
  const struct {
    bool queued;
    bool shared;
  } cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
  for (const auto& c : cases) {
    // Each combination gets its own log, so that the count of four lines below holds for one round
    // alone.
    const std::string log = Unique("ENDLINE") + (c.queued ? "Q" : "D") + (c.shared ? "S" : "A");
    SetLogFilesShared(c.shared);
    if (c.queued) StartAsyncLogWriter();
    WriteRequestEndLog(0, "REQUEST ", "sample.customers.get", 42, "127.0.0.1:50123", 7, log);
    WriteLog(0, "REQUEST sample.customers.get ID 42 BY_IP 127.0.0.1:50123 TIME:7", log);
    WriteRequestEndLog(0, "REQUEST ", "", -3, "", 0, log);  // empty parts still make a line
    // An empty method and address leave two spaces in a row, which the built line must have as
    // well.
    WriteLog(0, "REQUEST  ID -3 BY_IP  TIME:0", log);
    WriteRequestEndLog(1, "REQUEST ", "HIDDEN", 1, "x", 1, log);  // the level still rules
    if (c.queued) {
      ASSERT_TRUE(FlushAsyncLogWriter(20000));
    }
    // Stopped in each round, so that the next one without a queue really writes at once.
    StopAsyncLogWriter();
    const std::string text = Contents(Program() + log + "_");
    const std::vector<std::string> texts = LineTexts(text);
    ASSERT_EQ(texts.size(), 4u) << text;
    EXPECT_EQ(texts[0], "REQUEST sample.customers.get ID 42 BY_IP 127.0.0.1:50123 TIME:7");
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[2], texts[3]);
    // The heads are alike too: same process and thread.
    EXPECT_EQ(text.substr(0, text.find(' ')),
              text.substr(text.find("\r\n") + 2, text.find(' ') ));
  }
}

TEST_F(LogFilesTest, ATakenLineKeepsItsRequestAndIsWrittenWhenAskedFor) {
  const std::string log = Unique("TAKEN");
  FakeLogContext context;
  context.request_id = 77;
  // Declared outside the scope because it has to outlive the request it is captured in.
  LogEntry line;
  {
    ScopedRequestContext scope(&context);
    ASSERT_TRUE(CaptureRequestEndLine(0, "REQUEST ", "lib.m", 9, "10.0.0.1:1", 3, log, line));
  }
  EXPECT_TRUE(Contents(Program() + log + "_").empty());  // nothing written yet
  LogEntry hidden;
  // No request is running here and level 1 is above the global 0, so the capture is refused.
  EXPECT_FALSE(CaptureRequestEndLine(1, "REQUEST ", "lib.m", 9, "a", 3, log, hidden));
  StartAsyncLogWriter();
  WriteCapturedLine(std::move(line));
  ASSERT_TRUE(FlushAsyncLogWriter(20000));
  const std::string text = Contents(Program() + log + "_");
  EXPECT_EQ(text.substr(0, 3), "77-");  // the request it was taken in, though written outside
  EXPECT_EQ(LineTexts(text), std::vector<std::string>{"REQUEST lib.m ID 9 BY_IP 10.0.0.1:1 TIME:3"});
}

// Appending takes no lock of other processes, shared or not; only cutting a file past the
// limit waits for the log's named mutex in a shared log, and a batch that did not get it
// in time is written to the uncut file.
TEST_F(LogFilesTest, AppendingTakesNoLockOfOtherProcessesAndOnlyASharedCutWaits) {
  const std::string log = Unique("ALONE");
  // Another holder of the log's named mutex: a process of the same program writing.
  platform::NamedMutex other(LogClass::MutexName(log));
  WriteLog(0, "FIRST", log);  // opens the log (and its own handle of the mutex)
  ASSERT_TRUE(other.WaitFor(1000));
  for (const bool shared : {false, true}) {
    SetLogFilesShared(shared);
    const auto start = std::chrono::steady_clock::now();
    WriteLog(0, shared ? "SHARED_WHILE_HELD" : "WHILE_HELD", log);
    // The bound is below the 1000 ms that a cut waits for the mutex, so a write that waited for it
    // would show.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  }
  // The file already holds more than 10 bytes, so the next write wants to cut it and needs the
  // mutex that is still held.
  SetLogSizeLimit(10);
  WriteLog(0, "SHARED_OVER_THE_LIMIT", log);  // 1000 ms for the mutex, then written uncut
  // Switched off again, so that no later write tries to cut.
  SetLogSizeLimit(0);
  other.Release();
  const std::string text = Contents(Program() + log + "_");
  EXPECT_NE(text.find("WHILE_HELD"), std::string::npos);
  EXPECT_NE(text.find("SHARED_WHILE_HELD"), std::string::npos);
  EXPECT_NE(text.find("FIRST"), std::string::npos);
  EXPECT_NE(text.find("SHARED_OVER_THE_LIMIT"), std::string::npos);
}

// Writes `count` lines, padded so that a torn write would show, through the writer
// thread or at once.
void WriteLines(const std::string& log, const std::string& who, int count, bool queued) {
  if (queued) StartAsyncLogWriter();
  for (int i = 0; i < count; ++i) WriteLog(0, who + " " + std::to_string(i) + " " + std::string(200, 'x'), log);
}

TEST_F(LogFilesTest, ProcessesOfOneProgramNeverTearEachOthersLines) {
  const std::string log = Unique("SHARED");
  constexpr int kLines = 1500;
  CloseAllLogs();  // each process opens the file for itself, as separate programs do
  std::vector<pid_t> children;
  for (int child = 0; child < 3; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it never runs on into the rest of the test, the fixture's
    // TearDown or the end of googletest, which belong to the parent.
    if (pid == 0) {
      // Children 0 and 1 write through a queue, child 2 and the parent at once, so both ways meet
      // in one file. A forked child has only the thread that called fork, so each starts a writer
      // of its own.
      WriteLines(log, "CHILD" + std::to_string(child), kLines, child != 2);
      const bool flushed = FlushAsyncLogWriter(60000);
      ::_exit(flushed ? 0 : 1);
    }
    children.push_back(pid);
  }
  WriteLines(log, "PARENT", kLines, false);
  for (pid_t pid : children) {
    int status = -1;
    // Polls for at most 6000 times 10 ms, one minute, so a stuck child cannot hang the test. The
    // status then stays -1, which does not count as a normal exit.
    for (int i = 0; i < 6000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::map<std::string, int> next;
  // Exactly 200 x up to the line end: a line torn or mixed with another would not match.
  const std::regex line(R"(\d+-\d+ [0-9/]{8} [0-9:]{12} (\w+) (\d+) x{200})");
  const std::string text = Contents(Program() + log + "_");
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string one = text.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    EXPECT_EQ(std::stoi(m[2]), next[m[1]]++);
  }
  // The last line end must also be the end of the text, so no half line is left over.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(next, (std::map<std::string, int>{
                      {"CHILD0", kLines}, {"CHILD1", kLines}, {"CHILD2", kLines}, {"PARENT", kLines}}));
}

TEST(LogTimer, ElapsedMillisecondsCountsWholeMilliseconds) {
  const int64_t now = GetTimerTicks();
  EXPECT_GE(GetTimerTicks(), now);
  // Ticks count nanoseconds, so 2'000'000'000 of them are 2000 ms. The upper bound leaves a second
  // for a slow machine.
  const int64_t two_seconds_ago = ElapsedMilliseconds(now - 2'000'000'000);
  EXPECT_GE(two_seconds_ago, 2000);
  EXPECT_LT(two_seconds_ago, 3000);
  const int64_t just_now = ElapsedMilliseconds(GetTimerTicks());
  EXPECT_GE(just_now, 0);
  EXPECT_LT(just_now, 1000);
}

}  // namespace
}  // namespace qel
