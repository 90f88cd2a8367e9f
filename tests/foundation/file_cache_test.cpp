// File caches: files opened once for reading or appending and reused by their users.
#include "foundation/file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/os_error.h"
#include "scratch_folder.h"

namespace qel {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads at offset 0 with pread, so the position of the shared descriptor does not move. At most 64
// bytes come back, and a failed read looks like an empty file.
std::string PreadAll(int fd) {
  char buffer[64] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.Valid()); }
  test::ScratchFolder folder_;
};

TEST_F(FileCacheTest, ReadCacheReadsAndReusesTheFile) {
  const std::string path = folder_.WriteFile("sales.qel", "contrato");
  TReadFileCache cache;
  const int handle = cache.GetHandle(path);
  // 0 is the cache's answer for a failure, and 1 and 2 are standard streams, so a usable handle
  // lies above 2.
  ASSERT_GT(handle, 2);
  EXPECT_EQ(PreadAll(handle), "contrato");
  EXPECT_EQ(::fcntl(handle, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_NE(::fcntl(handle, F_GETFD) & FD_CLOEXEC, 0);
  cache.ReleaseHandle(path);
  // The released file stayed open, so the same descriptor number comes back.
  EXPECT_EQ(cache.GetHandle(path), handle);
  cache.ReleaseHandle(path);
}

TEST_F(FileCacheTest, ReadCacheAnswersZeroForAMissingFile) {
  TReadFileCache cache;
  // The cache turns the item's exception into 0 and keeps no entry, so a later request is free to
  // try again. The next test shows the exception the item itself raises.
  EXPECT_EQ(cache.GetHandle(folder_ / "missing.qel"), 0);
  EXPECT_EQ(cache.Count(), 0u);
}

TEST_F(FileCacheTest, ReadItemRaisesTheOperatingSystemError) {
  try {
    TReadFileCacheItem item(folder_ / "missing.qel", false);
    FAIL() << "no exception";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), ENOENT);
    EXPECT_EQ(e.ClassName(), "EOSError");
  }
}

TEST_F(FileCacheTest, WriteCacheCreatesTheFileOwnerOnly) {
  const std::string path = folder_ / "change.log";
  TWriteFileCache cache;
  const int handle = cache.GetHandle(path);
  ASSERT_GT(handle, 2);
  ASSERT_EQ(::pwrite(handle, "linha\n", 6, 0), 6);
  cache.ReleaseHandle(path);
  EXPECT_EQ(ReadAll(path), "linha\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read and write; group and others get no rights.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The handle can still be queried after its release, because giving back does not close it under
  // the default idle time.
  EXPECT_EQ(::fcntl(handle, F_GETFL) & O_ACCMODE, O_WRONLY);
}

TEST_F(FileCacheTest, WriteCacheKeepsAnExistingFile) {
  const std::string path = folder_.WriteFile("change.log", "antes");
  TWriteFileCache cache;
  const int handle = cache.GetHandle(path);
  ASSERT_GT(handle, 2);
  ::lseek(handle, 0, SEEK_END);
  // Opening must not cut the file: the 5 bytes already there stay in front of the 7 written here.
  ASSERT_EQ(::write(handle, "+depois", 7), 7);
  cache.ReleaseHandle(path, 0, true);
  EXPECT_EQ(ReadAll(path), "antes+depois");
}

TEST_F(FileCacheTest, WriteThroughReachesTheItems) {
  struct Case {
    bool write_through;
    int dsync;
  };
  // Each round uses its own file name and cache, so neither an open handle nor a file of the other
  // mode can be reused.
  for (const Case c : {Case{false, 0}, Case{true, O_DSYNC}}) {
    const std::string path = folder_ / ("wt" + std::to_string(c.write_through));
    TWriteFileCache cache(false, c.write_through);
    EXPECT_EQ(cache.WriteThrough(), c.write_through);
    const int handle = cache.GetHandle(path);
    ASSERT_GT(handle, 2);
    EXPECT_EQ(::fcntl(handle, F_GETFL) & O_DSYNC, c.dsync) << c.write_through;
    cache.ReleaseHandle(path);
  }
  TWriteFileCache cache;
  // The setting may change after construction; it holds for the files opened from then on.
  cache.SetWriteThrough(true);
  const int handle = cache.GetHandle(folder_ / "later");
  EXPECT_EQ(::fcntl(handle, F_GETFL) & O_DSYNC, O_DSYNC);
  cache.ReleaseHandle(folder_ / "later");
}

TEST_F(FileCacheTest, WriteItemThatCannotBeCreatedRaises) {
  try {
    TWriteFileItem item(folder_ / "no/such/folder/x.log", false, false);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Can not create file");
  }
  TWriteFileCache cache;
  // The same failure that raises from the item comes out of the cache as 0, with no entry left
  // behind.
  EXPECT_EQ(cache.GetHandle(folder_ / "no/such/folder/x.log"), 0);
  EXPECT_EQ(cache.Count(), 0u);
}

TEST_F(FileCacheTest, CacheItemsAreInProcessEvenForALockedModeCache) {
  const std::string path = folder_.WriteFile("a.qel", "x");
  TReadFileCache cache(true);
  EXPECT_TRUE(cache.LockedMode());
  EXPECT_GT(cache.GetHandle(path), 2);
  cache.ReleaseHandle(path);
}

TEST_F(FileCacheTest, ClosingTheCacheClosesItsFiles) {
  const std::string path = folder_.WriteFile("a.qel", "x");
  int handle = 0;
  {
    TReadFileCache cache;
    handle = cache.GetHandle(path);
    ASSERT_GT(handle, 2);
  }
  // fcntl answers -1 for a closed descriptor. Nothing may open a file between the cache's end and
  // this line, since the system could give out the same number again.
  EXPECT_EQ(::fcntl(handle, F_GETFD), -1);
}

}  // namespace
}  // namespace qel
