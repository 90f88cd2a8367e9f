// Engine root, master interface and status checks of the Firebird client library.
#include "db/firebird/fb_client.h"

#include <ibase.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/program.h"
#include "platform/runtime_folder.h"

#ifndef QEL_FIREBIRD_ENGINE_DIR
#define QEL_FIREBIRD_ENGINE_DIR "/usr/lib/x86_64-linux-gnu/firebird/3.0"
#endif

namespace qel {
namespace {

namespace fs = std::filesystem;

std::string InstalledEngineDir() {
  if (const char* dir = std::getenv("QEL_FIREBIRD_ENGINE_DIR"); dir && *dir) return dir;
  return QEL_FIREBIRD_ENGINE_DIR;
}

void LinkEntry(const fs::path& root, const std::string& engine_dir, const char* name) {
  const fs::path target = fs::path(engine_dir) / name;
  const fs::path link = root / name;
  std::error_code ec;
  if (!fs::exists(target, ec)) return;
  if (fs::is_symlink(link, ec) && fs::read_symlink(link, ec) == target) return;
  fs::remove(link, ec);
  fs::create_directory_symlink(target, link, ec);  // also right for files on Linux
}

// Writes the file only when its text differs, through a rename so that a process reading
// it never sees half of it.
void WriteFileAtomically(const fs::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in && old == text) return;
  }
  const fs::path tmp = path.string() + "." + std::to_string(getpid()) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
}

std::string MakeEngineRoot() {
  const fs::path root = DefaultEngineRootPath();
  std::error_code ec;
  fs::create_directories(root / "lock", ec);
  ::chmod(root.c_str(), 0700);
  const std::string engine_dir = InstalledEngineDir();
  for (const char* name : {"plugins", "intl", "lib", "UDF", "firebird.msg", "plugins.conf"})
    LinkEntry(root, engine_dir, name);
  // The processes of one installation (the broker's worker processes) share the database
  // file through the engine's lock table. A process that dies keeps its locks there until
  // another one, blocked by them, looks whether their owner still lives: the engine looks
  // once per DeadlockTimeout, ten seconds unless set. A killed worker would hold up every
  // other one that long, and chains of killed workers for minutes.
  WriteFileAtomically(root / "firebird.conf",
                      "# Engine settings of embedded attachments made by this system.\n"
                      "ServerMode = SuperClassic\n"
                      "DeadlockTimeout = 1\n");
  return root.string();
}

std::once_flag root_once;
std::string root_in_use;

}  // namespace

std::string DefaultEngineRootPath() {
  static const std::string& path = *new std::string([] {
    std::error_code ec;
    const fs::path program = fs::weakly_canonical(platform::ProgramFolder(), ec);
    const fs::path local = program / "firebird-root";
    fs::create_directories(local, ec);
    if (!ec && ::access(local.c_str(), W_OK) == 0) return local.string();
    // FNV-1a of the folder's path: a stable name per installation.
    uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : program.string()) hash = (hash ^ c) * 1099511628211ull;
    char name[40];
    std::snprintf(name, sizeof name, "firebird-root-%016llx",
                  static_cast<unsigned long long>(hash));
    return platform::RuntimeFolder::Path() + name;
  }());
  return path;
}

namespace {

constexpr int kLibrarySignals[] = {SIGINT, SIGTERM};
std::mutex signals_lock;
std::atomic<bool> signals_settled{false};  // the library has made its first attachment
struct sigaction saved_signals[2];

}  // namespace

TKeepProcessSignals::TKeepProcessSignals() {
  if (signals_settled.load()) return;
  signals_lock.lock();
  if (signals_settled.load()) {
    signals_lock.unlock();
    return;
  }
  active_ = true;
  for (int i = 0; i < 2; ++i) ::sigaction(kLibrarySignals[i], nullptr, &saved_signals[i]);
}

TKeepProcessSignals::~TKeepProcessSignals() {
  if (!active_) return;
  bool changed = false;
  for (int i = 0; i < 2; ++i) {
    struct sigaction now {};
    ::sigaction(kLibrarySignals[i], nullptr, &now);
    if (now.sa_handler != saved_signals[i].sa_handler) {
      ::sigaction(kLibrarySignals[i], &saved_signals[i], nullptr);
      changed = true;
    }
  }
  // The library installs its handlers once, at its first attachment.
  if (changed) signals_settled = true;
  signals_lock.unlock();
}

