#include "server/methods/method_invoker.h"

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "contract/lib_entry.h"
#include "contract/library_method.h"
#include "contract/library_name.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "platform/dynamic_library.h"
#include "platform/file_lookup.h"
#include "platform/program.h"
#include "server/methods/node_invoker.h"
#include "server/server_errors.h"

namespace qel {
namespace {

// Extension libraries loaded so far, by path; never unloaded.
struct TLoadedLibraries {
  std::mutex lock;
  std::map<std::string, platform::DynamicLibrary> libraries;
};

TLoadedLibraries& Libraries() {
  static TLoadedLibraries* libraries = new TLoadedLibraries;  // outlives every call
  return *libraries;
}

// The name with "!" as "_", when no part of it can leave the folder.
bool SafeFileName(const std::string& full_name, std::string& replaced) {
  replaced = full_name;
  for (char& c : replaced) {
    if (c == '!') c = '_';
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return replaced.find("..") == std::string::npos && !replaced.empty() && replaced[0] != '.';
}

std::string Shown(const std::string& name) {
  std::string shown;
  for (const char c : name.substr(0, 200)) shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  return shown;
}

std::string InFolder(const std::string& folder, const std::string& file) {
  const std::optional<std::string> found = platform::FindEntryNoCase(folder, file);
  return found ? *found : std::string();
}

void* LoadEntry(const std::string& path) {
  TLoadedLibraries& loaded = Libraries();
  std::lock_guard guard(loaded.lock);
  auto found = loaded.libraries.find(path);
  if (found == loaded.libraries.end()) {
    platform::DynamicLibrary library(path);
    if (!library.Loaded() || library.Symbol(kLibEntryName) == nullptr)
      throw Exception("Can not load qellibrary " + path);
    library.Pin();
    WriteLog(1, "EXTENSION_LIBRARY_LOADED " + path);
    found = loaded.libraries.emplace(path, std::move(library)).first;
  }
  return found->second.Symbol(kLibEntryName);
}

// Module files found so far, by folder and method name, so that a call does not read the
// folder again. They are trusted while the folder's modification time stays where it was
// and lies well in the past: an entry made or removed within the same tick of the file
// system's clock as the last change may leave that time as it was, so a folder changed in
// the last seconds is read every time.
class TModulePaths {
 public:
  static TModulePaths& Instance() {
    static TModulePaths* paths = new TModulePaths;  // outlives every call
    return *paths;
  }

  template <typename Look>
  std::string Find(const std::string& folder, const std::string& full_name, const Look& look) {
    struct stat st {};
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !Settled(st.st_mtim))
      return look();
    {
      std::lock_guard guard(lock_);
      const Folder& known = folders_[folder];
      if (SameTime(known.stamp, st.st_mtim)) {
        const auto found = known.paths.find(full_name);
        if (found != known.paths.end()) return found->second;
      }
    }
    std::string path = look();
    if (path.empty()) return path;  // names nothing implements are not kept
    std::lock_guard guard(lock_);
    Folder& known = folders_[folder];
    if (!SameTime(known.stamp, st.st_mtim) || known.paths.size() >= kMaxNames) {
      known.paths.clear();
      known.stamp = st.st_mtim;
    }
    known.paths.emplace(full_name, path);
    return path;
  }

 private:
  static constexpr size_t kMaxNames = 1024;

  struct Folder {
    timespec stamp{};
    std::unordered_map<std::string, std::string> paths;
  };

  static bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
  static bool Settled(const timespec& changed) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - changed.tv_sec > 2;
  }

  std::mutex lock_;
  std::map<std::string, Folder> folders_;
};

}  // namespace

std::string TqelMethod::NameWithoutLibrary(const std::string& full_name) {
  const size_t dot = full_name.find('.');
  return dot == std::string::npos ? full_name : full_name.substr(dot + 1);
}

bool TqelMethod::Exists(const std::string& full_name) {
  return LibraryMethodExists(full_name) || LibraryMethodExists(NameWithoutLibrary(full_name));
}

