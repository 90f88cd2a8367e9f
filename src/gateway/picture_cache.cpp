/*
 * Keeps picture copies as files in a folder and removes the least recently used when they grow too
 * many or too large. The file name is derived from the entity tag alone, so storing and finding
 * need no index. A file's modification time carries its last use from FindPictureCopy to
 * TrimPictureCache, which StorePictureCopy runs after each copy it puts in place. A failed lookup
 * gives an empty name, and a failed store leaves without an error.
 */
#include "gateway/picture_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include "gateway/image_container.h"
#include "gateway/static_files.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// TrimPictureCache knows its own files by this prefix and extension; files named otherwise are
// neither counted nor removed.
constexpr std::string_view kPrefix = "value-";
constexpr std::string_view kExtension = ".jpeg";

// Trims of one process run one at a time; copies being written are not yet in the folder
// under their names.
std::mutex& TrimMutex() {
  static std::mutex mutex;
  return mutex;
}

struct TCopy {
  std::string name;
  struct timespec used {};
  int64_t size = 0;
};

// Equal times fall back to size, the smaller first.
bool OlderFirst(const TCopy& a, const TCopy& b) {
  if (a.used.tv_sec != b.used.tv_sec) return a.used.tv_sec < b.used.tv_sec;
  if (a.used.tv_nsec != b.used.tv_nsec) return a.used.tv_nsec < b.used.tv_nsec;
  return a.size < b.size;
}

}  // namespace

// The size is part of the tag, so one picture at 100x50 and at 200x100 has two copies.
std::string PictureEntityTag(std::string_view picture, int32_t width, int32_t height) {
  return Sha256Hex(picture) + "-" + std::to_string(width) + "x" + std::to_string(height);
}

std::string PictureCacheFileName(const std::string& folder, std::string_view tag) {
  // The tag is made here of hex digits, "-", "x" and digits: it never leaves the folder.
  return folder + "/" + std::string(kPrefix) + Sha256Hex(tag) + std::string(kExtension);
}

std::string FindPictureCopy(const std::string& folder, std::string_view tag) {
  const std::string name = PictureCacheFileName(folder, tag);
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  // Its modification time is its use time.
  ::utimensat(AT_FDCWD, name.c_str(), nullptr, 0);
  return name;
}

void StorePictureCopy(const std::string& folder, std::string_view tag, const std::string& bytes,
                      const TPictureCacheBounds& bounds) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  // A copy larger than the whole bound would make the trim drop the others and then itself.
  if (bounds.max_files <= 0 || static_cast<int64_t>(bytes.size()) > bounds.max_bytes) return;
  const std::string name = PictureCacheFileName(folder, tag);
  // The random ending keeps the unfinished file from ending in ".jpeg", so a trim skips it. Being
  // in the same folder lets rename put the whole copy in place in one step.
  std::string temporary = name + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return;
  bool written = true;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  for (size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) written = false;
    else done += static_cast<size_t>(n);
  }
  // close stands first so that it runs even after a failed write.
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), name.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return;
  }
  TrimPictureCache(folder, bounds);
}

void TrimPictureCache(const std::string& folder, const TPictureCacheBounds& bounds) {
  std::lock_guard<std::mutex> lock(TrimMutex());
  std::vector<TCopy> copies;
  int64_t total = 0;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with(kPrefix) || !file.ends_with(kExtension)) continue;
    struct stat info {};
    // lstat does not follow links, so a symbolic link is skipped as no regular file.
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    copies.push_back({entry.path().string(), info.st_mtim, static_cast<int64_t>(info.st_size)});
    total += info.st_size;
  }
  std::sort(copies.begin(), copies.end(), OlderFirst);
  size_t count = copies.size();
  for (const TCopy& copy : copies) {
    // With bounds of 2 files and 45 bytes, copies of 10, 20 and 30 bytes, oldest first, lose the
    // 10 (50 left) and the 20 (30 left).
    if (total <= bounds.max_bytes && count <= static_cast<size_t>(std::max(0, bounds.max_files))) break;
    // A file already gone still counts as removed; one that cannot be removed stays in the totals,
    // and the next is tried.
    if (::unlink(copy.name.c_str()) != 0 && errno != ENOENT) continue;
    total -= copy.size;
    --count;
  }
}

// Judged from the bytes, so the ".jpeg" of a copy's name has no say.
std::string PictureMediaType(std::string_view bytes) {
  const std::string class_name = DetectPictureClass(bytes);
  if (class_name == "TPngImage") return "image/png";
  if (class_name == "TJPEGImage") return "image/jpeg";
  if (class_name == "TGifImage") return "image/gif";
  if (class_name == "TBitmap") return "image/bmp";
  if (class_name == "TTiffImage") return "image/tiff";
  if (class_name == "TIcon") return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace qel
