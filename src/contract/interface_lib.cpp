/*
 * Loads an interface library from its file and reads the headers and bodies of its interfaces on
 * demand. OpenPath runs Load, which gathers the index and the extension libraries in a Contents
 * object, and Commit puts that in place once everything succeeded. ReadHeader comes before
 * ReadBody, which merges the extensions, and Prepare copies the result for calls. Where several
 * locks are held, the order is registry mutex, lock_, table lock, dependency lock.
 * LoadChangedVersion builds a changed file as a second library object, and Retire ends file access
 * for the old one.
 */
#include "contract/interface_lib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "platform/file_lookup.h"
#include "platform/program.h"
#include "contract/file_watcher.h"
#include "stream/handle_read_stream.h"
#include "contract/interface_registry.h"
#include "contract/intf_body.h"
#include "contract/intf_index.h"
#include "contract/intf_reader.h"
#include "contract/library_errors.h"
#include "contract/library_name.h"
#include "contract/symbol_defs_merge.h"

namespace qel {

namespace {

constexpr int kFirstUnprunedVersion = 14;   // groups kept as stored from here on
constexpr int kLastHeaderMarkVersion = 16;  // deletion marks in headers up to here
constexpr int kReloadWaitMs = 9999;         // for a file being replaced to appear again
constexpr int kReloadPollMs = 100;

std::string FileNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the slash, so a file name can be appended directly: "/data/lib.qel" gives "/data/" and
// "lib.qel" gives "./".
std::string FolderPrefixOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// Cuts at the last dot only: "lib!x.qel" gives "lib!x" and "a.b.qel" gives "a.b".
std::string StemOf(const std::string& file_name) {
  const std::size_t dot = file_name.rfind('.');
  return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

bool EndsWithNoCase(const std::string& text, std::string_view tail) {
  // The length test comes first because the subtraction would wrap around for a text shorter than
  // the tail.
  return text.size() >= tail.size() &&
         AnsiSameText(std::string_view(text).substr(text.size() - tail.size()), tail);
}

// Extension files of a library named "lib": lib!x.qel, and lib!x!y.qel (which serves
// lib!x and lib), in the library's folder, sorted by name.
std::vector<std::string> ExtensionFilesOf(const std::string& folder, const std::string& library) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.find('!') == std::string::npos || !EndsWithNoCase(name, ".qel")) continue;
    if (!entry.is_regular_file(error)) continue;
    std::string cut = name.substr(0, name.size() - 4);
    // Cuts at one "!" after another from the right. For library "lib", "lib!x!y" becomes "lib!x",
    // which does not match, then "lib", which does.
    for (std::size_t bang; (bang = cut.rfind('!')) != std::string::npos;) {
      cut.resize(bang);
      if (AnsiSameText(cut, library)) {
        names.push_back(name);
        break;
      }
    }
  }
  // Directory order is arbitrary; sorting fixes the order in which extensions are registered and
  // so merged.
  std::sort(names.begin(), names.end());
  return names;
}

// Marks a library busy for the length of a read, so that no reload starts under it.
class BusyScope {
 public:
  // A count and not a flag, because a merge can read a second interface of the same library inside
  // the first read.
  explicit BusyScope(int& busy) : busy_(busy) { ++busy_; }
  ~BusyScope() { --busy_; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  int& busy_;
};

}  // namespace

