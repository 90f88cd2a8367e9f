// File extensions (with their dot) to content types, for files the server sends. A
// registered type wins; an unknown extension is looked up once in the system's table
// (/etc/mime.types) and the answer, also an empty one, kept. Each serving thread has its
// own copy.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qel {

class TMIMETypeCache {
 public:
  TMIMETypeCache();

  void RegisterMimeType(std::string_view extension, std::string_view content_type);
  // Extensions compare without case; "" for an unknown one.
  std::string ContentTypeOf(std::string_view extension);
  // The content type of a file by the extension of its name.
  std::string ContentTypeOfFile(std::string_view file_name);

 private:
  std::map<std::string, std::string> types_;  // lower-case extension with its dot
};

}  // namespace qel
