/*
 * Turns a name into a path under a base folder in two stages. PlainRelativeName judges the text
 * alone; ConfinedPath then asks the file system where the existing part leads and compares that
 * with the real base folder. Each refusal is an empty optional.
 */
#include "foundation/confined_path.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace qel {
namespace fs = std::filesystem;

std::optional<std::string> PlainRelativeName(std::string_view name) {
  std::string plain(name);
  for (char& c : plain) {
    if (c == '\\') c = '/';
  }
  if (plain.empty() || plain.front() == '/' || plain.find('\0') != std::string::npos ||
      plain.find(':') != std::string::npos)
    return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = plain.find('/', start);
    const std::string_view segment =
        std::string_view(plain).substr(start, end == std::string::npos ? end : end - start);
    // The empty segment also covers a closing separator: "a/" is refused just as "a//b" is.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return plain;
}

std::optional<std::string> ConfinedPath(const std::string& base_folder, std::string_view name) {
  const auto plain = PlainRelativeName(name);
  if (!plain) return std::nullopt;
  std::error_code error;
  const fs::path base = fs::canonical(base_folder, error);
  if (error) return std::nullopt;
  fs::path full = fs::path(base_folder) / *plain;
  // The longest part of the name that exists decides where it really leads.
  fs::path existing = full;
  while (!fs::exists(fs::symlink_status(existing, error)) && existing.has_relative_path() &&
         existing != existing.parent_path())
    existing = existing.parent_path();
  const fs::path real = fs::weakly_canonical(existing, error);
  if (error) return std::nullopt;
  // Compared by path component, not by character: with the base /data/app, the path /data/app2/x
  // differs at "app2" and is refused.
  const auto [base_end, real_at] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  if (base_end != base.end()) return std::nullopt;
  // The answer keeps base_folder as it was given; the resolved path serves only the check.
  return full.string();
}

}  // namespace qel