// The source is left with -1, so its destructor does not close the handle that has moved on.
TQELInterfaceLib::PinnedFile::PinnedFile(PinnedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

TQELInterfaceLib::PinnedFile& TQELInterfaceLib::PinnedFile::operator=(
    PinnedFile&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed first, or it would leak when Commit puts a new file in
    // place.
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

TQELInterfaceLib::PinnedFile::~PinnedFile() {
  if (handle_ >= 0) ::close(handle_);
}

// What loading a library builds before it replaces the library's contents.
struct TQELInterfaceLib::Contents {
  PinnedFile file;
  TFileStamp stamp;  // of the file held open
  int format_version = 37;
  int index_kind = 2;
  bool single_file = true;
  std::string tag;
  std::vector<std::unique_ptr<TQELInterface>> interfaces;
  // Points into the objects owned by interfaces; moving the vector into the library leaves their
  // addresses unchanged.
  std::unordered_map<std::string, TQELInterface*, TNoCaseHash, TNoCaseEqual> hash;
  std::map<std::string, std::string> descriptors;
  TQELExtensions extensions;
  std::vector<std::unique_ptr<TQELInterfaceLib>> sub_libraries;
  std::vector<TQELInterface*> own_extensions;  // extension kind 2 inside the library
};

// A parent is given for extension libraries, which take over its setting for local libraries.
TQELInterfaceLib::TQELInterfaceLib(TQELInterfaces& registry, bool watch, TQELInterfaceLib* parent)
    : registry_(registry),
      parent_(parent),
      command_texts_(CommandTextsEnabled()),
      local_libraries_(parent != nullptr && parent->local_libraries_),
      watch_(watch) {
  files_.SetIdleTime(10000);
}

TQELInterfaceLib::~TQELInterfaceLib() {
  // The callbacks hold this pointer, so they must be gone before the members are.
  Unwatch();
}

std::string TQELInterfaceLib::Folder() const {
  return file_path_.empty() ? registry_.Folder() : FolderPrefixOf(file_path_);
}

void TQELInterfaceLib::ReleaseUse() {
  // When the last user leaves, the handles kept open between reads are given back.
  if (--use_count_ <= 0) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    files_.ReleaseAll();
  }
}

std::string TQELInterfaceLib::ResolvePath(const std::string& name) const {
  const std::string folder = registry_.Folder();
  const std::string file_name = name + ".qel";
  const std::optional<std::string> found = platform::FindEntryNoCase(folder, file_name);
  // Without a match the path is built from the name as given, so Load can raise its error for that
  // file.
  return found ? *found : folder + file_name;
}

void TQELInterfaceLib::OpenLibrary(std::string_view name) {
  // The registry's mutex is taken before lock_ here and in the other methods that need both; the
  // reverse order could deadlock with them.
  std::lock_guard<std::recursive_mutex> registry(registry_.Mutex());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::string clean = CleanLibraryName(name);
  // Asking again for the library already open costs nothing and does not reload it; file changes
  // go through LoadChangedVersion.
  if ((!opened_name_.empty() && AnsiSameText(clean, opened_name_)) ||
      (!library_name_.empty() && AnsiSameText(clean, library_name_))) {
    return;
  }
  const std::string path = ResolvePath(clean);
  if (!local_libraries_ && !LocalLibraries() && !RunsInServerEnvironment()) UpdateLibraryFile(path);
  OpenPath(path);
  // Noted only after success, so a failed open is tried again on the next request.
  opened_name_ = clean;
}

void TQELInterfaceLib::OpenPath(const std::string& path) {
  if (path == file_path_) return;
  const std::string old_path = file_path_;
  const std::string old_name = library_name_;
  // Both are set before Load, which reads the path and uses the name to find extension files; a
  // failed load puts the old values back.
  file_path_ = path;
  library_name_ = StemOf(FileNameOf(path));
  try {
    Load();
  } catch (...) {
    file_path_ = old_path;
    library_name_ = old_name;
    throw;
  }
  Watch();
}

// Runs the action on a stream over the file. The library file is read through the handle kept
// since loading, so the offsets still fit after another file was renamed onto the path. Other
// files, such as the object files of a split library, go through files_.
template <typename Action>
void TQELInterfaceLib::WithFile(const std::string& path, Action action) {
  if (path == file_path_ && pinned_.Handle() >= 0) {
    THandleReadStream stream(pinned_.Handle());
    action(stream);
    return;
  }
  struct stat st {};
  // The stat call separates a missing file from one that exists but is not a regular file; each
  // has its own error.
  if (::stat(path.c_str(), &st) != 0) RaiseLibraryNotFound(FileNameOf(path));
  if (!S_ISREG(st.st_mode)) RaiseLibraryNotOpened(FileNameOf(path));
  const int handle = files_.GetHandle(path);
  if (handle == 0) RaiseLibraryNotOpened(FileNameOf(path));
  try {
    THandleReadStream stream(handle);
    action(stream);
  } catch (...) {
    // Released on failure as well as on success; the last argument is true when the library has no
    // users.
    files_.ReleaseHandle(path, 0, use_count_ <= 0);
    throw;
  }
  files_.ReleaseHandle(path, 0, use_count_ <= 0);
}

// Builds everything in a local Contents object, so a failure up to Commit leaves the present
// interfaces untouched. The file opened here becomes pinned_, through which later headers and
// bodies are read.
void TQELInterfaceLib::Load() {
  BusyScope busy(busy_);
  loading_ = true;
  Contents contents;
  try {
    struct stat st {};
    if (::stat(file_path_.c_str(), &st) != 0) RaiseLibraryNotFound(FileNameOf(file_path_));
    if (!S_ISREG(st.st_mode)) RaiseLibraryNotOpened(FileNameOf(file_path_));
    contents.file = PinnedFile(::open(file_path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (contents.file.Handle() < 0) RaiseLibraryNotOpened(FileNameOf(file_path_));
    // Taken from the open handle and not from the path, so the stamp belongs to the very file
    // whose index is read next.
    contents.stamp = TFileStamp::OfHandle(contents.file.Handle());
    LoadIndex(contents);
    if (extensions_on_) LoadExtensionLibraries(contents);
    // A file written while its index was read gave contents its stamp does not name.
    if (TFileStamp::OfHandle(contents.file.Handle()) != contents.stamp)
      RaiseLibraryNotOpened(FileNameOf(file_path_));
  } catch (...) {
    loading_ = false;
    throw;
  }
  Commit(contents);
  loading_ = false;
}

void TQELInterfaceLib::LoadIndex(Contents& c) {
  TQELIntfIndex index;
  {
    THandleReadStream file(c.file.Handle());
    index.Read(file);
  }
  c.format_version = index.FormatVersion();
  c.index_kind = index.IndexKind();
  c.single_file = !index.Split();
  c.tag = index.Header().Format().substr(0, 5);
  for (const TQELIntfIndexEntry& entry : index.Entries()) {
    // From version 17 on a deleted entry is dropped here. Up to version 16 it stays, because the
    // mark in the header, read later, decides.
    if (entry.deleted && c.format_version > kLastHeaderMarkVersion) continue;
    if (c.hash.count(entry.name) != 0)
      throw TQELInterfaceError("Interface duplicada " + entry.name);
    auto intf = std::make_unique<TQELInterface>(*this, entry.name);
    intf->deleted_ = entry.deleted;
    intf->contract_type_ = entry.contract_type;
    intf->header_offset_ = entry.header_offset;
    intf->extension_target_ = entry.extension_target;
    intf->version_ = entry.version;
    intf->extension_kind_ = entry.extension_kind;
    // Keyed by the upper-case object name, the form GetDescriptorName looks up.
    if (entry.contract_type == TQELInterface::kDescriptor) {
      c.descriptors.emplace(AnsiUpperCase(intf->GetObjectName()), entry.name);  // first wins
    }
    if (!entry.extension_target.empty() && entry.extension_kind == 2) {
      c.own_extensions.push_back(intf.get());
    }
    // The raw pointer is taken before the move; the object itself stays where it is.
    c.hash.emplace(entry.name, intf.get());
    c.interfaces.push_back(std::move(intf));
  }
  // AddInterface searches with the same upper-case order, so both comparisons must stay alike.
  std::sort(c.interfaces.begin(), c.interfaces.end(), [](const auto& a, const auto& b) {
    return AnsiUpperCase(a->GetName()) < AnsiUpperCase(b->GetName());
  });
  for (std::size_t i = 0; i < c.interfaces.size(); ++i) {
    c.interfaces[i]->position_ = static_cast<int32_t>(i);
  }
}

// Loads each extension file as a library of its own and registers its interfaces under the targets
// they name. Kind 0 targets are used as they stand, and kind 2 targets carry a library name that
// must be this one. Other kinds are not registered here; kind 1 is handled in MergeExtensions.
void TQELInterfaceLib::LoadExtensionLibraries(Contents& c) {
  const std::string folder = FolderPrefixOf(file_path_);
  for (const std::string& name : ExtensionFilesOf(folder, library_name_)) {
    // Not watched on its own: the outer library watches the file through sub_stamps_ and reloads
    // as a whole.
    auto sub = std::make_unique<TQELInterfaceLib>(registry_, false, this);
    sub->extensions_on_ = false;  // this library collects the extensions of every level
    sub->OpenPath(folder + name);
    for (std::size_t i = 0; i < sub->InterfaceCount(); ++i) {
      TQELInterface& x = sub->Interface(i);
      if (x.ExtensionTarget().empty()) continue;
      if (x.ExtensionKind() == 0) {
        c.extensions.Add(x.ExtensionTarget(), x);
      } else if (x.ExtensionKind() == 2) {
        const TQELQualifiedName target = SplitQualifiedName(x.ExtensionTarget());
        if (AnsiSameText(target.library, library_name_)) c.extensions.Add(target.interface, x);
      }
    }
    // Kept with the contents because c.extensions points at interfaces the sub library owns.
    c.sub_libraries.push_back(std::move(sub));
  }
  // Added after those from extension files, so for the same target the library's own extensions
  // merge last.
  for (TQELInterface* own : c.own_extensions) {
    c.extensions.Add(SplitQualifiedName(own->ExtensionTarget()).interface, *own);
  }
}

// Old interfaces and sub libraries are moved aside, not destroyed, because callers may still hold
// references to them. Their retired mark makes any further read from the file raise.
void TQELInterfaceLib::Commit(Contents& c) {
  // A library already in the registry's table may be read by calls right now.
  std::unique_lock table(registry_.table_lock_);
  for (auto& intf : interfaces_) {
    intf->retired_ = true;
    retired_interfaces_.push_back(std::move(intf));
  }
  for (auto& sub : sub_libraries_) retired_libraries_.push_back(std::move(sub));
  {
    std::lock_guard<std::mutex> guard(registry_.DependencyLock());
    for (auto& intf : retired_interfaces_) {
      // Cleared so that retired interfaces no longer report links.
      intf->dependents_.clear();
      intf->references_.clear();
    }
  }
  format_version_ = c.format_version;
  index_kind_ = c.index_kind;
  single_file_ = c.single_file;
  library_tag_ = c.tag;
  interfaces_ = std::move(c.interfaces);
  hash_ = std::move(c.hash);
  descriptors_ = std::move(c.descriptors);
  extensions_ = std::move(c.extensions);
  sub_libraries_ = std::move(c.sub_libraries);
  dependencies_built_ = false;
  // Made anew because it depends on the format version just loaded.
  reader_ = std::make_unique<TQELIntfReader>(format_version_, command_texts_);
  pinned_ = std::move(c.file);
  stamp_ = c.stamp;
  timestamp_ = stamp_.DateTime();
  sub_stamps_.clear();
  for (const auto& sub : sub_libraries_) {
    sub_stamps_.emplace_back(sub->FilePath(), sub->stamp_);
    // The library is as new as the newest file it was built from.
    timestamp_ = std::max(timestamp_, sub->Timestamp());
  }
}

void TQELInterfaceLib::Watch() {
  if (!watch_) return;
  // The old items go first, so opening another path does not leave callbacks for the former file.
  Unwatch();
  if (!watcher_) watcher_ = TFileWatcher::Acquire();
  // Runs on the watcher's thread, so it only counts; the reload itself happens in
  // LoadChangedVersion.
  auto note = [this] { ++reload_pending_; };
  // The stamp from loading is passed on, so a change between the load and this call is reported
  // too.
  watch_ids_.push_back(watcher_->Add(file_path_, note, stamp_));
  for (const auto& [path, stamp] : sub_stamps_)
    watch_ids_.push_back(watcher_->Add(path, note, stamp));
}

void TQELInterfaceLib::Unwatch() {
  if (!watcher_) return;
  // Remove waits for a running callback, so afterwards none touches this library.
  for (int32_t id : watch_ids_) watcher_->Remove(id);
  watch_ids_.clear();
}

// Joins the stamps of the library and its extension files with "+", so a change to one of these
// files changes the text.
std::string TQELInterfaceLib::VersionStamp() const {
  std::string text = stamp_.Text();
  for (const auto& [path, stamp] : sub_stamps_) text += "+" + stamp.Text();
  return text;
}

// Compares the library file and the extension files that were loaded with it.
bool TQELInterfaceLib::ChangedOnDisk() const {
  if (TFileStamp::Of(file_path_) != stamp_) return true;
  for (const auto& [path, stamp] : sub_stamps_) {
    if (TFileStamp::Of(path) != stamp) return true;
  }
  return false;
}

// Answers a new library object built from the changed file, or null when there is nothing to
// replace. This object keeps its contents either way.
std::unique_ptr<TQELInterfaceLib> TQELInterfaceLib::LoadChangedVersion() {
  // While a read runs the pending count is left alone, so the reload is put off and not lost;
  // otherwise it is taken and reset in one step.
  if (busy_ > 0 || reload_pending_.exchange(0) <= 0) return nullptr;
  // A replaced file may be missing for a moment. With steps of 100 ms below 9999 the loop sleeps
  // at most 100 times, about ten seconds.
  for (int waited = 0; waited < kReloadWaitMs && !TFileStamp::Of(file_path_).exists;
       waited += kReloadPollMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kReloadPollMs));
  }
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    files_.ReleaseAll();
  }
  const TFileStamp now = TFileStamp::Of(file_path_);
  if (!now.exists || now.size <= 0 || !ChangedOnDisk())
    return nullptr;  // an emptied file keeps the old contents
  auto fresh = std::make_unique<TQELInterfaceLib>(registry_, watch_, parent_);
  // The settings are copied before OpenPath, because loading already depends on them: extension
  // files are looked for only if extensions_on_ is set.
  fresh->command_texts_ = command_texts_;
  fresh->local_libraries_ = local_libraries_;
  fresh->extensions_on_ = extensions_on_;
  fresh->opened_name_ = opened_name_;
  try {
    fresh->OpenPath(file_path_);
  } catch (const std::exception& error) {
    // A file caught half-written or damaged: the library keeps serving what it had, and
    // the next change of the file brings another attempt.
    WriteLog(0, "INTERFACE_LIBRARY_RELOAD_ERROR " + file_path_ + ": " + error.what());
    return nullptr;
  }
  return fresh;
}

