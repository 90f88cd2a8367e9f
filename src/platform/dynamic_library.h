// A shared library loaded by name at run time, for the optional libraries the system
// binds when present: "lib<name>.so" beside the program first, then the library path.
#pragma once

#include <string>
#include <string_view>

namespace qel::platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  // Loads the file at this path (or by the loader's search when the path has no '/').
  explicit DynamicLibrary(const std::string& path);
  ~DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // "lib<name>.so" from the program's folder, else through the loader's search.
  static DynamicLibrary OpenByName(std::string_view name);

  bool Loaded() const { return handle_ != nullptr; }
  // The address of an entry, or nullptr when the library or the entry is missing.
  void* Symbol(const char* name) const;
  // Keeps the library loaded for the rest of the process.
  void Pin() { pinned_ = true; }

 private:
  void* handle_ = nullptr;
  bool pinned_ = false;
};

}  // namespace qel::platform
