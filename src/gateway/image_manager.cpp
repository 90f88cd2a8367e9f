/*
 * Turns picture bytes from memory, files or the clipboard into shared TImage objects, and draws,
 * converts or copies them out again. A named load tries the disk cache on the caller's thread; on
 * a miss, a new thread takes a named mutex and tries the live pictures, the cache once more and
 * then the callback's fetch. Live pictures are listed under one process-wide lock, while the disk
 * cache keeps its total and use times in the registry and makes room through Purge before a new
 * file goes in. Failures travel as exceptions to the loading methods, which turn them into
 * LoadFailed or the last error text.
 */
#include "gateway/image_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "gateway/image_container.h"
#include "platform/clipboard.h"
#include "platform/named_mutex.h"
#include "platform/registry_key.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kDefaultCacheLimit = 1000000;

std::mutex& LiveLock() {
  static std::mutex lock;
  return lock;
}
// The entries are weak, so being listed keeps no picture alive. Hold LiveLock() while reading or
// changing the list.
std::vector<std::weak_ptr<TImage>>& LivePictures() {
  static std::vector<std::weak_ptr<TImage>> pictures;
  return pictures;
}

// Now as a day count since 1899-12-30, the registry's date form.
double DayCountNow() {
  const auto since_1970 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  // 25569 is the number of days from 1899-12-30 to 1970-01-01, so noon UTC on 1970-01-02 gives 1 +
  // 0.5 + 25569 = 25570.5.
  return since_1970.count() / 86400.0 + 25569.0;
}

std::string DayText(double days) {
  std::ostringstream out;
  // Seventeen significant digits bring a double back unchanged when DayValue reads the text.
  out.precision(17);
  out << days;
  return out.str();
}

// Missing text and text that does not start with a number both give 0, which makes such an entry
// the oldest one in Purge.
double DayValue(const std::optional<std::string>& text) {
  if (!text) return 0;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  return end == text->c_str() ? 0 : value;
}

// A subkey holds no "\", "/" or "]": they and "%" are written as "%5C", "%2F", "%5D", "%25".
std::string SubKeyName(const std::string& location, const std::string& name) {
  std::string out;
  for (const char c : location + "." + name) {
    // "%" is escaped as well, so a name that really contains "%5C" becomes "%255C" and differs
    // from an escaped backslash. A location "a/b" with the name "c" gives "a%2Fb.c".
    if (c == '%') out += "%25";
    else if (c == '\\') out += "%5C";
    else if (c == '/') out += "%2F";
    else if (c == ']') out += "%5D";
    else if (c != '\0') out += c;
  }
  return out;
}

// A file that cannot be opened gives the same empty string as an empty file; LoadImageFile refuses
// a picture without bytes.
std::string ReadWholeFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream read;
  read << in.rdbuf();
  return read.str();
}

// Answers -1 for a missing path or anything but a regular file, which lets callers tell these from
// an empty file with size 0.
int64_t FileSize(const std::string& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : -1;
}

std::string UserCacheFolder() {
  // Only an absolute XDG_CACHE_HOME counts; a relative one is passed over in favour of HOME, and
  // /tmp stands in when HOME is unset or empty.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/')
    return std::string(cache) + "/qel";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && *home != '\0' ? home : "/tmp") + "/.cache/qel";
}

// The named mutex of one location and name: ":", "\" and "/" become "%".
std::string LoadMutexName(const std::string& location, const std::string& name) {
  std::string text = "QEL_IMAGE_" + location + "." + name;
  for (char& c : text)
    if (c == ':' || c == '\\' || c == '/') c = '%';
  return text;
}

