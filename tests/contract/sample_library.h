// The sample extension library, loaded with dlopen the way the broker loads one.
#pragma once

#include <dlfcn.h>

#include "contract/lib_entry.h"

namespace qel::testing {

class Library {
 public:
  explicit Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_) dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  LibEntryProc Entry() const {
    return handle_ ? reinterpret_cast<LibEntryProc>(dlsym(handle_, kLibEntryName)) : nullptr;
  }

 private:
  void* handle_;
};

}  // namespace qel::testing
