// The clipboard of a program without a desktop: one store per process that keeps what was
// last put on it, one entry per format. As on a desktop, one holder at a time has it open;
// another open fails until the holder closes it (its Clipboard object ends).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace qel::platform {

// The format numbers the system's clipboard uses.
enum class ClipboardFormat : uint32_t {
  kBitmap = 2,
  kMetafilePict = 3,
  kDib = 8,
  kPalette = 9,
  kEnhMetafile = 14,
};

class Clipboard {
 public:
  // The open clipboard, or none while another holder has it open.
  static std::optional<Clipboard> Open();
  Clipboard(Clipboard&& other) noexcept : lock_(std::move(other.lock_)) {}
  Clipboard& operator=(Clipboard&&) = delete;
  ~Clipboard() = default;

  // Takes every format off the clipboard.
  void Empty();
  // Puts the bytes on under the format, in place of what it held.
  void SetData(ClipboardFormat format, std::string bytes);
  bool HasFormat(ClipboardFormat format) const;
  std::optional<std::string> GetData(ClipboardFormat format) const;

 private:
  explicit Clipboard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qel::platform
