// The process-wide registry of service contracts. A method name "library.object.method"
// is resolved to its TQELInterface: the library is opened on first use (from the
// registry's folder, the program's folder unless set otherwise) and stays loaded; the
// library's interfaces read their headers and bodies lazily. Everything that needs a
// contract's parameters or result fields asks here.
//
// Two locks. The table of loaded libraries is read under a multi-reader lock, taken
// shared by every resolution of a loaded library and exclusively only for the moment a
// library is put in or swapped; it is never held while anything else runs. Opening a
// library, reloading it and the lazy reads of headers and bodies happen under the load
// lock (re-entrant: a body read merges other interfaces), which calls on loaded
// libraries never take. A reload builds a new version of the library beside the old one
// and swaps it in; the old version stays in memory until the registry goes, so that the
// interfaces that running calls hold stay valid. Lock order: load, table, library,
// dependencies.
//
// A library whose file is missing is remembered (by its upper-case name) and its file is
// not tried again until the retry interval has passed: methods served in-process under a
// library name without a file are asked for on every call, and must not cost a file
// look-up each time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "contract/interface.h"
#include "contract/interface_lib.h"
#include "contract/no_case_hash.h"
#include "recordset/interface_error.h"
#include "recordset/symbol_defs_source.h"

namespace qel {

class TQELInterfaces : public TSymbolDefsSource {
 public:
  static constexpr std::chrono::milliseconds kRewriteWait{2000};
  static constexpr std::chrono::milliseconds kRewritePause{50};

  using ReloadedEvent = std::function<void(TQELInterfaceLib& library)>;

  // Libraries come from the folder (ending in "/"; the program's folder when empty).
  explicit TQELInterfaces(std::string folder = {});
  ~TQELInterfaces() override;
  TQELInterfaces(const TQELInterfaces&) = delete;
  TQELInterfaces& operator=(const TQELInterfaces&) = delete;

  // The load lock: while a thread holds it no library opens, reloads or reads a header or
  // body in another thread. Resolutions of loaded libraries go on without it.
  void Lock() { load_lock_.lock(); }
  void Unlock() { load_lock_.unlock(); }
  std::recursive_mutex& Mutex() { return load_lock_; }

  // Raises TQELInterfaceError "Interface não encontrada:" + name for a name without a
  // library part or an interface the library lacks, and the library's errors when it
  // cannot be opened.
  TQELInterface& GetInterface(std::string_view qualified_name);
  // read(interface) on first, the interface found under that name; when it raises
  // TQELInterfaceError because first's library version was replaced (or its file
  // rewritten) before what read needed was read from the file, read runs again on the
  // interface of the current version: twice at once, then, while the file is still being
  // written (no whole version can be read from it yet), every 50 ms for up to 2 s. A
  // method the library holds is never answered as unknown for its file's rewrite.
  template <typename Read>
  decltype(auto) ReadInterface(TQELInterface& first, std::string_view qualified_name,
                               Read&& read) {
    TQELInterface* intf = &first;
    const auto give_up = std::chrono::steady_clock::now() + kRewriteWait;
    for (int attempt = 1;; ++attempt) {
      try {
        return read(*intf);
      } catch (const TQELInterfaceError&) {
        if (!intf->Library().Retired()) throw;
        if (attempt >= 3) {
          if (std::chrono::steady_clock::now() >= give_up) throw;
          std::this_thread::sleep_for(kRewritePause);
        }
      }
      intf = &GetInterface(qualified_name);
    }
  }
  // Never raises: false on any error.
  bool InterfaceExists(std::string_view qualified_name) noexcept;
  // The interface when the name resolves, else null; never raises.
  TQELInterface* FindInterface(std::string_view qualified_name) noexcept;
  // The same, but a library that could not be read for a reason of this process (a file
  // or a watch it could not open) raises that reason: a caller that would go on without
  // the contract learns that the contract exists but is out of reach.
  TQELInterface* FindInterfaceOrRaise(std::string_view qualified_name);
  // True when the name's library is known to have no file (within the retry interval):
  // answered without the registry lock, for the methods served in-process under such a
  // library name, which are asked for on every call.
  bool KnownMissingLibrary(std::string_view qualified_name);

  // The version stamp (TQELInterfaceLib::VersionStamp) of the library that serves the
  // name now, opened or reloaded as a resolution would; empty when the name has no library
  // of a file. Never raises.
  std::string VersionStampOf(std::string_view qualified_name) noexcept;
  // Brings the name's loaded library up to its files now, without waiting for the watcher
  // or the polling to tell of a change: a version whose files changed is swapped for one
  // read from them. True when the version that serves the name changed. Never raises.
  bool CatchUp(std::string_view qualified_name) noexcept;

