// Named shared memory, the stand-in for a named file mapping: a POSIX shared-memory
// object per name, private to the user ("/qel-<uid>-<name>", mode 0600) and mapped
// read-write. "Global\" and "Local\" prefixes name the same object; slashes and
// backslashes in names become '_'. Opening checks owner and size before mapping, so a
// short or foreign object is refused instead of faulting later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/security_attributes.h"

namespace qel::platform {

class TSharedMemory {
 public:
  // kCreateFresh makes a new zero-filled object and replaces one of the same name: meant
  // for names only one live process can hold (with a process id in them), whose old
  // object was left behind by a process that died. kOpenOrCreate opens the object or
  // makes it zero-filled when there is none, and never removes it: for objects that every
  // process of the user shares for as long as the machine runs.
  enum class Mode { kCreateFresh, kOpen, kOpenOrCreate };

  // Raises std::system_error on failure (ENOENT when kOpen finds nothing). A new object
  // gets these attributes (CreateSecurityAttributes when none are given).
  TSharedMemory(const std::string& name, std::size_t size, Mode mode,
                const TSecurityAttributes* attributes = nullptr);
  // Unmaps; the creating process also removes the name.
  ~TSharedMemory();
  TSharedMemory(const TSharedMemory&) = delete;
  TSharedMemory& operator=(const TSharedMemory&) = delete;

  uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  const std::string& ObjectName() const { return object_name_; }

  // The shared-memory object name of a system name.
  static std::string ObjectNameOf(const std::string& name);
  // The system names of this user's objects that begin with prefix, sorted.
  static std::vector<std::string> ExistingNames(const std::string& prefix);
  // Removes the name (mappings stay valid until unmapped); false when it was not there.
  static bool Remove(const std::string& name);

 private:
  std::string object_name_;
  std::size_t size_;
  uint8_t* data_ = nullptr;
  int creator_pid_ = 0;  // 0 when opened
};

}  // namespace qel::platform
