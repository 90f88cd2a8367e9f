#include "foundation/qcom_library.h"

#include <dlfcn.h>

#include "foundation/ansi.h"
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
  static const std::string text = Ansi("Biblioteca QCOM.DLL não pôde ser carregada");
  return text;
}

}  // namespace

TQComLibrary::TQComLibrary(std::vector<std::string> candidates)
    : candidates_(std::move(candidates)) {}

TQComLibrary::~TQComLibrary() {
  if (handle_) ::dlclose(handle_);
}

COMCreateObjectFromFileProc TQComLibrary::Bind() {
  std::lock_guard lock(mutex_);
  if (create_) return create_;
  for (const std::string& file : candidates_) {
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) break;
  }
  if (!handle_) return nullptr;
  bound_entries_ = 0;
  for (const char* entry : kEntries) {
    if (::dlsym(handle_, entry)) ++bound_entries_;
  }
  create_ = reinterpret_cast<COMCreateObjectFromFileProc>(::dlsym(handle_, kEntries[0]));
  if (!create_) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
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
