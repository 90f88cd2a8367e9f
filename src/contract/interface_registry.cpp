/*
 * Resolves a qualified name by splitting off and cleaning its library part, then trying the table
 * of loaded libraries, the record of missing files and, last, OpenOrReload under the load lock.
 * The table holds plain pointers to current versions while versions_ owns them, so a swap changes
 * a pointer and destroys nothing. Reloads start from a pending count seen during a lookup or from
 * CatchUp, and both ways go through ReloadIfChanged. The free functions at the end keep the
 * process-wide registry, two switches and the updater callback, guarded by atomics and mutexes.
 */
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

// A function-local static is built on first use, so the lock is ready even when static
// initialisation elsewhere calls in.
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

// The registry as Global() holds it, for the readers of every request: set and cleared
// under GlobalLock() together with it, read without the lock.
std::atomic<TQELInterfaces*>& Current() {
  static std::atomic<TQELInterfaces*> current{nullptr};
  return current;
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

}  // namespace

TQELInterfaces::TQELInterfaces(std::string folder)
    : folder_(folder.empty() ? platform::ProgramFolder() : std::move(folder)) {
  // File names are joined straight onto the folder, so "/srv/lib" has to become "/srv/lib/".
  if (folder_.back() != '/') folder_ += '/';
}

TQELInterfaces::~TQELInterfaces() {
  try {
    // The table is emptied before the versions are destroyed, so no entry ever points to a freed
    // library. A lock that throws must not let its exception leave the destructor.
    std::lock_guard<std::recursive_mutex> load(load_lock_);
    {
      std::unique_lock table(table_lock_);
      libraries_.clear();
    }
    versions_.clear();
  } catch (const std::exception&) {
    MessageBox("Erro liberando lista de interfaces", "", MB_OK | MB_ICONERROR);
  }
}

// The pointer may be used after the shared lock is gone, because versions_ keeps each listed
// library alive until the registry is destroyed.
TQELInterfaceLib* TQELInterfaces::Loaded(std::string_view clean_name) {
  std::shared_lock table(table_lock_);
  const auto it = libraries_.find(clean_name);
  return it == libraries_.end() ? nullptr : it->second;
}

TQELInterfaceLib& TQELInterfaces::GetLibrary(std::string_view name) {
  const std::string_view clean = CleanLibraryNameView(name);
  TQELInterfaceLib* library = Loaded(clean);
  // A pending count above zero sends the caller to the load lock; otherwise a loaded library costs
  // only the shared table lock.
  if (library != nullptr && library->ReloadPending() <= 0) return *library;
  return OpenOrReload(clean);
}

TQELInterfaceLib& TQELInterfaces::OpenOrReload(std::string_view clean) {
  std::lock_guard<std::recursive_mutex> load(load_lock_);
  // The table is asked again now that the load lock is held: another thread may have opened the
  // library while this one waited, and a second copy would be opened without this check.
  if (TQELInterfaceLib* library = Loaded(clean)) return ReloadIfChanged(*library);
  // A thread that waited behind a failed attempt for the same name gets its answer here without
  // trying the file again.
  if (KnownMissing(clean)) RaiseLibraryNotFound(FileNameOf(clean));
  auto opened = std::make_unique<TQELInterfaceLib>(*this, watch_.load());
  try {
    opened->OpenLibrary(clean);  // a library that fails to open is not kept
  } catch (const TQELInterfaceError& error) {
    // A name is remembered as missing only when the error says so and the folder look-up finds no
    // entry either. A library that exists but fails to open is therefore tried again on the next
    // request.
    if (IsNotFound(error, clean) && !platform::FindEntryNoCase(folder_, FileNameOf(clean)))
      NoteMissing(clean);
    throw;
  }
  ForgetMissing(clean);
  TQELInterfaceLib& library = *opened;
  // Ownership is settled before the table learns the address. If the insertion below throws, the
  // library is still owned and simply not listed.
  versions_.push_back(std::move(opened));
  std::unique_lock table(table_lock_);
  libraries_.insert_or_assign(std::string(clean), &library);
  return library;
}

