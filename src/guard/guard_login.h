// Who the guard is on its broker. The guard lists and cancels tasks, which only
// administrators may do, so it logs in with a user of the administrators' group whose
// name and password lie in "qelguard_login.ini" beside the program:
//   [LOGIN]
//   user=guard
//   password=...
// The file must belong to the guard's user and be readable by nobody else; a file that
// others may read is not used (the password may already be out), nor is one without a
// user. The password is never logged.
#pragma once

#include <optional>
#include <string>

namespace qel {

inline constexpr char kGuardLoginFileName[] = "qelguard_login.ini";

struct TGuardLogin {
  std::string user;
  std::string password;
};

// The login of the file. None when the file is missing (the guard's calls then run
// without a login), or when it cannot be used: then `problem` says why.
std::optional<TGuardLogin> ReadGuardLogin(const std::string& path, std::string& problem);

}  // namespace qel
