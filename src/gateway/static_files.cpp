/*
 * Turns a request path into a file below the program's folder and fills the reply with that file's
 * path, a merged JSON text or a bare status. ServeStaticFile drives the rest: the path is first
 * checked as text, then resolved on disk and compared with the two served folders, and only a
 * resolved name is opened. The entity tag and the gzip cache both rest on the file's modification
 * time, so a changed time gives a new tag and a new copy. A JSON file with variants leaves this
 * path early and is merged afresh for each request.
 */
#include "gateway/static_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/json.h"
#include "http/http_compression.h"
#include "http/http_server_request.h"
#include "http/request_url.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Files above this size are sent as they are, without a compressed copy.
constexpr int64_t kMaxCompressedFile = 16 * 1024 * 1024;
// 1970 counted in 100-nanosecond steps from 1601; added to a Unix time it gives the scale the
// entity tag uses.
constexpr uint64_t kFileTimeOf1970 = 116444736000000000ULL;

bool UnsafeSegment(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
    return true;
  size_t start = 0;
  // The bound includes path.size(), so the segment after a trailing "/" is looked at too. For
  // "a/.." the segments are "a" (0 to 1) and ".." (2 to 4), and the second refuses the path. Empty
  // segments, as in "a//b", pass.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string ExtensionOf(const std::string& name) {
  const std::string extension = fs::path(name).extension().string();
  // A name without an extension, or ending in a bare dot, is replaced by "?", which fails the
  // character test and so gives an empty result. "a.tar.gz" gives ".gz".
  for (const char c : extension.size() > 1 ? extension.substr(1) : std::string("?")) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (!plain) return {};
  }
  return extension;
}

// Compares whole path components, so "doc2/a" is not inside "doc" as a text prefix test would have
// it. Both paths must already be canonical; the folder itself counts as inside.
bool Inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

bool ModifiedTime(const std::string& file_name, struct timespec& time) {
  struct stat info {};
  if (::stat(file_name.c_str(), &info) != 0) return false;
  time = info.st_mtim;
  return true;
}

}  // namespace

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string MapUrlToFile(std::string_view decoded_path) {
  // Without a "?" find gives npos and substr keeps the whole path.
  std::string path(decoded_path.substr(0, decoded_path.find('?')));
  if (UnsafeSegment(path)) return {};
  // A name still percent-encoded after the server's decoding ("%2e%2e" sent as
  // "%252e%252e") is refused too, whatever a later reader would make of it.
  try {
    if (path.find('%') != std::string::npos && UnsafeSegment(DecodeURLText(path))) return {};
  } catch (const std::exception&) {
    // Not an escape: the name is taken as it is.
  }
  // "/app/a.js" becomes "files/web-apps/app/a.js" once the leading slashes go; an empty path
  // becomes "files/web-apps/". The slashes must go because joining an absolute path to the
  // program's folder would discard that folder.
  if (!AnsiStartsText(path, "/files/web-apps") && !AnsiStartsText(path, "/doc"))
    path = "/files/web-apps" + (path.empty() || path[0] != '/' ? "/" + path : path);
  while (!path.empty() && path[0] == '/') path.erase(0, 1);
  return path;
}

std::string ResolveServedFile(const std::string& program_folder, const std::string& relative) {
  // An empty path is how MapUrlToFile refuses a request.
  if (relative.empty()) return {};
  std::error_code error;
  const fs::path file = fs::canonical(fs::path(program_folder) / relative, error);
  if (error) return {};
  for (const char* root : {"files/web-apps", "doc"}) {
    std::error_code root_error;
    // The roots are made canonical as well, so a root that is itself a symbolic link still matches
    // its files. Each has its own error code: a missing folder does not keep the other from being
    // tried.
    const fs::path folder = fs::canonical(fs::path(program_folder) / root, root_error);
    if (!root_error && Inside(file, folder)) return file.string();
  }
  return {};
}

