/*
 * Checks how the server settings are read from an ini file in the program folder or, when that
 * file is missing, from a registry kept as files. The fixture points an environment variable at a
 * registry folder of its own; a test then stores a file, registry text or both, calls Load and
 * reads the values through static accessors. Those values belong to the whole process, so each
 * test loads before it checks, and a load must bring back the default of a setting it does not
 * find.
 */
#include "foundation/server_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/temp_folder.h"

namespace qel {
namespace {

using testing::TempFolder;
using testing::WriteFile;

// A program folder and a registry of the test's own.
class ServerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string, since the pointer from getenv may become invalid at
    // the setenv below.
    if (const char* old = std::getenv("QEL_REGISTRY_ROOT")) saved_ = old;
    ::setenv("QEL_REGISTRY_ROOT", (folder_ / "registry").c_str(), 1);
    // The registry folder is not made here, so a test that stores nothing runs without any
    // registry.
    std::filesystem::create_directories(folder_ / "program");
  }
  // Puts the variable back as it was, because it would otherwise carry over to later tests in the
  // same process.
  void TearDown() override {
    if (saved_.empty())
      ::unsetenv("QEL_REGISTRY_ROOT");
    else
      ::setenv("QEL_REGISTRY_ROOT", saved_.c_str(), 1);
  }
  // Ends in a slash because file names are appended to it directly.
  std::string program() const { return folder_ / "program/"; }
  void StoreFile(const std::string& name, const std::string& text) {
    WriteFile(program() + name, text);
  }
  // The folders stand for the key path and the ini file for the last key; the sections inside it
  // are that key's subkeys.
  void StoreRegistry(const std::string& text) {
    std::filesystem::create_directories(folder_ / "registry/SOFTWARE/TARVELL");
    WriteFile(folder_ / "registry/SOFTWARE/TARVELL/VOXT.ini", text);
  }
  void Load() { TqelServerCfg::ReadServerSettings(program()); }

  // Made anew for each test and still alive during TearDown, so files of one test do not show up
  // in another.
  TempFolder folder_;
  std::string saved_;
};

// Used after a load that found nothing usable. It would also catch values left over from an
// earlier test.
void ExpectDefaults() {
  EXPECT_EQ(TqelServerCfg::TaskGovernorInterval(), 30000);
  EXPECT_FALSE(TqelServerCfg::DebugMem());
  EXPECT_EQ(TqelServerCfg::LogLevel(), 0);
  EXPECT_EQ(TqelServerCfg::MaxTasks(), 100);
  EXPECT_EQ(TqelServerCfg::MaxWorkers(), 5);
  EXPECT_FALSE(TqelServerCfg::CacheEnabled());
  EXPECT_EQ(TqelServerCfg::ProcessRecycleLimit(), 10000);
  EXPECT_EQ(TqelServerCfg::ProcessRecycleTimeLimit(), 10800000);
  EXPECT_EQ(TqelServerCfg::ProcessRecycleMemLimit(), 314572800);
  EXPECT_EQ(TqelServerCfg::Priority(), 0);
  EXPECT_EQ(TqelServerCfg::MaxBandwidth(), 0);
  EXPECT_EQ(TqelServerCfg::LogSizeLimit(), 52428800);
  EXPECT_EQ(TqelServerCfg::MultiProcessMode(), 2);
  EXPECT_EQ(TqelServerCfg::ForceCounterAddress(), "");
  EXPECT_EQ(TqelServerCfg::MaxDB(), 200);
  EXPECT_FALSE(TqelServerCfg::ForceCompatibility());
  EXPECT_TRUE(TqelServerCfg::UseBufferManager());
  EXPECT_TRUE(TqelServerCfg::HTTP());
  EXPECT_EQ(TqelServerCfg::DefaultDBPassword(), "plumbtree");
  EXPECT_EQ(TqelServerCfg::DbIdleLimit(), 300);
  EXPECT_EQ(TqelServerCfg::CacheMemoryLimit(), 16 * 1024 * 1024);
}

