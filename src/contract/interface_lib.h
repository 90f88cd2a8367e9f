// One interface library: the file "library.qel" (or, for a split library, its index in
// that file and each object's interfaces in "library.object.qelo") with its interfaces,
// the descriptors of its objects, and the extension libraries ("library!name.qel") that
// add fields and parameters to its interfaces. Opening reads the index alone; headers and
// bodies are read on first use through a handle cache that keeps the files open while the
// library is in use. When the file changes on disk the registry makes a new version of the
// library on its next resolution by name and swaps it in; the old version is retired.
//
// Locks, always taken in this order: the registry's load lock, the registry's table lock,
// a library's lock, the dependency lock. Reading a header or a body takes the load lock and
// the library's; the table lock guards the interface list and hash against the rare
// changes of a published library (AddInterface); the dependency lock guards only the
// dependents and references lists.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/file_cache.h"
#include "contract/extensions.h"
#include "contract/file_stamp.h"
#include "contract/interface.h"
#include "contract/no_case_hash.h"

namespace qel {

class TFileWatcher;
class TQELInterfaces;
class TQELIntfIndex;
class TQELIntfReader;
class TStream;

class TQELInterfaceLib {
 public:
  // parent: the library whose extension library this is (none for a library of its own).
  TQELInterfaceLib(TQELInterfaces& registry, bool watch, TQELInterfaceLib* parent = nullptr);
  ~TQELInterfaceLib();
  TQELInterfaceLib(const TQELInterfaceLib&) = delete;
  TQELInterfaceLib& operator=(const TQELInterfaceLib&) = delete;

  // Opens the library of that name in the registry's folder: a trailing ".qel" and
  // anything up to a ":" are dropped, names that could reach outside the folder are
  // refused. The name already open does nothing: reloads come through the registry.
  void OpenLibrary(std::string_view name);
  // When the file changed since it was loaded (and the watcher said so): a new version of
  // the library read from it, or null (nothing changed, the file is empty, or it could not
  // be read: that is logged and this version goes on serving). Under the load lock.
  std::unique_ptr<TQELInterfaceLib> LoadChangedVersion();
  // A newer version took this one's place: it stops watching its files, and interfaces
  // that were not read yet can no longer be read. Under the load lock.
  void Retire();
  // True once a newer version took its place or its file was found changed under it:
  // what was read stays, what was not raises "Interface não encontrada:".
  bool Retired() const { return retired_version_ || stale_; }
  // "library.object.method" (opening that library first) or "object.method". Raises
  // TQELInterfaceError "Interface não encontrada:" + "object.method" when absent.
  TQELInterface& GetInterface(std::string_view qualified_name);
  // The interface "object.method" of this library, stamped with the time of use; raises
  // as GetInterface when absent.
  TQELInterface& LookupInterface(std::string_view name);
  // The interface "object.method" (without case), or null.
  TQELInterface* FindInterface(std::string_view name) const;
  // The same for a caller that holds the registry's table lock.
  TQELInterface* FindInterfaceUnlocked(std::string_view name) const;
  bool ContainsInterface(std::string_view name) const { return FindInterface(name) != nullptr; }
  // A new interface without file data; raises "Interface duplicada " + name when it exists.
  TQELInterface& AddInterface(const std::string& object_name, const std::string& method_name);
  // The descriptor interface ("object.method") of the object, empty without one.
  std::string GetDescriptorName(std::string_view object_name) const;

  // The library lock.
  void LockLibrary() { lock_.lock(); }
  void UnlockLibrary() { lock_.unlock(); }

  const std::string& LibraryName() const { return library_name_; }
  const std::string& FilePath() const { return file_path_; }
  // "VOX37" and the like; "SOX.." for a split library.
  const std::string& LibraryTag() const { return library_tag_; }
  int FormatVersion() const { return format_version_; }
  int IndexKind() const { return index_kind_; }
  bool SingleFile() const { return single_file_; }
  // Last write of the newest of the library file and its extension libraries, as a day
  // count from 1899-12-30.
  double Timestamp() const { return timestamp_; }
  bool CommandTexts() const { return command_texts_; }
  bool ExtensionsOn() const { return extensions_on_; }

  // The interfaces in the order of their upper-case names.
  std::size_t InterfaceCount() const { return interfaces_.size(); }
  TQELInterface& Interface(std::size_t index) const { return *interfaces_.at(index); }
  const TQELExtensions& Extensions() const { return extensions_; }
  std::size_t SubLibraryCount() const { return sub_libraries_.size(); }
  TQELInterfaceLib& SubLibrary(std::size_t index) const { return *sub_libraries_.at(index); }

  // Holders of the library; the cached file handles are closed when the last one goes.
  void AddUse() { ++use_count_; }
  void ReleaseUse();
  int32_t UseCount() const { return use_count_; }
  // Which contents of the files this version was read from (the library file and its
  // extension libraries): two processes that read the same files have the same stamp.
  std::string VersionStamp() const;
  // Changes the watcher has seen since the last reload check.
  int32_t ReloadPending() const { return reload_pending_; }

  // Links every interface with the interfaces it depends on (reads every header once).
  void BuildDependencies();

 private:
  friend class TQELInterface;
  friend class TQELInterfaces;

  struct Contents;

  // The library file as it was when loaded, held open so that headers and bodies read
  // later come from those contents even after the file was replaced by a rename.
  class PinnedFile {
   public:
    PinnedFile() = default;
    explicit PinnedFile(int handle) : handle_(handle) {}
    PinnedFile(PinnedFile&& other) noexcept;
    PinnedFile& operator=(PinnedFile&& other) noexcept;
    ~PinnedFile();
    int Handle() const { return handle_; }

   private:
    int handle_ = -1;
  };

  std::string Folder() const;
  std::string ResolvePath(const std::string& name) const;
  void OpenPath(const std::string& path);
  void Load();
  void LoadIndex(Contents& contents);
  void LoadExtensionLibraries(Contents& contents);
  void Commit(Contents& contents);
  void Watch();
  void Unwatch();
  bool ChangedOnDisk() const;
  std::string DataPath(const TQELInterface& intf) const;
  template <typename Action>
  void WithFile(const std::string& path, Action action);

  void ReadHeader(TQELInterface& intf);
  void ReadBody(TQELInterface& intf);
  void CheckReadable(const TQELInterface& intf);
  const TQELSymbolDefs& Prepare(TQELInterface& intf, int kind, bool apply_extensions);
  void MergeExtensions(TQELInterface& intf);
  std::string BaseLibraryName() const;
  std::string Qualify(const std::string& name) const;
  TQELInterface* ResolveLink(const std::string& qualified_name);
  void Relink(TQELInterface& intf);
  void Unlink(TQELInterface& intf);
  void CollectExtensionNames(TQELInterface& intf, std::vector<std::string>& names) const;
  std::vector<std::string> CopyLinks(
      const std::set<std::string, TQELInterface::CaseLess>& links) const;
  [[noreturn]] void RaiseNotFound(std::string_view name) const;

  TQELInterfaces& registry_;
  TQELInterfaceLib* parent_;
  bool loading_ = false;
  std::atomic<bool> retired_version_{false};  // set under the load lock
  std::atomic<bool> stale_{false};            // the same
  bool dependencies_built_ = false;
  int busy_ = 0;  // reads in progress: no reload may start under them
  std::recursive_mutex lock_;
  std::string library_name_;
  int index_kind_ = 2;
  std::atomic<int32_t> use_count_{0};
  std::vector<std::unique_ptr<TQELInterface>> interfaces_;  // sorted by upper-case name
  std::unordered_map<std::string, TQELInterface*, TNoCaseHash, TNoCaseEqual> hash_;  // by name
  std::string file_path_;
  std::string opened_name_;
  std::shared_ptr<TFileWatcher> watcher_;
  std::vector<int32_t> watch_ids_;
  TFileStamp stamp_;
  PinnedFile pinned_;  // under the load lock
  std::vector<std::pair<std::string, TFileStamp>> sub_stamps_;
  double timestamp_ = 0;
  int format_version_ = 37;
  std::string library_tag_ = "VOX37";
  bool command_texts_;
  std::unique_ptr<TQELIntfReader> reader_;
  bool extensions_on_ = true;
  std::map<std::string, std::string> descriptors_;  // upper-case object -> "object.method"
  TQELExtensions extensions_;
  std::vector<std::unique_ptr<TQELInterfaceLib>> sub_libraries_;
  bool single_file_ = true;
  TReadFileCache files_;
  bool local_libraries_;
  std::atomic<int32_t> reload_pending_{0};
  bool watch_;
  // What a reload replaced: kept until the library goes, so that references taken
  // before it stay valid.
  std::vector<std::unique_ptr<TQELInterface>> retired_interfaces_;
  std::vector<std::unique_ptr<TQELInterfaceLib>> retired_libraries_;
};

}  // namespace qel
