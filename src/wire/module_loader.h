// The module update store: client programs keep copies of the files a broker publishes
// (interface libraries, packs, programs) in their own folder and bring them up to date
// before use. Every file has an update descriptor on the server (see update_descriptor.h)
// that the client caches in "_updcache/"; "_version.ini" holds a global version that
// tells when cached descriptors are stale. A file is rebuilt from a binary diff when the
// descriptor names one for the local version, otherwise downloaded whole, resuming a
// download that an earlier run left in "<file>.~tmp"; its CRC-32 is checked before it
// replaces the local file, which it does by a rename.
//
// TCustomLoader holds the update logic over abstract remote operations; TqelLoader does
// them with file-transfer packages to the broker that serves "castelwyn".
//
// Whatever the server names (modules, diffs, dependencies, pack entries) stays inside the
// base folder. Programs are run and component libraries registered only when the client
// setting RUNUPDATEPROGRAMS allows it; fonts and component registration belong to another
// operating system and are logged and skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/byte_stream.h"
#include "foundation/exception.h"
#include "wire/module_update_names.h"

namespace qel {

class TClientConn;
class TqelPackage;
struct TUpdateDescriptor;

QEL_DECLARE_EXCEPTION(EModuleLoadCancelled, Exception);

// How many times a download is tried before the update fails.
inline constexpr int kDownloadAttempts = 3;

// One file of a batch request: the remote name, where its bytes go (appended) and the
// offset to start from.
struct TRemoteFileItem {
  std::string remote_name;
  TStream* target = nullptr;
  int32_t offset = 0;
};

class TCustomLoader {
 public:
  using TLoaderEvent = std::function<void(TCustomLoader& sender)>;
  using TLoaderProgress =
      std::function<void(TCustomLoader& sender, const std::string& text, int percent)>;

  // base_folder: where the modules live, ending in '/' (empty: the program's folder).
  explicit TCustomLoader(std::string base_folder = {});
  virtual ~TCustomLoader();
  TCustomLoader(const TCustomLoader&) = delete;
  TCustomLoader& operator=(const TCustomLoader&) = delete;

  // Brings the module (a name relative to the base folder) and its dependencies up to
  // date and returns its local file name (target when given). A module already loaded by
  // this process answers at once. Fires OnStart and OnDone.
  std::string FetchFile(const std::string& name, const std::string& target = {},
                        bool force = false);

  // The names of the server's files that match the pattern (a folder below "files/" and a
  // wildcard: "apps\*!*.qel"), kept in "_updcache/" until the global version changes;
  // empty before this base folder has a cache.
  std::vector<std::string> RemoteFolder(const std::string& pattern);

  void SetOnStart(TLoaderEvent handler) { on_start_ = std::move(handler); }
  void SetOnDone(TLoaderEvent handler) { on_done_ = std::move(handler); }
  void SetOnProgress(TLoaderProgress handler) { on_progress_ = std::move(handler); }
  // The next progress report raises "Carga de módulo cancelada.".
  void Cancel() { cancelled_ = true; }
  bool Cancelled() const { return cancelled_; }
  bool ResumeAllowed() const { return resume_allowed_; }
  void SetResumeAllowed(bool allowed) { resume_allowed_ = allowed; }

  const std::string& BaseFolder() const { return base_folder_; }
  const std::string& ModuleName() const { return module_name_; }
  const std::string& LocalName() const { return local_name_; }
  // The global version read from "_version.ini" (empty when there is none).
  std::string GlobalVersion();

  // Where the cached descriptor of a name lies.
  std::string CachedDescriptorPath(const std::string& name) const;

 protected:
  virtual void DoStart();
  virtual void DoDone();
  // Raises when cancelled; a failing handler cancels the load.
  virtual void DoProgress(const std::string& text, int percent);
  virtual void GetConnection() = 0;
  // Appends the remote file's bytes from the offset on to the target.
  virtual void RequestFile(const std::string& remote_name, const std::string& label,
                           int32_t offset, TStream& target) = 0;
  // The base raises "Not supported".
  virtual void RequestFiles(std::vector<TRemoteFileItem>& items);
  virtual std::vector<std::string> GetRemoteFolder(const std::string& folder) = 0;
  virtual void ReleaseConnection() = 0;

 private:
  enum class FileKind { kModule, kDescriptor, kPlain };

  void LoadGlobalVersion();
  bool DescriptorStale(const std::string& cache_path);
  TUpdateDescriptor ReadCachedDescriptor(const std::string& name);
  bool ModuleNeedsFetching(const std::string& name, const std::string& local);
  void UpdateDependencies(const std::string& name, const std::string& local,
                          const TUpdateDescriptor& descriptor);
  std::string UpdateFile(const std::string& name, const std::string& target, bool force,
                         FileKind kind);
  bool ApplyDiffFile(const std::string& diff_name, const std::string& local,
                     uint32_t expected_crc, int32_t age);
  bool DownloadFile(const std::string& name, const std::string& local, int32_t age,
                    std::optional<uint32_t> expected_crc);
  bool DownloadAttempt(const std::string& name, const std::string& local, int32_t age,
                       std::optional<uint32_t> expected_crc, int attempt, bool& finished);
  void WriteMarkerFile(const std::string& fetched_name);
  void InstallModule(const std::string& name, const std::string& local,
                     const TUpdateDescriptor& descriptor);
  void UnzipPack(const std::string& name, const std::string& local);
  void RunCollected();

  std::string base_folder_;
  std::string module_name_;
  std::string local_name_;
  std::string current_remote_;
  TLoaderEvent on_start_;
  TLoaderEvent on_done_;
  TLoaderProgress on_progress_;
  bool resume_allowed_ = true;
  bool cancelled_ = false;
  std::vector<std::string> components_;
  std::vector<std::string> programs_;
};

class TqelLoader : public TCustomLoader {
 public:
  explicit TqelLoader(std::string base_folder = {});
  ~TqelLoader() override;

 protected:
  void GetConnection() override;
  void RequestFile(const std::string& remote_name, const std::string& label, int32_t offset,
                   TStream& target) override;
  void RequestFiles(std::vector<TRemoteFileItem>& items) override;
  std::vector<std::string> GetRemoteFolder(const std::string& folder) override;
  void ReleaseConnection() override;

 private:
  // Runs one exchange on the connection with the transfer time-out; a failure resets the
  // connection and is raised.
  void Exchange(const std::function<void(TqelPackage&)>& exchange);

  std::unique_ptr<TClientConn> conn_;
  std::unique_ptr<TqelPackage> package_;
};

// The CRC-32 of a whole file (none when it cannot be read).
std::optional<uint32_t> FileCrc32(const std::string& path);

}  // namespace qel
