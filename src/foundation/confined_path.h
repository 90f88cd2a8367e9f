// Names that come from a peer, a descriptor or a zip entry reach the file system only as
// plain relative names inside one base folder: "\" is taken as "/", and absolute names,
// drive letters, "." and ".." segments, empty segments and NUL are refused. The real path
// (links followed) of what exists of the name must still lie inside the base folder's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel {

// The name with "/" separators when it is a plain relative name; none otherwise.
std::optional<std::string> PlainRelativeName(std::string_view name);

// base_folder + the plain name (its "/" form) when the name is plain and the real path of
// its longest existing part lies inside the real base folder; none otherwise. The base
// folder must exist.
std::optional<std::string> ConfinedPath(const std::string& base_folder, std::string_view name);

}  // namespace qel
