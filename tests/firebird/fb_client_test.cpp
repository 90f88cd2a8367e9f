// The client library's entry: the engine root of the installation, and the process's own
// signal handlers, which attaching must leave in place.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "db/firebird/fb_client.h"
#include "firebird/fb_fixture.h"
#include "platform/program.h"

namespace qel::test {
namespace {

void Ignore(int) {}

TEST(FbClient, EngineRootBelongsToTheInstallation) {
  const std::filesystem::path root = DefaultEngineRootPath();
  EXPECT_EQ(root, std::filesystem::weakly_canonical(platform::ProgramFolder()) / "firebird-root");
}

// The library would take SIGINT and SIGTERM at its first attachment and shut itself down
// from a thread of its own; the program's handlers stay.
TEST(FbClient, AttachingKeepsTheProcessSignalHandlers) {
  struct sigaction mine {};
  mine.sa_handler = &Ignore;
  sigemptyset(&mine.sa_mask);
  struct sigaction old_term {}, old_int {};
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &old_term), 0);
  ASSERT_EQ(::sigaction(SIGINT, &mine, &old_int), 0);

  TempFolder folder;
  TIBDatabase made;
  made.DatabaseName = TestDatabaseName(folder.Path(), "signals.fdb");
  made.Params = {"user_name=SYSDBA", "password=" + TestPassword(), "lc_ctype=NONE"};
  made.CreateDatabase();
  TIBDatabase attached;
  attached.DatabaseName = made.DatabaseName;
  attached.Params = made.Params;
  attached.Open();

  struct sigaction term {}, interrupt {};
  ::sigaction(SIGTERM, nullptr, &term);
  ::sigaction(SIGINT, nullptr, &interrupt);
  EXPECT_EQ(term.sa_handler, &Ignore);
  EXPECT_EQ(interrupt.sa_handler, &Ignore);

  attached.Close();
  made.DropDatabase();
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
}

}  // namespace
}  // namespace qel::test
