/*
 * Fetches modules, their descriptors and their dependencies from the update server into a base
 * folder, and keeps what is already up to date. FetchFile drives the work: it learns the global
 * version, refreshes the cached descriptor, brings the dependencies, then the module itself, and
 * after each of these two steps handles the collected components and programs. UpdateFile decides
 * for a single file between keeping it, patching it with a diff and downloading it whole.
 * TCustomLoader holds these rules, while TqelLoader supplies the connection and the requests.
 * Loaders in one process share the loaded names and global versions, and named mutexes serialise
 * the work on files.
 */
#include "wire/module_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/ansi.h"
#include "foundation/binary_diff.h"
#include "foundation/crc32.h"
#include "foundation/log_files.h"
#include "foundation/process.h"
#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "platform/named_mutex.h"
#include "platform/program.h"
#include "wire/client_conn.h"
#include "wire/client_settings.h"
#include "wire/file_request.h"
#include "wire/locator.h"
#include "wire/module_pack.h"
#include "wire/package.h"
#include "wire/package_errors.h"
#include "wire/package_reader.h"
#include "wire/package_writer.h"
#include "wire/update_descriptor.h"

namespace qel {
namespace fs = std::filesystem;
namespace {

constexpr char kUpdateCacheFolder[] = "_updcache/";
constexpr char kNewVersionsFolder[] = "_new/";
constexpr char kVersionFile[] = "_version.ini";
constexpr char kLocatorLibrary[] = "castelwyn";
constexpr char kUpdateLog[] = "QELCLIENT";
constexpr uint32_t kFileMutexWait = 300000;
constexpr uint32_t kDependencyMutexWait = 600000;
constexpr int64_t kUnversionedDescriptorLife = 5 * 60;  // seconds
constexpr int32_t kRequestTimeout = 60000;
constexpr int kConnectAttempts = 3;
constexpr uint8_t kFileRequestKind = 2;
constexpr uint8_t kFolderRequestKind = 3;
constexpr uint8_t kListRequestKind = 4;
constexpr uint8_t kEndOfListKind = 5;

// What this process has loaded (local file names) and the global version of each base
// folder, fetched once per process.
struct LoaderProcessState {
  // Guards both members below. It is not recursive and GlobalVersion takes it, so code that holds
  // it must not call GlobalVersion.
  std::mutex lock;
  std::set<std::string> loaded;
  std::vector<std::pair<std::string, std::string>> global_versions;
};

LoaderProcessState& ProcessState() {
  static LoaderProcessState state;
  return state;
}

// Holds a named mutex for the scope.
class HeldUpdateMutex {
 public:
  // When the wait fails the constructor throws, so the destructor does not run and a mutex that
  // was not obtained is not released.
  HeldUpdateMutex(const std::string& name, uint32_t wait, const std::string& what)
      : mutex_(name) {
    if (!mutex_.WaitFor(wait))
      throw EModuleUpdateError("Error waiting for file update of " + what);
  }
  ~HeldUpdateMutex() { mutex_.Release(); }
  HeldUpdateMutex(const HeldUpdateMutex&) = delete;
  HeldUpdateMutex& operator=(const HeldUpdateMutex&) = delete;