// Interfaces already read stay usable, while CheckReadable refuses further reads. The mark is
// needed because, with the pinned file closed, WithFile would open the path and apply old offsets
// to the new file.
void TQELInterfaceLib::Retire() {
  retired_version_ = true;
  Unwatch();
  pinned_ = PinnedFile();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  files_.ReleaseAll();
}

TQELInterface* TQELInterfaceLib::FindInterface(std::string_view name) const {
  std::shared_lock table(registry_.table_lock_);
  return FindInterfaceUnlocked(name);
}

// The caller must hold the table lock; taking it twice in one thread is not allowed for a shared
// mutex.
TQELInterface* TQELInterfaceLib::FindInterfaceUnlocked(std::string_view name) const {
  const auto it = hash_.find(name);
  return it == hash_.end() ? nullptr : it->second;
}

void TQELInterfaceLib::RaiseNotFound(std::string_view name) const {
  throw TQELInterfaceError(InterfaceNotFoundText() + std::string(name));
}

// "lib.object.method" first opens lib and then looks up "object.method"; without a library part
// the open library is searched.
TQELInterface& TQELInterfaceLib::GetInterface(std::string_view qualified_name) {
  std::lock_guard<std::recursive_mutex> registry(registry_.Mutex());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const TQELQualifiedName q = SplitQualifiedName(qualified_name);
  if (!q.library.empty()) OpenLibrary(q.library);
  return LookupInterface(q.interface);
}

