/*
 * Checks that a missing library or entry shows up as a null symbol, and that a loaded library
 * stays usable after its object is moved.
 */
#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

#include <utility>

namespace qel::platform {
namespace {

TEST(DynamicLibrary, AbsentLibraryBindsNothing) {
  const DynamicLibrary library = DynamicLibrary::OpenByName("qel_no_such_library");
  EXPECT_FALSE(library.Loaded());
  EXPECT_EQ(library.Symbol("anything"), nullptr);
}

TEST(DynamicLibrary, BindsEntriesOfALoadedLibrary) {
  // This is the soname of the glibc math library, so the test needs a glibc system.
  DynamicLibrary library("libm.so.6");
  ASSERT_TRUE(library.Loaded());
  EXPECT_NE(library.Symbol("cos"), nullptr);
  EXPECT_EQ(library.Symbol("qel_no_such_entry"), nullptr);
  DynamicLibrary moved = std::move(library);
  EXPECT_TRUE(moved.Loaded());
  EXPECT_NE(moved.Symbol("cos"), nullptr);
}

}  // namespace
}  // namespace qel::platform
