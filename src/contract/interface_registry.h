// The process-wide registry of service contracts. A method name "library.object.method"
// is resolved to its TQELInterface: the library is opened on first use (from the
// registry's folder, the program's folder unless set otherwise) and stays loaded; the
// library's interfaces read their headers and bodies lazily. Everything that needs a
// contract's parameters or result fields asks here.
//
// Every resolution holds the registry lock; a caller that keeps using a library holds it
// through LockLibrary until UnlockLibrary. Lock order: registry, library, dependencies.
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
#include <unordered_map>
#include <vector>

#include "contract/interface.h"
#include "contract/interface_lib.h"
#include "contract/no_case_hash.h"
#include "recordset/symbol_defs_source.h"

namespace qel {

class TQELInterfaces : public TSymbolDefsSource {
 public:
  using ReloadedEvent = std::function<void(TQELInterfaceLib& library)>;

  // Libraries come from the folder (ending in "/"; the program's folder when empty).
  explicit TQELInterfaces(std::string folder = {});
  ~TQELInterfaces() override;
  TQELInterfaces(const TQELInterfaces&) = delete;
  TQELInterfaces& operator=(const TQELInterfaces&) = delete;

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  std::recursive_mutex& Mutex() { return lock_; }

  // Raises TQELInterfaceError "Interface não encontrada:" + name for a name without a
  // library part or an interface the library lacks, and the library's errors when it
  // cannot be opened.
  TQELInterface& GetInterface(std::string_view qualified_name);
  // Never raises: false on any error.
  bool InterfaceExists(std::string_view qualified_name) noexcept;
  // The interface when the name resolves, else null; never raises.
  TQELInterface* FindInterface(std::string_view qualified_name) noexcept;
  // True when the name's library is known to have no file (within the retry interval):
  // answered without the registry lock, for the methods served in-process under such a
  // library name, which are asked for on every call.
  bool KnownMissingLibrary(std::string_view qualified_name);

  // Enters the registry lock, resolves the library and raises its use count; the lock
  // stays held until UnlockLibrary, which lowers the count and leaves it. On an error the
  // lock is left at once.
  TQELInterfaceLib& LockLibrary(std::string_view name);
  void UnlockLibrary(TQELInterfaceLib& library);

  // The library of that name, opened when new (under the registry lock).
  TQELInterfaceLib& GetLibrary(std::string_view name);
  std::size_t LibraryCount();
  // How long a missing library file is taken as missing before it is tried again
  // (1000 ms unless set).
  void SetMissingRetryInterval(std::chrono::milliseconds interval);

  const std::string& Folder() const { return folder_; }
  // Libraries watch their files (the default) or not; for libraries opened from now on.
  void SetWatch(bool watch) { watch_ = watch; }
  bool Watch() const { return watch_; }
  void SetOnLibraryReloaded(ReloadedEvent event);
  void LibraryReloaded(TQELInterfaceLib& library);

  // The guard of every interface's dependents and references lists.
  std::mutex& DependencyLock() { return dependency_lock_; }

  // A copy of an interface's fields (kind 0) or parameters (kind 1) for a definition set.
  void CopyInterfaceDefs(std::string_view qualified_name, bool apply_extensions, uint8_t kind,
                         TQELCustomSymbolDefs& target) override;

 private:
  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<TQELInterfaceLib>> libraries_;
  TQELInterfaceLib* last_ = nullptr;
  ReloadedEvent on_reloaded_;
  bool watch_ = true;
  std::string folder_;
  std::mutex dependency_lock_;

  // Under missing_lock_ (shared for KnownMissing); NoteMissing under lock_ as well.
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