TEST_F(ServerSettingsTest, WithoutFileOrRegistryEveryValueIsItsDefault) {
  Load();
  ExpectDefaults();
}

// Numbers may be decimal, 0x or $ hex, so 0x10 is 16 and $0C is 12. For switches any of the
// nonzero values used here, 2 and -1 included, means true.
TEST_F(ServerSettingsTest, ReadsEverySettingFromTheFile) {
  StoreFile("qelserver.ini",
            "[SERVER]\n"
            "task_governor_interval=15000\n"
            "debug_mem=1\n"
            "log_level=0x10\n"
            "max_tasks=65537\n"
            "max_workers=$0C\n"
            "cache_enabled=2\n"
            "process_recycle_limit=500\n"
            "process_recycle_time_limit=60000\n"
            "process_recycle_mem_limit=1048576\n"
            "Priority=-1\n"
            "max_bandwidth=1024\n"
            "log_size_limit=0\n"
            "multi_process_mode=258\n"
            "ForceCounterAddress=counterhost:6017\n"
            "MaxDB=20\n"
            "ForceCompatibility=-1\n"
            "UseBufferManager=0\n"
            "HTTP=0\n"
            "DefaultDBPassword=s3cret\n");
  Load();
  EXPECT_EQ(TqelServerCfg::TaskGovernorInterval(), 15000);
  EXPECT_TRUE(TqelServerCfg::DebugMem());
  EXPECT_EQ(TqelServerCfg::LogLevel(), 16);
  // 65537 is 65536 + 1, and only the low 16 bits remain.
  EXPECT_EQ(TqelServerCfg::MaxTasks(), 1);
  EXPECT_EQ(TqelServerCfg::MaxWorkers(), 12);
  EXPECT_TRUE(TqelServerCfg::CacheEnabled());
  EXPECT_EQ(TqelServerCfg::ProcessRecycleLimit(), 500);
  EXPECT_EQ(TqelServerCfg::ProcessRecycleTimeLimit(), 60000);
  EXPECT_EQ(TqelServerCfg::ProcessRecycleMemLimit(), 1048576);
  EXPECT_EQ(TqelServerCfg::Priority(), -1);
  EXPECT_EQ(TqelServerCfg::MaxBandwidth(), 1024);
  EXPECT_EQ(TqelServerCfg::LogSizeLimit(), 0);
  EXPECT_EQ(TqelServerCfg::MultiProcessMode(), 2);
  EXPECT_EQ(TqelServerCfg::ForceCounterAddress(), "counterhost:6017");
  EXPECT_EQ(TqelServerCfg::MaxDB(), 20);
  EXPECT_TRUE(TqelServerCfg::ForceCompatibility());
  EXPECT_FALSE(TqelServerCfg::UseBufferManager());
  EXPECT_FALSE(TqelServerCfg::HTTP());
  EXPECT_EQ(TqelServerCfg::DefaultDBPassword(), "s3cret");
}

// A value that is no number, is empty or is too large for 32 bits counts as absent. 99999999999 is
// not cut down or clamped; MaxDB stays at 200.
TEST_F(ServerSettingsTest, BadFileValuesKeepTheirDefaults) {
  StoreFile("qelserver.ini",
            "[SERVER]\n"
            "cache_enabled=yes\n"
            "log_level=\n"
            "max_tasks=ten\n"
            "MaxDB=99999999999\n"
            "HTTP=true\n");
  Load();
  ExpectDefaults();
}

TEST_F(ServerSettingsTest, PooledConnectionIdleLimitComesFromTheFile) {
  StoreFile("qelserver.ini", "[SERVER]\ndb_idle_limit=45\n");
  Load();
  EXPECT_EQ(TqelServerCfg::DbIdleLimit(), 45);
}