// The slow part of a load, on the loader's thread; raises with the text for the callback.
std::shared_ptr<TImage> RunLoad(TImageDiskCache& cache, int64_t max_size, const std::string& location,
                                const std::string& name, IImageLoadCallback& callback) {
  platform::NamedMutex mutex(LoadMutexName(location, name));
  mutex.Acquire();
  // Releases the mutex on every way out, exceptions included. It is declared after the mutex and
  // so is destroyed before it.
  struct TRelease {
    platform::NamedMutex& mutex;
    ~TRelease() { mutex.Release(); }
  } release{mutex};
  // This must come after Acquire: a load that waited for another one of the same name in this
  // process can then share its picture instead of fetching again.
  if (std::shared_ptr<TImage> live = TImage::FindLive(location, name)) return live;
  const std::string kept = cache.Lookup(location, name);
  // LoadImage starts the thread only after its own lookup gave nothing, so a copy found here can
  // come from a load this one waited for. Unlike on that first lookup, the callback may turn the
  // copy down.
  if (!kept.empty() && callback.UseCachedCopy(location, name, DayCountNow()))
    return LoadImageFile(kept, location, name);
  std::string file;
  if (!callback.Fetch(location, name, file)) throw Exception(Ansi("Não foi possível carregar arquivo"));
  // Store removes the fetched file once it is kept, so the path must be replaced by the copy's.
  // Without a location the file is read where the callback left it.
  if (!location.empty()) file = cache.Store(location, name, file);
  if (max_size > 0 && FileSize(file) > max_size) throw Exception(ImageTooLargeMessage(max_size));
  return LoadImageFile(file, location, name);
}

}  // namespace

std::string ImageTooLargeMessage(int64_t maximum) {
  // Whole thousands, rounded down: 2500999 is shown as 2500 Kb.
  return Ansi("Tamanho não suportado (") + std::to_string(maximum / 1000) + " Kb)";
}

TImage::TImage(std::string location, std::string name, std::string picture, std::string class_name)
    : location_(std::move(location)),
      name_(std::move(name)),
      picture_(std::move(picture)),
      class_name_(std::move(class_name)) {
  // Works on the member because the constructor's parameter has already been moved from.
  PictureDimensions(picture_, width_, height_);
}

std::shared_ptr<TImage> TImage::Make(std::string location, std::string name, std::string picture,
                                     std::string class_name) {
  // The constructor is private, so std::make_shared cannot call it and a plain new is needed here.
  std::shared_ptr<TImage> image(
      new TImage(std::move(location), std::move(name), std::move(picture), std::move(class_name)));
  std::lock_guard<std::mutex> guard(LiveLock());
  auto& pictures = LivePictures();
  std::erase_if(pictures, [](const std::weak_ptr<TImage>& known) { return known.expired(); });
  pictures.push_back(image);
  return image;
}

TImage::~TImage() {
  // Its own entry has expired by now.
  std::lock_guard<std::mutex> guard(LiveLock());
  std::erase_if(LivePictures(), [](const std::weak_ptr<TImage>& known) { return known.expired(); });
}

// Location and name must match exactly, case included. When several live pictures match, the one
// made first is answered, since Make appends to the list.
std::shared_ptr<TImage> TImage::FindLive(const std::string& location, const std::string& name) {
  std::lock_guard<std::mutex> guard(LiveLock());
  for (const std::weak_ptr<TImage>& known : LivePictures()) {
    std::shared_ptr<TImage> image = known.lock();
    if (image && image->location_ == location && image->name_ == name) return image;
  }
  return nullptr;
}

std::string TImage::SaveToStream(bool compress, int32_t format, bool) const {
  switch (format) {
    case 0: return WriteCompressedContainer(picture_, class_name_, compress);
    case 1: return ConvertPicture(picture_, "TBitmap");
    case 3: return ConvertPicture(picture_, "TJPEGImage");
    case 2: return ConvertPicture(picture_, "TGifImage");
    case 4: return ConvertPicture(picture_, "TMetafile");
    default: throw EImageError("Unknown picture format " + std::to_string(format));
  }
}

// Decodes on the first call and keeps the result for later ones. The shared pointer lets a caller
// go on drawing after the lock is released. If decoding raises, nothing is kept and the next call
// tries again.
std::shared_ptr<const platform::PixelBuffer> TImage::Pixels() const {
  std::lock_guard<std::mutex> guard(pixels_lock_);
  if (!pixels_) pixels_ = std::make_shared<const platform::PixelBuffer>(DecodePicturePixels(picture_));
  return pixels_;
}

