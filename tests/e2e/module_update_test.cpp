// Update runs of client programs against the real broker: qelupdate, placed in a client
// folder of its own, finds the broker through the locator (FORCEADDRESS on loopback) and
// brings modules up to date from the broker's "files/apps/": whole downloads, binary
// diffs applied byte for byte, a corrupt diff left for a whole download, a partial
// download resumed, packs unzipped (and refused when an entry leaves the folder), and
// programs run only when the client's settings allow it. One broker serves the suite.
// A broker that publishes its own interface libraries serves the interface repository of
// a client program (qelupdate -L) in a suite of its own.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/broker_fixture.h"
#include "foundation/crc32.h"
#include "foundation/diff_builder.h"
#include "platform/ini_file.h"
#include "wire/locator.h"
#include "wire/module_update_names.h"
#include "wire/net_namespace_fixture.h"
#include "wire/zip_pack_fixture.h"

namespace qel::test {
namespace {

struct UpdateOutcome {
  int exit_code = -1;
  std::string output;
  std::string error;
};

// A client program's folder with qelupdate beside its settings.
class UpdateClient {
 public:
  // port: the broker's on loopback, named by FORCEADDRESS (0: none, the locator then
  // broadcasts); launcher: a command that runs qelupdate in its place ("ip netns exec x").
  explicit UpdateClient(int32_t port, const std::string& settings = {},
                        std::string launcher = {})
      : launcher_(std::move(launcher)) {
    const fs::path program = fs::path(folder_.Path()) / "qelupdate";
    std::error_code error;
    fs::create_hard_link(QEL_UPDATE_PROGRAM, program, error);
    if (error) fs::copy_file(QEL_UPDATE_PROGRAM, program, fs::copy_options::overwrite_existing);
    std::string ini = "[CLIENT]\r\n";
    if (port != 0) ini += "FORCEADDRESS=127.0.0.1:" + std::to_string(port) + "\r\n";
    testing::WriteFile(folder_ / "qelclient.ini", ini + settings);
  }

  UpdateOutcome Run(const std::vector<std::string>& modules) const {
    std::string command = launcher_ + (launcher_.empty() ? "" : " env ") + "QEL_REGISTRY_ROOT='" +
                          folder_ / "registry" + "' '" + folder_ / "qelupdate" + "'";
    for (const auto& module : modules) command += " '" + module + "'";
    const std::string error_file = folder_ / "update.err";
    command += " 2>'" + error_file + "'";
    UpdateOutcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      outcome.output.append(buffer, n);
    const int status = ::pclose(pipe);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.error = testing::ReadFile(error_file);
    return outcome;
  }

  std::string Path() const { return folder_.Path(); }
  std::string operator/(const std::string& name) const { return folder_ / name; }
  std::string Read(const std::string& name) const { return testing::ReadFile(folder_ / name); }
  bool Has(const std::string& name) const { return fs::exists(folder_ / name); }
  // The client's own log lines about updates.
  std::string Log() const {
    std::string text;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder_ / "trace", ignored))
      text += testing::ReadFile(entry.path().string());
    return text;
  }

 private:
  testing::TempFolder folder_;
  std::string launcher_;
};

uint32_t CrcOf(const std::string& bytes) {
  return crc32(bytes.data(), bytes.size());
}

std::string Bytes(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  uint32_t state = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

class ModuleUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new BrokerFolder("log_level=1\n");
    // The locator answers for "castelwyn", the library whose broker serves updates.
    fs::copy_file(QEL_SECURITY_LIBRARY, fs::path(folder_->Path()) / "castelwyn.qel");
    fs::create_directories(Apps());
    port_ = FreePort();
    broker_ = folder_->Start({"-PORT", std::to_string(port_), "-NOMSG", "-NOINIT"}).release();
    ASSERT_TRUE(folder_->WaitForLine("BROKER_STARTED")) << folder_->Stderr();
    SetGlobalVersion();
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete folder_;
  }

  static std::string Apps() { return (fs::path(folder_->Path()) / "files" / "apps").string() + "/"; }

  // A new global version makes every client judge its cached descriptors again.
  static void SetGlobalVersion() {
    static int version = 0;
    testing::WriteFile(Apps() + "_version.ini",
                       "[Attributes]\r\nGlobalVersion=" + std::to_string(++version) + "\r\n");
  }

  // Publishes the file on the broker with its descriptor (plus the lines given).
  static void Publish(const std::string& name, const std::string& bytes, int32_t age,
                      const std::string& more = {}) {
    fs::create_directories(fs::path(Apps() + name).parent_path());
    testing::WriteFile(Apps() + name, bytes);
    Describe(name, bytes, age, more);
  }
  static void Describe(const std::string& name, const std::string& bytes, int32_t age,
                       const std::string& more = {}) {
    testing::WriteFile(Apps() + name + ".upd",
                       "[Attributes]\r\nCheckSum=" + std::to_string(CrcOf(bytes)) +
                           "\r\nAge=" + std::to_string(age) + "\r\n" + more);
  }

  static BrokerFolder* folder_;
  static TProcess* broker_;
  static int32_t port_;
};

