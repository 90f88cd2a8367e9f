// Files that the system looks up by name (settings, libraries, scripts) are matched
// without regard to case, as the system expects of its file names, and never depend on
// the order in which the file system lists a folder.
#pragma once

#include <optional>
#include <string>

namespace qel::platform {

// The entry of the folder (ending in '/') called `name` without regard to ASCII case:
// the exact name when it exists, else the first match in byte order of the names; none
// when nothing matches. The entry may be a file or a folder.
std::optional<std::string> FindEntryNoCase(const std::string& folder, const std::string& name);

}  // namespace qel::platform