TQELInterface& TQELInterfaceLib::LookupInterface(std::string_view name) {
  TQELInterface* intf = FindInterface(name);
  if (intf == nullptr) RaiseNotFound(name);
  intf->StampUse();
  return *intf;
}

// Makes an interface that exists in memory only. Both loaded flags are set and the empty sets
// created before it enters the table, so no call tries to read it from the file.
TQELInterface& TQELInterfaceLib::AddInterface(const std::string& object_name,
                                              const std::string& method_name) {
  std::lock_guard<std::recursive_mutex> registry(registry_.Mutex());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::string name = object_name + "." + method_name;
  // This check takes the shared table lock itself, so it must come before the exclusive lock
  // below; the two mutexes keep other callers of this method out in between.
  if (FindInterface(name) != nullptr) throw TQELInterfaceError("Interface duplicada " + name);
  const std::string key = AnsiUpperCase(name);
  auto intf = std::make_unique<TQELInterface>(*this, name);
  intf->new_ = true;
  intf->header_loaded_ = true;
  intf->body_loaded_ = true;
  intf->version_ = 0;
  intf->fields_ =
      std::make_unique<TQELInterfaceSymbolDefs>(*intf, TQELCustomSymbolDefs::kFieldKind);
  intf->params_ =
      std::make_unique<TQELInterfaceSymbolDefs>(*intf, TQELCustomSymbolDefs::kParamKind);
  intf->fields_->Refresh();
  intf->params_->Refresh();
  TQELInterface& added = *intf;
  std::unique_lock table(registry_.table_lock_);
  const auto at = std::lower_bound(
      interfaces_.begin(), interfaces_.end(), key,
      [](const auto& a, const std::string& k) { return AnsiUpperCase(a->GetName()) < k; });
  interfaces_.insert(at, std::move(intf));
  // Inserting shifts what follows, so the positions are numbered again.
  for (std::size_t i = 0; i < interfaces_.size(); ++i)
    interfaces_[i]->position_ = static_cast<int32_t>(i);
  hash_.emplace(name, &added);
  return added;
}

