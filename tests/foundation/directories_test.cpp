// Folder helpers: telling folders from files and making a folder with its parents.
#include "foundation/directories.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "scratch_folder.h"

namespace qel {
namespace {

TEST(Directories, IsDirectoryTellsFoldersFromFiles) {
  test::ScratchFolder folder;
  ASSERT_TRUE(folder.Valid());
  const std::string file = folder.WriteFile("f.txt", "x");
  EXPECT_TRUE(IsDirectory(folder.Path().string()));
  // A trailing slash does not change the answer.
  EXPECT_TRUE(IsDirectory(folder.Path().string() + "/"));
  EXPECT_FALSE(IsDirectory(file));
  EXPECT_FALSE(IsDirectory(folder / "missing"));
  EXPECT_FALSE(IsDirectory(""));
  EXPECT_TRUE(IsDirectory("/"));
}

TEST(Directories, CreatesMissingParents) {
  test::ScratchFolder folder;
  ASSERT_TRUE(folder.Valid());
  // The order matters: the last path adds one folder below a chain that the first has already
  // made. The others cover a trailing slash and a single folder with no missing parent.
  const char* const paths[] = {"a/b/c", "d/e/", "f", "a/b/c/g"};
  for (const char* path : paths) {
    CreateDirectoryPath(folder / path);
    EXPECT_TRUE(IsDirectory(folder / path)) << path;
  }
  CreateDirectoryPath(folder / "a/b/c");  // already there
  EXPECT_TRUE(IsDirectory(folder / "a/b/c"));
}

// An empty path is the one input here that raises; the failure in the next test passes silently.
TEST(Directories, EmptyPathRaises) {
  try {
    CreateDirectoryPath("");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), Ansi("Erro criando diretório"));
  }
}

TEST(Directories, FailuresToCreateAreNotReported) {
  test::ScratchFolder folder;
  ASSERT_TRUE(folder.Valid());
  // A plain file stands where a parent folder would be needed, so the folder cannot be made. No
  // exception tells the caller, who has to ask IsDirectory afterwards.
  const std::string file = folder.WriteFile("plain", "x");
  EXPECT_NO_THROW(CreateDirectoryPath(file + "/below"));
  EXPECT_FALSE(IsDirectory(file + "/below"));
  // The root already exists and has no parent to make.
  EXPECT_NO_THROW(CreateDirectoryPath("/"));
}

}  // namespace
}  // namespace qel
