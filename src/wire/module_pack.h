// Unpacks a module pack (a zip file that an update descriptor marks IsPack) into the base
// folder, each entry at its own path, creating folders. A pack comes from whichever broker
// answered, so every entry name must be a plain relative name that stays inside the base
// folder: one that does not ("..", absolute, a link out of the folder) refuses the whole
// pack before anything is written. Each file is written beside its place and renamed over
// it, so a failure never leaves half a file where the old one was.
#pragma once

#include <string>
#include <vector>

namespace qel {

// Raises EModuleUpdateError for a pack that cannot be read or holds an entry that leaves
// the base folder. Returns the entry names written, in pack order.
std::vector<std::string> UnzipModulePack(const std::string& pack_path,
                                         const std::string& base_folder);

}  // namespace qel