std::string TQELInterfaceLib::GetDescriptorName(std::string_view object_name) const {
  std::shared_lock table(registry_.table_lock_);
  const auto it = descriptors_.find(AnsiUpperCase(object_name));
  return it == descriptors_.end() ? std::string() : it->second;
}

// In a split library "lib", the interface "cust.get" has its data in "lib.cust.qelo" beside the
// library file.
std::string TQELInterfaceLib::DataPath(const TQELInterface& intf) const {
  if (single_file_) return file_path_;
  const std::string object = intf.GetObjectName();
  // The object name becomes part of a path, so a name that is not a plain file name is refused.
  if (!IsPlainFileName(object)) RaiseCorruptLibrary();
  const std::string folder = FolderPrefixOf(file_path_);
  const std::string file_name = library_name_ + "." + object + ".qelo";
  const std::optional<std::string> found = platform::FindEntryNoCase(folder, file_name);
  const std::string path = found ? *found : folder + file_name;
  if (!local_libraries_ && !LocalLibraries() && !RunsInServerEnvironment()) UpdateLibraryFile(path);
  return path;
}

// The offsets of a version's index hold only for the contents it was read from: once the
// file held open was rewritten in place (even before the watcher says so) or a newer
// version took its place, what was not read yet can no longer be read. The library is
// marked for a reload on its next resolution, and the read raises as for an interface
// that is gone.
void TQELInterfaceLib::CheckReadable(const TQELInterface& intf) {
  if (intf.retired_ || retired_version_) RaiseNotFound(intf.name_);
  // Asks the open file when there is one. A rewrite in place changes that stamp; a rename onto the
  // path does not, and reading goes on from the old file.
  const TFileStamp now = pinned_.Handle() >= 0 ? TFileStamp::OfHandle(pinned_.Handle())
                                               : TFileStamp::Of(file_path_);
  if (now == stamp_) return;
  stale_ = true;
  // Extension libraries are loaded by their parent, so the reload is asked of the outermost
  // library.
  TQELInterfaceLib* top = this;
  while (top->parent_ != nullptr) top = top->parent_;
  ++top->reload_pending_;
  RaiseNotFound(intf.name_);
}

