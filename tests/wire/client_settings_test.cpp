/*
 * Checks how ReadClientSettings merges the defaults, the registry's CLIENT key and the program
 * folder's qelclient.ini, a later source overriding an earlier one value by value. The tests store
 * registry text, file text or both, then call Load and read the result through the static getters
 * of TqelClientCfg. Those settings are shared by the process, so a test must call Load after
 * storing its sources, and the registry root must be redirected before that. TearDown puts the
 * environment variable back.
 */
#include "wire/client_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/registry_key.h"
#include "platform/temp_folder.h"
#include "support/param_names.h"

namespace qel {
namespace {

using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

constexpr char kClientKey[] = "SOFTWARE\\TARVELL\\VOXT\\CLIENT";

// A program folder and a registry of the test's own.
class ClientSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("QEL_REGISTRY_ROOT")) saved_ = old;
    UseRegistryRoot(folder_ / "registry");
    std::filesystem::create_directories(folder_ / "program");
  }
  void TearDown() override {
    if (saved_.empty())
      ::unsetenv("QEL_REGISTRY_ROOT");
    else
      ::setenv("QEL_REGISTRY_ROOT", saved_.c_str(), 1);
  }
  static void UseRegistryRoot(const std::string& root) {
    ::setenv("QEL_REGISTRY_ROOT", root.c_str(), 1);
  }
  std::string program() const { return folder_ / "program/"; }
  // The key path maps to folders down to TARVELL, then to a VOXT.ini file whose sections are the
  // subkeys, so kClientKey is the [CLIENT] section of this file.
  std::string registry_file() const { return folder_ / "registry/SOFTWARE/TARVELL/VOXT.ini"; }
  void StoreFile(const std::string& name, const std::string& text) {
    WriteFile(program() + name, text);
  }
  void StoreRegistry(const std::string& text) {
    std::filesystem::create_directories(folder_ / "registry/SOFTWARE/TARVELL");
    WriteFile(registry_file(), text);
  }
  void Load() { TqelClientCfg::ReadClientSettings(program()); }

  TempFolder folder_;
  std::string saved_;
};

void ExpectDefaults() {
  EXPECT_FALSE(TqelClientCfg::GetDebug());
  EXPECT_EQ(TqelClientCfg::GetForceAddress(), "");
  EXPECT_FALSE(TqelClientCfg::GetRequestCompression());
  EXPECT_EQ(TqelClientCfg::GetTimeout(), 600000);
  EXPECT_EQ(TqelClientCfg::GetUserTimeout(), 1800000);
  EXPECT_FALSE(TqelClientCfg::GetRunUpdatePrograms());
}

TEST_F(ClientSettingsTest, WithoutRegistryValuesOrFileEveryValueIsItsDefault) {
  Load();
  ExpectDefaults();
}

TEST_F(ClientSettingsTest, CreatesTheRegistryKeyWhenMissing) {
  ASSERT_FALSE(platform::RegistryKey::KeyExists(kClientKey));
  Load();
  EXPECT_TRUE(platform::RegistryKey::KeyExists(kClientKey));
  EXPECT_TRUE(platform::RegistryKey::KeyExists("SOFTWARE\\TARVELL\\VOXT"));
  EXPECT_TRUE(platform::RegistryKey::OpenReadOnly(kClientKey)->ValueNames().empty());
}

TEST_F(ClientSettingsTest, AnExistingRegistryKeyIsLeftAsItIs) {
  // The CRLF line ends, the padded dword and the foreign section would show a rewrite by Load, as
  // the whole file is compared byte for byte. The dword is hexadecimal: 00000010 reads as 16.
  const std::string stored = "[CLIENT]\r\nTIMEOUT=dword:00000010\r\n[OTHER]\r\nX=1\r\n";
  StoreRegistry(stored);
  Load();
  EXPECT_EQ(ReadFile(registry_file()), stored);
  EXPECT_EQ(TqelClientCfg::GetTimeout(), 16);
}

