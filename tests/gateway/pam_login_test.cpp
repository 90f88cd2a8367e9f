// System accounts checked through a PAM service read from a private folder.
#include "gateway/pam_login.h"

#include <gtest/gtest.h>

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

TEST(PamLogin, AServiceWithoutAFileIsAConfigurationFault) {
  test::ScratchFolder folder;
  EXPECT_THROW(CheckPamLogin("qelmissing", folder.Path().string(), "maria", "s3cret pw"),
               std::exception);
}

}  // namespace
}  // namespace qel
