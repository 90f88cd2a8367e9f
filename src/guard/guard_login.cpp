#include "guard/guard_login.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ini_file.h"

namespace qel {

std::optional<TGuardLogin> ReadGuardLogin(const std::string& path, std::string& problem) {
  problem.clear();
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) problem = "GUARD_LOGIN_FILE_UNREADABLE";
    return std::nullopt;
  }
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

}  // namespace qel