TEST_F(ClientSettingsTest, ReadsEveryValueFromTheRegistry) {
  // Numbers come in two forms here: dword text is hexadecimal, so 0000EA60 is 60000, while a plain
  // 90000 is decimal. The switches likewise accept dword:00000001 and 1.
  StoreRegistry(
      "[CLIENT]\n"
      "DEBUG=dword:00000001\n"
      "FORCEADDRESS=10.0.0.1;10.0.0.2\n"
      "REQUESTCOMPRESSION=1\n"
      "TIMEOUT=dword:0000EA60\n"
      "USERTIMEOUT=90000\n"
      "RUNUPDATEPROGRAMS=dword:00000001\n");
  Load();
  EXPECT_TRUE(TqelClientCfg::GetDebug());
  EXPECT_EQ(TqelClientCfg::GetForceAddress(), "10.0.0.1;10.0.0.2");
  EXPECT_TRUE(TqelClientCfg::GetRequestCompression());
  EXPECT_EQ(TqelClientCfg::GetTimeout(), 60000);
  EXPECT_EQ(TqelClientCfg::GetUserTimeout(), 90000);
  EXPECT_TRUE(TqelClientCfg::GetRunUpdatePrograms());
}

TEST_F(ClientSettingsTest, ValuesOfOtherKeysAreNotRead) {
  // VOXT is the parent key's name, yet as a section it is only a sibling of CLIENT, so its DEBUG
  // must not count.
  StoreRegistry("[SERVER]\nTIMEOUT=dword:00000005\n[VOXT]\nDEBUG=1\n");
  StoreFile("qelclient.ini", "[SERVER]\nTIMEOUT=7\nDEBUG=1\n");
  Load();
  ExpectDefaults();
}

TEST_F(ClientSettingsTest, AFileWithOnlyTheTimeOutKeepsTheOtherRegistryValues) {
  StoreRegistry(
      "[CLIENT]\n"
      "DEBUG=dword:00000001\n"
      "FORCEADDRESS=registryhost\n"
      "REQUESTCOMPRESSION=dword:00000001\n"
      "TIMEOUT=dword:00001000\n"
      "USERTIMEOUT=dword:00002000\n");
  // Only TIMEOUT changes, from 0x1000 (4096) to the decimal 1234. A loader that reset absent
  // values to their defaults would lose USERTIMEOUT's 0x2000 and the other three.
  StoreFile("qelclient.ini", "[CLIENT]\nTIMEOUT=1234\n");
  Load();
  EXPECT_TRUE(TqelClientCfg::GetDebug());
  EXPECT_EQ(TqelClientCfg::GetForceAddress(), "registryhost");
  EXPECT_TRUE(TqelClientCfg::GetRequestCompression());
  EXPECT_EQ(TqelClientCfg::GetTimeout(), 1234);
  EXPECT_EQ(TqelClientCfg::GetUserTimeout(), 0x2000);
}

TEST_F(ClientSettingsTest, TheFileOverridesEveryRegistryValue) {
  StoreRegistry(
      "[CLIENT]\n"
      "DEBUG=dword:00000001\n"
      "FORCEADDRESS=registryhost\n"
      "REQUESTCOMPRESSION=dword:00000001\n"
      "TIMEOUT=dword:00001000\n"
      "USERTIMEOUT=dword:00002000\n"
      "RUNUPDATEPROGRAMS=dword:00000001\n");
  // An empty FORCEADDRESS counts as a value and clears registryhost, $10 is hexadecimal for 16,
  // and a negative USERTIMEOUT is kept as -5 and not turned into the default.
  StoreFile("qelclient.ini",
            "[CLIENT]\n"
            "DEBUG=0\n"
            "FORCEADDRESS=\n"
            "REQUESTCOMPRESSION=0\n"
            "TIMEOUT=$10\n"
            "USERTIMEOUT=-5\n"
            "RUNUPDATEPROGRAMS=0\n");
  Load();
  EXPECT_FALSE(TqelClientCfg::GetDebug());
  EXPECT_EQ(TqelClientCfg::GetForceAddress(), "");
  EXPECT_FALSE(TqelClientCfg::GetRequestCompression());
  EXPECT_EQ(TqelClientCfg::GetTimeout(), 16);
  EXPECT_EQ(TqelClientCfg::GetUserTimeout(), -5);
  EXPECT_FALSE(TqelClientCfg::GetRunUpdatePrograms());
}

