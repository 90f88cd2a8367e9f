// The image manager: pictures from containers and plain bytes, their sizes and saved
// forms; the disk cache's bookkeeping in the registry (limits, purging by last use and
// size); background loads through a callback that fetches, from the cache and from a live
// picture; and the errors each road reports.
#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "foundation/ansi.h"
#include "foundation/scratch_folder.h"
#include "gateway/image_container.h"
#include "gateway/image_manager.h"
#include "gateway/png_fixture.h"
#include "platform/clipboard.h"
#include "platform/registry_key.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr char kTestCacheKey[] = "SOFTWARE\\TARVELL\\ZIZORIDE\\CACHE";

// Points the registry at a scratch folder for each test, so that the cache's entries start empty
// and stay out of the real settings, then puts the environment back.
class ImageManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset variable, from which no string may be built. saved_root_
    // then stays empty, and TearDown removes the variable instead of restoring it.
    if (const char* old = std::getenv("QEL_REGISTRY_ROOT")) saved_root_ = old;
    ::setenv("QEL_REGISTRY_ROOT", (scratch_.Path() / "registry").c_str(), 1);
  }
  void TearDown() override {
    if (saved_root_.empty())
      ::unsetenv("QEL_REGISTRY_ROOT");
    else
      ::setenv("QEL_REGISTRY_ROOT", saved_root_.c_str(), 1);
  }
  std::string Folder() const { return (scratch_.Path() / "copies").string(); }
  // The temporary stream closes at the end of its statement, so the file is complete on disk
  // before its path is handed out.
  std::string WriteFetched(const std::string& file, const std::string& bytes) const {
    const std::string path = (scratch_.Path() / file).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::optional<platform::RegistryKey> Root() { return platform::RegistryKey::Open(kTestCacheKey, true); }

  test::ScratchFolder scratch_;
  std::string saved_root_;
};

TEST_F(ImageManagerTest, PicturesComeFromContainersAndPlainBytes) {
  // Declared before the manager that is given it, so it is destroyed after the manager.
  TImageDiskCache cache(kTestCacheKey, Folder());
  TZizorIdeager manager(cache);
  const std::string png = testing::MakePng(20, 10);
  const auto image = manager.LoadFromStream(WriteCompressedContainer(png, "TPngImage", true));
  ASSERT_TRUE(image) << manager.GetLastError();
  EXPECT_EQ(image->ClassName(), "TPngImage");
  EXPECT_EQ(image->GetWidth(), 20);
  EXPECT_EQ(image->GetHeight(), 10);
  const auto plain = manager.LoadFromStream(png);
  ASSERT_TRUE(plain) << "bytes without the signature are a picture from offset 0";
  // Form 0 is the container. The plain PNG gets a full header with its class, the same bytes that
  // the container writer produces without compression.
  EXPECT_EQ(plain->SaveToStream(false, 0, false), WriteCompressedContainer(png, "TPngImage", false));

  // A compressed container holds one zlib stream whose inflated size is the stored one.
  const std::string saved = image->SaveToStream(true, 0, false);
  ASSERT_GT(saved.size(), kImageContainerHeaderSize);
  EXPECT_EQ(saved.substr(0, 5), "KXIMG");
  EXPECT_EQ(saved[38], 1);
  // The size is stored low byte first. The top byte is widened to unsigned before the shift, as 24
  // places could otherwise reach the sign bit of an int.
  const uint32_t stored = static_cast<unsigned char>(saved[39]) | static_cast<unsigned char>(saved[40]) << 8 |
                          static_cast<unsigned char>(saved[41]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(saved[42])) << 24;
  std::string inflated(stored, '\0');
  uLongf length = stored;
  // The buffer has exactly the stored size. A stream that inflates to more fails here, and one
  // that inflates to less shows in the length checked next.
  ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(inflated.data()), &length,
                         reinterpret_cast<const Bytef*>(saved.data() + kImageContainerHeaderSize),
                         saved.size() - kImageContainerHeaderSize),
            Z_OK);
  EXPECT_EQ(length, stored);
  EXPECT_EQ(inflated, png);

  EXPECT_EQ(image->SaveToStream(false, 1, false).substr(0, 2), "BM") << "a bitmap";
  EXPECT_EQ(image->SaveToStream(false, 3, true).substr(0, 3), "\xFF\xD8\xFF") << "a JPEG";
  EXPECT_EQ(image->SaveToStream(false, 2, false).substr(0, 4), "GIF8") << "a GIF";
  // A number that stands for no saved form throws; there is no default form to fall back on.
  EXPECT_THROW(image->SaveToStream(false, 9, false), EImageError);

  EXPECT_FALSE(manager.LoadFromStream("not a picture"));
  EXPECT_EQ(manager.GetLastError(), Ansi("Formato de imagem não reconhecido"));
  // The limit is in bytes while the message gives whole Kb, so 10 appears as 0.
  manager.SetMaxSize(10);
  EXPECT_EQ(manager.GetMaxSize(), 10);
  EXPECT_FALSE(manager.LoadFromStream(png));
  EXPECT_EQ(manager.GetLastError(), Ansi("Tamanho não suportado (0 Kb)"));
  // Held until the test ends, so the paste can't open the clipboard and its message replaces the
  // one about the size.
  std::optional<platform::Clipboard> held = platform::Clipboard::Open();
  ASSERT_TRUE(held);
  EXPECT_FALSE(manager.FromClipboard());
  EXPECT_EQ(manager.GetLastError(), "Could not open clipboard");
}

