// Scaled pictures of "$value" replies, kept in "content_cache/" so that the same picture at
// the same size is scaled once. A copy is named by the SHA-256 of the picture's own bytes
// and the size asked: the method always runs first, so a changed picture finds no stale
// copy, and a copy answers only a caller whose method returned those very bytes. The
// folder's copies are bounded in bytes and in number; past either bound the least
// recently used go first (the smaller first among equally old ones).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

struct TPictureCacheBounds {
  int64_t max_bytes = 64 * 1024 * 1024;
  int32_t max_files = 2000;
};

// The entity tag of a picture reply: the SHA-256 of the bytes and the size asked.
std::string PictureEntityTag(std::string_view picture, int32_t width, int32_t height);

// The copy's file in the folder for a picture's entity tag.
std::string PictureCacheFileName(const std::string& folder, std::string_view tag);

// The kept copy of the tag, its use time renewed; empty when there is none.
std::string FindPictureCopy(const std::string& folder, std::string_view tag);

// Writes the copy (through a temporary file renamed into place) and trims the folder's
// copies to the bounds. Failures leave the reply without a copy and raise nothing.
void StorePictureCopy(const std::string& folder, std::string_view tag, const std::string& bytes,
                      const TPictureCacheBounds& bounds);

// Removes the least recently used copies until the rest fit the bounds.
void TrimPictureCache(const std::string& folder, const TPictureCacheBounds& bounds);

// The media type of picture bytes by their signature: "image/png", "image/jpeg",
// "image/gif", "image/bmp", "image/tiff", "image/x-icon"; "application/octet-stream" when
// none is recognised.
std::string PictureMediaType(std::string_view bytes);

}  // namespace qel
