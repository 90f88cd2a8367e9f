#include "contract/interface_registry.h"

#include <atomic>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/context_bridge.h"
#include "foundation/message_box.h"
#include "platform/file_lookup.h"
#include "platform/program.h"
#include "recordset/interface_error.h"
#include "contract/library_errors.h"
#include "contract/library_name.h"
#include "recordset/symbol_defs.h"

namespace qel {

namespace {

std::atomic<bool> g_command_texts{false};
std::atomic<bool> g_local_libraries{false};

std::mutex& UpdaterLock() {
  static std::mutex lock;
  return lock;
}

TLibraryUpdater& Updater() {
  static TLibraryUpdater updater;
  return updater;
}

std::mutex& GlobalLock() {
  static std::mutex lock;
  return lock;
}

std::unique_ptr<TQELInterfaces>& Global() {
  static std::unique_ptr<TQELInterfaces> registry;
  return registry;
}

// Missing libraries remembered at most; past that, the expired ones are dropped first
// and then all of them (names come from requests).
constexpr std::size_t kMaxMissingLibraries = 1024;

std::string FileNameOf(std::string_view clean_name) {
  return std::string(clean_name) + ".qel";
}

// True when opening failed because the library's file does not exist.
bool IsNotFound(const TQELInterfaceError& error, std::string_view clean_name) {
  try {
    RaiseLibraryNotFound(FileNameOf(clean_name));
  } catch (const TQELInterfaceError& expected) {
    return expected.Message() == error.Message();
  }
}

const std::string& NotFoundText() {
  static const std::string text = Ansi("Interface não encontrada:");
  return text;
}

}  // namespace

TQELInterfaces::TQELInterfaces(std::string folder)
    : folder_(folder.empty() ? platform::ProgramFolder() : std::move(folder)) {
  if (folder_.back() != '/') folder_ += '/';
}

TQELInterfaces::~TQELInterfaces() {
  try {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    last_ = nullptr;
    libraries_.clear();
  } catch (const std::exception&) {
    MessageBox("Erro liberando lista de interfaces", "", MB_OK | MB_ICONERROR);
  }
}

TQELInterfaceLib& TQELInterfaces::GetLibrary(std::string_view name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::string_view clean = CleanLibraryNameView(name);
  TQELInterfaceLib* library = nullptr;
  if (last_ != nullptr && AnsiSameText(last_->LibraryName(), clean)) {
    library = last_;
  } else {
    for (const auto& candidate : libraries_) {
      if (AnsiSameText(candidate->LibraryName(), clean)) {
        library = candidate.get();
        break;
      }
    }
  }
  if (library != nullptr) {
    library->Revisit();
  } else {
    if (KnownMissing(clean)) RaiseLibraryNotFound(FileNameOf(clean));
    auto opened = std::make_unique<TQELInterfaceLib>(*this, watch_);
    try {
      opened->OpenLibrary(clean);  // a library that fails to open is not kept
    } catch (const TQELInterfaceError& error) {
      if (IsNotFound(error, clean) && !platform::FindEntryNoCase(folder_, FileNameOf(clean)))
        NoteMissing(clean);
      throw;
    }
    ForgetMissing(clean);
    library = opened.get();
    libraries_.push_back(std::move(opened));
  }
  last_ = library;
  return *library;
}

// An entry past the retry interval answers false and stays until the file is tried again.
bool TQELInterfaces::KnownMissing(std::string_view clean_name) {
  std::shared_lock guard(missing_lock_);
  const auto it = missing_.find(clean_name);
  return it != missing_.end() && std::chrono::steady_clock::now() - it->second <
                                     std::chrono::milliseconds(missing_retry_.load());
}

void TQELInterfaces::NoteMissing(std::string_view clean_name) {
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::milliseconds retry(missing_retry_.load());
  std::unique_lock guard(missing_lock_);
  if (missing_.size() >= kMaxMissingLibraries) {
    std::erase_if(missing_, [&](const auto& entry) { return now - entry.second >= retry; });
    if (missing_.size() >= kMaxMissingLibraries) missing_.clear();
  }
  missing_.insert_or_assign(AnsiUpperCase(clean_name), now);
}

void TQELInterfaces::ForgetMissing(std::string_view clean_name) {
  std::unique_lock guard(missing_lock_);
  missing_.erase(AnsiUpperCase(clean_name));
}

void TQELInterfaces::SetMissingRetryInterval(std::chrono::milliseconds interval) {
  missing_retry_.store(interval.count());
}

bool TQELInterfaces::KnownMissingLibrary(std::string_view qualified_name) {
  std::string_view library, interface;
  SplitLibraryPart(qualified_name, library, interface);
  if (library.empty()) return false;
  try {
    return KnownMissing(CleanLibraryNameView(library));
  } catch (...) {
    return false;  // a name no library could have: the lookup itself refuses it
  }
}

TQELInterface& TQELInterfaces::GetInterface(std::string_view qualified_name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::string_view library, interface;
  SplitLibraryPart(qualified_name, library, interface);
  if (library.empty()) throw TQELInterfaceError(NotFoundText() + std::string(qualified_name));
  return GetLibrary(library).LookupInterface(interface);
}

bool TQELInterfaces::InterfaceExists(std::string_view qualified_name) noexcept {
  return FindInterface(qualified_name) != nullptr;
}

TQELInterface* TQELInterfaces::FindInterface(std::string_view qualified_name) noexcept {
  try {
    std::string_view library, interface;
    SplitLibraryPart(qualified_name, library, interface);
    if (library.empty()) return nullptr;
    if (KnownMissing(CleanLibraryNameView(library))) return nullptr;  // no raise, no lock
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return &GetInterface(qualified_name);
  } catch (...) {
    return nullptr;
  }
}

TQELInterfaceLib& TQELInterfaces::LockLibrary(std::string_view name) {
  lock_.lock();
  try {
    TQELInterfaceLib& library = GetLibrary(name);
    library.AddUse();
    return library;
  } catch (...) {
    lock_.unlock();
    throw;
  }
}

void TQELInterfaces::UnlockLibrary(TQELInterfaceLib& library) {
  library.ReleaseUse();
  lock_.unlock();
}

std::size_t TQELInterfaces::LibraryCount() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return libraries_.size();
}

