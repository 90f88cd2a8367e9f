// Writes zip files for the tests of module packs: each entry a name and its bytes (a name
// ending in "/" is a folder entry), stored under exactly that name.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qel::test {

void WriteZipPack(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace qel::test