TEST_F(ImageManagerTest, TheDiskCacheKeepsItsBooksInTheRegistry) {
  TImageDiskCache cache(kTestCacheKey, Folder());
  // A fetched file without any bytes is refused and not recorded as a copy.
  EXPECT_THROW(cache.Store("http://host/", "empty.png", WriteFetched("empty", "")), Exception);
  EXPECT_EQ(cache.CopyName("http://host:80/", "a\\b.png"), Folder() + "/http...host.80.a.b.png");
  EXPECT_EQ(cache.CopyName("", ".."), Folder() + "/_..") << "never the parent folder";

  // With "Limit" 0 the first store writes it as the largest integer and never purges.
  Root()->WriteInteger("Limit", 0);
  const std::string copy = cache.Store("http://host/", "one.png", WriteFetched("one", std::string(700000, 'a')));
  EXPECT_EQ(copy, cache.CopyName("http://host/", "one.png"));
  EXPECT_FALSE(fs::exists(scratch_.Path() / "one")) << "the fetched file is moved into the cache";
  EXPECT_EQ(Root()->ReadInteger("Limit"), 2147483647);
  cache.Store("http://host/", "two.png", WriteFetched("two", std::string(700000, 'b')));
  // "Size" is a running total over all entries: 2 * 700000.
  EXPECT_EQ(Root()->ReadInteger("Size"), 1400000);
  EXPECT_EQ(cache.Lookup("http://host/", "one.png"), copy);
  EXPECT_EQ(cache.Lookup("http://host/", "nothing.png"), "");
  // The entry's key is the location, a dot and the name. Slashes are written as %2F and colons
  // stay. With an empty location the key starts with the dot, as in ".small.png" below.
  const auto entry = Root()->OpenSubKey("http:%2F%2Fhost%2F.one.png");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->ReadString("Location"), "http://host/");
  EXPECT_EQ(entry->ReadString("Name"), "one.png");
  EXPECT_EQ(entry->ReadInteger("Size"), 700000);

  // Entries of the same last use go smaller first.
  cache.Store("", "small.png", WriteFetched("small", std::string(10, 's')));
  // Last uses are kept as text holding a day number. Making them all equal leaves the size to
  // decide the order.
  for (const std::string& key : Root()->SubKeyNames()) Root()->OpenSubKey(key)->WriteString("LastAccessed", "46000");
  // Five bytes are asked for and the 10-byte entry alone frees enough, so the purge stops before
  // the large ones.
  cache.Purge(5);
  EXPECT_FALSE(Root()->SubKeyExists(".small.png")) << "the smaller of the oldest";
  EXPECT_FALSE(fs::exists(cache.CopyName("", "small.png")));
  EXPECT_TRUE(Root()->SubKeyExists("http:%2F%2Fhost%2F.one.png"));
  // Past the limit a store makes room first.
  Root()->WriteInteger("Limit", 1000000);
  // An earlier day makes this entry the first to go. The 1400000 bytes held are over the new
  // limit; without these 700000 the new 100 fit, for a total of 700100.
  Root()->OpenSubKey("http:%2F%2Fhost%2F.two.png")->WriteString("LastAccessed", "45000");
  cache.Store("", "three.png", WriteFetched("three", std::string(100, 't')));
  EXPECT_FALSE(Root()->SubKeyExists("http:%2F%2Fhost%2F.two.png")) << "the least recently used";
  EXPECT_TRUE(Root()->SubKeyExists("http:%2F%2Fhost%2F.one.png"));
  EXPECT_EQ(Root()->ReadInteger("Size"), 700100);
  // More than the 700100 bytes held, so every entry goes and the total has to stop at 0.
  cache.Purge(1000000);
  EXPECT_TRUE(Root()->SubKeyNames().empty());
  EXPECT_EQ(Root()->ReadInteger("Size"), 0) << "never below 0";
  EXPECT_EQ(cache.Lookup("http://host/", "one.png"), "");
}