void TImage::DrawInto(platform::DeviceContext& dc, const platform::Rect& to, const platform::PixelBuffer& pixels,
                      const platform::Rect& from) const {
  platform::BlendMode mode = platform::BlendMode::kCopy;
  uint32_t key = 0;
  if (transparent_ && pixels.has_alpha) {
    mode = platform::BlendMode::kAlpha;
  } else if (transparent_ && pixels.width > 0 && pixels.height > 0) {
    mode = platform::BlendMode::kColorKey;
    // The key is the bottom-left pixel of the buffer passed in: (0, 15) for a 16 by 16 picture.
    // For DrawPart that buffer is the cut-out part, not the whole picture.
    key = pixels.Color(0, pixels.height - 1);
  }
  const int32_t level = dc.SaveDC();
  dc.StretchBlt(to, pixels, from, mode, key);
  dc.RestoreDC(level);
}

void TImage::Draw(platform::DeviceContext& dc, int32_t x, int32_t y) const {
  const auto pixels = Pixels();
  DrawInto(dc, {x, y, x + pixels->width, y + pixels->height}, *pixels, {0, 0, pixels->width, pixels->height});
}

void TImage::StretchDraw(platform::DeviceContext& dc, int32_t x, int32_t y, int32_t width, int32_t height) const {
  const auto pixels = Pixels();
  DrawInto(dc, {x, y, x + width, y + height}, *pixels, {0, 0, pixels->width, pixels->height});
}

void TImage::DrawFitted(platform::DeviceContext& dc, int32_t left, int32_t top, int32_t right,
                        int32_t bottom) const {
  const auto pixels = Pixels();
  const platform::Rect box{left, top, right, bottom};
  // Also keeps the divisions below from dividing by zero.
  if (box.Empty() || pixels->width <= 0 || pixels->height <= 0) return;
  // The smaller ratio makes both sides fit. A 200 by 100 picture in a 100 by 100 box at 0, 0 gets
  // min(0.5, 1) = 0.5, becomes 100 by 50 and is drawn at x 0, y 25. Small pictures are enlarged
  // the same way.
  const double scale = std::min(static_cast<double>(box.Width()) / pixels->width,
                                static_cast<double>(box.Height()) / pixels->height);
  const auto width = static_cast<int32_t>(std::lround(pixels->width * scale));
  const auto height = static_cast<int32_t>(std::lround(pixels->height * scale));
  const int32_t x = left + (box.Width() - width) / 2;
  const int32_t y = top + (box.Height() - height) / 2;
  DrawInto(dc, {x, y, x + width, y + height}, *pixels, {0, 0, pixels->width, pixels->height});
}

void TImage::DrawPart(platform::DeviceContext& dc, int32_t source_left, int32_t source_top, int32_t width,
                      int32_t height, int32_t x, int32_t y) const {
  const auto pixels = Pixels();
  source_left = std::clamp(source_left, 0, pixels->width);
  source_top = std::clamp(source_top, 0, pixels->height);
  // With a picture 100 wide, a start of 90 and a width of 30, only 10 columns are left. A start at
  // or past the right edge leaves none, and nothing is drawn.
  width = std::min(width, pixels->width - source_left);
  height = std::min(height, pixels->height - source_top);
  if (width <= 0 || height <= 0) return;
  // The part is copied into a bitmap of its own, which is then drawn.
  platform::PixelBuffer part(width, height);
  // DrawInto chooses between alpha and colour key by this flag, so the part must carry it over.
  part.has_alpha = pixels->has_alpha;
  // Rows go one at a time because the part's rows can be shorter than the picture's; each pixel
  // takes four bytes.
  for (int32_t row = 0; row < height; ++row)
    std::copy_n(pixels->rgba.begin() + static_cast<std::ptrdiff_t>(pixels->Offset(source_left, source_top + row)),
                static_cast<size_t>(width) * 4, part.rgba.begin() + static_cast<std::ptrdiff_t>(part.Offset(0, row)));
  DrawInto(dc, {x, y, x + width, y + height}, part, {0, 0, width, height});
}