// The new version is built and read while calls go on with the old one; only the swap
// itself holds the table lock.
TQELInterfaceLib& TQELInterfaces::ReloadIfChanged(TQELInterfaceLib& current) {
  // A null result means there is no new version to use, and the current one goes on serving.
  std::unique_ptr<TQELInterfaceLib> fresh = current.LoadChangedVersion();
  if (!fresh) return current;
  TQELInterfaceLib& library = *fresh;
  versions_.push_back(std::move(fresh));
  {
    std::unique_lock table(table_lock_);
    // Entries are matched by address, so the swap needs no library name. Readers under the shared
    // lock see either the old version or the new one.
    for (auto& [name, entry] : libraries_) {
      if (entry == &current) entry = &library;
    }
  }
  // Retired only after the swap: ReadInterface takes a retired library as the sign to resolve the
  // name again, and before the swap that could lead back to the old version.
  current.Retire();
  // The table lock is already free here, so the event handler can look up libraries. The load lock
  // is still held and can be re-entered by this thread.
  LibraryReloaded(library);
  return library;
}

std::string TQELInterfaces::VersionStampOf(std::string_view qualified_name) noexcept {
  try {
    std::string_view library_part, interface;
    SplitLibraryPart(qualified_name, library_part, interface);
    // Asking for known missing names first spares them the load lock and the cost of a raised
    // error.
    if (library_part.empty() || KnownMissingLibrary(qualified_name)) return {};
    return GetLibrary(library_part).VersionStamp();
  } catch (...) {
    return {};
  }
}

bool TQELInterfaces::CatchUp(std::string_view qualified_name) noexcept {
  try {
    std::string_view library_part, interface;
    SplitLibraryPart(qualified_name, library_part, interface);
    if (library_part.empty()) return false;
    const std::string_view clean = CleanLibraryNameView(library_part);
    // A file still being written gives no whole version yet: it is tried again every
    // 50 ms for up to 2 s.
    const auto give_up = std::chrono::steady_clock::now() + kRewriteWait;
    for (;;) {
      {
        // The load lock is taken anew for each try and is free during the pause, so other threads
        // can open libraries meanwhile.
        std::lock_guard<std::recursive_mutex> load(load_lock_);
        TQELInterfaceLib* library = Loaded(clean);
        // A library not loaded yet is read from its files when first asked for.
        if (library == nullptr || !library->ChangedOnDisk()) return false;
        // Once the count is above zero, GetLibrary and Resolve leave their quick path for this
        // library and go through OpenOrReload.
        ++library->reload_pending_;
        // ReloadIfChanged hands back the same object when nothing was swapped, so a different
        // address is the proof of a new version.
        if (&ReloadIfChanged(*library) != library) return true;
      }
      // The time is checked after a try, so at least one is made. With 2000 ms and pauses of 50 ms
      // there are at most about 40 pauses.
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(kRewritePause);
    }
  } catch (...) {
    return false;
  }
}

// An entry past the retry interval answers false and stays until the file is tried again.
bool TQELInterfaces::KnownMissing(std::string_view clean_name) {
  std::shared_lock guard(missing_lock_);
  const auto it = missing_.find(clean_name);
  // With the interval at 1000 ms, a name noted at 0 ms is known missing at 999 ms and no longer at
  // 1000 ms.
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
  // A name already present gets the new time, so each failed retry starts a full interval again.
  missing_.insert_or_assign(AnsiUpperCase(clean_name), now);
}

// Runs after every successful open; a name that was never noted is left without effect.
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

TQELInterface* TQELInterfaces::Resolve(std::string_view qualified_name, bool raise) {
  std::string_view library_part, interface;
  SplitLibraryPart(qualified_name, library_part, interface);
  if (library_part.empty()) {
    if (!raise) return nullptr;
    throw TQELInterfaceError(InterfaceNotFoundText() + std::string(qualified_name));
  }
  const std::string_view clean = CleanLibraryNameView(library_part);
  {
    // The shared lock covers both the library look-up and the interface look-up, so no swap can
    // fall between them.
    std::shared_lock table(table_lock_);
    const auto it = libraries_.find(clean);
    if (it != libraries_.end() && it->second->ReloadPending() <= 0) {
      TQELInterfaceLib& library = *it->second;
      TQELInterface* intf = library.FindInterfaceUnlocked(interface);
      if (intf != nullptr) {
        intf->StampUse();
        return intf;
      }
      if (raise) library.RaiseNotFound(interface);
      // A loaded library with no reload pending gives the final answer: an interface it lacks
      // causes neither a file access nor a wait for the load lock.
      return nullptr;
    }
  }
  if (KnownMissing(clean)) {  // answered without the load lock
    if (raise) RaiseLibraryNotFound(FileNameOf(clean));
    return nullptr;
  }
  // Reached when the library is not loaded or has a reload pending. The result is the current
  // version, which may be a different object from the one seen above.
  TQELInterfaceLib& library = OpenOrReload(clean);
  if (raise) return &library.LookupInterface(interface);
  TQELInterface* intf = library.FindInterface(interface);
  if (intf != nullptr) intf->StampUse();
  return intf;
}

