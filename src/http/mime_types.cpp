/*
 * Finds a content type first in the object's own map, which starts with common web types, then in
 * a table parsed once from the system's file. A lookup that misses the map writes its answer
 * there, so even a query can change the object, and threads sharing one would need a lock.
 */
#include "http/mime_types.h"

#include <fstream>
#include <sstream>

#include "http/http_text.h"
#include "foundation/ansi_case.h"

namespace qel {

namespace {

// The system's table, read once for the process.
const std::map<std::string, std::string>& SystemTypes() {
  // The first caller fills the table while others wait; a file that cannot be opened leaves it
  // empty until the process ends.
  static const std::map<std::string, std::string> types = [] {
    std::map<std::string, std::string> read;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // A line "image/jpeg jpeg JPG" adds ".jpeg" and ".jpg". For an extension listed twice,
      // emplace keeps the first type.
      std::istringstream words(line);
      std::string type, extension;
      words >> type;
      while (words >> extension) read.emplace("." + LowerText(extension), type);
    }
    return read;
  }();
  return types;
}

}  // namespace

TMIMETypeCache::TMIMETypeCache()
    : types_{{".css", "text/css"},          {".gif", "image/gif"},
             {".htm", "text/html"},         {".html", "text/html"},
             {".ico", "image/x-icon"},      {".jpeg", "image/jpeg"},
             {".jpg", "image/jpeg"},        {".js", "application/javascript"},
             {".json", "application/json"}, {".pdf", "application/pdf"},
             {".png", "image/png"},         {".svg", "image/svg+xml"},
             {".txt", "text/plain"},        {".woff", "font/woff"},
             {".woff2", "font/woff2"},      {".xml", "text/xml"}} {}

// Replaces a built-in type or an answer kept from an earlier lookup.
void TMIMETypeCache::RegisterMimeType(std::string_view extension, std::string_view content_type) {
  types_[LowerText(extension)] = content_type;
}

std::string TMIMETypeCache::ContentTypeOf(std::string_view extension) {
  const std::string key = LowerText(extension);
  const auto found = types_.find(key);
  if (found != types_.end()) return found->second;
  const auto& system = SystemTypes();
  const auto known = system.find(key);
  std::string type = known == system.end() ? std::string() : known->second;
  types_.emplace(key, type);
  return type;
}

std::string TMIMETypeCache::ContentTypeOfFile(std::string_view file_name) {
  const size_t slash = file_name.find_last_of('/');
  const size_t dot = file_name.find_last_of('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension, while
  // "/a.tar.gz" is looked up as ".gz".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return {};
  return ContentTypeOf(file_name.substr(dot));
}

}  // namespace qel
