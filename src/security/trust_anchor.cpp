/*
 * Writes the installation key file and reads it back as a checking key. Writing goes through a
 * partial file that takes the final name only once its bytes are complete and flushed. Reading
 * judges the opened file's type, mode, owner and size before parsing it, and turns a refusal into
 * an exception that names the path.
 */
#include "security/trust_anchor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/exception.h"
#include "platform/descriptor_shortage.h"
#include "platform/program.h"

namespace qel {
namespace {

constexpr size_t kLongestFile = 16384;

Exception Unusable(const std::string& path, const std::string& why) {
  return Exception("Installation key " + path + " " + why +
                   ": logins are refused until qelmkusers writes it");
}

}  // namespace

void WriteTrustAnchor(const std::string& path, const TPublicKey& key) {
  WriteOwnerOnlyFile(path, KeyToText(TPublicKey{key.p, key.g, key.y, BigInt()}) + "\n");
}

void WriteOwnerOnlyFile(const std::string& path, const std::string& text) {
  // The partial file lies beside the target, so the rename stays within one file system and
  // replaces the old file in one step.
  const std::string partial = path + ".partial";
  ::unlink(partial.c_str());
  // O_EXCL insists on a new file, so mode 0600 applies; a leftover from an interrupted run is
  // unlinked first or this would fail.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Exception("Cannot create " + partial);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // A write may take fewer bytes than asked; an early stop leaves the count short, which
    // discards the partial file below.
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool whole = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!whole || ::rename(partial.c_str(), path.c_str()) != 0) {
    ::unlink(partial.c_str());
    throw Exception("Cannot write " + path);
  }
}

TPublicKey ReadTrustAnchor(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Copied at once, because later calls may change errno.
    const int error = errno;
    // Out of descriptors the key is there all the same: no word of a missing key.
    platform::RaiseIfDescriptorShortage(error, "reading the installation key");
    if (error == ENOENT) throw Unusable(path, "is missing");
    throw Unusable(path, std::string("cannot be read (") + std::strerror(error) + ")");
  }
  struct stat status {};
  std::string text;
  // The checks use the open descriptor, not the path, so they concern the same file that is read
  // below.
  const bool usable = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                      (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                      status.st_uid == ::geteuid() && status.st_size > 0 &&
                      static_cast<size_t>(status.st_size) <= kLongestFile;
  if (usable) {
    text.resize(static_cast<size_t>(status.st_size));
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  if (!usable) throw Unusable(path, "is not an owner-only file of this account");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  TPublicKey key;
  try {
    KeyFromText(text, key);
  } catch (const std::exception&) {
    throw Unusable(path, "holds no key");
  }
  if (key.p.IsEmpty() || key.g.IsEmpty() || key.y.IsEmpty()) throw Unusable(path, "holds no key");
  // The returned key only checks signatures, even if the text carried an x.
  key.x = BigInt();
  return key;
}

std::string TrustAnchorPath() { return platform::ProgramFolder() + kTrustAnchorFileName; }

}  // namespace qel