void ShutDownClientLibrary(uint32_t timeout_ms) {
  FbStatus status;
  FbProvider()->shutdown(&status, timeout_ms, fb_shutrsn_app_stopped);
}

std::string PrepareEngineRoot() {
  std::call_once(root_once, [] {
    if (const char* set = std::getenv("FIREBIRD"); set && *set) {
      root_in_use = set;
      return;
    }
    root_in_use = MakeEngineRoot();
    ::setenv("FIREBIRD", root_in_use.c_str(), 1);
    if (!std::getenv("FIREBIRD_LOCK"))
      ::setenv("FIREBIRD_LOCK", (root_in_use + "/lock").c_str(), 1);
  });
  return root_in_use;
}

Firebird::IMaster* FbMaster() {
  static Firebird::IMaster* master = [] {
    PrepareEngineRoot();
    return Firebird::fb_get_master_interface();
  }();
  return master;
}

Firebird::IUtil* FbUtil() {
  static Firebird::IUtil* util = FbMaster()->getUtilInterface();
  return util;
}

Firebird::IProvider* FbProvider() {
  static Firebird::IProvider* provider = FbMaster()->getDispatcher();
  return provider;
}

FbStatus::FbStatus() : status_(FbMaster()->getStatus()), wrapper_(status_) {}

FbStatus::~FbStatus() { status_->dispose(); }

bool FbStatus::Failed() const {
  return (const_cast<Firebird::CheckStatusWrapper&>(wrapper_).getState() &
          Firebird::IStatus::STATE_ERRORS) != 0;
}

void FbStatus::Check() {
  if (Failed()) Raise();
  wrapper_.init();
}

bool IsConnectionLostCode(int64_t code) {
  switch (code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_net_connect_err:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_shutdown:
    case isc_att_shutdown:
    case isc_net_server_shutdown:
      return true;
    default:
      return false;
  }
}

namespace {

// Walks the status vector's clusters: each is a kind followed by its value(s).
bool StatusSaysConnectionLost(const intptr_t* vector) {
  if (!vector) return false;
  for (const intptr_t* at = vector; *at != isc_arg_end;) {
    const intptr_t kind = *at++;
    if (kind == isc_arg_gds && IsConnectionLostCode(*at)) return true;
    at += kind == isc_arg_cstring ? 2 : 1;
  }
  return false;
}

}  // namespace

void FbStatus::Raise() {
  const intptr_t* vector = wrapper_.getErrors();
  int64_t code = 0;
  if (vector && vector[0] == isc_arg_gds) code = vector[1];
  const bool lost = StatusSaysConnectionLost(vector);
  const int32_t sql_code = vector ? isc_sqlcode(vector) : 0;
  // The SQL state tells a value the statement carried (class 22) from the statement itself.
  char sql_state[6] = {};
  if (vector) fb_sqlstate(sql_state, vector);
  char text[2048];
  FbUtil()->formatStatus(text, sizeof text, &wrapper_);
  std::string message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  wrapper_.init();
  throw EIBInterBaseError(message, code, sql_code, "EIBInterBaseError", lost, sql_state);
}

double IscDateToDateTime(ISC_DATE date) { return double(date) - kIscDateDelphiOffset; }

double IscTimeToDateTime(ISC_TIME time) { return double(time) / (10000.0 * 86400.0); }

double IscTimestampToDateTime(ISC_DATE date, ISC_TIME time) {
  // Whole milliseconds added to the day, as the system's encoding of a time does.
  const double day = double(date) - kIscDateDelphiOffset;
  const double ms = double(time / 10);
  return day >= 0 ? day + ms / 86400000.0 : day - ms / 86400000.0;
}

void DateTimeToIsc(double value, ISC_DATE& date, ISC_TIME& time) {
  // Days before 30 December 1899 carry their time as a positive fraction after the minus.
  double days = std::trunc(value);
  double fraction = std::fabs(value - days);
  int64_t ms = std::llround(fraction * 86400000.0);
  if (ms >= 86400000) {
    ms -= 86400000;
    days += value >= 0 ? 1 : -1;
  }
  date = static_cast<ISC_DATE>(int64_t(days) + kIscDateDelphiOffset);
  time = static_cast<ISC_TIME>(ms * 10);
}

}  // namespace qel