BrokerFolder* ModuleUpdateTest::folder_ = nullptr;
TProcess* ModuleUpdateTest::broker_ = nullptr;
int32_t ModuleUpdateTest::port_ = 0;

// Ages of the published versions (DOS dates of 2024).
constexpr int32_t kAgeOne = static_cast<int32_t>(0x58210000u | (10u << 11));
constexpr int32_t kAgeTwo = static_cast<int32_t>(0x58220000u | (11u << 11));

TEST_F(ModuleUpdateTest, DownloadsALibraryAndItsDescriptor) {
  const std::string v1 = Bytes(5000, 1);
  Publish("download.qel", v1, kAgeOne);
  UpdateClient client(port_);
  const UpdateOutcome run = client.Run({"download.qel"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(run.output, client / "download.qel\n");
  EXPECT_EQ(client.Read("download.qel"), v1);
  // The descriptor is cached and copied beside the module; no partial file stays.
  EXPECT_TRUE(client.Has("_updcache/download.qel.upd"));
  EXPECT_EQ(platform::IniFile(client / "download.qel.upd").ReadString("Attributes", "CheckSum", ""),
            std::to_string(CrcOf(v1)));
  EXPECT_FALSE(client.Has("download.qel.~tmp"));
  EXPECT_EQ(client.Read("_version.ini"), testing::ReadFile(Apps() + "_version.ini"));
  // A current module is not fetched again: the broker's copy may even be gone.
  fs::remove(Apps() + "download.qel");
  const UpdateOutcome again = client.Run({"download.qel"});
  ASSERT_EQ(again.exit_code, 0) << again.error;
  EXPECT_EQ(client.Read("download.qel"), v1);
}

// The run fails by name, printing no path of a file that is not there.
TEST_F(ModuleUpdateTest, AModuleTheServerLacksIsMarkedMissingAndFailsTheRun) {
  UpdateClient client(port_);
  const UpdateOutcome run = client.Run({"nowhere.qel"});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.error.find("publishes no module nowhere.qel"), std::string::npos) << run.error;
  EXPECT_EQ(run.output.find("nowhere.qel"), std::string::npos) << run.output;
  EXPECT_FALSE(client.Has("nowhere.qel"));
  EXPECT_EQ(platform::IniFile(client / "_updcache/nowhere.qel.upd").ReadString("Attributes", "Exists", ""),
            "0");
}

TEST_F(ModuleUpdateTest, AppliesADiffByteForByte) {
  const std::string v1 = Bytes(3000, 2);
  std::string v2 = v1;
  v2.insert(1200, "a new middle for the second version");
  v2[10] = 'X';
  Publish("diffed.qel", v1, kAgeOne);
  UpdateClient client(port_);
  ASSERT_EQ(client.Run({"diffed.qel"}).exit_code, 0);
  ASSERT_EQ(client.Read("diffed.qel"), v1);

  // The second version is published only as a diff from the first.
  fs::remove(Apps() + "diffed.qel");
  testing::WriteFile(Apps() + "diffed_1.diff", DiffHeader(CrcOf(v2)) + DiffBuilder::Between(v1, v2));
  Describe("diffed.qel", v2, kAgeTwo,
           "[Diff_Files]\r\n" + std::to_string(CrcOf(v1)) + "=diffed_1.diff\r\n");
  SetGlobalVersion();
  const UpdateOutcome run = client.Run({"diffed.qel"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(client.Read("diffed.qel"), v2);
  EXPECT_FALSE(client.Has("diffed_1.diff"));
  EXPECT_FALSE(client.Has("diffed.qel.~dif"));
  EXPECT_NE(client.Log().find("UPDATE_DIFF_APPLIED diffed_1.diff"), std::string::npos);
}

TEST_F(ModuleUpdateTest, ACorruptDiffFallsBackToAWholeDownload) {
  const std::string v1 = Bytes(3000, 3);
  std::string v2 = v1;
  v2.replace(100, 5, "fresh");
  Publish("corrupt.qel", v1, kAgeOne);
  UpdateClient client(port_);
  ASSERT_EQ(client.Run({"corrupt.qel"}).exit_code, 0);

  std::string diff = DiffBuilder::Between(v1, v2);
  diff[diff.size() / 2] ^= 0x55;  // a damaged block: its check fails
  testing::WriteFile(Apps() + "corrupt_1.diff", DiffHeader(CrcOf(v2)) + diff);
  Publish("corrupt.qel", v2, kAgeTwo,
          "[Diff_Files]\r\n" + std::to_string(CrcOf(v1)) + "=corrupt_1.diff\r\n");
  SetGlobalVersion();
  const UpdateOutcome run = client.Run({"corrupt.qel"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(client.Read("corrupt.qel"), v2);
  EXPECT_NE(client.Log().find("UPDATE_DIFF_FAILED corrupt_1.diff"), std::string::npos) << client.Log();
  EXPECT_FALSE(client.Has("corrupt.qel.~dif"));
}

TEST_F(ModuleUpdateTest, ResumesAnInterruptedDownload) {
  const std::string v1 = Bytes(6000, 4);
  const std::size_t had = 2500;
  // The broker's copy starts with other bytes: only a download that takes the rest from
  // the offset the client already has ends with the right file.
  Publish("resumed.qel", Bytes(had, 99) + v1.substr(had), kAgeOne);
  Describe("resumed.qel", v1, kAgeOne);
  UpdateClient client(port_);
  testing::WriteFile(client / "resumed.qel.~tmp", DownloadHeader(CrcOf(v1)) + v1.substr(0, had));
  const UpdateOutcome run = client.Run({"resumed.qel"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(client.Read("resumed.qel"), v1);
  EXPECT_FALSE(client.Has("resumed.qel.~tmp"));
}

TEST_F(ModuleUpdateTest, APartialDownloadOfAnotherVersionStartsAfresh) {
  const std::string v1 = Bytes(4000, 5);
  Publish("restart.qel", v1, kAgeOne);
  UpdateClient client(port_);
  // Left by a download of another version, and one with the right CRC but wrong bytes.
  testing::WriteFile(client / "restart.qel.~tmp", DownloadHeader(CrcOf(v1) + 1) + "stale");
  ASSERT_EQ(client.Run({"restart.qel"}).exit_code, 0);
  EXPECT_EQ(client.Read("restart.qel"), v1);

  UpdateClient second(port_);
  testing::WriteFile(second / "restart.qel.~tmp", DownloadHeader(CrcOf(v1)) + "wrong start");
  const UpdateOutcome run = second.Run({"restart.qel"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(second.Read("restart.qel"), v1);
}

TEST_F(ModuleUpdateTest, AFileThatNeverMatchesItsCrcFailsAfterThreeAttempts) {
  Publish("broken.qel", "the bytes on the server", kAgeOne);
  Describe("broken.qel", "what the descriptor promised", kAgeOne);
  UpdateClient client(port_);
  const UpdateOutcome run = client.Run({"broken.qel"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.error.find("mesmo após 3 tentativas"), std::string::npos) << run.error;
  EXPECT_FALSE(client.Has("broken.qel"));
}

TEST_F(ModuleUpdateTest, UnzipsAPackIntoTheClientFolder) {
  testing::TempFolder scratch;
  WriteZipPack(scratch / "p.zip", {{"pack_readme.txt", "hello"}, {"packlib/tools.so", "tools"}});
  Publish("good.zip", testing::ReadFile(scratch / "p.zip"), kAgeOne, "IsPack=1\r\n");
  UpdateClient client(port_);
  const UpdateOutcome run = client.Run({"good.zip"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(client.Read("pack_readme.txt"), "hello");
  EXPECT_EQ(client.Read("packlib/tools.so"), "tools");
  const platform::IniFile cached(client / "_updcache/good.zip.upd");
  EXPECT_FALSE(cached.ValueExists("Attributes", "UnzipPackPending"));
}

TEST_F(ModuleUpdateTest, RefusesAZipEntryThatLeavesItsFolder) {
  testing::TempFolder scratch;
  const std::string outside = scratch / "escaped.txt";
  WriteZipPack(scratch / "p.zip",
               {{"inside.txt", "in"}, {"../escaped.txt", "x"}, {outside, "x"}});
  Publish("evil.zip", testing::ReadFile(scratch / "p.zip"), kAgeOne, "IsPack=1\r\n");
  UpdateClient client(port_);
  const UpdateOutcome run = client.Run({"evil.zip"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_FALSE(client.Has("inside.txt"));
  EXPECT_FALSE(fs::exists(fs::path(client.Path()).parent_path().parent_path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(outside));
  const platform::IniFile cached(client / "_updcache/evil.zip.upd");
  EXPECT_TRUE(cached.ReadBool("Attributes", "UnzipPackPending", false));
  EXPECT_NE(cached.ReadString("Attributes", "MsgUnzipPack", "").find("outside the program folder"),
            std::string::npos);
  EXPECT_NE(client.Log().find("UPDATE_UNZIP_FAILED evil.zip"), std::string::npos);
}

TEST_F(ModuleUpdateTest, DescriptorNamesThatLeaveTheFolderAreRefused) {
  const std::string v1 = Bytes(100, 6);
  Publish("leaves.qel", v1, kAgeOne, "[hard_dependencies]\r\n../../etc/x=\r\n");
  UpdateClient client(port_);
  const UpdateOutcome run = client.Run({"leaves.qel"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.error.find("outside the program folder"), std::string::npos) << run.error;
  for (const char* name : {"../x", "/etc/passwd", "..\\x"}) {
    const UpdateOutcome refused = client.Run({name});
    EXPECT_EQ(refused.exit_code, 1) << name;
    EXPECT_NE(refused.error.find("outside the program folder"), std::string::npos) << name;
  }
}

TEST_F(ModuleUpdateTest, DependenciesComeFirstAndTheElseSourceApplies) {
  const std::string base = Bytes(700, 7);
  const std::string generic = Bytes(800, 8);
  Publish("dep_base.qel", base, kAgeOne);
  Publish("generic/tool.bin", generic, kAgeOne);
  Describe("tool.bin", generic, kAgeOne,
           "[source]\r\nWIN_XP=xp\\tool.bin\r\nELSE=generic\\tool.bin\r\n"
           "[hard_dependencies]\r\ndep_base.qel=\r\n");
  UpdateClient client(port_);
  const UpdateOutcome run = client.Run({"tool.bin"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(client.Read("tool.bin"), generic);
  EXPECT_EQ(client.Read("dep_base.qel"), base);
  EXPECT_TRUE(client.Has("_updcache/dep__base.qel.upd"));
}

TEST_F(ModuleUpdateTest, ProgramsRunOnlyWhenTheClientAllowsIt) {
  const std::string script = "#!/bin/sh\necho ran > \"$(dirname \"$0\")/hook.ran\"\n";
  Publish("hook.sh", script, kAgeOne, "ExecWhenUpd=1\r\nIsCOMObj=0\r\n");
  Publish("component.so", "component", kAgeOne, "IsCOMObj=1\r\nIsFont=0\r\n");
  UpdateClient careful(port_);
  UpdateOutcome run = careful.Run({"component.so", "hook.sh"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(careful.Read("hook.sh"), script);
  EXPECT_FALSE(careful.Has("hook.ran"));
  EXPECT_NE(careful.Log().find("UPDATE_PROGRAM_NOT_RUN"), std::string::npos) << careful.Log();
  EXPECT_NE(careful.Log().find("UPDATE_COMPONENT_NOT_REGISTERED"), std::string::npos);

  UpdateClient trusting(port_, "RUNUPDATEPROGRAMS=1\r\n");
  run = trusting.Run({"hook.sh"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(trusting.Read("hook.ran"), "ran\n");
}

// A broker with publish_libraries on: its libraries lie in its own folder, and the client
// program opens them through its interface repository, which fetches them first.
class LibraryPublishTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new BrokerFolder("log_level=1\npublish_libraries=1\n");
    fs::copy_file(QEL_SECURITY_LIBRARY, Broker("castelwyn.qel"));
    fs::copy_file(QEL_SECURITY_LIBRARY, Broker("tools.qel"));
    fs::copy_file(QEL_SECURITY_LIBRARY, Broker("tools!extra.qel"));
    fs::copy_file(QEL_SECURITY_LIBRARY, Broker("others!extra.qel"));
    port_ = FreePort();
    broker_ = folder_->Start({"-PORT", std::to_string(port_), "-NOMSG", "-NOINIT"}).release();
    ASSERT_TRUE(folder_->WaitForLine("BROKER_STARTED")) << folder_->Stderr();
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete folder_;
  }
  void SetUp() override { ASSERT_NE(broker_, nullptr); }

  static std::string Broker(const std::string& name) {
    return (fs::path(folder_->Path()) / name).string();
  }
  static std::string Published(const std::string& name) {
    return (fs::path(folder_->Path()) / "files" / "apps" / name).string();
  }
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  static BrokerFolder* folder_;
  static TProcess* broker_;
  static int32_t port_;
};

BrokerFolder* LibraryPublishTest::folder_ = nullptr;
TProcess* LibraryPublishTest::broker_ = nullptr;
int32_t LibraryPublishTest::port_ = 0;

TEST_F(LibraryPublishTest, TheBrokerPublishesItsLibrariesWithTheirChecksums) {
  const std::string library = testing::ReadFile(Broker("tools.qel"));
  EXPECT_EQ(testing::ReadFile(Published("tools.qel")), library);
  const platform::IniFile descriptor(Published("tools.qel.upd"));
  EXPECT_EQ(descriptor.ReadString("Attributes", "CheckSum", ""), std::to_string(CrcOf(library)));
  EXPECT_FALSE(platform::IniFile(Published("_version.ini"))
                   .ReadString("Attributes", "GlobalVersion", "")
                   .empty());
}

TEST_F(LibraryPublishTest, TheRepositoryFetchesANewerLibraryOnceWithItsExtensions) {
  UpdateClient client(port_);
  UpdateOutcome run = client.Run({"-L", "tools"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(run.output, client / "tools.qel\n");
  EXPECT_EQ(client.Read("tools.qel"), testing::ReadFile(Broker("tools.qel")));
  EXPECT_EQ(client.Read("tools!extra.qel"), testing::ReadFile(Broker("tools!extra.qel")));
  EXPECT_FALSE(client.Has("others!extra.qel"));
  EXPECT_FALSE(client.Has("castelwyn.qel"));

  // A current library is not fetched again: the client's file stays the same file.
  const ino_t first = Inode(client / "tools.qel");
  run = client.Run({"-L", "tools"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(Inode(client / "tools.qel"), first);

  // A newer library on the broker replaces the client's at its next start.
  fs::copy_file(QEL_SAMPLE_LIBRARY, Broker("tools.qel"), fs::copy_options::overwrite_existing);
  run = client.Run({"-L", "tools"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(client.Read("tools.qel"), testing::ReadFile(QEL_SAMPLE_LIBRARY));
  EXPECT_FALSE(client.Has("tools.qel.~tmp"));
}

// The update run finds its broker as a client elsewhere on the network does: by a
// broadcast from a network namespace of its own, answered by the locator of a broker in a
// second namespace, through the redirect of that broker's "locations.ini" to its own
// address. Skipped unless run as root with `ip`.
TEST(ModuleUpdateBroadcastTest, FindsTheBrokerByABroadcast) {
  NamespacePair pair("qelupd", "10.199.49");
  if (const std::string why = pair.Make(); !why.empty()) GTEST_SKIP() << why;
  for (const std::string& name : {pair.First(), pair.Second()})
    ASSERT_EQ(std::system(("ip -n " + name + " link set lo up").c_str()), 0);
  BrokerFolder folder("log_level=1\n");
  fs::copy_file(QEL_SECURITY_LIBRARY, fs::path(folder.Path()) / "castelwyn.qel");
  const std::string apps = (fs::path(folder.Path()) / "files" / "apps").string() + "/";
  fs::create_directories(apps);
  const std::string module = Bytes(2000, 10);
  testing::WriteFile(apps + "found.qel", module);
  testing::WriteFile(apps + "found.qel.upd",
                     "[Attributes]\r\nCheckSum=" + std::to_string(CrcOf(module)) + "\r\n");
  const std::string server = pair.SecondAddress() + ":" + std::to_string(kLocatorPort);
  testing::WriteFile(fs::path(folder.Path()) / "locations.ini", "[DEFAULT]\nany=" + server + "\n");
  std::unique_ptr<TProcess> broker =
      folder.Start({"-PORT", std::to_string(kLocatorPort), "-NOMSG", "-NOINIT"},
                   {"QEL_LISTEN_ADDRESS=" + pair.SecondAddress()}, "ip netns exec " + pair.Second());
  ASSERT_TRUE(folder.WaitForLine("LOCATOR_STARTED:" + std::to_string(kLocatorPort)))
      << folder.Stderr();
  ASSERT_TRUE(folder.WaitForLine("BROKER_STARTED")) << folder.Stderr();

  UpdateClient client(0, {}, "ip netns exec " + pair.First());
  const UpdateOutcome run = client.Run({"found.qel"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_EQ(client.Read("found.qel"), module);
}

}  // namespace
}  // namespace qel::test
