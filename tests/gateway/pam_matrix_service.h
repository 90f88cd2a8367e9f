// A PAM service of the tests' own, in a private folder: the pam_matrix test module checks
// users against a password file of that folder, so no system account or file under /etc
// takes part.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace qel::test {

// The test module's path; empty when the package that brings it is missing.
inline std::string PamMatrixModule() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", error)) {
    const std::filesystem::path module = entry.path() / "pam_wrapper" / "pam_matrix.so";
    if (std::filesystem::exists(module, error)) return module.string();
  }
  return {};
}

// Writes the service file "<service>" and its password file into the folder; every user
// may log in through that service only.
inline void WritePamMatrixService(const std::string& folder, const std::string& service,
                                  const std::vector<std::pair<std::string, std::string>>& users) {
  const std::string passdb = folder + "/" + service + ".passdb";
  {
    std::ofstream out(passdb, std::ios::trunc);
    for (const auto& [user, password] : users) out << user << ":" << password << ":" << service << "\n";
  }
  std::filesystem::permissions(passdb, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string module = PamMatrixModule();
  std::ofstream out(folder + "/" + service, std::ios::trunc);
  out << "auth required " << module << " passdb=" << passdb << "\n"
      << "account required " << module << " passdb=" << passdb << "\n";
}

}  // namespace qel::test
