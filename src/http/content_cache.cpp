/*
 * Turns a request into a repeatable file path: the decoded path and the query options are joined
 * into one key, the key's CRC-32 becomes the base name, and the extension comes from the kind, the
 * reply or the URL.
 */
#include "http/content_cache.h"

#include <cstdint>

#include "foundation/crc32.h"
#include "http/http_server_request.h"
#include "platform/program.h"

namespace qel {

namespace {

// Cuts to the last path component first, so that a dot in a folder name does not count: "a.b/c"
// gives "", "a/b.tar.gz" gives ".gz".
std::string ExtensionOf(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view extension = name.substr(dot + 1);
  for (char c : extension) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (!plain) return {};
  }
  return extension.empty() ? std::string() : "." + std::string(extension);
}

}  // namespace

std::string ContentCacheFileName(std::string_view decoded_path,
                                 const std::vector<std::string>& names,
                                 const std::vector<std::string>& values, char kind,
                                 std::string_view reply_content_type,
                                 std::string_view reply_body, std::string_view url) {
  std::string key(decoded_path);
  key += '?';
  for (size_t i = 0; i < names.size(); ++i) {
    // Requests that differ only in this option share one file name.
    if (names[i] == "$session") continue;
    key += "&" + names[i] + "=" + (i < values.size() ? values[i] : std::string());
  }
  // Signed, so the name may start with a minus: 0xFFFFFFFF becomes "-1".
  const auto crc = static_cast<int32_t>(UpdateCRC32String(key, 0));
  std::string extension;
  if (kind == 'I')
    extension = ".jpeg";
  else if (reply_content_type == kStaticFileContentType)
    extension = ExtensionOf(reply_body);
  else
    extension = ExtensionOf(url.substr(0, url.find('?')));
  return platform::ProgramFolder() + "content_cache/" + std::to_string(crc) + extension;
}

}  // namespace qel