std::string TqelMethod::FindModule(const std::string& folder, const std::string& full_name) {
  std::string name;
  if (!SafeFileName(full_name, name)) throw Exception("Invalid method name: " + Shown(full_name));
  const TQELQualifiedName parts = SplitQualifiedName(name);
  if (parts.library.empty()) return {};
  return TModulePaths::Instance().Find(folder, full_name, [&]() -> std::string {
    for (const std::string& file : {parts.library + "." + parts.object + ".js", name + ".pp",
                                    "lib" + parts.library + ".so"}) {
      std::string path = InFolder(folder, file);
      if (!path.empty()) return path;
    }
    return {};
  });
}

bool TqelMethod::ModuleExists(const std::string& full_name) {
  try {
    return !FindModule(platform::ProgramFolder(), full_name).empty();
  } catch (const Exception&) {
    return false;
  }
}

TqelMethod::TqelMethod(const std::string& full_name)
    : full_name_(full_name), short_name_(NameWithoutLibrary(full_name)) {
  // The system's own methods are registered under their whole name, so that no
  // application's "library.tasks.list" reaches them.
  if (LibraryMethodExists(full_name_)) {
    kind_ = Kind::kInProcess;
    in_process_name_ = full_name_;
    return;
  }
  if (LibraryMethodExists(short_name_)) {
    kind_ = Kind::kInProcess;
    in_process_name_ = short_name_;
    return;
  }
  module_path_ = FindModule(platform::ProgramFolder(), full_name_);
  if (module_path_.empty()) throw Exception("Can not find qel extension to " + full_name_);
  if (!module_path_.ends_with(".so")) {
    kind_ = Kind::kJavaScript;
    return;
  }
  kind_ = Kind::kExtensionLibrary;
  entry_ = LoadEntry(module_path_);
}

void TqelMethod::Execute(IqelInput* input, IqelOutput* output, IqelDataPool* data_pool) {
  if (kind_ == Kind::kJavaScript) {
    RunJavaScriptMethod(full_name_, input, output, data_pool);
    return;
  }
  char error_text[kLibErrorBufferSize];
  error_text[0] = '\0';
  int32_t result = kLibResultOk;
  if (kind_ == Kind::kInProcess) {
    result = InvokeLibraryMethod(in_process_name_.c_str(), input, output, data_pool, error_text);
  } else {
    const auto entry = reinterpret_cast<LibEntryProc>(entry_);
    try {
      result = entry(short_name_.c_str(), input, output, data_pool, error_text);
    } catch (...) {
      // A library must not raise; one that does still fails only its call.
      error_text[kLibErrorTextLimit] = '\0';
      throw EqelMethodError(error_text[0] ? std::string(error_text)
                                          : "The extension library raised an exception");
    }
  }
  // A library that filled the buffer without its zero still ends inside it.
  error_text[kLibErrorTextLimit] = '\0';
  if (result == kLibResultOk) return;
  // A library's failure that says its class (its database away, a value refused, a
  // statement the server wrote refused) goes on as that class (see failure_class.h).
  RaiseIfClassified({}, error_text);
  throw EqelMethodError(error_text);
}

std::string CommandLineValue(const std::vector<std::string>& parameters, std::string_view name) {
  for (size_t i = 0; i < parameters.size(); ++i) {
    const std::string& parameter = parameters[i];
    const size_t equals = parameter.find('=');
    std::string key;
    std::string value;
    if (equals != std::string::npos && parameter != "=") {
      key = parameter.substr(0, equals);
      value = parameter.substr(equals + 1);
    } else {
      key = parameter;
      if (i + 1 < parameters.size()) {
        value = parameters[i + 1];
        if (value == "=") value = i + 2 < parameters.size() ? parameters[i + 2] : std::string();
      }
    }
    if (AnsiSameText(key, name)) return value;
  }
  return {};
}

std::string JavaScriptDebuggerArgument(const std::vector<std::string>& parameters) {
  std::string value = CommandLineValue(parameters, "--inspect-brk");
  if (value.empty()) value = CommandLineValue(parameters, "--inspect");
  return value.empty() ? std::string() : "--inspect=" + value;
}

void StartMethodInvoker(const std::vector<std::string>& parameters) {
  const std::string debugger = JavaScriptDebuggerArgument(parameters);
  bool single_process = false;
  for (const std::string& parameter : parameters)
    single_process = single_process || AnsiSameText(parameter, "singleprocess");
  if (!debugger.empty() || single_process) StartJavaScriptBridge(debugger);
}

}  // namespace qel