void TQELInterfaceLib::ReadHeader(TQELInterface& intf) {
  std::lock_guard<std::recursive_mutex> registry(registry_.Mutex());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Tested again under the locks, as another thread may have read the header while this one
  // waited.
  if (intf.header_loaded_) return;
  CheckReadable(intf);
  BusyScope busy(busy_);
  WithFile(DataPath(intf), [&](TStream& file) {
    const TQELIntfHeader h = reader_->ReadHeader(file, intf.header_offset_, intf.body_offset_);
    intf.command_text_ = h.command_text;
    intf.description_ = h.description;
    intf.field_count_ = h.field_count;
    intf.param_count_ = h.param_count;
    intf.group_count_ = h.group_count;
    // Other index kinds already carry the version, which LoadIndex stored.
    if (index_kind_ == 1) intf.version_ = h.version;
    // Versions 11 to 16 take the mark from the header; for the others the value from the index
    // stands.
    if (format_version_ >= 11 && format_version_ <= kLastHeaderMarkVersion)
      intf.deleted_ = h.deleted;
    intf.options_[0] = h.option1;
    intf.options_[1] = h.option2;
    intf.header_text_ = h.header_text;
    intf.runs_locally_ = h.runs_locally;
    intf.result_structure_name_ = h.result_structure_name;
  });
  // Both sets are made together, so testing one is enough.
  if (!intf.fields_) {
    intf.fields_ =
        std::make_unique<TQELInterfaceSymbolDefs>(intf, TQELCustomSymbolDefs::kFieldKind);
    intf.params_ =
        std::make_unique<TQELInterfaceSymbolDefs>(intf, TQELCustomSymbolDefs::kParamKind);
  }
  intf.fields_->Refresh();
  intf.params_->Refresh();
  intf.header_loaded_ = true;
  // The result structure name is known only now, so the links can be worked out.
  Relink(intf);
}

