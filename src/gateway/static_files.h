// Web applications served from disk: every request outside "/api/" names a file below the
// program's folder, in "files/web-apps" (the default for any path) or in "doc". Files go
// out with an entity tag made from their time, answer a matching "If-None-Match" with
// 304, and are sent from a gzip copy in "content_cache/" to clients that accept gzip.
//
// Only those two folders are served: "files/" also holds the file-transfer root. A path
// is refused (404) when it holds a NUL, a backslash or a "." or ".." segment, also one
// that is still percent-encoded, and when the file, with symbolic links resolved, does
// not lie inside one of the two folders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

class THttpServerRequest;
class TJSONbase;

// The request path as a path relative to the program's folder, "/" separated: paths that
// do not begin (without case) with "/files/web-apps" or "/doc" get "files/web-apps" in
// front. Empty when the path holds a NUL, a backslash or a "." or ".." segment (after one
// more percent-decoding too).
std::string MapUrlToFile(std::string_view decoded_path);

// The canonical file (or folder) the relative path names inside "files/web-apps" or "doc"
// of the folder, or empty when it lies outside both or does not exist.
std::string ResolveServedFile(const std::string& program_folder, const std::string& relative);

// The entity tag of a file: the low and the high 32-bit half of its last-write time (in
// 100-nanosecond steps since 1601), each as an unsigned decimal, joined by "|".
std::string FileEntityTag(const std::string& file_name);

// Whether an "If-None-Match" header names the tag: "*", or one of its comma-separated
// entity tags (quoted, weak "W/" ones too) equal to it. A bare tag as older clients send
// it also matches.
bool EntityTagMatches(std::string_view if_none_match, std::string_view tag);

// Answers the file request in the context: the file (a folder's "index.html"), from its
// gzip copy when `gzip` is set, or 304 when `if_none_match` names its entity tag (sent
// quoted in "ETag"), or 404.
// `method` limits it to GET and HEAD.
int32_t ServeStaticFile(THttpServerRequest& context, const std::string& program_folder,
                        std::string_view decoded_path, std::string_view if_none_match,
                        bool gzip);

// The copy of the file in the content cache, gzip-compressed, named by the SHA-256 of the
// file's canonical name and kept as long as its time matches the file's; written to a
// temporary file and renamed into place. Empty when it cannot be made: the caller then
// sends the file itself.
std::string GzipCacheCopy(const std::string& program_folder, const std::string& file_name);

// A JSON file may have variants beside it: the files whose names are its name with "!" and
// any text before the extension ("menu!sales.json" for "menu.json"). Answered with them,
// the file is the base document with every variant merged into it, in name order.
// Empty when it has none.
std::vector<std::string> JsonVariants(const std::string& file_name);
// Merges the source into the target: lists get the source's elements appended, objects
// merge the members both have (names beginning with "@" are kept as they are; members only
// in the source are not added), other values take the source's value. Raises "JSON kinds
// differ" when the two are not of the same kind.
void MergeJsonInto(TJSONbase& target, const TJSONbase& source);
// The file's document (a leading UTF-8 byte-order mark dropped, decoded to Windows-1252);
// null for an empty file.
std::unique_ptr<TJSONbase> LoadJsonFile(const std::string& file_name);

// The SHA-256 of the text as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view text);

}  // namespace qel
