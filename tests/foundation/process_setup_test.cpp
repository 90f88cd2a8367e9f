/*
 * Checks two pieces of process setup: security attributes that keep named objects private to their
 * owner, and the masking of floating-point exceptions. The attributes are tried on a real shared
 * memory object, and the mask on real divisions by zero.
 */
#include "foundation/process_setup.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <fpu_control.h>
#include <xmmintrin.h>
#endif

namespace qel {
namespace {

TEST(SecurityAttributes, AreOwnerOnlyAndNotInherited) {
  PSecurityAttributes attributes = CreateSecurityAttributes();
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->length, sizeof(platform::TSecurityAttributes));
  EXPECT_FALSE(attributes->inherit_handle);
  EXPECT_EQ(attributes->mode, 0600u);
  // The release also clears the caller's pointer, which is what lets the second call find nothing
  // to free.
  FreeSecurityAttributes(attributes);
  EXPECT_FALSE(attributes);
  FreeSecurityAttributes(attributes);  // a second release is harmless
}

TEST(SecurityAttributes, NamedObjectsCreatedWithThemAreOwnerOnly) {
  PSecurityAttributes attributes = CreateSecurityAttributes();
  const std::string name = "/qel_attr_test_" + std::to_string(::getpid());
  const mode_t old_mask = ::umask(0);  // even a process that masks nothing shares nothing
  // O_EXCL makes the call fail if the name exists, so the mode checked below belongs to an object
  // created here.
  const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, attributes->mode);
  ::umask(old_mask);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  ::close(fd);
  ::shm_unlink(name.c_str());
}

TEST(FloatingPointMask, DivisionByZeroGivesInfinityAfterMasking) {
  feenableexcept(FE_DIVBYZERO | FE_INVALID);  // as a library that unmasked them would
  MaskFPUExceptions();
  EXPECT_EQ(fegetexcept(), 0);
#if defined(__x86_64__) || defined(__i386__)
  // The x87 unit and the SSE unit keep separate mask bits, and a set bit means masked. Both
  // registers are read because arithmetic may run on either.
  fpu_control_t control;
  _FPU_GETCW(control);
  EXPECT_EQ(control & 0x3F, 0x3F);
  EXPECT_EQ(_mm_getcsr() & 0x1F80u, 0x1F80u);
#endif
  // volatile keeps the compiler from working out the divisions itself, so they run under the mask
  // being tested.
  volatile double zero = 0.0;
  EXPECT_TRUE(std::isinf(1.0 / zero));
  EXPECT_TRUE(std::isnan(zero / zero));
  MaskFPUExceptions();  // setting it again changes nothing
  EXPECT_EQ(fegetexcept(), 0);
}

}  // namespace
}  // namespace qel
