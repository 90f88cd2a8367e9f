// Reading the route to the master's Firebird server (see served_firebird.h).
#include "foundation/served_firebird.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace qel {
namespace {

// A file that cannot be opened or holds nothing leaves the line empty, so the caller sees one
// failure value for every such case.
std::string FirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::optional<TServedFirebird> ReadServedFirebird() {
  const char* root = std::getenv(kServedFirebirdVariable);
  if (root == nullptr || *root == '\0') return std::nullopt;
  const std::filesystem::path folder(root);
  TServedFirebird served;
  const std::string port = FirstLine(folder / kServedFirebirdPortFile);
  served.password = FirstLine(folder / kServedFirebirdPasswordFile);
  if (port.empty() || served.password.empty()) return std::nullopt;
  served.address = "127.0.0.1/" + port;
  return served;
}

}  // namespace

std::optional<TServedFirebird> ServedFirebird() {
  static std::mutex lock;
  static std::optional<TServedFirebird> served;
  std::lock_guard guard(lock);
  // Only a route that was found is kept; after an empty result the next call reads the environment
  // and the files again.
  if (!served) served = ReadServedFirebird();
  return served;
}

bool IsFirebirdFilePath(std::string_view database) {
  if (database.empty()) return false;
  // The leading slash is tested first, so "/data/a:b.fdb" is a file although it holds a colon;
  // "data/a.fdb" is one too, while "host:/a.fdb" is not.
  return database.front() == '/' || database.find(':') == std::string_view::npos;
}

std::string ServedDatabaseName(const TServedFirebird& served, const std::string& database) {
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(database, ignored);
  return served.address + ":" + absolute.lexically_normal().string();
}

}  // namespace qel
