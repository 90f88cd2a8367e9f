// The binding to the outside component library, which makes component objects from
// files (validation components, image codecs...). It is loaded by name when first
// needed: libQCOM.so beside the program, else from the library path. Of its entries
// only COMCreateObjectFromFile is called; the others are bound when present. When the
// library or that entry is missing the caller gets no object, the user is told through
// a message box, and the next call tries to load it again.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/com.h"
#include "platform/dynamic_library.h"

namespace qel {

// What the library exports under the name "COMCreateObjectFromFile" (C linkage): makes the
// object that the file describes, of the class asked, and stores in *object one reference
// to its interface iid, or null.
using COMCreateObjectFromFileProc = void (*)(const char* file, TGUID class_id, TGUID iid,
                                             void** object);

class TQComLibrary {
 public:
  // The library files to try, in order (a bare name searches the library path).
  explicit TQComLibrary(std::vector<std::string> candidates);
  TQComLibrary(const TQComLibrary&) = delete;
  TQComLibrary& operator=(const TQComLibrary&) = delete;

  // One reference to the new object's interface iid, or null.
  void* CreateObjectFromFile(const std::string& file, const TGUID& class_id, const TGUID& iid);
  bool Loaded();
  // Entries found at the last load, COMCreateObjectFromFile first.
  int BoundEntries();

 private:
  COMCreateObjectFromFileProc Bind();

  std::mutex mutex_;
  std::vector<std::string> candidates_;
  platform::DynamicLibrary library_;
  COMCreateObjectFromFileProc create_ = nullptr;
  int bound_entries_ = 0;
};

// The process's binding: libQCOM.so beside the program, then on the library path.
TQComLibrary& QComLibrary();

template <typename T>
ComPtr<T> CreateObjectFromFile(const std::string& file, const TGUID& class_id, const TGUID& iid) {
  return ComPtr<T>::Attach(
      static_cast<T*>(QComLibrary().CreateObjectFromFile(file, class_id, iid)));
}

}  // namespace qel