void TImage::CopyToClipboard() const {
  platform::ClipboardFormat format = platform::ClipboardFormat::kBitmap;
  std::string bytes;
  if (class_name_ == "TBitmap") {
    bytes = picture_;
  } else if (class_name_ == "TMetafile") {
    // An enhanced metafile opens with a header record of type 1, stored as a little-endian 32-bit
    // number. The explicit length 4 is needed because the literal contains zero bytes.
    const bool enhanced = picture_.size() >= 4 && picture_.compare(0, 4, std::string("\x01\0\0\0", 4)) == 0;
    format = enhanced ? platform::ClipboardFormat::kEnhMetafile : platform::ClipboardFormat::kMetafilePict;
    bytes = picture_;
  } else {
    bytes = ConvertPicture(picture_, "TBitmap");
  }
  // Opened only after any conversion, so a picture that cannot be converted raises while the
  // clipboard still has its old content.
  std::optional<platform::Clipboard> clipboard = platform::Clipboard::Open();
  if (!clipboard) throw EImageError("Could not open clipboard");
  clipboard->Empty();
  clipboard->SetData(format, std::move(bytes));
}

std::shared_ptr<TImage> LoadImageFile(const std::string& file, const std::string& location,
                                      const std::string& name) {
  const std::string bytes = ReadWholeFile(file);
  std::string class_name;
  std::string picture;
  if (AnsiSameText(fs::path(file).extension().string(), ".img")) {
    picture = ReadContainerPicture(bytes, &class_name);
  } else {
    picture = bytes;
    class_name = DetectPictureClass(bytes);
  }
  // Bytes without a known class are refused just like no bytes at all, so a picture made here has
  // both.
  if (picture.empty() || class_name.empty()) throw EImageError(Ansi("Tipo de imagem não suportada"));
  return TImage::Make(location, name, std::move(picture), std::move(class_name));
}

TImageDiskCache::TImageDiskCache(std::string key_path, std::string folder)
    : key_path_(std::move(key_path)), folder_(std::move(folder)) {}

TImageDiskCache& TImageDiskCache::Default() {
  // Built on first use and shared by all callers of Default(). Its lock_ covers threads using this
  // one object, not a second cache on the same key.
  static TImageDiskCache cache(kImageCacheKey, UserCacheFolder() + "/Temporary RUNO Files");
  return cache;
}

std::string TImageDiskCache::CopyName(const std::string& location, const std::string& name) const {
  std::string file = location + name;
  for (char& c : file)
    if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '.';
  // Never the folder itself or its parent.
  if (file.empty() || file == "." || file == "..") file = "_" + file;
  return folder_ + "/" + file;
}

std::string TImageDiskCache::Lookup(const std::string& location, const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  try {
    auto root = platform::RegistryKey::Open(key_path_, false);
    if (!root) return {};
    auto entry = root->OpenSubKey(SubKeyName(location, name), false);
    if (!entry) return {};
    // Purge orders by this time, so each hit moves the entry towards the end of the queue. It is
    // renewed even if the file turns out to be gone.
    entry->WriteString("LastAccessed", DayText(DayCountNow()));
    const std::string path = entry->ReadString("CacheName").value_or("");
    return !path.empty() && FileSize(path) >= 0 ? path : std::string();
  } catch (const std::exception&) {
    // The registry not answering is a miss.
    return {};
  }
}

std::string TImageDiskCache::Store(const std::string& location, const std::string& name,
                                   const std::string& fetched) {
  const int64_t size = FileSize(fetched);
  // FileSize gives -1 for a missing file. The upper bound is there because the registry keeps
  // sizes as 32-bit integers.
  if (size <= 0 || size > INT32_MAX) throw Exception(Ansi("Arquivo não foi carregado com sucesso"));
  const std::string copy = CopyName(location, name);
  int64_t limit = kDefaultCacheLimit;
  int64_t total = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto root = platform::RegistryKey::Open(key_path_, true);
    total = root->ReadInteger("Size").value_or(0);
    limit = root->ReadInteger("Limit").value_or(kDefaultCacheLimit);
    // A limit of 0 means none and becomes the largest 32-bit value, which is also what gets
    // written back below.
    if (limit == 0) limit = INT32_MAX;
  }
  // Purge takes lock_ itself and the mutex is not recursive, so the block above must have ended.
  // With a limit of 1000000, a total of 900000 and a file of 200000, it is asked for the full
  // 200000, not just the 100000 in excess.
  if (limit < total + size) Purge(size);
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto root = platform::RegistryKey::Open(key_path_, true);
    std::error_code error;
    if (!fs::exists(folder_, error)) {
      fs::create_directories(folder_, error);
      fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, error);
    }
    // The callback may answer the path of the copy itself; removing it first would then destroy
    // the only file. The same test guards the removal at the end.
    if (fs::absolute(fetched, error) != fs::absolute(copy, error)) {
      fs::remove(copy, error);
      fs::copy_file(fetched, copy, fs::copy_options::overwrite_existing, error);
    }
    auto entry = root->OpenSubKey(SubKeyName(location, name), true);
    const std::string now = DayText(DayCountNow());
    entry->WriteString("LastModified", now);
    entry->WriteString("LastAccessed", now);
    entry->WriteString("LastChecked", now);
    entry->WriteInteger("Size", static_cast<int32_t>(size));
    entry->WriteString("Location", location);
    entry->WriteString("Name", fs::path(name).filename().string());
    entry->WriteString("CacheName", copy);
    // Read afresh because Purge may have lowered the total since the first block read it. The sum
    // is capped to fit the 32-bit value.
    const int64_t after = root->ReadInteger("Size").value_or(0) + size;
    root->WriteInteger("Size", static_cast<int32_t>(std::min<int64_t>(after, INT32_MAX)));
    root->WriteInteger("Limit", static_cast<int32_t>(limit));
  }
  std::error_code error;
  if (fs::absolute(fetched, error) != fs::absolute(copy, error)) fs::remove(fetched, error);
  return copy;
}

void TImageDiskCache::Purge(int64_t needed) {
  std::lock_guard<std::mutex> guard(lock_);
  auto root = platform::RegistryKey::Open(key_path_, true);
  struct TEntry {
    std::string key;
    std::string file;
    double used = 0;
    int64_t size = 0;
  };
  std::vector<TEntry> entries;
  for (const std::string& key : root->SubKeyNames()) {
    auto entry = root->OpenSubKey(key, false);
    if (!entry) continue;
    entries.push_back({key, entry->ReadString("CacheName").value_or(""), DayValue(entry->ReadString("LastAccessed")),
                       entry->ReadInteger("Size").value_or(0)});
  }
  // Oldest first, then smallest. For entries (day 45000, 300 bytes), (45000, 10) and (45001, 500)
  // with 200 needed, the 10 goes, then the 300, and the loop stops with 310 freed.
  std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
    return a.used != b.used ? a.used < b.used : a.size < b.size;
  });
  int64_t freed = 0;
  for (const TEntry& entry : entries) {
    if (freed >= needed) break;
    root->DeleteSubKey(entry.key);
    std::error_code error;
    if (!entry.file.empty()) fs::remove(entry.file, error);
    // Counts the size recorded in the entry, whether or not its file was still there, since that
    // is the figure Store added to the total.
    freed += entry.size;
  }
  const int64_t total = root->ReadInteger("Size").value_or(0) - freed;
  root->WriteInteger("Size", static_cast<int32_t>(std::max<int64_t>(0, total)));
}

TImageLoad::~TImageLoad() {
  // Set before waiting, so a load still at work skips ImageReady. The thread holds a plain pointer
  // to this object and must end before it goes. Do not destroy a load from a callback on its own
  // thread, which cannot join itself.
  cancelled_ = true;
  Wait();
}

void TImageLoad::Wait() {
  // A joined thread is no longer joinable, so a second Wait, or the destructor after one, returns
  // at once.
  if (thread_.joinable()) thread_.join();
}

std::string TZizorIdeager::GetLastError() const {
  std::lock_guard<std::mutex> guard(error_lock_);
  return last_error_;
}

void TZizorIdeager::SetLastError(std::string text) {
  std::lock_guard<std::mutex> guard(error_lock_);
  last_error_ = std::move(text);
}

std::shared_ptr<TImage> TZizorIdeager::LoadFromStream(std::string_view bytes) {
  SetLastError({});
  try {
    std::string class_name;
    std::string picture = ReadContainerPicture(bytes, &class_name);
    if (class_name.empty()) throw EImageError(Ansi("Formato de imagem não reconhecido"));
    // The limit applies to the picture taken out of the container, not to the bytes passed in; 0
    // means no limit.
    if (max_size_ > 0 && static_cast<int64_t>(picture.size()) > max_size_)
      throw EImageError(ImageTooLargeMessage(max_size_));
    return TImage::Make({}, {}, std::move(picture), std::move(class_name));
  } catch (const std::exception& e) {
    SetLastError(e.what());
    return nullptr;
  }
}

std::unique_ptr<TImageLoad> TZizorIdeager::LoadImage(const std::string& location, const std::string& name,
                                                     std::shared_ptr<IImageLoadCallback> callback) {
  const std::string kept = cache_.Lookup(location, name);
  // A hit is answered on the caller's thread before this method returns, without asking
  // UseCachedCopy. Null comes back even if reading the copy failed, so it means "already
  // answered", not "failed".
  if (!kept.empty()) {
    try {
      callback->ImageReady(LoadImageFile(kept, location, name));
    } catch (const std::exception& e) {
      callback->LoadFailed(e.what());
    }
    return nullptr;
  }
  auto load = std::make_unique<TImageLoad>();
  TImageLoad* state = load.get();
  // The thread can outlast this call, so the texts, the callback and the size limit are captured
  // by value. The cache is captured by reference and must outlive the load; this object itself is
  // not captured.
  load->thread_ = std::thread([state, &cache = cache_, max_size = max_size_.load(), location, name, callback] {
    try {
      std::shared_ptr<TImage> image = RunLoad(cache, max_size, location, name, *callback);
      if (!state->cancelled_) callback->ImageReady(std::move(image));
    } catch (const std::exception& e) {
      // Reported even after cancelling. LoadFailed must not raise here, as an exception leaving a
      // thread ends the program.
      callback->LoadFailed(e.what());
    }
  });
  return load;
}

std::shared_ptr<TImage> TZizorIdeager::FromClipboard() {
  SetLastError({});
  std::optional<platform::Clipboard> clipboard = platform::Clipboard::Open();
  if (!clipboard) {
    SetLastError("Could not open clipboard");
    return nullptr;
  }
  std::string class_name = "TBitmap";
  // Both metafile kinds get the class name "TMetafile"; CopyToClipboard tells them apart again by
  // their first bytes.
  std::optional<std::string> bytes = clipboard->GetData(platform::ClipboardFormat::kBitmap);
  if (!bytes) {
    class_name = "TMetafile";
    bytes = clipboard->GetData(platform::ClipboardFormat::kEnhMetafile);
    if (!bytes) bytes = clipboard->GetData(platform::ClipboardFormat::kMetafilePict);
  }
  // The last error stays empty here, which lets a caller tell a clipboard without a picture from a
  // failure.
  if (!bytes) return nullptr;
  if (max_size_ > 0 && static_cast<int64_t>(bytes->size()) > max_size_) {
    SetLastError(ImageTooLargeMessage(max_size_));
    return nullptr;
  }
  return TImage::Make({}, {}, std::move(*bytes), std::move(class_name));
}

}  // namespace qel
