// The files of a folder that the schema evolution looks up by a wildcard pattern
// (companions of a dictionary, script lists, descriptors, function files): matched
// without regard to case and sorted by name, so that nothing depends on the order or the
// case rules of the file system.
#pragma once

#include <string>
#include <vector>

namespace qel {

// Full paths of the regular files of the folder whose names match the pattern ("*" and
// "?" wildcards); none when the folder does not exist.
std::vector<std::string> MatchingFiles(const std::string& folder, const std::string& pattern);

// The folder with one trailing "/".
std::string FolderWithSlash(std::string folder);

}  // namespace qel
