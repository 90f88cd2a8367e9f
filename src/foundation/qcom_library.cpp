/*
 * Loads an outside library on demand and hands out the objects it makes. CreateObjectFromFile goes
 * through Bind on every call; Bind returns the stored entry or tries the candidates under the
 * mutex. create_ is set only while library_ holds a library with the needed entry, so Loaded can
 * go by it alone.
 */
#include "foundation/qcom_library.h"

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/message_box.h"
#include "platform/program.h"

namespace qel {

namespace {

constexpr const char* kLibraryFile = "libQCOM.so";
constexpr const char* kEntries[] = {
    "COMCreateObjectFromFile",
    "COMCreateObjectFromFileAsync",
    "COMCreateObjectFromFileAsyncEx",
    "COMCancelAsync",
    "COMShutdown",
    "COMInstallMessageHandler",
};

const std::string& NotLoadedMessage() {
  static const std::string& text = LastingAnsi("Biblioteca QCOM.DLL não pôde ser carregada");
  return text;
}

}  // namespace

TQComLibrary::TQComLibrary(std::vector<std::string> candidates)
    : candidates_(std::move(candidates)) {}

COMCreateObjectFromFileProc TQComLibrary::Bind() {
  std::lock_guard lock(mutex_);
  if (create_) return create_;
  for (const std::string& file : candidates_) {
    library_ = platform::DynamicLibrary(file);
    // The first file that loads ends the search, even if the needed entry is then missing from it.
    if (library_.Loaded()) break;
  }
  if (!library_.Loaded()) return nullptr;
  bound_entries_ = 0;
  for (const char* entry : kEntries) {
    if (library_.Symbol(entry)) ++bound_entries_;
  }
  create_ = reinterpret_cast<COMCreateObjectFromFileProc>(library_.Symbol(kEntries[0]));
  // Dropping the library restores the unbound state, so the next Bind searches again;
  // bound_entries_ keeps its count.
  if (!create_) library_ = platform::DynamicLibrary();
  return create_;
}

void* TQComLibrary::CreateObjectFromFile(const std::string& file, const TGUID& class_id,
                                         const TGUID& iid) {
  const COMCreateObjectFromFileProc create = Bind();
  if (!create) {
    MessageBox(NotLoadedMessage(), "Error", MB_OK | MB_ICONERROR);
    return nullptr;
  }
  void* object = nullptr;
  // Runs after Bind has released the mutex, so calls into the library can overlap.
  create(file.c_str(), class_id, iid, &object);
  return object;
}

bool TQComLibrary::Loaded() {
  std::lock_guard lock(mutex_);
  return create_ != nullptr;
}

int TQComLibrary::BoundEntries() {
  std::lock_guard lock(mutex_);
  return bound_entries_;
}

TQComLibrary& QComLibrary() {
  static TQComLibrary library({platform::ProgramFolder() + kLibraryFile, kLibraryFile});
  return library;
}

}  // namespace qel