  // Enters the load lock, resolves the library and raises its use count; the lock stays
  // held until UnlockLibrary, which lowers the count and leaves it: the library is neither
  // reloaded nor read by another thread meanwhile. On an error the lock is left at once.
  TQELInterfaceLib& LockLibrary(std::string_view name);
  void UnlockLibrary(TQELInterfaceLib& library);

  // The current version of the library of that name, opened when new and reloaded first
  // when its file changed.
  TQELInterfaceLib& GetLibrary(std::string_view name);
  // Versions of libraries kept: the current ones and those replaced by reloads.
  std::size_t VersionCount();
  std::size_t LibraryCount();
  // How long a missing library file is taken as missing before it is tried again
  // (1000 ms unless set).
  void SetMissingRetryInterval(std::chrono::milliseconds interval);

  const std::string& Folder() const { return folder_; }
  // Libraries watch their files (the default) or not; for libraries opened from now on.
  void SetWatch(bool watch) { watch_ = watch; }
  bool Watch() const { return watch_.load(); }
  void SetOnLibraryReloaded(ReloadedEvent event);
  void LibraryReloaded(TQELInterfaceLib& library);
  // How many times a library was swapped for a new version: what was made from the
  // contracts under another count may be stale.
  uint64_t ReloadCount() const { return reloads_.load(std::memory_order_acquire); }

  // The guard of every interface's dependents and references lists.
  std::mutex& DependencyLock() { return dependency_lock_; }

  // A copy of an interface's fields (kind 0) or parameters (kind 1) for a definition set,
  // taken from the interface's prepared sets (made once per library version).
  void CopyInterfaceDefs(std::string_view qualified_name, bool apply_extensions, uint8_t kind,
                         TQELCustomSymbolDefs& target) override;

 private:
  friend class TQELInterfaceLib;

  // The library in the table under that name, or null (under the shared table lock).
  TQELInterfaceLib* Loaded(std::string_view clean_name);
  // Under the load lock: the current version of the library, opened when absent and
  // swapped for a new version when its file changed.
  TQELInterfaceLib& OpenOrReload(std::string_view clean_name);
  TQELInterfaceLib& ReloadIfChanged(TQELInterfaceLib& current);
  // The interface of that name in the current version of its library; null (or a raise)
  // when absent.
  TQELInterface* Resolve(std::string_view qualified_name, bool raise);

  std::recursive_mutex load_lock_;
  std::shared_mutex table_lock_;
  std::atomic<uint64_t> reloads_{0};
  // Library name (without case) -> its current version (under table_lock_).
  std::unordered_map<std::string, TQELInterfaceLib*, TNoCaseHash, TNoCaseEqual> libraries_;
  // Every version ever put in the table, current or replaced (under load_lock_).
  std::vector<std::unique_ptr<TQELInterfaceLib>> versions_;
  ReloadedEvent on_reloaded_;  // under load_lock_
  std::atomic<bool> watch_{true};
  std::string folder_;
  std::mutex dependency_lock_;

  // Under missing_lock_ (shared for KnownMissing); NoteMissing under load_lock_ as well.
  bool KnownMissing(std::string_view clean_name);
  void NoteMissing(std::string_view clean_name);
  void ForgetMissing(std::string_view clean_name);

  mutable std::shared_mutex missing_lock_;

  // Upper-case name -> when its file was last found missing.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point, TNoCaseHash, TNoCaseEqual>
      missing_;
  std::atomic<std::chrono::milliseconds::rep> missing_retry_{1000};
};

// The process's registry, made on first call; it serves the definition sets that are
// taken by interface name.
TQELInterfaces& QELInterfaces();
// Frees the process's registry with all its libraries (at the end of the process).
void FreeQELInterfaces();

// Process switches. Command texts: on in the broker, set before any library opens; when
// off, headers skip the server-side command text.
void SetCommandTextsEnabled(bool enabled);
bool CommandTextsEnabled();
// Local libraries: on once the broker's server object exists; when off, libraries are
// first brought up to date through the library updater.
void SetLocalLibraries(bool local);
bool LocalLibraries();
// True when the context bridge library is present: the process runs inside the broker,
// and libraries are never fetched.
bool RunsInServerEnvironment();
// Brings a library file (full path) up to date from the module update store; installed
// by the client layer. None: libraries are used as they are.
using TLibraryUpdater = std::function<void(const std::string& path)>;
void SetLibraryUpdater(TLibraryUpdater updater);
void UpdateLibraryFile(const std::string& path);

}  // namespace qel