// Reads the definitions, merges the extensions and publishes the result with one flag. Merging may
// call this method for other interfaces, which works because the locks are recursive.
void TQELInterfaceLib::ReadBody(TQELInterface& intf) {
  std::lock_guard<std::recursive_mutex> registry(registry_.Mutex());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (intf.body_loaded_ || intf.body_loading_)
    return;  // a merge that comes back to it sees it as it is
  // Comes first because it creates the sets and supplies the counts used to read the body.
  ReadHeader(intf);
  // Needed although ReadHeader checks too: that call returns early when the header was read long
  // ago.
  CheckReadable(intf);
  BusyScope busy(busy_);
  intf.body_loading_ = true;
  try {
    intf.fields_->Clear();
    intf.params_->Clear();
    const TQELIntfBodyCounts counts{intf.group_count_, intf.field_count_, intf.param_count_};
    WithFile(DataPath(intf), [&](TStream& file) {
      ReadIntfBody(reader_->OpenBody(file, intf.body_offset_), format_version_, counts,
                   library_name_, *intf.fields_, *intf.params_);
    });
    MergeExtensions(intf);
    // Done after the merge, so groups are resolved over the complete sets; version 13 is pruned,
    // version 14 is not.
    if (format_version_ < kFirstUnprunedVersion) {
      for (TQELCustomSymbolDefs* set : {static_cast<TQELCustomSymbolDefs*>(intf.fields_.get()),
                                        static_cast<TQELCustomSymbolDefs*>(intf.params_.get())}) {
        set->ResolveGroups();
        set->PruneGroups();
      }
    }
  } catch (...) {
    // Resetting the flag and emptying half-filled sets lets the next call try again from the
    // start.
    intf.body_loading_ = false;
    intf.fields_->Clear();
    intf.params_->Clear();
    throw;
  }
  // The header's counts described the stored definitions; from here on they include what was
  // merged.
  intf.field_count_ = static_cast<uint16_t>(intf.fields_->GetCount());
  intf.param_count_ = static_cast<uint16_t>(intf.params_->GetCount());
  intf.fields_->SetOwnDefinitions(false);
  intf.params_->SetOwnDefinitions(false);
  // The sets' name hashes are built on first use: build them now, before other threads
  // may look names up in them.
  for (TQELCustomSymbolDefs* set : {static_cast<TQELCustomSymbolDefs*>(intf.fields_.get()),
                                    static_cast<TQELCustomSymbolDefs*>(intf.params_.get())}) {
    set->IndexOf({});
    set->IndexOfAlias({});
  }
  intf.body_loading_ = false;
  // The release store pairs with the acquire load in BodyLoaded, so a thread that sees true may
  // use the sets without a lock.
  intf.body_loaded_.store(true, std::memory_order_release);
}

// Makes the copy source for one kind, 0 for fields and any other value for parameters, and
// publishes it. Later callers get the same object whatever they pass for apply_extensions.
const TQELSymbolDefs& TQELInterfaceLib::Prepare(TQELInterface& intf, int kind,
                                                bool apply_extensions) {
  std::lock_guard<std::recursive_mutex> registry(registry_.Mutex());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (const TQELSymbolDefs* ready = intf.prepared_[kind].load(std::memory_order_acquire))
    return *ready;
  // After the body is read the switch no longer has an effect, so it is left as it was.
  if (!intf.BodyLoaded()) intf.SetApplyExtensions(apply_extensions);
  const TQELCustomSymbolDefs& source =
      kind == 0 ? static_cast<TQELCustomSymbolDefs&>(intf.GetFields())
                : static_cast<TQELCustomSymbolDefs&>(intf.GetParams());
  auto prepared = std::make_unique<TQELSymbolDefs>(
      kind == 0 ? TQELCustomSymbolDefs::kFieldKind : TQELCustomSymbolDefs::kParamKind);
  prepared->Assign(source);
  prepared->SetFormatVersion(static_cast<uint16_t>(format_version_));
  prepared->SetLibraryTag(library_tag_);
  prepared->SetFullName(intf.GetFullName());
  // Builds the name lookups now, because several threads will read this set without a lock.
  prepared->IndexOf({});
  prepared->IndexOfAlias({});
  const TQELSymbolDefs& ready = *prepared;
  // Ownership is settled before the pointer is published; the set lives on the heap, so a growing
  // vector does not move it.
  intf.prepared_owned_.push_back(std::move(prepared));
  intf.prepared_[kind].store(&ready, std::memory_order_release);
  return ready;
}

// Removes the last extension part: "lib!x!y" gives "lib!x", and "lib" stays "lib".
std::string TQELInterfaceLib::BaseLibraryName() const {
  const std::size_t bang = library_name_.rfind('!');
  return bang == std::string::npos ? library_name_ : library_name_.substr(0, bang);
}

// First merges the base interface into a kind 1 extension, then the registered extensions into the
// interface. The sources are read through GetParams and GetFields, so each has its own merges done
// before it is used, unless its body is just being loaded.
void TQELInterfaceLib::MergeExtensions(TQELInterface& intf) {
  auto merge = [](TQELInterface& source, TQELInterface& target, TQELMergeMode mode) {
    TQELInterfaceLib& library = source.Library();
    auto known = [&library](std::string_view name) { return library.ContainsInterface(name); };
    MergeSymbolDefs(source.GetParams(), *target.params_, mode, library.LibraryName(), known);
    MergeSymbolDefs(source.GetFields(), *target.fields_, mode, library.LibraryName(), known);
  };
  if (intf.extension_kind_ == 1 && !intf.extension_target_.empty()) {
    TQELInterface* base = registry_.FindInterface(BaseLibraryName() + "." + intf.extension_target_);
    if (base != nullptr && base != &intf) merge(*base, intf, TQELMergeMode::kBase);
  }
  // The base merge above does not depend on this switch; only registered extensions do.
  if (!intf.apply_extensions_) return;
  // Extensions for the exact name come before those for the contract type, such as "[read]". Types
  // without a tag give an empty text and are skipped.
  for (const std::string& target :
       {intf.name_, TQELInterface::ContractTypeTag(intf.contract_type_)}) {
    if (target.empty()) continue;
    const TQELExtensionItems* items = extensions_.Find(target);
    if (items == nullptr) continue;
    for (TQELInterface* extension : *items) {
      // An extension can match its own type tag and must not be merged into itself.
      if (extension == &intf) continue;
      merge(*extension, intf, TQELMergeMode::kExtension);
      intf.extended_ = true;
    }
  }
}