std::string FileEntityTag(const std::string& file_name) {
  struct timespec time {};
  if (!ModifiedTime(file_name, time)) return {};
  const uint64_t ticks = static_cast<uint64_t>(time.tv_sec) * 10000000ULL +
                         static_cast<uint64_t>(time.tv_nsec) / 100 + kFileTimeOf1970;
  // The casts cut the tick count in two, the low half first: 0x100000002 gives "2|1".
  return std::to_string(static_cast<uint32_t>(ticks)) + "|" +
         std::to_string(static_cast<uint32_t>(ticks >> 32));
}

std::string GzipCacheCopy(const std::string& program_folder, const std::string& file_name) {
  try {
    struct timespec file_time {};
    struct stat info {};
    if (::stat(file_name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    if (info.st_size > kMaxCompressedFile) return {};
    // The time is taken before the content is read. If the file changes in between, the copy
    // carries the old time and the next request makes it again.
    file_time = info.st_mtim;
    // Joined as plain text, so program_folder must end with a separator.
    const std::string folder = program_folder + "content_cache";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    const std::string cache = folder + "/" + Sha256Hex("F|" + file_name) + ExtensionOf(file_name);
    struct timespec cache_time {};
    // The times must be equal, not merely newer: a file replaced by one with an older date also
    // gets a new copy.
    if (ModifiedTime(cache, cache_time) && cache_time.tv_sec == file_time.tv_sec &&
        cache_time.tv_nsec == file_time.tv_nsec)
      return cache;
    std::ifstream in(file_name, std::ios::binary);
    if (!in) return {};
    std::ostringstream read;
    read << in.rdbuf();
    std::string data = read.str();
    GzipCompressor(6).compress(data);
    // The temporary file lies in the cache folder itself, so the rename stays within one file
    // system and readers see either the old copy or the complete new one.
    std::string temporary = cache + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return {};
    bool written = true;
    // write may take only part of the data, so the loop continues from what is done.
    for (size_t done = 0; written && done < data.size();) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) written = false;
      else done += static_cast<size_t>(n);
    }
    // Set after the last write, which would change the time again, and before the rename, so that
    // the copy never appears under its final name with a time of its own.
    const struct timespec times[2] = {file_time, file_time};
    written = written && ::futimens(fd, times) == 0;
    // close stands first in the condition so that the descriptor is released even when a write
    // failed.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), cache.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return {};
    }
    return cache;
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> JsonVariants(const std::string& file_name) {
  const fs::path file(file_name);
  const std::string stem = file.stem().string() + "!";
  const std::string extension = file.extension().string();
  std::vector<std::string> variants;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    // The length test asks for at least one character between "!" and the extension, so
    // "menu!.json" is no variant of "menu.json". Links are passed over because these names do not
    // go through ResolveServedFile, which would check where they lead.
    if (name.size() > stem.size() + extension.size() && name.starts_with(stem) &&
        name.ends_with(extension) && entry.is_regular_file(error) && !entry.is_symlink(error))
      variants.push_back(entry.path().string());
  }
  // A directory is listed in no fixed order, and the order matters: for a plain value the last
  // variant merged wins.
  std::sort(variants.begin(), variants.end());
  return variants;
}

void MergeJsonInto(TJSONbase& target, const TJSONbase& source) {
  // Checked at each level of the recursion, so members merged before a mismatch is met stay
  // changed in the target.
  if (target.GetKind() != source.GetKind()) throw Exception("JSON kinds differ");
  if (target.GetKind() == TJSONKind::kList) {
    auto& list = static_cast<TJSONlist&>(target);
    // Each element is written out and parsed again, which gives the target its own copy and leaves
    // the source as it was.
    for (int32_t i = 0; i < source.GetCount(); ++i) list.Add(ParseJSONValue(source.GetItem(i)->GetText()));
  } else if (target.GetKind() == TJSONKind::kObject) {
    // Walks the target's names, so {"a":"x","l":[1]} merged with {"a":"y","l":[2],"b":"z"} gives
    // {"a":"y","l":[1,2]}.
    for (int32_t i = 0; i < target.GetCount(); ++i) {
      const std::string& name = target.GetName(i);
      if (name.starts_with("@")) continue;
      if (const TJSONbase* other = source.GetChild(name)) MergeJsonInto(*target.GetItem(i), *other);
    }
  } else {
    target.SetValue(source.GetValue());
  }
}