TQELInterface& TQELInterfaces::GetInterface(std::string_view qualified_name) {
  // With raise set, a name that does not resolve ends in an exception, so no null is dereferenced.
  return *Resolve(qualified_name, true);
}

bool TQELInterfaces::InterfaceExists(std::string_view qualified_name) noexcept {
  return FindInterface(qualified_name) != nullptr;
}

TQELInterface* TQELInterfaces::FindInterface(std::string_view qualified_name) noexcept {
  try {
    return Resolve(qualified_name, false);
  } catch (...) {
    return nullptr;
  }
}

TQELInterface* TQELInterfaces::FindInterfaceOrRaise(std::string_view qualified_name) {
  try {
    return Resolve(qualified_name, false);
  } catch (const TQELInterfaceError&) {
    return nullptr;  // no such library, or a name no library could have
  }
}

TQELInterfaceLib& TQELInterfaces::LockLibrary(std::string_view name) {
  // Locked by hand because the lock has to outlive this call on success. GetLibrary may take it
  // again on the same thread, which the recursive mutex allows, and UnlockLibrary must run on that
  // thread too.
  load_lock_.lock();
  try {
    TQELInterfaceLib& library = GetLibrary(name);
    library.AddUse();
    return library;
  } catch (...) {
    load_lock_.unlock();
    throw;
  }
}

void TQELInterfaces::UnlockLibrary(TQELInterfaceLib& library) {
  // The count is lowered while the lock is still held, so no other thread can take the lock and
  // find the library still counted as in use by this one.
  library.ReleaseUse();
  load_lock_.unlock();
}

std::size_t TQELInterfaces::LibraryCount() {
  std::shared_lock table(table_lock_);
  return libraries_.size();
}

std::size_t TQELInterfaces::VersionCount() {
  std::lock_guard<std::recursive_mutex> load(load_lock_);
  return versions_.size();
}

void TQELInterfaces::SetOnLibraryReloaded(ReloadedEvent event) {
  std::lock_guard<std::recursive_mutex> load(load_lock_);
  on_reloaded_ = std::move(event);
}

void TQELInterfaces::LibraryReloaded(TQELInterfaceLib& library) {
  // Counted before the event runs, so a handler that reads ReloadCount already sees the new
  // number.
  reloads_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard<std::recursive_mutex> load(load_lock_);
  if (on_reloaded_) on_reloaded_(library);
}

void TQELInterfaces::CopyInterfaceDefs(std::string_view qualified_name, bool apply_extensions,
                                       uint8_t kind, TQELCustomSymbolDefs& target) {
  const TQELSymbolDefs& prepared =
      ReadInterface(GetInterface(qualified_name), qualified_name,
                    [&](TQELInterface& intf) -> const TQELSymbolDefs& {
                      // The explicit reference return type avoids copying the prepared set. The
                      // reference stays valid after a reload because replaced versions are kept.
                      return intf.PreparedDefs(kind, apply_extensions);
                    });
  target.Assign(prepared);
  target.SetFormatVersion(prepared.FormatVersion());
  target.SetLibraryTag(prepared.LibraryTag());
  target.SetFullName(prepared.GetFullName());
}

TQELInterfaces& QELInterfaces() {
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the finished registry. Only callers that find null take the lock, and they check again under
  // it.
  if (TQELInterfaces* current = Current().load(std::memory_order_acquire)) return *current;
  std::lock_guard<std::mutex> guard(GlobalLock());
  if (!Global()) {
    Global() = std::make_unique<TQELInterfaces>();
    SetSymbolDefsSource(Global().get());
    Current().store(Global().get(), std::memory_order_release);
  }
  return *Global();
}

void FreeQELInterfaces() {
  std::lock_guard<std::mutex> guard(GlobalLock());
  if (!Global()) return;
  // Cleared first, so later callers go to the lock and wait instead of picking up a registry that
  // is being destroyed. A call after this one builds a new registry.
  Current().store(nullptr, std::memory_order_release);
  // A source that someone else has installed since is left in place.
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
    // The updater is copied under the lock and called outside it, so a slow update blocks nobody
    // and the updater may itself call SetLibraryUpdater without a deadlock.
    updater = Updater();
  }
  if (updater) updater(path);
}

}  // namespace qel
