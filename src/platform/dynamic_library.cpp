/*
 * Owns a dlopen handle and closes it on destruction or replacement unless it is pinned. A failed
 * load raises nothing: it leaves a null handle, which OpenByName uses to decide on its second try.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <utility>

#include "platform/program.h"

namespace qel::platform {

// RTLD_NOW makes unresolved functions fail the load here, not at a later call; RTLD_LOCAL keeps
// the symbols out of the lookups of libraries loaded afterwards.
DynamicLibrary::DynamicLibrary(const std::string& path)
    : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ && !pinned_) ::dlclose(handle_);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), pinned_(other.pinned_) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ && !pinned_) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    pinned_ = other.pinned_;
  }
  return *this;
}

DynamicLibrary DynamicLibrary::OpenByName(std::string_view name) {
  const std::string file = "lib" + std::string(name) + ".so";
  DynamicLibrary beside(ProgramFolder() + file);
  if (beside.Loaded()) return beside;
  return DynamicLibrary(file);
}

void* DynamicLibrary::Symbol(const char* name) const {
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace qel::platform
