/*
 * Checks the names given to temporary stream files and the folder prepared for them, with TMPDIR
 * pointing at a new folder for each test. Names carry a running number, so two names in a row are
 * compared instead of a fixed value being expected. The folder tests first put something at the
 * folder's path, then ask for the folder and look at its mode or at the error.
 */
#include "stream/temp_stream_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "foundation/os_error.h"
#include "stream/temp_folder_fixture.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class TempStreamName : public testing::TempFolderTest {};

TEST_F(TempStreamName, NamesFollowTheSpillPatternInThePrivateFolder) {
  const std::string first = GetTempStreamFileName();
  const std::string second = GetTempStreamFileName();
  const std::string folder = base_.string() + "/" + PrivateName() + "/";
  const std::regex pattern(folder + "qelSTR" + std::to_string(::getpid()) + "\\.[0-9]+%([0-9]+)");
  std::smatch a;
  std::smatch b;
  ASSERT_TRUE(std::regex_match(first, a, pattern)) << first;
  ASSERT_TRUE(std::regex_match(second, b, pattern)) << second;
  EXPECT_EQ(std::stoull(b[1]), std::stoull(a[1]) + 1);
  EXPECT_EQ(first.substr(folder.size(), first.find('%') - folder.size()),
            "qelSTR" + TempStreamProcessTag());
  // Asking for a name only reserves a number; no file is made.
  EXPECT_FALSE(fs::exists(first));
}

TEST_F(TempStreamName, TheFolderIsMadeForTheOwnerOnly) {
  const std::string folder = TempStreamFolder();
  EXPECT_EQ(folder, base_.string() + "/" + PrivateName() + "/");
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(TempStreamName, AnOpenFolderOfTheOwnerIsClosedToOthers) {
  const fs::path folder = base_ / PrivateName();
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // mkdir applies the process umask to its mode while chmod does not, so this second call makes
  // the folder truly open to all.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  TempStreamFolder();
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(TempStreamName, RefusesALinkOrAFileInPlaceOfTheFolder) {
  const fs::path folder = base_ / PrivateName();
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, folder);
  EXPECT_THROW(TempStreamFolder(), EOSError);
  EXPECT_THROW(GetTempStreamFileName(), EOSError);
  // Removes the link itself and not the folder it points to, which frees the path for the plain
  // file.
  fs::remove(folder);
  std::ofstream(folder.string()) << "x";
  EXPECT_THROW(TempStreamFolder(), EOSError);
}

TEST_F(TempStreamName, UsesSlashTmpWithoutARootedTmpdir) {
  ::setenv("TMPDIR", "relative/dir", 1);
  EXPECT_EQ(TempStreamFolder().rfind("/tmp/" + PrivateName() + "/", 0), 0u);
}

}  // namespace
}  // namespace qel
