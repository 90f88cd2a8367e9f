// The installation's checking key file: written owner-only without the signing part, read
// back as the same key, and refused with its reason when it cannot be trusted.
#include "security/trust_anchor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "foundation/exception.h"
#include "foundation/scratch_folder.h"
#include "platform/descriptor_shortage.h"
#include "support/descriptor_exhaustion.h"
#include "security/test_key.h"

namespace qel {
namespace {

std::string ReadError(const std::string& path) {
  try {
    ReadTrustAnchor(path);
  } catch (const Exception& e) {
    return e.Message();
  }
  return "";
}

TEST(TrustAnchor, WrittenOwnerOnlyWithoutTheSigningPartAndReadBack) {
  test::ScratchFolder folder;
  const std::string path = folder.Path().string() + "/qelsecurity.key";
  WriteTrustAnchor(path, test::SigningKey());
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const TPublicKey key = ReadTrustAnchor(path);
  EXPECT_TRUE(key.p == test::SigningKey().p);
  EXPECT_TRUE(key.g == test::SigningKey().g);
  EXPECT_TRUE(key.y == test::SigningKey().y);
  EXPECT_TRUE(key.x.IsEmpty());
}

TEST(TrustAnchor, AFileThatCannotBeTrustedRefusesWithItsReason) {
  test::ScratchFolder folder;
  const std::string base = folder.Path().string();
  WriteTrustAnchor(base + "/shared.key", test::SigningKey());
  ::chmod((base + "/shared.key").c_str(), 0620);
  std::ofstream(base + "/garbage.key") << "no key here";
  ::chmod((base + "/garbage.key").c_str(), 0600);
  struct Case {
    const char* what;
    std::string file;
    std::string reason;
  };
  const Case cases[] = {
      {"missing", "/missing.key", "is missing"},
      {"writable by its group", "/shared.key", "owner-only"},
      {"no key", "/garbage.key", "holds no key"},
  };
  for (const Case& c : cases) {
    const std::string error = ReadError(base + c.file);
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find("qelmkusers"), std::string::npos) << c.what << ": " << error;
  }
}

// Out of descriptors the key file is there all the same: the reason says so, and nothing
// of a missing key (or of its path).
TEST(TrustAnchor, AProcessOutOfDescriptorsIsToldSoNotThatTheKeyIsMissing) {
  test::ScratchFolder folder;
  const std::string path = folder.Path().string() + "/qelsecurity.key";
  WriteTrustAnchor(path, test::SigningKey());
  const std::string error = testing::RaisedWithoutDescriptors([&] { ReadTrustAnchor(path); });
  EXPECT_TRUE(platform::SaysDescriptorsExhausted(error)) << error;
  EXPECT_EQ(error.find("missing"), std::string::npos) << error;
  EXPECT_EQ(error.find(path), std::string::npos) << error;
  // With its descriptors back the same file is read.
  EXPECT_TRUE(ReadTrustAnchor(path).y == test::SigningKey().y);
}

}  // namespace
}  // namespace qel
