// The image manager that client components use for pictures: it reads pictures from bytes
// (an image container or a plain picture), loads the picture a location and a name stand
// for in the background (the caller's callback fetches the file), keeps fetched files in a
// disk cache whose bookkeeping lives in the registry, and hands out picture objects that
// report their size and save themselves as a container, a bitmap or a JPEG.
//
// The disk cache is the registry key "SOFTWARE\TARVELL\ZIZORIDE\CACHE": "Size" (bytes of
// the kept files) and "Limit" (largest total; 1000000 when absent, 0 for none), and one
// subkey per kept file, named location + "." + name, with "CacheName" (the copy's path),
// "LastAccessed", "LastModified", "LastChecked" (day counts since 1899-12-30, as text),
// "Size", "Location" and "Name". Past the limit the least recently used files go first
// (the smaller first among equally old ones).
//
// Pictures draw themselves on a device context (platform/device_context.h) and go to and
// come from the clipboard (platform/clipboard.h, the process's own store): bitmaps and
// metafiles as they are, any other picture as a bitmap. Results of a background load
// reach the callback on the loader's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/device_context.h"

namespace qel {

inline constexpr char kImageCacheKey[] = "SOFTWARE\\TARVELL\\ZIZORIDE\\CACHE";

// A picture: its bytes in their own format and its class name ("TPngImage", "TJPEGImage",
// "TGifImage", "TBitmap", "TTiffImage", "TMetafile", "TIcon"). Every live picture is
// listed, so that a load of the same location and name can answer it.
class TImage {
 public:
  static std::shared_ptr<TImage> Make(std::string location, std::string name, std::string picture,
                                      std::string class_name);
  // The live picture of the location and name, or none.
  static std::shared_ptr<TImage> FindLive(const std::string& location, const std::string& name);
  ~TImage();
  TImage(const TImage&) = delete;
  TImage& operator=(const TImage&) = delete;

  const std::string& Location() const { return location_; }
  const std::string& Name() const { return name_; }
  const std::string& ClassName() const { return class_name_; }
  int32_t GetWidth() const { return width_; }
  int32_t GetHeight() const { return height_; }
  void SetTransparent(bool value) { transparent_ = value; }
  bool GetTransparent() const { return transparent_; }
  void SetStoredFlag(bool value) { stored_flag_ = value; }
  bool GetStoredFlag() const { return stored_flag_; }

  // Format 0: an image container of the picture (its body zlib-compressed when asked);
  // 1 a bitmap, 2 a GIF, 3 a JPEG, 4 a metafile: the picture itself when it has that format,
  // else converted (a metafile draws the picture as one bitmap of its size). The source
  // flag chose between a converted display picture and its source, which are one here.
  // Raises EImageError for a picture that cannot be converted.
  std::string SaveToStream(bool compress, int32_t format, bool source) const;

  // Drawing on a device context. Each operation saves the context's state and restores
  // it after drawing; with the transparency flag the picture's alpha is blended, or, for a
  // picture without alpha, its bottom-left pixel's colour is left out. Raises EImageError
  // for a picture that cannot be decoded.
  void Draw(platform::DeviceContext& dc, int32_t x, int32_t y) const;
  void StretchDraw(platform::DeviceContext& dc, int32_t x, int32_t y, int32_t width, int32_t height) const;
  // Scaled into the rectangle with its proportions kept, centred where there is room.
  void DrawFitted(platform::DeviceContext& dc, int32_t left, int32_t top, int32_t right, int32_t bottom) const;
  // The part from the source point (cut to stay inside the picture) drawn at x, y.
  void DrawPart(platform::DeviceContext& dc, int32_t source_left, int32_t source_top, int32_t width,
                int32_t height, int32_t x, int32_t y) const;

  // Empties the clipboard and puts the picture on it: a bitmap or a metafile as it is, any
  // other picture converted to a bitmap. Raises "Could not open clipboard" while another
  // holder has it open.
  void CopyToClipboard() const;

 private:
  std::shared_ptr<const platform::PixelBuffer> Pixels() const;
  void DrawInto(platform::DeviceContext& dc, const platform::Rect& to, const platform::PixelBuffer& pixels,
                const platform::Rect& from) const;

