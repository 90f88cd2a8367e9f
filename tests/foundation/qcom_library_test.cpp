/*
 * Tests TQComLibrary, which loads a component library on demand and asks it to make objects from
 * files. The build supplies a small test library through QEL_FAKE_QCOM. Message boxes are routed
 * into a list, so a test can tell a load failure, which informs the user, from a refused object,
 * which yields null silently.
 */
#include "foundation/qcom_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/ansi.h"
#include "foundation/com_string.h"
#include "foundation/message_box.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// The class the test library makes text objects of.
const TGUID kFakeTextClass = TGUID::Parse("{5E1F7E47-0001-4000-8000-000000000001}");

class QComLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side out of each other's folders.
    folder_ = fs::temp_directory_path() /
              ("qel_qcom_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    file_ = (folder_ / "component.txt").string();
    std::ofstream(file_) << "made from a file";
    // The presenter captures the fixture, so TearDown has to unset it before the fixture is
    // destroyed. Answering IDOK at once means no box waits for a user.
    SetMessageBoxPresenter([this](const std::string& text, const std::string& caption, uint32_t) {
      boxes_.push_back(caption + ": " + text);
      return IDOK;
    });
  }
  void TearDown() override {
    SetMessageBoxPresenter(nullptr);
    fs::remove_all(folder_);
  }

  fs::path folder_;
  std::string file_;
  std::vector<std::string> boxes_;
};

TEST_F(QComLibraryTest, MakesTheObjectThroughTheLibrary) {
  TQComLibrary library({QEL_FAKE_QCOM});
  void* made = library.CreateObjectFromFile(file_, kFakeTextClass, IID_IString);
  ASSERT_NE(made, nullptr);
  // The returned object already carries a reference for the caller; Attach takes it over without
  // adding another, and text releases it at the end.
  const auto text = ComPtr<IString>::Attach(static_cast<IString*>(made));
  EXPECT_EQ(IStringToStr(text.Get()), "made from a file");
  EXPECT_TRUE(library.Loaded());
  EXPECT_EQ(library.BoundEntries(), 2);
  EXPECT_TRUE(boxes_.empty());

  EXPECT_EQ(library.CreateObjectFromFile(file_, kFakeTextClass, IID_IStream), nullptr)
      << "an interface the object lacks";
  EXPECT_EQ(library.CreateObjectFromFile(file_, IID_IString, IID_IString), nullptr)
      << "a class the library does not know";
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(QComLibraryTest, WithoutTheLibraryTellsTheUserAndTriesAgainNextTime) {
  // Nothing exists at this path yet, so the first call must fail.
  const fs::path place = folder_ / "libQCOM.so";
  TQComLibrary library({place.string()});
  const std::string expected = "Error: " + Ansi("Biblioteca QCOM.DLL não pôde ser carregada");
  EXPECT_EQ(library.CreateObjectFromFile(file_, kFakeTextClass, IID_IString), nullptr);
  EXPECT_FALSE(library.Loaded());
  ASSERT_EQ(boxes_, std::vector<std::string>{expected});

  // The same TQComLibrary object finds the library once it is there, so a failed load must not be
  // remembered. The box count stays at 1 because success shows none.
  fs::copy_file(QEL_FAKE_QCOM, place);
  void* made = library.CreateObjectFromFile(file_, kFakeTextClass, IID_IString);
  ASSERT_NE(made, nullptr);
  // The temporary releases the object immediately, since only its creation matters here.
  ComPtr<IString>::Attach(static_cast<IString*>(made));
  EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(QComLibraryTest, ALibraryWithoutTheEntryCountsAsMissing) {
  // Any shared object without the entry will do: the C library is always there.
  TQComLibrary library({"libc.so.6"});
  // The file itself loads, yet without the creating entry it is treated as not loaded and the user
  // is told once.
  EXPECT_EQ(library.CreateObjectFromFile(file_, kFakeTextClass, IID_IString), nullptr);
  EXPECT_FALSE(library.Loaded());
  EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(QComLibraryTest, TheProcessBindingLooksBesideTheProgram) {
  // The test program's folder holds no libQCOM.so, nor does the library path.
  EXPECT_FALSE(CreateObjectFromFile<IString>(file_, kFakeTextClass, IID_IString));
  // The box shows that the null came from a library that could not be loaded, not from a refused
  // class or interface.
  EXPECT_EQ(boxes_.size(), 1u);
}

}  // namespace
}  // namespace qel