void TQELInterfaces::SetOnLibraryReloaded(ReloadedEvent event) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  on_reloaded_ = std::move(event);
}

void TQELInterfaces::LibraryReloaded(TQELInterfaceLib& library) {
  if (on_reloaded_) on_reloaded_(library);
}

void TQELInterfaces::CopyInterfaceDefs(std::string_view qualified_name, bool apply_extensions,
                                       uint8_t kind, TQELCustomSymbolDefs& target) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TQELInterface& intf = GetInterface(qualified_name);
  intf.SetApplyExtensions(apply_extensions);
  target.Assign(kind == TQELCustomSymbolDefs::kFieldKind
                    ? static_cast<TQELCustomSymbolDefs&>(intf.GetFields())
                    : static_cast<TQELCustomSymbolDefs&>(intf.GetParams()));
  target.SetFormatVersion(static_cast<uint16_t>(intf.Library().FormatVersion()));
  target.SetLibraryTag(intf.Library().LibraryTag());
  target.SetFullName(intf.GetFullName());
}

TQELInterfaces& QELInterfaces() {
  std::lock_guard<std::mutex> guard(GlobalLock());
  if (!Global()) {
    Global() = std::make_unique<TQELInterfaces>();
    SetSymbolDefsSource(Global().get());
  }
  return *Global();
}

void FreeQELInterfaces() {
  std::lock_guard<std::mutex> guard(GlobalLock());
  if (!Global()) return;
  if (GetSymbolDefsSource() == Global().get()) SetSymbolDefsSource(nullptr);
  Global().reset();
}

void SetCommandTextsEnabled(bool enabled) {
  g_command_texts = enabled;
}
bool CommandTextsEnabled() {
  return g_command_texts;
}
void SetLocalLibraries(bool local) {
  g_local_libraries = local;
}
bool LocalLibraries() {
  return g_local_libraries;
}

bool RunsInServerEnvironment() {
  return ContextBridge::Instance().Loaded();
}

void SetLibraryUpdater(TLibraryUpdater updater) {
  std::lock_guard<std::mutex> guard(UpdaterLock());
  Updater() = std::move(updater);
}

void UpdateLibraryFile(const std::string& path) {
  TLibraryUpdater updater;
  {
    std::lock_guard<std::mutex> guard(UpdaterLock());
    updater = Updater();
  }
  if (updater) updater(path);
}

}  // namespace qel
