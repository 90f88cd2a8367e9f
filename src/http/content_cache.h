// Names of files in "content_cache/" beside the program: replies worth keeping (scaled
// pictures, compressed copies of static files) are stored under a name made from the
// request, so that the same request finds them again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel {

// The program's folder, "content_cache/", the CRC-32 (started from 0) of the decoded path,
// "?" and "&name=value" for every query option but "$session", as a signed decimal, and an
// extension: ".jpeg" for kind 'I'; otherwise that of the file a static-file reply names,
// or that of the URL's path. Extensions keep letters, digits, "_" and "-" only, so that
// the name never leaves the folder.
std::string ContentCacheFileName(std::string_view decoded_path,
                                 const std::vector<std::string>& names,
                                 const std::vector<std::string>& values, char kind,
                                 std::string_view reply_content_type,
                                 std::string_view reply_body, std::string_view url);

}  // namespace qel
