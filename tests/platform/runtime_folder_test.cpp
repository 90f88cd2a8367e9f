/*
 * Checks the folder that backs named objects and the way an object's name becomes a file in it.
 * The folder tests look at the real file system, while the name tests compare the strings that
 * come back. An object's path is the folder's path, the escaped name, a dot and the kind, so the
 * last test builds on what the others check.
 */
#include "platform/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/temp_folder.h"

namespace qel::platform {
namespace {

TEST(RuntimeFolder, IsOwnerOnlyFolderOfThisUser) {
  const std::string& path = RuntimeFolder::Path();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.back(), '/');
  struct stat st {};
  // The final slash is cut off because lstat would follow a symbolic link named with one, and a
  // link would then pass as a folder.
  ASSERT_EQ(::lstat(path.substr(0, path.size() - 1).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(RuntimeFolder, FoldersTakenOrUnsafeArePassedOver) {
  testing::TempFolder folder;
  testing::WriteFile(folder / "file", "taken");
  std::filesystem::create_directory(folder / "real");
  std::filesystem::create_directory_symlink(folder / "real", folder / "link");
  std::filesystem::create_directory(folder / "open");
  ::chmod((folder / "open").c_str(), 0755);
  // A plain file and a link to a folder are both refused; "new" does not exist yet, so it is made
  // and returned with a slash added.
  EXPECT_EQ(RuntimeFolder::FirstUsable({folder / "file", folder / "link", folder / "new"}),
            folder / "new/");
  // An existing folder of this user with mode 0755 is still accepted, but its mode is tightened to
  // 0700.
  EXPECT_EQ(RuntimeFolder::FirstUsable({folder / "open"}), folder / "open/");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // "missing/sub" has no parent to be made in, so no candidate remains and the call throws.
  EXPECT_THROW(RuntimeFolder::FirstUsable({folder / "file", folder / "missing/sub"}),
               std::system_error);
}

struct FileNameCase {
  std::string name;
  std::string file;
};

TEST(RuntimeFolder, NamesBecomeSafeFileNames) {
  // Escaping '%' itself keeps "%" and "%25" apart, and the lone "%" for an empty name cannot clash
  // with an escape, which has two digits.
  const FileNameCase cases[] = {
      {"QEL_LOG_MUTEX_123_FAULTS", "QEL_LOG_MUTEX_123_FAULTS"},
      {"TARVELL/QEL_SERVER/1.0", "TARVELL%2FQEL_SERVER%2F1.0"},
      {"..", "%2E."},
      {"../x", "%2E.%2Fx"},
      {"a\\b", "a%5Cb"},
      {"a b", "a%20b"},
      {"%", "%25"},
      {"", "%"},
      {"\xE9t\xE9", "%E9t%E9"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(RuntimeFolder::FileNameOf(c.name), c.file) << c.name;
}

TEST(RuntimeFolder, LongNamesAreCutAndStayDistinct) {
  const std::string a(300, 'a');
  const std::string file_a = RuntimeFolder::FileNameOf(a);
  const std::string file_b = RuntimeFolder::FileNameOf(a + "b");
  // The 200 characters are 183 of the name, '~' and 16 more that differ between names with the
  // same start.
  EXPECT_EQ(file_a.size(), 200u);
  EXPECT_EQ(file_a.substr(0, 183), std::string(183, 'a'));
  EXPECT_EQ(file_a[183], '~');
  EXPECT_NE(file_a, file_b);
  EXPECT_EQ(file_a, RuntimeFolder::FileNameOf(a));
}

TEST(RuntimeFolder, GlobalAndLocalNamesMapAlike) {
  const std::string plain = RuntimeFolder::ObjectPath("QEL_X", "mutex");
  EXPECT_EQ(plain, RuntimeFolder::Path() + "QEL_X.mutex");
  EXPECT_EQ(RuntimeFolder::ObjectPath("Global\\QEL_X", "mutex"), plain);
  EXPECT_EQ(RuntimeFolder::ObjectPath("global\\QEL_X", "mutex"), plain);
  EXPECT_EQ(RuntimeFolder::ObjectPath("Local\\QEL_X", "mutex"), plain);
  EXPECT_NE(RuntimeFolder::ObjectPath("QEL_X", "event"), plain);
  EXPECT_EQ(RuntimeFolder::ObjectPath("Other\\QEL_X", "mutex"),
            RuntimeFolder::Path() + "Other%5CQEL_X.mutex");
}

}  // namespace
}  // namespace qel::platform
