/*
 * Reads the guard's user and password from an ini file and keeps the result until the file's stat
 * data changes. Refresh compares a fresh stamp with the stored one, reads through ReadGuardLogin
 * only when they differ, and swaps in the new login. Until a Refresh has found a usable file there
 * is no login.
 */
#include "guard/guard_login.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/log_files.h"
#include "platform/ini_file.h"

namespace qel {

std::optional<TGuardLogin> ReadGuardLogin(const std::string& path, std::string& problem) {
  problem.clear();
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) problem = "GUARD_LOGIN_FILE_UNREADABLE";
    return std::nullopt;
  }
  // Mask 077 covers the group's and others' bits: mode 0600 passes, while 0640 leaves 040 and is
  // turned down.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    problem = "GUARD_LOGIN_FILE_NOT_PRIVATE";
    return std::nullopt;
  }
  const platform::IniFile file(path);
  TGuardLogin login{file.ReadString("LOGIN", "user", ""), file.ReadString("LOGIN", "password", "")};
  if (login.user.empty()) {
    problem = "GUARD_LOGIN_FILE_WITHOUT_USER";
    return std::nullopt;
  }
  return login;
}

TGuardLoginFile::TGuardLoginFile(std::string path) : path_(std::move(path)) {}

TGuardLoginFile::~TGuardLoginFile() { Forget(); }

void TGuardLoginFile::Forget() {
  if (login_) std::fill(login_->password.begin(), login_->password.end(), '\0');
  login_.reset();
}

TGuardLoginFile::TStamp TGuardLoginFile::StampOf(const std::string& path) {
  TStamp stamp;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return stamp;
  stamp.exists = true;
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.size = status.st_size;
  stamp.changed = status.st_ctim;
  stamp.modified = status.st_mtim;
  stamp.owner = status.st_uid;
  stamp.mode = status.st_mode;
  return stamp;
}

bool TGuardLoginFile::Same(const TStamp& a, const TStamp& b) {
  const auto same_time = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same_time(a.changed, b.changed) && same_time(a.modified, b.modified) && a.owner == b.owner &&
         a.mode == b.mode;
}

bool TGuardLoginFile::Refresh() {
  // Stamped before reading, so a file changed between the two steps shows a different stamp at the
  // next call and is read again.
  const TStamp stamp = StampOf(path_);
  if (stamp_ && Same(*stamp_, stamp)) return false;
  stamp_ = stamp;
  std::string problem;
  std::optional<TGuardLogin> login = ReadGuardLogin(path_, problem);
  // Once per problem, not at every call while it lasts.
  if (!problem.empty() && problem != problem_) WriteLog(0, problem);
  problem_ = problem;
  // A touched file with the same user and password answers false, so the caller keeps its session
  // and delay. A file that became unusable compares as different: the old login is dropped and the
  // answer is true.
  if (login == login_) {
    if (login) std::fill(login->password.begin(), login->password.end(), '\0');
    return false;
  }
  Forget();
  login_ = std::move(login);
  return true;
}

}  // namespace qel
