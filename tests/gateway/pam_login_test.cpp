// System accounts checked through a PAM service read from a private folder.
#include "gateway/pam_login.h"

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/scratch_folder.h"
#include "gateway/pam_matrix_service.h"

namespace qel {
namespace {

TEST(PamLogin, ThePasswordAndTheServiceOfTheAccountDecide) {
  ASSERT_FALSE(test::PamMatrixModule().empty()) << "libpam-wrapper is not installed";
  test::ScratchFolder folder;
  const std::string path = folder.Path().string();
  test::WritePamMatrixService(path, "qeltest", {{"maria", "s3cret pw"}, {"joao", "other"}});
  test::WritePamMatrixService(path, "elsewhere", {{"rui", "pw-rui"}});
  struct Case {
    const char* service;
    const char* user;
    const char* password;
    bool valid;
  };
  const Case cases[] = {
      {"qeltest", "maria", "s3cret pw", true},
      {"qeltest", "joao", "other", true},
      {"qeltest", "maria", "s3cret", false},
      {"qeltest", "maria", "S3CRET PW", false},
      {"qeltest", "maria", "", false},
      {"qeltest", "nobody", "s3cret pw", false},
      {"qeltest", "", "s3cret pw", false},
      // An account of another service does not open this one.
      {"qeltest", "rui", "pw-rui", false},
      {"elsewhere", "rui", "pw-rui", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckPamLogin(c.service, path, c.user, c.password), c.valid)
        << c.service << " " << c.user << " " << c.password;
}

// A module asking for a pause after a failure does not hold the serving thread: the
// configured minute would far outlast the bound.
TEST(PamLogin, AFailureDelayIsNotSleptThrough) {
  test::ScratchFolder folder;
  const std::string path = folder.Path().string();
  test::WritePamMatrixService(path, "qeldelay", {{"maria", "s3cret pw"}});
  const std::string service = test::ReadFileBytes(path + "/qeldelay");
  folder.WriteFile("qeldelay", "auth optional pam_faildelay.so delay=60000000\n" + service);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CheckPamLogin("qeldelay", path, "maria", "wrong"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(CheckPamLogin("qeldelay", path, "maria", "s3cret pw"));
}

TEST(PamLogin, AServiceWithoutAFileIsAConfigurationFault) {
  test::ScratchFolder folder;
  EXPECT_THROW(CheckPamLogin("qelmissing", folder.Path().string(), "maria", "s3cret pw"),
               std::exception);
}

}  // namespace
}  // namespace qel
