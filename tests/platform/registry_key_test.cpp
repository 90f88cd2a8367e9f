/*
 * Checks registry-style keys that are kept in INI files. The last part of a key path names a
 * section, the part before it the file, and earlier parts the folders, so
 * SOFTWARE\TARVELL\VOXT\SERVER is the section SERVER in SOFTWARE/TARVELL/VOXT.ini. The fixture
 * points QEL_REGISTRY_ROOT at a path inside a scratch folder. Tests either store files there and
 * read them as keys, or write through keys and inspect the files.
 */
#include "platform/registry_key.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/temp_folder.h"

namespace qel::platform {
namespace {

using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// Points the registry at a fresh folder for the test and puts the environment back.
class RegistryKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before the setenv below, because changing the environment may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv("QEL_REGISTRY_ROOT")) saved_ = old;
    ::setenv("QEL_REGISTRY_ROOT", root().c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty())
      ::unsetenv("QEL_REGISTRY_ROOT");
    else
      ::setenv("QEL_REGISTRY_ROOT", saved_.c_str(), 1);
  }
  // Gives the path without creating the folder; some tests check that a refused or failed open has
  // left nothing there.
  std::string root() const { return folder_ / "registry"; }
  // Takes a file path with slashes below the root, not a key path with backslashes, and makes the
  // folders on the way.
  void Store(const std::string& relative, const std::string& text) {
    const std::string path = root() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, text);
  }

  TempFolder folder_;
  std::string saved_;
};

// QEL_REGISTRY_ROOT is used as it stands. Without it the folder is qel/registry below
// XDG_CONFIG_HOME, and without that too, below .config in the home folder.
TEST_F(RegistryKeyTest, RootFolderFollowsTheEnvironment) {
  EXPECT_EQ(RegistryKey::RootFolder(), root());
  ::unsetenv("QEL_REGISTRY_ROOT");
  std::string saved_config;
  if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_config = old;
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(RegistryKey::RootFolder(), "/cfg/qel/registry");
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  EXPECT_EQ(RegistryKey::RootFolder(), std::string(home ? home : "/") + "/.config/qel/registry");
  if (!saved_config.empty()) ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
}

TEST_F(RegistryKeyTest, ReadsSubkeySectionsOfTheParentsFile) {
  Store("SOFTWARE/TARVELL/VOXT.ini",
        "[SERVER]\n"
        "log_level=dword:00000010\n"
        "negative=dword:FFFFFFFE\n"
        "address=host:6018\n"
        "text_number=0x20\n"
        "word=yes\n"
        "off=0\n");
  EXPECT_TRUE(RegistryKey::KeyExists("SOFTWARE\\TARVELL\\VOXT"));
  // No section stands behind this key; a folder on the way to a key counts as a key as well.
  EXPECT_TRUE(RegistryKey::KeyExists("SOFTWARE\\TARVELL"));
  // A leading backslash and the case of the letters make no difference.
  EXPECT_TRUE(RegistryKey::KeyExists("\\software\\tarvell\\voxt\\server"));
  const auto voxt = RegistryKey::OpenReadOnly("SOFTWARE\\TARVELL\\VOXT");
  ASSERT_TRUE(voxt);
  EXPECT_TRUE(voxt->ReadOnly());
  EXPECT_TRUE(voxt->SubKeyExists("server"));
  EXPECT_FALSE(voxt->SubKeyExists("CLIENT"));
  const auto server = voxt->OpenSubKey("Server");
  ASSERT_TRUE(server);
  // The path keeps the spelling the caller asked for, "Server", and not the one in the file.
  EXPECT_EQ(server->Path(), "SOFTWARE\\TARVELL\\VOXT\\Server");
  // The digits after "dword:" are hexadecimal, so 00000010 is 16, and read as a string it comes
  // back in decimal. FFFFFFFE uses the sign bit: 4294967294 less 4294967296 gives -2.
  EXPECT_EQ(server->ReadInteger("LOG_LEVEL"), 16);
  EXPECT_EQ(server->ReadString("log_level"), "16");
  EXPECT_EQ(server->ReadInteger("negative"), -2);
  EXPECT_EQ(server->ReadString("address"), "host:6018");
  EXPECT_EQ(server->ReadInteger("text_number"), 32);
  EXPECT_EQ(server->ReadInteger("word"), std::nullopt);
  // Text that is no number gives no value at all, rather than false.
  EXPECT_EQ(server->ReadBool("word"), std::nullopt);
  EXPECT_EQ(server->ReadBool("log_level"), true);
  EXPECT_EQ(server->ReadBool("off"), false);
  EXPECT_EQ(server->ReadInteger("missing"), std::nullopt);
  EXPECT_EQ(server->ReadString("missing"), std::nullopt);
  EXPECT_EQ(server->ValueNames().size(), 6u);
  EXPECT_THROW(const_cast<RegistryKey&>(*server).WriteInteger("x", 1), std::logic_error);
}

