/*
 * Registers classes in the process-wide object registry and checks that the list keeps them in
 * order of registration, repeated class ids included.
 */
#include "foundation/object_registry.h"

#include <gtest/gtest.h>

#include "foundation/com_string.h"
#include "platform/program.h"

namespace qel {
namespace {

TEST(ObjectRegistry, KeepsEntriesInOrder) {
  const TGUID first = TGUID::Parse("{0D9A4E61-7F23-4C11-8E0B-6A5F4C3B2A11}");
  const TGUID second = TGUID::Parse("{0D9A4E61-7F23-4C11-8E0B-6A5F4C3B2A12}");
  // Other code may have registered classes already, so the checks count from this size instead of
  // from zero.
  const std::size_t before = RegisteredObjectClasses().size();
  const ComPtr<IString> factory = StrToIString("factory");
  for (int i = 0; i < 25; ++i) RegisterObjectClass(first, factory.Get(), "/opt/qel/libvlibx.so");
  // No path is passed here; the entry is expected to carry the running program's own path.
  RegisterModuleClass(second, factory.Get());
  const std::vector<TObjectRef> entries = RegisteredObjectClasses();
  ASSERT_EQ(entries.size(), before + 26);
  EXPECT_EQ(entries[before].class_id, first);
  EXPECT_EQ(entries[before].module_path, "/opt/qel/libvlibx.so");
  EXPECT_EQ(entries[before].factory.Get(), factory.Get());
  EXPECT_FALSE(entries[before].object);
  EXPECT_EQ(entries.back().class_id, second);
  EXPECT_EQ(entries.back().module_path, platform::ProgramPath());
}

}  // namespace
}  // namespace qel
