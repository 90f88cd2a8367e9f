// Pictures in and out of the image container: the header a posted picture gets, the
// containers a client may not send, damaged and oversized containers, scaling to JPEG, and
// which addresses a picture fetch may reach.
#include <gtest/gtest.h>
#include <zlib.h>

#include "gateway/image_container.h"
#include "gateway/png_fixture.h"

namespace qel {
namespace {

// Walks the JPEG segment by segment, starting at 2 to step over the start-of-image marker, until a
// frame header gives the size. The bound i + 9 keeps the reads up to i + 8 inside the string;
// bytes that are out of step or end early give {0, 0}.
std::pair<int, int> JpegSize(const std::string& jpeg) {
  for (size_t i = 2; i + 9 < jpeg.size();) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return {0, 0};
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    const int length = static_cast<unsigned char>(jpeg[i + 2]) << 8 | static_cast<unsigned char>(jpeg[i + 3]);
    // A frame header stores the height at bytes 5 and 6 and the width at 7 and 8, high byte first,
    // so the two are swapped here to return width, then height.
    if (marker >= 0xC0 && marker <= 0xC2)
      return {static_cast<unsigned char>(jpeg[i + 7]) << 8 | static_cast<unsigned char>(jpeg[i + 8]),
              static_cast<unsigned char>(jpeg[i + 5]) << 8 | static_cast<unsigned char>(jpeg[i + 6])};
    // The stored length counts its own two bytes but not the two of the marker, hence the extra 2.
    i += 2 + static_cast<size_t>(length);
  }
  return {0, 0};
}

TEST(ImageContainer, PostedPicturesGetTheirClassAndComeBackUnchanged) {
  const std::string png = testing::MakePng(20, 10);
  const std::string container = WriteImageContainer(png);
  ASSERT_EQ(container.size(), png.size() + kImageContainerHeaderSize);
  // The explicit lengths matter: both strings contain zero bytes, at which a plain literal would
  // be cut.
  EXPECT_EQ(container.substr(0, 7), std::string("KXIMG\x00\x01", 7));
  EXPECT_EQ(container.substr(7, 10), std::string("TPngImage\0", 10));
  // Byte 38 tells whether the picture bytes are compressed: 0 here, 1 in the packed container
  // below.
  EXPECT_EQ(container[38], 0);
  std::string class_name;
  EXPECT_EQ(ReadContainerPicture(container, &class_name), png);
  EXPECT_EQ(class_name, "TPngImage");
  // Bytes that are no picture are kept without a header; plain bytes read as they are.
  EXPECT_EQ(WriteImageContainer("just text"), "just text");
  EXPECT_EQ(ReadContainerPicture(png, &class_name), png);
  EXPECT_EQ(class_name, "TPngImage");

  // The class is read from the header and not detected again: PNG bytes stored as TBitmap come
  // back as TBitmap.
  const std::string packed = WriteCompressedContainer(png, "TBitmap", true);
  EXPECT_EQ(packed[38], 1);
  EXPECT_EQ(ReadContainerPicture(packed, &class_name), png);
  EXPECT_EQ(class_name, "TBitmap");
}

TEST(ImageContainer, ForgedAndDamagedContainersAreRefused) {
  EXPECT_THROW(WriteImageContainer(WriteImageContainer(testing::MakePng(2, 2))), EImageError);
  std::string packed = WriteCompressedContainer(std::string(1000, 'a'), "TBitmap", true);
  std::string larger = packed;
  // The inflated size is stored at 39 to 42, low byte first. 1000 is 0x03E8, so changing E8 to E9
  // claims one byte more than the stream yields.
  larger[39] = static_cast<char>(0xE9);  // 1001 bytes claimed
  EXPECT_THROW(ReadContainerPicture(larger), EImageError);
  std::string huge = packed;
  huge[42] = 0x7F;  // far past the cap: refused before anything is allocated
  EXPECT_THROW(ReadContainerPicture(huge), EImageError);
  // Fifty bytes still hold the flag and the size but cut the zlib stream short.
  EXPECT_THROW(ReadContainerPicture(packed.substr(0, 50)), EImageError);
  EXPECT_THROW(ReadContainerPicture(std::string("KXIMG")), EImageError);
}

TEST(ImageContainer, PicturesAreScaledToJpegAndOthersPassThrough) {
  const std::string png = testing::MakePng(200, 100);
  struct Case {
    int32_t width, height;
    std::pair<int, int> size;
  };
  // A side of 0 follows the other: 64 wide gives 64 * 100 / 200 = 32 high. With both given the
  // picture covers the box, so 50 x 50 scales by the larger ratio, 50 / 100, to 100 x 50. A width
  // of 100000 is held to 4096.
  const Case cases[] = {{64, 0, {64, 32}}, {0, 20, {40, 20}}, {50, 50, {100, 50}}, {100000, 0, {4096, 2048}}};
  for (const Case& c : cases) {
    const std::string jpeg = ResizeImageToJPEG(WriteImageContainer(png), c.width, c.height);
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF") << c.width << "x" << c.height;
    EXPECT_EQ(JpegSize(jpeg), c.size) << c.width << "x" << c.height;
  }
  EXPECT_EQ(ResizeImageToJPEG(WriteImageContainer(png), 0, 0), png);
  const std::string tiff = std::string("II*\0", 4) + "rest";
  EXPECT_EQ(DetectPictureClass(tiff), "TTiffImage");
  EXPECT_EQ(ResizeImageToJPEG(WriteImageContainer(tiff), 64, 0), tiff);
  EXPECT_EQ(ResizeImageToJPEG("not a picture", 64, 0), "not a picture");
  // A header claiming more pixels than may be decoded is passed through, not decoded.
  std::string giant = testing::MakePng(2, 2);
  // The width and height of a PNG sit at offset 16, after the 8-byte signature and the length and
  // type of its first chunk.
  giant.replace(16, 8, testing::PngBe32(16000) + testing::PngBe32(16000));
  EXPECT_EQ(ResizeImageToJPEG(giant, 64, 0), giant);
}

TEST(ImageContainer, PicturesByUrlOnlyFromAllowedPublicHosts) {
  SetImageFetchPolicy({});
  try {
    LoadImageValue("https://images.example.org/a.png");
    ADD_FAILURE();
  } catch (const EImageError& e) {
    EXPECT_STREQ(e.what(), "Pictures by URL are not enabled");
  }
  SetImageFetchPolicy({{"localhost"}, 1024, 1000});
  for (const char* url : {"http://localhost/a.png", "https://other.example/a.png", "https://localhost/a.png",
                          "https://localhost:1/a.png", "ftp://localhost/a.png"})
    EXPECT_THROW(LoadImageValue(url), EImageError) << url;
  // The policy is set through a free function and outlasts the test, so it is emptied again here.
  SetImageFetchPolicy({});

  struct Case {
    const char* address;
    bool public_address;
  };
  const Case cases[] = {
      {"8.8.8.8", true},         {"127.0.0.1", false},    {"10.1.2.3", false},
      {"172.16.0.1", false},     {"172.32.0.1", true},    {"192.168.1.1", false},
      {"169.254.169.254", false}, {"100.64.0.1", false},  {"0.0.0.0", false},
      {"224.0.0.1", false},      {"::1", false},          {"fe80::1", false},
      {"fc00::1", false},        {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true},
      {"2001:4860::8888", true}, {"2001:db8::1", false},  {"not an address", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPublicAddress(c.address), c.public_address) << c.address;

  // Data URLs need no fetch, so they load although the policy was just emptied.
  EXPECT_EQ(ReadContainerPicture(LoadImageValue("data:image/png;base64,SGVsbG8=")), "Hello");
  EXPECT_THROW(LoadImageValue("***"), EImageError);
  // Base64 as pictures arrive: broken into lines, in either alphabet, ending at the padding.
  const std::pair<const char*, std::string> texts[] = {
      {"SGVs\r\nbG8=", "Hello"},
      {" SGVs\tbG8 ", "Hello"},
      {"-_-_", "\xfb\xff\xbf"},
      {"+/+/", "\xfb\xff\xbf"},
      {"SGVsbG8=*not read*", "Hello"},
      {"SGVsbA", "Hell"},
  };
  // Without padding, "SGVsbA" holds 36 bits: four whole bytes, with the last 4 bits dropped.
  for (const auto& [text, picture] : texts) EXPECT_EQ(ReadContainerPicture(LoadImageValue(text)), picture) << text;
  // A character outside both alphabets is an error before the padding, while the text after it is
  // ignored.
  for (const char* bad : {"SGV*", "SGVs.bG8=", "SGVs\x80"}) EXPECT_THROW(LoadImageValue(bad), EImageError) << bad;
}

}  // namespace
}  // namespace qel