// Appends to names without clearing it; an extension registered under both the name and the type
// tag appears twice.
void TQELInterfaceLib::CollectExtensionNames(TQELInterface& intf,
                                             std::vector<std::string>& names) const {
  for (const std::string& target :
       {intf.name_, TQELInterface::ContractTypeTag(intf.contract_type_)}) {
    if (target.empty()) continue;
    if (const TQELExtensionItems* items = extensions_.Find(target)) {
      for (TQELInterface* extension : *items) names.push_back(extension->GetFullName());
    }
  }
}

// Names with one "." are of this library (extension targets: of the base library).
std::string TQELInterfaceLib::Qualify(const std::string& name) const {
  return SplitQualifiedName(name).library.empty() ? library_name_ + "." + name : name;
}

// Names of this library are looked up in its own table; the registry is asked only for others.
TQELInterface* TQELInterfaceLib::ResolveLink(const std::string& qualified_name) {
  const TQELQualifiedName q = SplitQualifiedName(qualified_name);
  if (AnsiSameText(q.library, library_name_)) return FindInterface(q.interface);
  return registry_.FindInterface(qualified_name);
}

// Drops the old links and records new ones on both sides: to the object's descriptor, to the
// result structure and to the extension target.
void TQELInterfaceLib::Relink(TQELInterface& intf) {
  Unlink(intf);
  std::vector<std::string> targets;
  const std::string descriptor = GetDescriptorName(intf.GetObjectName());
  if (TQELInterface::DependsOnDescriptor(intf.contract_type_) && !descriptor.empty()) {
    targets.push_back(library_name_ + "." + descriptor);
  }
  if (!intf.result_structure_name_.empty()) targets.push_back(Qualify(intf.result_structure_name_));
  const std::string& target = intf.extension_target_;
  // A target in brackets stands for a whole contract type and names no single interface, so it
  // gives no link.
  if (!target.empty() && target.front() != '[') {
    targets.push_back(SplitQualifiedName(target).library.empty() ? BaseLibraryName() + "." + target
                                                                 : target);
  }
  for (const std::string& name : targets) {
    TQELInterface* other = ResolveLink(name);
    if (other == nullptr || other == &intf) continue;
    // Taken only after ResolveLink, which may take the table lock. Commit takes the table lock
    // first and this one second, so holding this one during the lookup could deadlock.
    std::lock_guard<std::mutex> guard(registry_.DependencyLock());
    other->dependents_.insert(intf.GetFullName());
    intf.references_.insert(other->GetFullName());
  }
}

void TQELInterfaceLib::Unlink(TQELInterface& intf) {
  std::vector<std::string> references;
  {
    std::lock_guard<std::mutex> guard(registry_.DependencyLock());
    references.assign(intf.references_.begin(), intf.references_.end());
    intf.references_.clear();
  }
  for (const std::string& name : references) {
    TQELInterface* other = ResolveLink(name);
    if (other == nullptr) continue;
    std::lock_guard<std::mutex> guard(registry_.DependencyLock());
    // Removes the back link, so the other interface no longer lists this one as dependent.
    other->dependents_.erase(intf.GetFullName());
  }
}

// Reading a header links its interface through Relink, so after the loop the links from this
// library's interfaces are recorded.
void TQELInterfaceLib::BuildDependencies() {
  std::lock_guard<std::recursive_mutex> registry(registry_.Mutex());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (dependencies_built_) return;
  for (const auto& intf : interfaces_) {
    if (!intf->header_loaded_) ReadHeader(*intf);
  }
  // Set after the loop: if a header cannot be read, the next call goes on with those still
  // missing.
  dependencies_built_ = true;
}

// Returns a copy, because other threads may change the sets once the lock is released.
std::vector<std::string> TQELInterfaceLib::CopyLinks(
    const std::set<std::string, TQELInterface::CaseLess>& links) const {
  std::lock_guard<std::mutex> guard(registry_.DependencyLock());
  return {links.begin(), links.end()};
}

}  // namespace qel
