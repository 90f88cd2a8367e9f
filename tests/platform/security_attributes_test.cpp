// Named objects take their permissions from the one record that decides them: owner-only
// by default, and whatever a record given at creation says.
#include "platform/security_attributes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/named_mutex.h"
#include "platform/runtime_folder.h"
#include "platform/shared_memory.h"

namespace qel::platform {
namespace {

struct ObjectKind {
  const char* name;
  // Makes the object under a name with these attributes (none: the default) and answers
  // the permissions of what backs it; the object lives until the returned holder goes.
  std::function<mode_t(const std::string& name, const TSecurityAttributes* attributes,
                       std::shared_ptr<void>& holder)>
      make;
};

void PrintTo(const ObjectKind& c, std::ostream* os) { *os << c.name; }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class NamedObjectPermissions : public ::testing::TestWithParam<ObjectKind> {};

TEST_P(NamedObjectPermissions, ComeFromTheAttributes) {
  const std::string name = std::string("QEL_TEST_ATTR_") + GetParam().name + "_" +
                           std::to_string(::getpid());
  const mode_t old_mask = ::umask(0);  // the record alone decides
  std::shared_ptr<void> holder;
  EXPECT_EQ(GetParam().make(name, nullptr, holder), 0600u);
  holder.reset();

  TSecurityAttributes group_readable;
  group_readable.mode = 0640;
  EXPECT_EQ(GetParam().make(name + "_G", &group_readable, holder), 0640u);
  holder.reset();
  ::umask(old_mask);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NamedObjectPermissions,
    ::testing::Values(
        ObjectKind{"mutex",
                   [](const std::string& name, const TSecurityAttributes* attributes,
                      std::shared_ptr<void>& holder) {
                     const std::string path = RuntimeFolder::ObjectPath(name, "mutex");
                     ::unlink(path.c_str());
                     auto mutex = std::make_shared<NamedMutex>(name, attributes);
                     holder = std::shared_ptr<void>(mutex.get(), [mutex, path](void*) {
                       ::unlink(path.c_str());
                     });
                     return mutex->Valid() ? ModeOf(path) : mode_t{0};
                   }},
        ObjectKind{"shm",
                   [](const std::string& name, const TSecurityAttributes* attributes,
                      std::shared_ptr<void>& holder) {
                     auto memory = std::make_shared<TSharedMemory>(
                         name, 64, TSharedMemory::Mode::kCreateFresh, attributes);
                     holder = memory;
                     return ModeOf("/dev/shm" + memory->ObjectName());
                   }}),
    [](const ::testing::TestParamInfo<ObjectKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::platform
