/*
 * Exercises shared memory by name: one object creates it, others open it, and the name goes when
 * the creator does. Failures are compared as errno values taken from the exception the constructor
 * throws. Some checks go around the class, through shm_open and /dev/shm, to see the object
 * itself.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

namespace qel::platform {
namespace {

// The process id keeps test runs that overlap from sharing an object.
std::string UniqueName(const char* what) {
  return std::string("qel_test_") + what + "_" + std::to_string(::getpid());
}

// The object is gone again before this returns, so 0 means only that it could be made; an
// exception of another type passes through.
int ErrorOf(const std::string& name, std::size_t size, TSharedMemory::Mode mode) {
  try {
    TSharedMemory memory(name, size, mode);
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

TEST(SharedMemory, NamesArePerUserAndFlat) {
  const std::string user = "/qel-" + std::to_string(::geteuid()) + "-";
  struct Case {
    const char* name;
    std::string object;
  };
  const Case cases[] = {
      {"Global\\QEL_IPC_SHAREDDATA_1", user + "QEL_IPC_SHAREDDATA_1"},
      {"Local\\QEL_IPC_SHAREDDATA_1", user + "QEL_IPC_SHAREDDATA_1"},
      {"a/b\\c", user + "a_b_c"},
  };
  for (const Case& c : cases) EXPECT_EQ(TSharedMemory::ObjectNameOf(c.name), c.object);
}

TEST(SharedMemory, OpenSeesTheCreatorsBytesUntilTheCreatorGoes) {
  const std::string name = UniqueName("shared");
  {
    TSharedMemory created(name, 4096, TSharedMemory::Mode::kCreateFresh);
    EXPECT_EQ(created.Data()[100], 0);
    std::memcpy(created.Data(), "hello", 5);
    TSharedMemory opened(name, 4096, TSharedMemory::Mode::kOpen);
    EXPECT_EQ(std::memcmp(opened.Data(), "hello", 5), 0);
    opened.Data()[5] = '!';
    EXPECT_EQ(created.Data()[5], '!');

    struct stat info {};
    const std::string path = "/dev/shm" + created.ObjectName();
    // The mode is checked only where the system shows shared memory under /dev/shm.
    if (::stat(path.c_str(), &info) == 0) {
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(ErrorOf(name, 8192, TSharedMemory::Mode::kOpen), EINVAL) << "shorter than asked";
  }
  // Both objects ended with the block, and the creator took the name with it, hence ENOENT.
  EXPECT_EQ(ErrorOf(name, 4096, TSharedMemory::Mode::kOpen), ENOENT);
}

TEST(SharedMemory, CreateFreshReplacesAStaleObject) {
  const std::string name = UniqueName("stale");
  const std::string object = TSharedMemory::ObjectNameOf(name);
  const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 64), 0);
  // Were the old object reused, the first byte below would be 'o' and not 0.
  ASSERT_EQ(::write(fd, "old", 3), 3);
  ::close(fd);
  TSharedMemory fresh(name, 64, TSharedMemory::Mode::kCreateFresh);
  EXPECT_EQ(fresh.Data()[0], 0);
}

TEST(SharedMemory, RefusesNamesTooLong) {
  // 300 characters exceed the 255 that Linux allows in one file name.
  EXPECT_EQ(ErrorOf(std::string(300, 'n'), 64, TSharedMemory::Mode::kCreateFresh), ENAMETOOLONG);
}

}  // namespace
}  // namespace qel::platform