TEST_F(ClientSettingsTest, FileAndSectionNamesMatchWithoutRegardToCase) {
  StoreFile("QelClient.INI", "[client]\ndebug=1\nForceAddress=srv1;srv2\n");
  Load();
  EXPECT_TRUE(TqelClientCfg::GetDebug());
  EXPECT_EQ(TqelClientCfg::GetForceAddress(), "srv1;srv2");
}

TEST_F(ClientSettingsTest, AFolderNamedLikeTheFileIsNoFile) {
  StoreRegistry("[CLIENT]\nTIMEOUT=dword:00000020\n");
  // A directory with the right name must be passed over, leaving the registry's 0x20, or 32, in
  // force.
  std::filesystem::create_directories(program() + "qelclient.ini");
  Load();
  EXPECT_EQ(TqelClientCfg::GetTimeout(), 32);
}

TEST_F(ClientSettingsTest, UnconvertibleValuesKeepWhatCameBefore) {
  // TIMEOUT stays at the registry's 32 when the file says "ten". USERTIMEOUT fails in both
  // sources, as "soon" and as an empty text, and so ends at its default 1800000. Unlike for
  // FORCEADDRESS, empty is no value for a number.
  StoreRegistry("[CLIENT]\nTIMEOUT=dword:00000020\nDEBUG=yes\nUSERTIMEOUT=soon\n");
  StoreFile("qelclient.ini", "[CLIENT]\nTIMEOUT=ten\nREQUESTCOMPRESSION=true\nUSERTIMEOUT=\n");
  Load();
  EXPECT_EQ(TqelClientCfg::GetTimeout(), 32);
  EXPECT_FALSE(TqelClientCfg::GetDebug());
  EXPECT_FALSE(TqelClientCfg::GetRequestCompression());
  EXPECT_EQ(TqelClientCfg::GetUserTimeout(), 1800000);
}

struct UserTimeoutCase {
  const char* registry;  // the CLIENT section's USERTIMEOUT line, or empty
  const char* file;      // the file's USERTIMEOUT line, or empty for no file
  int32_t expected;
};

void PrintTo(const UserTimeoutCase& c, std::ostream* os) { *os << c.registry; }

class UserTimeoutTest : public ClientSettingsTest,
                        public ::testing::WithParamInterface<UserTimeoutCase> {};

// Zero turns into the default after the merge, not source by source: registry 0x64 (100) with file
// 0 gives 1800000 and not 100, while registry 0 with file 300 gives 300.
TEST_P(UserTimeoutTest, ZeroStandsForTheDefault) {
  const UserTimeoutCase& c = GetParam();
  StoreRegistry(std::string("[CLIENT]\n") + c.registry + "\n");
  if (*c.file) StoreFile("qelclient.ini", std::string("[CLIENT]\n") + c.file + "\n");
  Load();
  EXPECT_EQ(TqelClientCfg::GetUserTimeout(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserTimeoutTest,
    ::testing::Values(UserTimeoutCase{"USERTIMEOUT=dword:00000000", "", 1800000},
                      UserTimeoutCase{"USERTIMEOUT=dword:00000064", "USERTIMEOUT=0", 1800000},
                      UserTimeoutCase{"USERTIMEOUT=dword:00000000", "USERTIMEOUT=300", 300},
                      UserTimeoutCase{"", "USERTIMEOUT=1", 1}),
    test::NameBy(&UserTimeoutCase::registry));

TEST_F(ClientSettingsTest, ARegistryThatCannotBeCreatedReadsAsDefaults) {
  WriteFile(folder_ / "plainfile", "");
  UseRegistryRoot(folder_ / "plainfile/registry");  // below a file: no folder can be made
  // The file must still be read after the registry has failed, so TIMEOUT comes from it and the
  // rest from the defaults.
  StoreFile("qelclient.ini", "[CLIENT]\nTIMEOUT=77\n");
  Load();
  EXPECT_EQ(TqelClientCfg::GetTimeout(), 77);
  EXPECT_FALSE(TqelClientCfg::GetDebug());
  EXPECT_EQ(TqelClientCfg::GetUserTimeout(), 1800000);
}

}  // namespace
}  // namespace qel