// Records what a load delivered and fetches from a file of the test.
class TRecordingCallback : public IImageLoadCallback {
 public:
  // An empty path makes Fetch refuse, which serves both the failing load and the loads that should
  // not fetch at all.
  explicit TRecordingCallback(std::string fetched) : fetched_(std::move(fetched)) {}
  // Runs on the load's side while the test may be waiting. The result is stored before done_ is
  // set, both under the lock, so whoever sees done_ also sees the result.
  void ImageReady(std::shared_ptr<TImage> image) override {
    std::lock_guard<std::mutex> guard(lock_);
    image_ = std::move(image);
    done_ = true;
    changed_.notify_all();
  }
  void LoadFailed(const std::string& error) override {
    std::lock_guard<std::mutex> guard(lock_);
    error_ = error;
    done_ = true;
    changed_.notify_all();
  }
  // Accepts the cached copy for a clock that counts in days, as the cache's own entries do. A zero
  // or unset time would turn it down and show up as a fetch.
  bool UseCachedCopy(const std::string&, const std::string&, double now) override { return now > 40000; }
  bool Fetch(const std::string&, const std::string&, std::string& file) override {
    // Counted before the refusal, so a count of 0 proves that nobody asked.
    ++fetches;
    if (fetched_.empty()) return false;
    file = fetched_;
    return true;
  }
  bool WaitDone() {
    std::unique_lock<std::mutex> guard(lock_);
    // The condition covers a load that finished before the wait began as well as false wake-ups.
    // After 20 seconds it gives false, so a stuck load fails the test and doesn't hang it.
    return changed_.wait_for(guard, std::chrono::seconds(20), [this] { return done_; });
  }

  // Read by the tests without the lock, so only once WaitDone has returned or LoadImage has
  // answered without a load.
  std::shared_ptr<TImage> image_;
  std::string error_;
  int fetches = 0;

 private:
  std::string fetched_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
};

TEST_F(ImageManagerTest, BackgroundLoadsFetchKeepAndReuse) {
  TImageDiskCache cache(kTestCacheKey, Folder());
  TZizorIdeager manager(cache);
  const std::string png = testing::MakePng(8, 4);

  // Fetched, kept in the cache, delivered.
  auto first = std::make_shared<TRecordingCallback>(WriteFetched("fetched.png", png));
  // The result is the handle of a load still running, so it is kept until the callback has
  // reported.
  std::unique_ptr<TImageLoad> load = manager.LoadImage("http://host/", "p.png", first);
  ASSERT_TRUE(load);
  ASSERT_TRUE(first->WaitDone());
  load.reset();
  ASSERT_TRUE(first->image_) << first->error_;
  EXPECT_EQ(first->image_->GetWidth(), 8);
  EXPECT_EQ(first->fetches, 1);
  EXPECT_TRUE(fs::exists(cache.CopyName("http://host/", "p.png")));

  // Kept: answered at once, without a load.
  auto again = std::make_shared<TRecordingCallback>("");
  // Null means that the callback was already called inside LoadImage, hence no wait. This callback
  // couldn't fetch, so the picture can only come from the kept copy.
  EXPECT_FALSE(manager.LoadImage("http://host/", "p.png", again));
  ASSERT_TRUE(again->image_);
  EXPECT_EQ(again->fetches, 0);

  // Not kept (no location) but alive: the same picture object.
  auto fetch_plain = std::make_shared<TRecordingCallback>(WriteFetched("plain.png", png));
  load = manager.LoadImage("", "plain.png", fetch_plain);
  ASSERT_TRUE(fetch_plain->WaitDone());
  load.reset();
  ASSERT_TRUE(fetch_plain->image_) << fetch_plain->error_;
  auto alive = std::make_shared<TRecordingCallback>("");
  load = manager.LoadImage("", "plain.png", alive);
  ASSERT_TRUE(alive->WaitDone());
  load.reset();
  // Compares pointers, not contents. The first callback still holds the picture, and that keeps it
  // alive to be shared. Unlike the answer from the disk cache, this one comes through a load and
  // has to be waited for.
  EXPECT_EQ(alive->image_, fetch_plain->image_);
  EXPECT_EQ(alive->fetches, 0);

  // A refused fetch and a file over the maximum are errors.
  auto refused = std::make_shared<TRecordingCallback>("");
  // A name not used before, so neither a kept copy nor a live picture can answer and the refused
  // fetch decides.
  load = manager.LoadImage("", "other.png", refused);
  ASSERT_TRUE(refused->WaitDone());
  load.reset();
  EXPECT_FALSE(refused->image_);
  EXPECT_EQ(refused->error_, Ansi("Não foi possível carregar arquivo"));
  manager.SetMaxSize(10);
  auto large = std::make_shared<TRecordingCallback>(WriteFetched("large.png", png));
  load = manager.LoadImage("", "large.png", large);
  ASSERT_TRUE(large->WaitDone());
  load.reset();
  EXPECT_EQ(large->error_, Ansi("Tamanho não suportado (0 Kb)"));
  auto broken = std::make_shared<TRecordingCallback>(WriteFetched("broken.png", "no picture"));
  // The limit is lifted so that the file fails for what it contains and not for its size.
  manager.SetMaxSize(0);
  load = manager.LoadImage("", "broken.png", broken);
  ASSERT_TRUE(broken->WaitDone());
  // Unreadable bytes get another message here than from LoadFromStream, which reports an
  // unrecognised format.
  EXPECT_EQ(broken->error_, Ansi("Tipo de imagem não suportada"));
}

}  // namespace
}  // namespace qel