TEST_F(RegistryKeyTest, MissingKeysDoNotOpen) {
  Store("SOFTWARE/TARVELL/VOXT.ini", "[SERVER]\nx=1\n");
  EXPECT_FALSE(RegistryKey::OpenReadOnly("SOFTWARE\\TARVELL\\VOXT\\CLIENT"));
  EXPECT_FALSE(RegistryKey::OpenReadOnly("SOFTWARE\\OTHER"));
  EXPECT_FALSE(RegistryKey::Open("SOFTWARE\\OTHER", false));
  EXPECT_FALSE(RegistryKey::KeyExists("SOFTWARE\\OTHER"));
  // An open that fails must not create anything on disk.
  EXPECT_FALSE(std::filesystem::exists(root() + "/SOFTWARE/OTHER"));
}

TEST_F(RegistryKeyTest, CreatesKeysAndWritesValues) {
  Store("SOFTWARE/TARVELL/VOXT.ini", "[SERVER]\nlog_level=3\n");
  auto client = RegistryKey::Open("SOFTWARE\\TARVELL\\VOXT\\CLIENT", true);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->ReadOnly());
  // Stored as eight hexadecimal digits: 600000 is 0x927C0, hence dword:000927C0 below.
  client->WriteInteger("TIMEOUT", 600000);
  client->WriteString("FORCEADDRESS", "a;b");
  client->WriteBool("DEBUG", true);
  EXPECT_EQ(client->ReadInteger("timeout"), 600000);
  // The writes are in the file while the key is still open. The existing section is kept, and its
  // line ends change from LF to CRLF because the whole file is written anew.
  EXPECT_EQ(ReadFile(root() + "/SOFTWARE/TARVELL/VOXT.ini"),
            "[SERVER]\r\nlog_level=3\r\n\r\n"
            "[CLIENT]\r\nTIMEOUT=dword:000927C0\r\nFORCEADDRESS=a;b\r\nDEBUG=dword:00000001\r\n\r\n");
  const auto again = RegistryKey::OpenReadOnly("SOFTWARE\\TARVELL\\VOXT\\CLIENT");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ReadString("FORCEADDRESS"), "a;b");
  EXPECT_EQ(again->ReadBool("DEBUG"), true);
}

TEST_F(RegistryKeyTest, ListsAndDeletesSubkeysWithValues) {
  auto cache = RegistryKey::Open("SOFTWARE\\TARVELL\\ZIZORIDE\\CACHE", true);
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->SubKeyNames().empty());
  cache->OpenSubKey("one.png", true)->WriteInteger("Size", 1);
  cache->OpenSubKey("two.png", true)->WriteInteger("Size", 2);
  EXPECT_EQ(cache->SubKeyNames(), (std::vector<std::string>{"one.png", "two.png"}));
  cache->DeleteSubKey("one.png");
  // Deleting a subkey that does not exist is no error.
  cache->DeleteSubKey("missing");
  EXPECT_EQ(cache->SubKeyNames(), (std::vector<std::string>{"two.png"}));
  EXPECT_FALSE(cache->SubKeyExists("one.png"));
  EXPECT_EQ(cache->OpenSubKey("two.png")->ReadInteger("Size"), 2);
  EXPECT_THROW(RegistryKey::OpenReadOnly("SOFTWARE\\TARVELL\\ZIZORIDE\\CACHE")->DeleteSubKey("two.png"),
               std::logic_error);
}

TEST_F(RegistryKeyTest, CreatesFoldersAndFilesOwnerOnly) {
  ASSERT_TRUE(RegistryKey::Open("SOFTWARE\\TARVELL\\VOXT\\CLIENT", true));
  // A path with one part has no parent to name the file, so its section goes into an .ini file
  // beside the root folder, named after it.
  ASSERT_TRUE(RegistryKey::Open("TOP", true));
  EXPECT_TRUE(RegistryKey::KeyExists("SOFTWARE"));
  EXPECT_TRUE(RegistryKey::KeyExists("top"));
  EXPECT_EQ(ReadFile(root() + ".ini"), "[TOP]\r\n\r\n");
  for (const std::string& path : {root(), root() + "/SOFTWARE", root() + "/SOFTWARE/TARVELL"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
  }
  struct stat st {};
  ASSERT_EQ(::stat((root() + "/SOFTWARE/TARVELL/VOXT.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A slash or a dot part could lead to another folder, a closing bracket would end a section header
// early, and an empty path names no key.
TEST_F(RegistryKeyTest, NamesThatCouldLeaveTheRootNeverOpen) {
  for (const char* path : {"", "\\", "SOFTWARE\\..\\..\\x", "..", "A/B", "A\\.\\B", "A]B"}) {
    // Asks for creation, so a name that slipped through would leave a file or folder for the
    // checks below to find.
    EXPECT_FALSE(RegistryKey::Open(path, true)) << path;
    EXPECT_FALSE(RegistryKey::OpenReadOnly(path)) << path;
    EXPECT_FALSE(RegistryKey::KeyExists(path)) << path;
  }
  // Followed literally, registry/SOFTWARE/../../x.ini is this file, one level above the root.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "x.ini"));
  EXPECT_FALSE(std::filesystem::exists(root()));
}

}  // namespace
}  // namespace qel::platform
