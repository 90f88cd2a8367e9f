/*
 * Gives tests throwaway Firebird databases, either embedded files or databases on a local server,
 * as QEL_FB_SERVER_DIR decides. The fixture makes a temporary folder, derives a database name in
 * it and creates the database there; at the end it drops the database before the folder goes.
 * Embedded databases are copied from templates that the whole process shares under a mutex. A
 * separate helper runs copies of the test program in parallel and checks how they exit.
 */
#include "firebird/fb_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "firebird/ib_statement.h"

namespace qel::test {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qelfb.XXXXXX").string();
  // mkdtemp overwrites the X's in place, so pattern holds the created folder's name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  std::filesystem::permissions(path_, std::filesystem::perms::all);  // a server may write here
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// A file of the folder that scripts/firebird_server.sh fills, first line.
std::string ServerSetting(const char* name) {
  const char* dir = std::getenv("QEL_FB_SERVER_DIR");
  if (!dir || !*dir) return {};
  std::ifstream in(std::string(dir) + "/" + name);
  std::string line;
  std::getline(in, line);
  // A file that can't be opened also leaves the line empty, so both cases end here.
  if (line.empty()) throw std::runtime_error(std::string("server setting missing: ") + name);
  return line;
}

}  // namespace

bool UsingServer() {
  const char* dir = std::getenv("QEL_FB_SERVER_DIR");
  return dir && *dir;
}

std::string TestDatabaseName(const std::string& folder, const std::string& file) {
  const std::string path = folder + "/" + file;
  if (UsingServer()) return "127.0.0.1/" + ServerSetting("port") + ":" + path;
  return path;
}

std::string TestPassword() {
  if (UsingServer()) return ServerSetting("password");
  return "masterkey";
}

void RunChildTests(const std::string& filter, const std::string& assignment, int count) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(assignment);
  // Pointers are taken only once env_text is complete, since a later push_back could move the
  // strings they point into.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), filter_arg.data(), nullptr};
  std::vector<pid_t> children;
  for (int k = 0; k < count; ++k) {
    pid_t pid = 0;
    const int error = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data());
    if (error != 0) {
      ADD_FAILURE() << "posix_spawn: " << error;
      break;
    }
    children.push_back(pid);
  }
  // One deadline covers all children together. A child still running past it is killed, then
  // reaped by a blocking wait, and its signal status fails the check below too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (pid_t pid : children) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "child did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
}

void CreateTestDatabase(TIBDatabase& db) {
  if (UsingServer()) {
    db.CreateDatabase();
    return;
  }
  // Empty databases by their parameters, kept in one folder removed at exit.
  static std::mutex lock;
  static TempFolder folder;
  static std::map<std::vector<std::string>, std::string> templates;
  std::string source;
  {
    std::lock_guard guard(lock);
    // operator[] adds an empty entry for new parameters, so the first template is already counted
    // and becomes empty1.fdb. The path is stored only after creation and Close succeed; an
    // exception leaves it empty and the next call tries again.
    std::string& path = templates[db.Params];
    if (path.empty()) {
      TIBDatabase empty;
      empty.DatabaseName = folder.Path() + "/empty" + std::to_string(templates.size()) + ".fdb";
      empty.Params = db.Params;
      empty.CreateDatabase();
      empty.Close();
      path = empty.DatabaseName;
    }
    source = path;
  }
  // Copied outside the lock, as a template is closed before its path is stored. copy_file throws
  // if the target exists.
  std::filesystem::copy_file(source, db.DatabaseName);
  db.Open();
}

void FbDatabaseTest::SetUp() {
  folder_ = std::make_unique<TempFolder>();
  name_ = TestDatabaseName(folder_->Path(), "test.fdb");
  db_ = std::make_unique<TIBDatabase>();
  db_->DatabaseName = name_;
  db_->Params = {"user_name=SYSDBA", "password=" + TestPassword(), "lc_ctype=NONE"};
  CreateTestDatabase(*db_);
}

void FbDatabaseTest::TearDown() {
  // Errors are swallowed so that db_ is still released; folder_ is destroyed later and takes a
  // leftover embedded file with it.
  if (db_ && db_->Connected()) {
    try {
      db_->DropDatabase();
    } catch (...) {
    }
  }
  db_.reset();
}

void FbDatabaseTest::Exec(const std::string& sql) { RunInOwnTransaction(*db_, sql); }

std::unique_ptr<TIBDatabase> FbDatabaseTest::Attach() const {
  auto db = std::make_unique<TIBDatabase>();
  db->DatabaseName = name_;
  db->Params = db_->Params;
  db->Open();
  return db;
}

}  // namespace qel::test

// The client library and the engine keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\nleak:libEngine12.so\nleak:libicuuc.so\nleak:libicui18n.so\n"
         "leak:gconv\nleak:libfbintl.so\n";
}