  TImage(std::string location, std::string name, std::string picture, std::string class_name);

  std::string location_;
  std::string name_;
  std::string picture_;
  std::string class_name_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  bool transparent_ = false;
  bool stored_flag_ = false;
  mutable std::mutex pixels_lock_;
  mutable std::shared_ptr<const platform::PixelBuffer> pixels_;  // decoded when first drawn
};

// The picture of a file: ".img" is an image container, any other file a plain picture.
// Raises "Tipo de imagem não suportada" when no picture is recognised.
std::shared_ptr<TImage> LoadImageFile(const std::string& file, const std::string& location,
                                      const std::string& name);

class TImageDiskCache {
 public:
  // The registry key and the folder of the copies (made owner-only when missing).
  TImageDiskCache(std::string key_path, std::string folder);
  // The key above and "Temporary RUNO Files" in the user's cache folder.
  static TImageDiskCache& Default();

  // The copy's path: the folder and location + name with every "/", ":" and "\" a ".".
  std::string CopyName(const std::string& location, const std::string& name) const;
  // The kept copy (its use time renewed), or empty when none is kept or its file is gone.
  std::string Lookup(const std::string& location, const std::string& name);
  // Keeps the fetched file as the copy of the location and name and answers its path; the
  // fetched file is removed unless it is the copy. Raises "Arquivo não foi carregado com
  // sucesso" for an empty or missing file.
  std::string Store(const std::string& location, const std::string& name, const std::string& fetched);
  // Removes the least recently used copies until at least `needed` bytes are freed.
  void Purge(int64_t needed);

 private:
  std::string key_path_;
  std::string folder_;
  std::mutex lock_;
};

// What a background load tells its caller.
class IImageLoadCallback {
 public:
  virtual ~IImageLoadCallback() = default;
  virtual void ImageReady(std::shared_ptr<TImage> image) = 0;
  virtual void LoadFailed(const std::string& error) = 0;
  // Whether the kept copy is good enough (day count of now given).
  virtual bool UseCachedCopy(const std::string& location, const std::string& name, double now) = 0;
  // Fetches the file; true with its path in `file`.
  virtual bool Fetch(const std::string& location, const std::string& name, std::string& file) = 0;
};

// A running background load. Giving it up before it ends cancels it (no picture is
// delivered then) and waits for its thread.
class TImageLoad {
 public:
  TImageLoad() = default;
  ~TImageLoad();
  TImageLoad(const TImageLoad&) = delete;
  TImageLoad& operator=(const TImageLoad&) = delete;
  // Waits until the load has delivered its picture or its error.
  void Wait();

 private:
  friend class TZizorIdeager;
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

class TZizorIdeager {
 public:
  explicit TZizorIdeager(TImageDiskCache& cache = TImageDiskCache::Default()) : cache_(cache) {}

  // A picture from an image container or plain picture bytes; none (and the last error
  // set) when they hold no picture the reader knows.
  std::shared_ptr<TImage> LoadFromStream(std::string_view bytes);
  // Answers at once from the disk cache (no load is returned), else starts a background
  // load: the live picture of the location and name, the kept copy when the callback takes
  // it, or the file the callback fetches (kept in the disk cache when a location is given).
  // Loads of one location and name run one after the other, across processes too.
  std::unique_ptr<TImageLoad> LoadImage(const std::string& location, const std::string& name,
                                        std::shared_ptr<IImageLoadCallback> callback);
  // The clipboard's bitmap, else its metafile; none when it holds neither, or (with the
  // last error set) while another holder has it open ("Could not open clipboard") or when
  // the picture is above the maximum size.
  std::shared_ptr<TImage> FromClipboard();
  void SetMaxSize(int64_t bytes) { max_size_ = bytes; }
  int64_t GetMaxSize() const { return max_size_; }
  std::string GetLastError() const;

 private:
  void SetLastError(std::string text);

  TImageDiskCache& cache_;
  std::atomic<int64_t> max_size_{0};
  mutable std::mutex error_lock_;
  std::string last_error_;
};

// "Tamanho não suportado (" + maximum / 1000 + " Kb)".
std::string ImageTooLargeMessage(int64_t maximum);

}  // namespace qel
