// Who the guard is on its broker. The guard lists and cancels tasks, which only
// administrators may do, so it logs in with a user of the administrators' group whose
// name and password lie in "qelguard_login.ini" beside the program:
//   [LOGIN]
//   user=guard
//   password=...
// The file must belong to the guard's user and be readable by nobody else; a file that
// others may read is not used (the password may already be out), nor is one without a
// user. The password is never logged.
//
// The file is read again whenever it changed (TGuardLoginFile, asked before each call):
// a password mended there is used from the next call on, without restarting the guard.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

namespace qel {

inline constexpr char kGuardLoginFileName[] = "qelguard_login.ini";

struct TGuardLogin {
  std::string user;
  std::string password;

  bool operator==(const TGuardLogin&) const = default;
};

// The login of the file. None when the file is missing (the guard's calls then run
// without a login), or when it cannot be used: then `problem` says why.
std::optional<TGuardLogin> ReadGuardLogin(const std::string& path, std::string& problem);

// The login file as it is now. Refresh reads it again when its stamp (device, inode, size,
// change and modification times, owner and mode) differs from the last read's, logs a
// problem once when it begins, and answers whether the login is another than before.
class TGuardLoginFile {
 public:
  explicit TGuardLoginFile(std::string path);
  ~TGuardLoginFile();
  TGuardLoginFile(const TGuardLoginFile&) = delete;
  TGuardLoginFile& operator=(const TGuardLoginFile&) = delete;

  bool Refresh();
  const std::optional<TGuardLogin>& Login() const { return login_; }
  // The problem of the last read ("" when none).
  const std::string& Problem() const { return problem_; }

 private:
  struct TStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec changed{};
    timespec modified{};
    uid_t owner = 0;
    mode_t mode = 0;
    bool exists = false;
  };
  static TStamp StampOf(const std::string& path);
  static bool Same(const TStamp& a, const TStamp& b);
  void Forget();

  const std::string path_;
  std::optional<TStamp> stamp_;  // none before the first read
  std::optional<TGuardLogin> login_;
  std::string problem_;
};

}  // namespace qel