TEST_F(ServerSettingsTest, CachedAnswersKeptInMemoryComeFromTheFile) {
  StoreFile("qelserver.ini", "[SERVER]\ncache_memory_limit=0\n");
  Load();
  // Zero is a value of its own here and is not replaced by the default.
  EXPECT_EQ(TqelServerCfg::CacheMemoryLimit(), 0);
}

TEST_F(ServerSettingsTest, NamesMatchWithoutRegardToCase) {
  // File name, section and keys all differ in case from the usual spelling. On a case-sensitive
  // file system the file is found only if its name is matched that way too.
  StoreFile("QelServer.INI", "[server]\nLOG_LEVEL=3\nmaxdb=7\n");
  Load();
  EXPECT_EQ(TqelServerCfg::LogLevel(), 3);
  EXPECT_EQ(TqelServerCfg::MaxDB(), 7);
}

TEST_F(ServerSettingsTest, WithTheFilePresentTheRegistryIsNotConsulted) {
  StoreRegistry("[SERVER]\nlog_level=dword:00000005\nmax_workers=dword:00000009\n");
  StoreFile("qelserver.ini", "[SERVER]\nmax_tasks=7\n");
  Load();
  EXPECT_EQ(TqelServerCfg::MaxTasks(), 7);
  // The two sources are not merged: a setting missing from the file gets its default, not the
  // registry's 5.
  EXPECT_EQ(TqelServerCfg::LogLevel(), 0);
  EXPECT_EQ(TqelServerCfg::MaxWorkers(), 5);
}

// It is the presence of the file that decides, even when it holds nothing for the server.
TEST_F(ServerSettingsTest, AFileWithoutTheSectionStillHidesTheRegistry) {
  StoreRegistry("[SERVER]\nlog_level=dword:00000005\n");
  StoreFile("qelserver.ini", "[CLIENT]\nlog_level=4\n");
  Load();
  ExpectDefaults();
}

TEST_F(ServerSettingsTest, ReadsTheRegistryWhenTheFileIsMissing) {
  // Registry numbers may be dword values, which are hex, or text in decimal or 0x form. Text that
  // is no number, such as "yes", leaves the default.
  StoreRegistry(
      "[SERVER]\n"
      "log_level=dword:00000003\n"
      "max_tasks=65537\n"
      "max_workers=yes\n"
      "cache_enabled=dword:00000002\n"
      "HTTP=dword:00000000\n"
      "multi_process_mode=0x101\n"
      "process_recycle_time_limit=dword:00000001\n"
      "process_recycle_mem_limit=2\n"
      "ForceCounterAddress=127.0.0.1:6017\n");
  std::filesystem::create_directories(program() + "qelserver.ini");  // a folder is no file
  Load();
  EXPECT_EQ(TqelServerCfg::LogLevel(), 3);
  EXPECT_EQ(TqelServerCfg::MaxTasks(), 1);
  EXPECT_EQ(TqelServerCfg::MaxWorkers(), 5);
  EXPECT_TRUE(TqelServerCfg::CacheEnabled());
  EXPECT_FALSE(TqelServerCfg::HTTP());
  // 0x101 is 257, or 256 + 1, and the low 8 bits give 1, which differs from the default of 2.
  EXPECT_EQ(TqelServerCfg::MultiProcessMode(), 1);
  // These two settings are taken from the file only; the 1 and 2 stored in the registry have no
  // effect.
  EXPECT_EQ(TqelServerCfg::ProcessRecycleTimeLimit(), 10800000);
  EXPECT_EQ(TqelServerCfg::ProcessRecycleMemLimit(), 314572800);
  EXPECT_EQ(TqelServerCfg::ForceCounterAddress(), "127.0.0.1:6017");
}

TEST_F(ServerSettingsTest, ARegistryKeyWithoutTheServerSubkeyKeepsDefaults) {
  StoreRegistry("[CLIENT]\nlog_level=dword:00000003\n");
  Load();
  ExpectDefaults();
}

}  // namespace
}  // namespace qel
