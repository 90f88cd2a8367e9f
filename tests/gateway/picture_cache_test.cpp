// The kept copies of scaled pictures: named by the picture's checksum and size, renewed when
// used, and trimmed to the bounds with the least recently used (the smaller among equally
// old) first; picture bytes labelled by their signature.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "foundation/scratch_folder.h"
#include "gateway/picture_cache.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Seconds before one moment of the test run, so that two files set alike are equally old.
void SetAge(const std::string& file, int seconds_ago) {
  static const auto base = fs::file_time_type::clock::now();
  fs::last_write_time(file, base - std::chrono::seconds(seconds_ago));
}

// The size is part of the tag by position: 64 by 0 and 0 by 64 must differ. The folder does not
// exist at the first search, which must then find nothing, and storing creates it.
TEST(PictureCache, ACopyIsFoundByTheSamePictureAndSizeOnly) {
  test::ScratchFolder scratch;
  const std::string folder = scratch.Path().string() + "/content_cache";
  const std::string tag = PictureEntityTag("picture one", 64, 0);
  EXPECT_NE(tag, PictureEntityTag("picture two", 64, 0));
  EXPECT_NE(tag, PictureEntityTag("picture one", 0, 64));
  EXPECT_TRUE(FindPictureCopy(folder, tag).empty());
  StorePictureCopy(folder, tag, "jpeg bytes", {});
  const std::string copy = FindPictureCopy(folder, tag);
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(fs::path(copy).parent_path(), fs::path(folder));
  std::ifstream in(copy, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "jpeg bytes");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask 077 keeps the permission bits of group and others, and all of them must be off.
  EXPECT_EQ(info.st_mode & 077, 0u) << "owner-only";
  EXPECT_TRUE(FindPictureCopy(folder, PictureEntityTag("picture two", 64, 0)).empty());
}

TEST(PictureCache, TheLeastRecentlyUsedCopiesGoFirstPastEitherBound) {
  test::ScratchFolder scratch;
  const std::string folder = scratch.Path().string() + "/content_cache";
  // One mebibyte and 100 files, far above what is stored here, so nothing is trimmed before the
  // ages are set.
  const TPictureCacheBounds roomy{1 << 20, 100};
  StorePictureCopy(folder, "old-big", std::string(300, 'b'), roomy);
  StorePictureCopy(folder, "old-small", std::string(100, 's'), roomy);
  StorePictureCopy(folder, "used", std::string(100, 'u'), roomy);
  SetAge(PictureCacheFileName(folder, "old-big"), 100);
  SetAge(PictureCacheFileName(folder, "old-small"), 100);
  SetAge(PictureCacheFileName(folder, "used"), 200);
  // Finding a copy renews its time. Without this call "used", at 200 seconds, would be the oldest
  // and go first in the trim below.
  ASSERT_FALSE(FindPictureCopy(folder, "used").empty()) << "a use renews it";
  // Another file of the folder (a static file's gzip copy) is never counted or removed.
  std::ofstream(folder + "/other.html.gz") << std::string(5000, 'x');

  // The three copies take 300 + 100 + 100 = 500 bytes, over the bound of 450. Removing "old-small"
  // leaves 400, which fits, so trimming stops there.
  TrimPictureCache(folder, {450, 100});
  EXPECT_TRUE(FindPictureCopy(folder, "old-small").empty()) << "equally old: the smaller first";
  EXPECT_FALSE(FindPictureCopy(folder, "old-big").empty());
  EXPECT_FALSE(FindPictureCopy(folder, "used").empty());
  // The search just above renewed "old-big", so it is aged again to be the oldest for the next
  // step.
  SetAge(PictureCacheFileName(folder, "old-big"), 100);

  // The new copy makes three files where two are allowed; the bytes are far below their bound, so
  // the count alone removes "old-big".
  StorePictureCopy(folder, "new", std::string(10, 'n'), {1 << 20, 2});
  EXPECT_TRUE(FindPictureCopy(folder, "old-big").empty()) << "past the number of files";
  EXPECT_FALSE(FindPictureCopy(folder, "new").empty());
  EXPECT_TRUE(fs::exists(folder + "/other.html.gz"));

  // 2000 bytes can never fit in 1000, whatever else is removed.
  StorePictureCopy(folder, "huge", std::string(2000, 'h'), {1000, 10});
  EXPECT_TRUE(FindPictureCopy(folder, "huge").empty()) << "a copy larger than the bound is not kept";
}

// The bytes are a std::string because the bitmap case holds zero bytes, at which a plain C text
// would end.
struct MediaCase {
  const char* name;
  std::string bytes;
  const char* type;
};

// GoogleTest finds this by its name and prints the case's name in place of raw picture bytes.
void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.name; }

class PictureMedia : public ::testing::TestWithParam<MediaCase> {};

TEST_P(PictureMedia, BytesAreLabelledByTheirSignature) {
  EXPECT_EQ(PictureMediaType(GetParam().bytes), GetParam().type);
}

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores. Unknown and empty bytes both get the general binary type.
INSTANTIATE_TEST_SUITE_P(
    PictureCache, PictureMedia,
    ::testing::Values(MediaCase{"Png", std::string("\x89PNG\r\n\x1A\n....", 12), "image/png"},
                      MediaCase{"Jpeg", "\xFF\xD8\xFF\xE0....", "image/jpeg"},
                      MediaCase{"Gif", "GIF89a....", "image/gif"},
                      MediaCase{"Bitmap", "BM" + std::string(20, '\0'), "image/bmp"},
                      MediaCase{"Text", "hello", "application/octet-stream"},
                      MediaCase{"Empty", "", "application/octet-stream"}),
    [](const ::testing::TestParamInfo<MediaCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel
