// Basic credentials name a system account: the gateway asks PAM, through a service of its
// own, whether the password opens it and whether the account may log in now. What the
// service checks (local accounts, a directory, a second factor that needs no prompt) is
// the administrator's choice in that service's file.
#pragma once

#include <string>

namespace qel {

// True when the PAM service authenticates the user with the password and its account
// check passes. An empty folder reads the service from the system's PAM configuration.
// The copies of the password PAM was handed are overwritten before they are freed.
// Raises Exception when PAM cannot be started at all.
bool CheckPamLogin(const std::string& service, const std::string& config_folder,
                   const std::string& user_name, const std::string& password);

}  // namespace qel