std::unique_ptr<TJSONbase> LoadJsonFile(const std::string& file_name) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) throw Exception("Cannot read " + fs::path(file_name).filename().string());
  std::ostringstream read;
  read << in.rdbuf();
  std::string_view text = read.view();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Tested after the mark is dropped, so a file holding only the mark is empty too.
  if (text.empty()) return nullptr;
  return ParseJSONValue(DecodeUTF8ToAnsi(text));
}

bool EntityTagMatches(std::string_view if_none_match, std::string_view tag) {
  // A file whose time could not be read has no tag, and then not even "*" matches.
  if (tag.empty()) return false;
  size_t start = 0;
  while (start <= if_none_match.size()) {
    size_t comma = if_none_match.find(',', start);
    if (comma == std::string_view::npos) comma = if_none_match.size();
    std::string_view item = if_none_match.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    // The prefix goes before the quotes: W/"2|1" becomes "2|1" in quotes and then the bare 2|1
    // that FileEntityTag makes.
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
    if (item == tag) return true;
    start = comma + 1;
  }
  return false;
}

int32_t ServeStaticFile(THttpServerRequest& context, const std::string& program_folder,
                        std::string_view decoded_path, std::string_view if_none_match,
                        bool gzip) {
  context.reply_content_type.clear();
  context.reply_body.clear();
  if (context.method != "GET" && context.method != "HEAD") return 404;
  std::string file = ResolveServedFile(program_folder, MapUrlToFile(decoded_path));
  if (file.empty()) return 404;
  std::error_code error;
  if (fs::is_directory(file, error)) {
    // The longer path goes through both checks again, since index.html may itself be a link
    // leading elsewhere.
    file = ResolveServedFile(program_folder, MapUrlToFile(std::string(decoded_path) + "/index.html"));
    if (file.empty()) return 404;
  }
  if (!fs::is_regular_file(file, error)) return 404;
  // A merged answer gets no entity tag: the base file's time would not show a change in a variant.
  // Errors in reading or merging pass to the caller.
  if (AnsiSameText(fs::path(file).extension().string(), ".json")) {
    const std::vector<std::string> variants = JsonVariants(file);
    if (!variants.empty()) {
      std::unique_ptr<TJSONbase> document = LoadJsonFile(file);
      for (const std::string& variant : variants) {
        const std::unique_ptr<TJSONbase> part = LoadJsonFile(variant);
        if (document && part) MergeJsonInto(*document, *part);
      }
      context.reply_content_type = "application/json";
      context.reply_body = document ? EncodeUTF8FromAnsi(document->GetText()) : std::string();
      return 200;
    }
  }
  const std::string tag = FileEntityTag(file);
  // Added before the 304 test so that a 304 carries the tag and cache rules as well.
  context.reply_headers += "Cache-Control:public,max-age=0\r\nETag:\"" + tag + "\"\r\n";
  context.reply_headers += "Vary:Accept-Encoding\r\n";
  if (EntityTagMatches(if_none_match, tag)) return 304;
  context.reply_content_type = std::string(kStaticFileContentType);
  // The body holds the file's path, not its content; the content type set with it marks the reply
  // as such.
  context.reply_body = file;
  if (gzip) {
    // The header is added only when a copy exists; otherwise the plain file stays in the reply.
    // The tag is the original file's in both cases.
    const std::string cache = GzipCacheCopy(program_folder, file);
    if (!cache.empty()) {
      context.reply_body = cache;
      context.reply_headers += "Content-Encoding:gzip\r\n";
    }
  }
  return 200;
}

}  // namespace qel