 private:
  platform::NamedMutex mutex_;
};

// A folder, or a path that cannot be examined, counts as no file; nothing is thrown.
bool FileExists(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Called while other errors are being handled, so a failure here must not take the place of the
// error under way.
void RemoveQuietly(const std::string& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The local file's DOS age, 0 when it has none.
int32_t LocalFileAge(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return DosFileAgeOf(st.st_mtime);
}

// An age of 0 means that none is known, and the file then keeps the time of its writing. Otherwise
// the time has to match the descriptor's age, because ModuleNeedsFetching compares the two.
void SetLocalFileAge(const std::string& path, int32_t age) {
  if (age == 0) return;
  const auto seconds = UnixSecondsOfDosAge(age);
  if (!seconds) return;
  // Exactly the age's second, so that the file reads back with the same age.
  const timespec times[2] = {{static_cast<time_t>(*seconds), 0}, {static_cast<time_t>(*seconds), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Puts the file in place by a rename, so the old one is never lost half-way.
void ReplaceFile(const std::string& temp, const std::string& local, const std::string& name) {
  std::error_code error;
  fs::rename(temp, local, error);
  if (!error) return;
  // The old file is still whole at this point; only the new copy is given up.
  RemoveQuietly(temp);
  throw EModuleUpdateError(
      error.message() + "\r\n" + Ansi("O arquivo ") + name +
      Ansi(" foi atualizado, mas está sendo utilizado por algum programa.\r\n") +
      Ansi("Feche o programa e abra-o novamente.\r\n") +
      Ansi("Persistindo a mensagem reinicie o computador."));
}

// Copies count bytes from the source's position into a new file beside local, then renames
// it over local.
void WriteLocalFile(TStream& source, int64_t count, const std::string& local,
                    const std::string& name) {
  // The temporary file lies in the folder of the target because a rename cannot cross file
  // systems. A count of 0 leaves an empty file.
  const std::string temp = local + ".~new";
  try {
    TFileStream out(temp, TFileStream::Mode::kCreate);
    if (count > 0) out.CopyFrom(source, count);
  } catch (...) {
    RemoveQuietly(temp);
    throw;
  }
  ReplaceFile(temp, local, name);
}

// Computes the CRC from the given position to the end, carrying the state from one 64 KB block to
// the next, with the usual all-ones start and final inversion. A start past 0 lets a caller leave
// out a download header. The stream is left at its end, so a caller that reads it again must set
// the position first.
std::optional<uint32_t> StreamCrc32(TStream& stream, int64_t from) {
  stream.SetPosition(from);
  uint32_t state = 0xFFFFFFFF;
  std::string buffer(65536, '\0');
  for (;;) {
    const int64_t read = stream.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
    if (read <= 0) break;
    state = UpdateCRC32String(std::string_view(buffer.data(), static_cast<std::size_t>(read)),
                              state);
  }
  return ~state;
}

// A folder that already exists is no error here.
void MakeParentFolder(const std::string& path) {
  std::error_code error;
  fs::create_directories(fs::path(path).parent_path(), error);
  if (error) throw EModuleUpdateError("Can not create dir " + fs::path(path).parent_path().string());
}

// Copies a file through a temporary file and a rename.
void CopyFileReplacing(const std::string& from, const std::string& to) {
  TFileStream source(from, TFileStream::Mode::kOpenRead);
  WriteLocalFile(source, source.Size(), to, to);
}

}  // namespace

// An unreadable file gives no value, which does not compare equal to a known checksum, so callers
// need no separate test for it.
std::optional<uint32_t> FileCrc32(const std::string& path) {
  try {
    TFileStream file(path, TFileStream::Mode::kOpenRead);
    return StreamCrc32(file, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------
// TCustomLoader

TCustomLoader::TCustomLoader(std::string base_folder)
    : base_folder_(base_folder.empty() ? platform::ProgramFolder() : std::move(base_folder)) {
  // Paths are made by plain concatenation, so the slash is needed. The same text is also the key
  // under which the folder's global version is kept.
  if (base_folder_.back() != '/') base_folder_ += '/';
}

TCustomLoader::~TCustomLoader() = default;

void TCustomLoader::DoStart() {
  if (on_start_) on_start_(*this);
}

void TCustomLoader::DoDone() {
  if (on_done_) on_done_(*this);
}

// Any exception from the progress handler is taken as a cancellation. The flag stays set, so later
// calls throw at once without asking the handler again. The retry and fallback code below lets
// EModuleLoadCancelled through, where other errors may lead to another attempt.
void TCustomLoader::DoProgress(const std::string& text, int percent) {
  if (!cancelled_ && on_progress_) {
    try {
      on_progress_(*this, text, percent);
    } catch (...) {
      cancelled_ = true;
    }
  }
  if (cancelled_) throw EModuleLoadCancelled(Ansi("Carga de módulo cancelada."));
}

// The base class has no transport for a batch of files; a loader whose modules have dependencies
// with stale descriptors must override it.
void TCustomLoader::RequestFiles(std::vector<TRemoteFileItem>&) {
  throw EModuleUpdateError("Not supported");
}

std::string TCustomLoader::CachedDescriptorPath(const std::string& name) const {
  return base_folder_ + kUpdateCacheFolder + MangledUpdateName(name + ".upd");
}

// Empty both before LoadGlobalVersion has run for this folder and when no version could be learnt.
// Callers treat the two alike.
std::string TCustomLoader::GlobalVersion() {
  LoaderProcessState& state = ProcessState();
  const std::lock_guard lock(state.lock);
  for (const auto& [folder, version] : state.global_versions)
    if (folder == base_folder_) return version;
  return {};
}

// The lock is not held during the download, so two threads may both fetch the version; the second
// check keeps the first entry and drops the later one. An empty version is recorded too, so a
// failed fetch is not repeated for this folder while the process lives.
void TCustomLoader::LoadGlobalVersion() {
  LoaderProcessState& state = ProcessState();
  {
    const std::lock_guard lock(state.lock);
    for (const auto& entry : state.global_versions)
      if (entry.first == base_folder_) return;
  }
  const std::string local = base_folder_ + kVersionFile;
  try {
    UpdateFile(kVersionFile, local, true, FileKind::kPlain);
  } catch (const EModuleLoadCancelled&) {
    throw;
  } catch (const std::exception& e) {
    // Without the server's word the version the program has is still the best one.
    WriteLog(1, std::string("UPDATE_VERSION_NOT_FETCHED ") + e.what(), kUpdateLog);
  }
  const std::string version =
      platform::IniFile(local).ReadString(kDescriptorAttributes, "GlobalVersion", "");
  const std::lock_guard lock(state.lock);
  for (const auto& entry : state.global_versions)
    if (entry.first == base_folder_) return;
  state.global_versions.emplace_back(base_folder_, version);
}

// With a global version known, a descriptor is current only while it carries exactly that version:
// one stamped "41" is stale once the version is "42", whatever its time. Without a version its
// file time decides: at 300 seconds it is still used, at 301 it is fetched again. Anything but a
// regular file is stale.
bool TCustomLoader::DescriptorStale(const std::string& cache_path) {
  struct stat st {};
  if (::stat(cache_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  const std::string version = GlobalVersion();
  if (!version.empty())
    return platform::IniFile(cache_path).ReadString(kDescriptorAttributes, "GlobalVersion", "") !=
           version;
  return ::time(nullptr) - st.st_mtime > kUnversionedDescriptorLife;
}

TUpdateDescriptor TCustomLoader::ReadCachedDescriptor(const std::string& name) {
  const std::string cache_path = CachedDescriptorPath(name);
  if (DescriptorStale(cache_path)) UpdateFile(name + ".upd", cache_path, true, FileKind::kDescriptor);
  platform::IniFile ini(cache_path);
  // A descriptor that arrives without a version is stamped with the current one. Without the stamp
  // DescriptorStale would find a mismatch and fetch it again on each use.
  if (ini.Exists() && ini.ReadString(kDescriptorAttributes, "GlobalVersion", "").empty()) {
    ini.WriteString(kDescriptorAttributes, "GlobalVersion", GlobalVersion());
    ini.UpdateFile();
  }
  return TUpdateDescriptor::Read(cache_path);
}

// Decides from the cached descriptor and the one lying beside the module. A missing module is
// fetched if the descriptor says it exists, and a present one is kept if the descriptor says it
// does not. Equal checksums, or none on either side, mean nothing to do. When they differ, a local
// file that already has the descriptor's age is still kept.
bool TCustomLoader::ModuleNeedsFetching(const std::string& name, const std::string& local) {
  const TUpdateDescriptor cached = TUpdateDescriptor::Read(CachedDescriptorPath(name));
  if (!FileExists(local)) return cached.exists;
  if (!cached.exists) return false;
  const TUpdateDescriptor beside = TUpdateDescriptor::Read(local + ".upd");
  if (cached.checksum == beside.checksum) return false;
  // A descriptor without an age cannot tell that the local file is already its version.
  return cached.age == 0 || cached.age != LocalFileAge(local);
}

// Returns the local path of the module, which is the target when one is given. The start handler
// runs on each call; the done handler runs on success and for a module already loaded, but not
// when an exception leaves the method.
std::string TCustomLoader::FetchFile(const std::string& name, const std::string& target,
                                     bool force) {
  const int64_t start = GetTimerTicks();
  module_name_ = name;
  const std::string local = target.empty() ? ConfinedModulePath(base_folder_, name) : target;
  local_name_ = local;
  DoStart();
  {
    LoaderProcessState& state = ProcessState();
    const std::lock_guard lock(state.lock);
    // Modules are known by local path, so the same name with another target is handled afresh.
    if (state.loaded.count(local) != 0) {
      DoDone();
      return local;
    }
  }
  try {
    LoadGlobalVersion();
    const TUpdateDescriptor descriptor = ReadCachedDescriptor(name);
    if (descriptor.exists) {
      // Dependencies come before the module, and their collected programs have run before the
      // module itself is updated. The second RunCollected handles what the module added.
      UpdateDependencies(name, local, descriptor);
      RunCollected();
      UpdateFile(name, target, force, FileKind::kModule);
      RunCollected();
      // Neither a download nor an earlier copy left a file. The descriptor is marked accordingly
      // and stamped with the version, so that while it stays current later fetches skip the module
      // without asking the server.
      if (!FileExists(local)) {
        platform::IniFile ini(CachedDescriptorPath(name));
        ini.WriteBool(kDescriptorAttributes, "Exists", false);
        ini.WriteString(kDescriptorAttributes, "GlobalVersion", GlobalVersion());
        ini.UpdateFile();
      }
    }
  } catch (...) {
    ReleaseConnection();
    throw;
  }
  {
    LoaderProcessState& state = ProcessState();
    const std::lock_guard lock(state.lock);
    // Recorded even when the descriptor says the module does not exist, so later calls in this
    // process return the path at once. After an exception it is not recorded and the next call
    // tries again.
    state.loaded.insert(local);
  }
  ReleaseConnection();
  platform::OutputDebugText("Module loaded " + name + ":" +
                            std::to_string(ElapsedMilliseconds(start)));
  DoDone();
  return local;
}

std::vector<std::string> TCustomLoader::RemoteFolder(const std::string& pattern) {
  try {
    // Needed first, because GetRemoteFolder compares its cached listing with the global version.
    LoadGlobalVersion();
    std::vector<std::string> names = GetRemoteFolder(pattern);
    ReleaseConnection();
    return names;
  } catch (...) {
    ReleaseConnection();
    throw;
  }
}

// Works in three steps: the stale descriptors are fetched in one batch, packs whose unpacking did
// not finish are unpacked again, and then each dependency goes through UpdateFile.
void TCustomLoader::UpdateDependencies(const std::string& name, const std::string& local,
                                       const TUpdateDescriptor& descriptor) {
  if (descriptor.hard_dependencies.empty()) return;
  std::vector<std::string> dependencies;
  for (const std::string& dependency : descriptor.hard_dependencies) {
    // A module that names itself would otherwise be updated here as its own dependency.
    if (dependency.empty() || IsDescriptorName(dependency) || dependency == name) continue;
    // The path is not used here. A name for which the call throws ends the update before any
    // request is sent.
    ConfinedModulePath(base_folder_, dependency);
    dependencies.push_back(dependency);
  }
  {
    // One name serves all modules, so only one holder at a time refreshes dependency descriptors.
    // The block ends before the UpdateFile calls below, which take a mutex per file.
    HeldUpdateMutex deps("DMUPD_DEPS", kDependencyMutexWait, name);
    std::vector<std::string> stale;
    for (const std::string& dependency : dependencies)
      if (DescriptorStale(CachedDescriptorPath(dependency))) stale.push_back(dependency);
    if (!stale.empty()) {
      // The items hold plain pointers to these streams, so the streams must outlive RequestFiles.
      // Held through unique_ptr, they stay where they are when the vector grows. Index i means the
      // same dependency in all three vectors.
      std::vector<std::unique_ptr<TMemoryStream>> streams;
      std::vector<TRemoteFileItem> items;
      for (const std::string& dependency : stale) {
        streams.push_back(std::make_unique<TMemoryStream>());
        items.push_back({RemoteModuleName(dependency + ".upd"), streams.back().get(), 0});
      }
      RequestFiles(items);
      for (std::size_t i = 0; i < stale.size(); ++i) {
        const std::string cache_path = CachedDescriptorPath(stale[i]);
        MakeParentFolder(cache_path);
        // An empty answer is taken as no descriptor on the server. The marker carries the global
        // version, so the question is not repeated until that changes.
        if (streams[i]->Size() == 0) {
          WriteMarkerFile(stale[i] + ".upd");
          continue;
        }
        // Receiving left the position at the end, and the copy starts from the current position.
        streams[i]->SetPosition(0);
        WriteLocalFile(*streams[i], streams[i]->Size(), cache_path, stale[i] + ".upd");
        platform::IniFile ini(cache_path);
        if (ini.ReadString(kDescriptorAttributes, "GlobalVersion", "").empty()) {
          ini.WriteString(kDescriptorAttributes, "GlobalVersion", GlobalVersion());
          ini.UpdateFile();
        }
      }
    }
    // UnzipPack sets this mark before it starts and removes it on success, so finding it here
    // means an earlier unpacking was interrupted or failed.
    for (const std::string& dependency : dependencies) {
      if (TUpdateDescriptor::Read(CachedDescriptorPath(dependency)).unzip_pack_pending)
        UnzipPack(dependency, ConfinedModulePath(base_folder_, dependency));
    }
  }
  // Each dependency lands in the module's own folder.
  const std::string module_folder = fs::path(local).parent_path().string() + "/";
  for (const std::string& dependency : dependencies) {
    // Only the last part of the path is kept: for a module in "/p/m/", a dependency whose path
    // ends in "sub/b.qel" goes to "/p/m/b.qel".
    const std::string file = fs::path(ConfinedModulePath(base_folder_, dependency)).filename();
    UpdateFile(dependency, module_folder + file, false, FileKind::kModule);
  }
}

// Brings one file up to date under a mutex named after its local path, and returns that path.
// Descriptors and plain files are fetched only when forced; for a module ModuleNeedsFetching can
// also ask for it. A diff is tried first where one fits, and a whole download follows if it fails.
std::string TCustomLoader::UpdateFile(const std::string& name, const std::string& target,
                                      bool force, FileKind kind) {
  const std::string local = target.empty() ? ConfinedModulePath(base_folder_, name) : target;
  HeldUpdateMutex held(UpdateMutexName(local), kFileMutexWait, name);
  std::optional<TUpdateDescriptor> descriptor;
  std::string fetch_name = name;
  // Read once the mutex is held, so that a change made by the previous holder is seen. The name to
  // fetch may differ from the module's name, while the descriptor is still found under the latter.
  if (kind == FileKind::kModule) {
    descriptor = TUpdateDescriptor::Read(CachedDescriptorPath(name));
    fetch_name = descriptor->SourceFor(kUpdateOsName, name);
  }
  if (!force && !(kind == FileKind::kModule && ModuleNeedsFetching(name, local))) return local;
  current_remote_ = fetch_name;

  bool done = false;
  // A diff fits one old version only, chosen by the checksum in the descriptor beside the module.
  // That checksum is not recomputed from the file; if the file differs from it, the CRC test in
  // ApplyDiffFile fails and the whole file is downloaded.
  if (kind == FileKind::kModule && descriptor->checksum && FileExists(local)) {
    const auto local_crc = TUpdateDescriptor::Read(local + ".upd").checksum;
    const std::string diff = local_crc ? descriptor->DiffFileFor(*local_crc) : std::string();
    if (!diff.empty()) done = ApplyDiffFile(diff, local, *descriptor->checksum, descriptor->age);
  }
  if (!done) {
    const auto expected = kind == FileKind::kModule ? descriptor->checksum : std::nullopt;
    const int32_t age = kind == FileKind::kModule ? descriptor->age : 0;
    // False means that the server gave an empty file, which is noted in the update cache; failed
    // transfers throw instead.
    if (!DownloadFile(fetch_name, local, age, expected)) WriteMarkerFile(fetch_name);
  }
  if (kind != FileKind::kModule || !FileExists(local)) return local;
  const std::string cached = CachedDescriptorPath(name);
  // The copy records which version the local file is, for the next ModuleNeedsFetching. It must
  // follow the replacement: written earlier, it would make the old file look current after a
  // failed download.
  if (FileExists(cached) && cached != local + ".upd") CopyFileReplacing(cached, local + ".upd");
  InstallModule(name, local, *descriptor);
  return local;
}

// Rebuilds the module from the local file and a downloaded diff. False sends UpdateFile on to the
// whole download; of the errors, only a cancellation is passed on. The local file is not touched
// until the result has the expected CRC.
bool TCustomLoader::ApplyDiffFile(const std::string& diff_name, const std::string& local,
                                  uint32_t expected_crc, int32_t age) {
  const std::string temp = local + ".~dif";
  std::string diff_path;
  try {
    diff_path = ConfinedModulePath(base_folder_, diff_name);
    if (!DownloadFile(diff_name, diff_path, 0, std::nullopt) || !FileExists(diff_path)) {
      WriteMarkerFile(diff_name);
      return false;
    }
    {
      // The block closes the three streams before the result is renamed and the diff removed.
      TFileStream diff(diff_path, TFileStream::Mode::kOpenRead);
      std::string header(kDiffHeaderSize, '\0');
      // The diff header carries the checksum of the file it produces. A diff leading to another
      // version is dropped before any work is done.
      if (diff.Read(header.data(), kDiffHeaderSize) != kDiffHeaderSize ||
          ParseDiffHeader(header) != expected_crc) {
        RemoveQuietly(diff_path);
        return false;
      }
      TFileStream old_file(local, TFileStream::Mode::kOpenRead);
      TFileStream output(temp, TFileStream::Mode::kCreate);
      // A percent of -1 is passed because no share of the work is computed here; the call also
      // gives the handler its chance to cancel.
      ApplyBinaryDiff(diff, old_file, output, [this](int64_t) { DoProgress(current_remote_, -1); });
      if (StreamCrc32(output, 0) != expected_crc) throw Exception("CRC Error");
    }
    ReplaceFile(temp, local, local);
    SetLocalFileAge(local, age);
    RemoveQuietly(diff_path);
    WriteLog(0, "UPDATE_DIFF_APPLIED " + diff_name, kUpdateLog);
    return true;
  } catch (const EModuleLoadCancelled&) {
    RemoveQuietly(temp);
    throw;
  } catch (const std::exception& e) {
    // A diff that does not lead to the expected file is dropped for a whole download.
    RemoveQuietly(temp);
    if (!diff_path.empty()) RemoveQuietly(diff_path);
    WriteLog(0, "UPDATE_DIFF_FAILED " + diff_name + " " + e.what(), kUpdateLog);
    return false;
  }
}

// Repeats DownloadAttempt until it reports that it finished, and returns whether a file came. A
// CRC mismatch and ordinary exceptions use up an attempt, while ERemoteFileError and a
// cancellation leave at once. After the last attempt the latest error becomes part of the message.
bool TCustomLoader::DownloadFile(const std::string& name, const std::string& local, int32_t age,
                                 std::optional<uint32_t> expected_crc) {
  std::string last_error;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    try {
      bool finished = false;
      const bool fetched = DownloadAttempt(name, local, age, expected_crc, attempt, finished);
      if (finished) return fetched;
      last_error = "CRC Error";
    } catch (const ERemoteFileError&) {
      throw;
    } catch (const EModuleLoadCancelled&) {
      throw;
    } catch (const std::exception& e) {
      // With a checksum known, the partial file beside the target stays after a broken transfer,
      // and the next attempt continues from it.
      last_error = e.what();
    }
  }
  throw EModuleUpdateError(
      Ansi("Não foi possível atualizar o arquivo ") + local + Ansi(" mesmo após ") +
      std::to_string(kDownloadAttempts) +
      Ansi(" tentativas. O arquivo pode estar corrompido no servidor, por favor contacte o "
           "administrador.\r\n\r\nÚltimo erro:") +
      last_error);
}

// Makes one try. With finished true, the result tells whether a file was put in place; with
// finished false the data was wrong and the caller should try again. When a checksum is expected,
// the temporary file starts with a header holding it, followed by the data; otherwise it holds the
// data alone and is itself renamed into place.
bool TCustomLoader::DownloadAttempt(const std::string& name, const std::string& local,
                                    int32_t age, std::optional<uint32_t> expected_crc,
                                    int attempt, bool& finished) {
  // Descriptors and the version file are fetched without progress calls.
  const bool reported = !IsDescriptorName(name) && name != kVersionFile;
  std::string download = local + ".~tmp";
  std::unique_ptr<TFileStream> stream;
  bool resumed = false;
  // A partial file is continued only if its header names the checksum now expected. One left by
  // another version is created anew below, since its bytes would not belong to this file.
  if (expected_crc && resume_allowed_ && FileExists(download)) {
    auto existing = std::make_unique<TFileStream>(download, TFileStream::Mode::kOpenReadWrite);
    std::string header(kDownloadHeaderSize, '\0');
    if (existing->Read(header.data(), kDownloadHeaderSize) == kDownloadHeaderSize &&
        ParseDownloadHeader(header) == expected_crc) {
      existing->Seek(0, SeekOrigin::kEnd);
      // A file with nothing but its header counts as a fresh start; the flag only chooses the log
      // text.
      resumed = existing->Size() > kDownloadHeaderSize;
      stream = std::move(existing);
    }
  }
  if (!stream) {
    MakeParentFolder(download);
    try {
      stream = std::make_unique<TFileStream>(download, TFileStream::Mode::kCreate);
    } catch (const EStreamError&) {
      // Nowhere to keep a partial download beside the file: no resuming this time.
      resume_allowed_ = false;
      // mkstemp creates the file to reserve a unique name; its handle is closed and the stream
      // opens the file by that name. If this fails too, the first stream error is thrown on.
      char pattern[] = "/tmp/dlXXXXXX";
      const int fd = ::mkstemp(pattern);
      if (fd < 0) throw;
      ::close(fd);
      download = pattern;
      stream = std::make_unique<TFileStream>(download, TFileStream::Mode::kCreate);
    }
    if (expected_crc) {
      // Written before any data, so that even a transfer broken early can be recognised by the
      // next attempt.
      const std::string header = DownloadHeader(*expected_crc);
      stream->WriteBuffer(header.data(), kDownloadHeaderSize);
    }
  }
  const int64_t header_size = expected_crc ? kDownloadHeaderSize : 0;
  // Counts the data bytes without the header. If 1000 bytes follow the header, the request starts
  // at offset 1000 and the answer is appended behind them.
  const int64_t have = stream->Size() - header_size;
  if (reported) DoProgress(name, 0);

  bool from_new = false;
  // A copy already lying in the new-versions folder replaces the request if its CRC is the
  // expected one. Only the part after the bytes already held is taken from it. If its path is
  // refused with EModuleUpdateError, the server is asked instead.
  if (expected_crc) {
    try {
      const std::string prepared = ConfinedModulePath(base_folder_, kNewVersionsFolder + name);
      if (FileExists(prepared) && FileCrc32(prepared) == expected_crc) {
        TFileStream source(prepared, TFileStream::Mode::kOpenRead);
        if (source.Size() > have) {
          source.SetPosition(have);
          stream->Seek(0, SeekOrigin::kEnd);
          stream->CopyFrom(source, source.Size() - have);
        }
        from_new = true;
      }
    } catch (const EModuleUpdateError&) {
    }
  }
  if (!from_new) {
    const std::string label = attempt > 1 ? " n. " + std::to_string(attempt) : std::string();
    // The request carries the offset as a 32-bit number, which a larger value would not fit.
    if (have > INT32_MAX) throw EModuleUpdateError("File too large: " + name);
    stream->Seek(0, SeekOrigin::kEnd);
    RequestFile(RemoteModuleName(name), label, static_cast<int32_t>(have), *stream);
  }
  if (reported) DoProgress(name, 100);

  const int64_t size = stream->Size();
  finished = true;
  if (expected_crc) {
    // Nothing follows the header, so the server had no content for this name. That is a final
    // answer and not a reason to retry.
    if (size <= header_size) {
      stream.reset();
      RemoveQuietly(download);
      return false;
    }
    if (StreamCrc32(*stream, header_size) != expected_crc) {
      // A resumed download whose start was wrong, or a damaged transfer: start afresh.
      stream.reset();
      RemoveQuietly(download);
      // With the partial file gone, the next attempt starts at offset 0 instead of building on the
      // same wrong bytes.
      finished = false;
      WriteLog(1, std::string(resumed ? "UPDATE_RESUME_CRC_ERROR " : "UPDATE_CRC_ERROR ") + name,
               kUpdateLog);
      return false;
    }
    MakeParentFolder(local);
    // The header must not reach the module, so the data behind it is copied to a new file instead
    // of renaming the download.
    stream->SetPosition(header_size);
    WriteLocalFile(*stream, size - header_size, local, name);
    SetLocalFileAge(local, age);
    stream.reset();
    RemoveQuietly(download);
    return true;
  }
  if (size == 0) {
    stream.reset();
    RemoveQuietly(download);
    return false;
  }
  // The stream is closed first, so that its file is complete when it takes the local name.
  stream.reset();
  MakeParentFolder(local);
  ReplaceFile(download, local, name);
  return true;
}

// Notes in the update cache that the server had nothing under this name, with the version for
// which that holds. For "x.upd" the path is the one CachedDescriptorPath gives for "x", so
// DescriptorStale finds the marker as it would a descriptor. The "Exists" key is written only for
// other names.
void TCustomLoader::WriteMarkerFile(const std::string& fetched_name) {
  const std::string marker = base_folder_ + kUpdateCacheFolder + MangledUpdateName(fetched_name);
  MakeParentFolder(marker);
  platform::IniFile ini(marker);
  if (!IsDescriptorName(fetched_name)) ini.WriteBool(kDescriptorAttributes, "Exists", false);
  ini.WriteString(kDescriptorAttributes, "GlobalVersion", GlobalVersion());
  ini.UpdateFile();
}

// Runs while UpdateFile still holds the file's mutex, so programs are only collected here.
// RunCollected starts them later, when a long run no longer blocks others waiting for the file.
void TCustomLoader::InstallModule(const std::string& name, const std::string& local,
                                  const TUpdateDescriptor& descriptor) {
  if (descriptor.is_pack) UnzipPack(name, local);
  if (descriptor.is_font)
    WriteLog(0, "UPDATE_FONT_SKIPPED " + local + " (fonts are not installed here)", kUpdateLog);
  if (descriptor.is_com_obj) components_.push_back(local);
  if (descriptor.exec_when_upd) programs_.push_back(local);
}

// Unpacks a module pack into the base folder. Except for a cancellation, a failure is not thrown:
// its text is stored in the descriptor and logged, and the update goes on.
void TCustomLoader::UnzipPack(const std::string& name, const std::string& local) {
  const std::string cache_path = CachedDescriptorPath(name);
  MakeParentFolder(cache_path);
  platform::IniFile ini(cache_path);
  ini.WriteBool(kDescriptorAttributes, "UnzipPackPending", true);
  // Saved before the unpacking starts, so that the mark survives if the process ends half-way. On
  // failure the deletion below is not reached and the mark stays for UpdateDependencies.
  ini.UpdateFile();
  try {
    UnzipModulePack(local, base_folder_);
    ini.DeleteKey(kDescriptorAttributes, "UnzipPackPending");
    ini.DeleteKey(kDescriptorAttributes, "MsgUnzipPack");
  } catch (const EModuleLoadCancelled&) {
    throw;
  } catch (const std::exception& e) {
    std::string message = e.what();
    // An ini value takes a single line, so line breaks in the message become spaces.
    std::replace(message.begin(), message.end(), '\r', ' ');
    std::replace(message.begin(), message.end(), '\n', ' ');
    ini.WriteString(kDescriptorAttributes, "MsgUnzipPack", message);
    WriteLog(0, "UPDATE_UNZIP_FAILED " + name + " " + message, kUpdateLog);
  }
  ini.UpdateFile();
}

void TCustomLoader::RunCollected() {
  std::vector<std::string> components;
  std::vector<std::string> programs;
  // The lists are emptied before anything runs. If a program fails to start and throws, the next
  // call does not run the same entries again.
  components.swap(components_);
  programs.swap(programs_);
  for (const std::string& component : components)
    WriteLog(0, "UPDATE_COMPONENT_NOT_REGISTERED " + component +
                    " (component registration does not exist here)", kUpdateLog);
  if (programs.empty()) return;
  if (!TqelClientCfg::GetRunUpdatePrograms()) {
    for (const std::string& program : programs)
      WriteLog(0, "UPDATE_PROGRAM_NOT_RUN " + program + " (RUNUPDATEPROGRAMS is off)",
               kUpdateLog);
    return;
  }
  for (const std::string& program : programs) {
    // Files are written owner-only without execute permission; the setting asks to run it.
    std::error_code ignored;
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add, ignored);
    WriteLog(1, "UPDATE_PROGRAM_RUN " + program, kUpdateLog);
    TProcess process;
    process.Start(program, {}, fs::path(program).parent_path().string(), false, false);
    // The next program, and the rest of FetchFile, wait until this one has ended.
    process.WaitFor(-1);
    WriteLog(1, "UPDATE_PROGRAM_ENDED " + program + " " + std::to_string(process.ExitCode()),
             kUpdateLog);
  }
}

// ---------------------------------------------------------------------------------------
// TqelLoader

TqelLoader::TqelLoader(std::string base_folder) : TCustomLoader(std::move(base_folder)) {}

TqelLoader::~TqelLoader() {
  ReleaseConnection();
}

// Keeps an open connection for later requests. Otherwise it makes up to three attempts with a
// pause of one second between them, so at most two pauses; the server is located anew each time.
// The cause goes to the log, and the exception has a general text.
void TqelLoader::GetConnection() {
  if (conn_) return;
  std::string last_error;
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    try {
      conn_ = std::make_unique<TClientConn>(LocateLibrary(kLocatorLibrary), true);
      package_ = std::make_unique<TqelPackage>(*conn_);
      platform::OutputDebugText("Loader Remote Connection");
      return;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    if (attempt < kConnectAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  WriteLog(0, "UPDATE_CONNECT_FAILED " + last_error, kUpdateLog);
  throw EModuleUpdateError(Ansi("Não foi possível conectar ao servidor"));
}

// Each request goes through here, so opening the connection, setting the time-out and dropping a
// failed connection are handled in one place. After an error the connection may hold the rest of
// an answer, which a later request would read as its own.
void TqelLoader::Exchange(const std::function<void(TqelPackage&)>& exchange) {
  GetConnection();
  const int32_t previous = conn_->SetTimeout(kRequestTimeout);
  package_->SetTimeout(kRequestTimeout);
  try {
    exchange(*package_);
  } catch (...) {
    // The next exchange starts on a new connection.
    ReleaseConnection();
    throw;
  }
  conn_->SetTimeout(previous);
}

// The label is not used by this transport. The data is appended to the target, so the offset must
// equal the number of data bytes the target already has.
void TqelLoader::RequestFile(const std::string& remote_name, const std::string&, int32_t offset,
                             TStream& target) {
  if (remote_name.size() > static_cast<std::size_t>(TqelFileRequest::kMaxFileName))
    throw EModuleUpdateError("File name too long: " + remote_name);
  Exchange([&](TqelPackage& package) {
    TqelPackageWriter writer(package);
    TqelFileRequest request;
    request.SetKind(kFileRequestKind);
    request.SetFileName(remote_name);
    request.SetStartOffset(offset);
    writer.BeginFileTransfer();
    writer.WriteFileRequest(request);
    writer.EndFileTransfer();
    TqelPackageReader reader(package);
    int32_t answered_offset = 0;
    int32_t length = 0;
    target.Seek(0, SeekOrigin::kEnd);
    reader.ReadFileData(target, answered_offset, false, length);
  });
}

void TqelLoader::RequestFiles(std::vector<TRemoteFileItem>& items) {
  if (items.empty()) return;
  // All names are checked before anything is sent, so one that is too long does not leave a
  // half-written list on the connection.
  for (const auto& item : items)
    if (item.remote_name.size() > static_cast<std::size_t>(TqelFileRequest::kMaxFileName))
      throw EModuleUpdateError("File name too long: " + item.remote_name);
  // Connects before progress is reported; Exchange then finds the connection open. A cancellation
  // from the progress handler comes before any request is written.
  GetConnection();
  DoProgress("Requisitando arquivos...", 0);
  Exchange([&](TqelPackage& package) {
    TqelPackageWriter writer(package);
    writer.BeginFileTransfer();
    for (const auto& item : items) {
      TqelFileRequest request;
      request.SetKind(kListRequestKind);
      request.SetFileName(item.remote_name);
      request.SetStartOffset(item.offset);
      writer.WriteFileRequest(request);
    }
    // The closing entry tells where the list stops, as no count is sent ahead.
    TqelFileRequest end;
    end.SetKind(kEndOfListKind);
    writer.WriteFileRequest(end);
    writer.EndFileTransfer();
    TqelPackageReader reader(package);
    // The answers carry no name that is looked at here, so they are matched by order alone and
    // must be read in the order of the requests.
    for (auto& item : items) {
      int32_t offset = 0;
      int32_t length = 0;
      item.target->Seek(0, SeekOrigin::kEnd);
      reader.ReadFileData(*item.target, offset, false, length);
    }
  });
}

// Returns the names the server lists for a folder pattern, and keeps them in an ini file of the
// update cache. That listing serves again while its stamp equals the global version. Without the
// cache folder the result is empty and the server is not asked.
std::vector<std::string> TqelLoader::GetRemoteFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  if (!fs::is_directory(BaseFolder() + kUpdateCacheFolder, error)) return names;
  const std::string cache_path = BaseFolder() + kUpdateCacheFolder + MangledUpdateName(folder);
  platform::IniFile ini(cache_path);
  const std::string version = GlobalVersion();
  if (ini.Exists() && ini.ReadString(kDescriptorAttributes, "GlobalVersion", "") == version)
    return ini.ReadSection("files");
  if (folder.size() > static_cast<std::size_t>(TqelFileRequest::kMaxFileName))
    throw EModuleUpdateError("File name too long: " + folder);
  TMemoryStream listing;
  Exchange([&](TqelPackage& package) {
    TqelPackageWriter writer(package);
    TqelFileRequest request;
    request.SetKind(kFolderRequestKind);
    request.SetFileName(folder);
    request.SetLength(INT32_MAX);
    writer.BeginFileTransfer();
    writer.WriteFileRequest(request);
    writer.EndFileTransfer();
    TqelPackageReader reader(package);
    int32_t offset = 0;
    int32_t length = 0;
    reader.ReadFileData(listing, offset, false, length);
  });
  // Cleared first, so that names no longer on the server do not remain among the new ones.
  ini.EraseSection("files");
  const std::string text = listing.ToString();
  std::size_t start = 0;
  // Accepts both line endings and a last line without one: "a.qel\r\nb.qel" gives "a.qel" and
  // "b.qel". Empty lines are skipped.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A name the ini form cannot hold as a key is left out.
    if (!line.empty() && line.find('=') == std::string::npos && line.front() != '[' &&
        line.front() != ';') {
      // The name is the key and the value stays empty; ReadSection gives the names back from the
      // cached listing.
      ini.WriteString("files", line, "");
      names.push_back(line);
    }
    start = end + 1;
  }
  ini.WriteString(kDescriptorAttributes, "GlobalVersion", version);
  ini.UpdateFile();
  return names;
}

void TqelLoader::ReleaseConnection() {
  // The package was built on the connection, so it has to go first. Calling this without a
  // connection does nothing, which lets cleanup paths call it freely.
  package_.reset();
  conn_.reset();
}

}  // namespace qel
