// The function library's installation on a Firebird data source: the library and its
// scripts copied into every installation the registry names (files already there stay),
// nothing without isql beside the program, and isql declaring the functions in the
// database.
#include "schema/udf_installation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/registry_key.h"
#include "schema/patcher_fixture.h"

namespace qel::test {
namespace {

class UdfInstallationTest : public PatcherFbTest {
 protected:
  // The program folder starts with the library and both scripts but without isql, so each test
  // decides whether isql is present. Two installations are named under a scratch registry root.
  // Only the second already has a udf folder, so the first shows whether that folder gets created.
  void SetUp() override {
    PatcherFbTest::SetUp();
    files_ = scratch_.Path().string() + "/program/";
    std::filesystem::create_directories(files_);
    for (const char* name : {kUdfLibrary, kUdfDeclare, kUdfDrop}) {
      std::filesystem::copy_file(std::string(QEL_SAMPLE_FOLDER) + "/" + name, files_ + name);
    }
    // The variable belongs to the whole process, so the old value is kept for TearDown. An empty
    // saved value counts as not set, and the variable is then removed.
    if (const char* old = std::getenv("QEL_REGISTRY_ROOT")) saved_root_ = old;
    ::setenv("QEL_REGISTRY_ROOT", (scratch_.Path() / "registry").c_str(), 1);
    Installation("software\\borland\\interbase\\currentversion", "rootdirectory", "first");
    Installation("software\\firebird project\\firebird server\\instances", "defaultinstance", "second");
    std::filesystem::create_directories(scratch_.Path() / "second/udf");
    WriteTextFile(scratch_.Path() / "second/udf/rdrop.sql", "kept");
  }
  void TearDown() override {
    if (saved_root_.empty()) ::unsetenv("QEL_REGISTRY_ROOT");
    else ::setenv("QEL_REGISTRY_ROOT", saved_root_.c_str(), 1);
    PatcherFbTest::TearDown();
  }
  // A failed assertion leaves this helper only, not SetUp; the failure is still recorded.
  void Installation(const char* key, const char* value, const char* folder) {
    auto opened = platform::RegistryKey::Open(key, true);
    ASSERT_TRUE(opened);
    opened->WriteString(value, (scratch_.Path() / folder).string());
  }
  // The files folder must be set before Execute, because the installation happens within the
  // patcher run.
  bool Run() {
    PatcherRun run("table T_UDF\n field ID type=3\nend\n", alias_);
    run.Patcher().SetFilesFolder(files_);
    return run.Execute();
  }
  std::string Declared() {
    return Scalar("select count(*) from rdb$functions where trim(rdb$module_name) = 'rfunc'");
  }

  ScratchFolder scratch_;
  std::string files_;
  std::string saved_root_;
};

TEST_F(UdfInstallationTest, WithoutIsqlNothingIsCopiedOrDeclared) {
  ASSERT_TRUE(Run());
  // Only the first installation can prove that nothing was copied, since SetUp itself makes
  // second/udf.
  EXPECT_FALSE(std::filesystem::exists(scratch_.Path() / "first/udf"));
  EXPECT_EQ(Declared(), "0");
}

TEST_F(UdfInstallationTest, FilesGoToEveryInstallationAndIsqlDeclaresTheFunctions) {
  // The link is created even if its target does not exist; a machine without isql-fb fails later,
  // at the checks.
  std::filesystem::create_symlink("/usr/bin/isql-fb", files_ + kIsql);
  ASSERT_TRUE(Run());
  for (const char* name : {kUdfLibrary, kUdfDeclare, kUdfDrop}) {
    EXPECT_TRUE(std::filesystem::exists(scratch_.Path() / "first/udf" / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(scratch_.Path() / "second/udf" / name)) << name;
  }
  std::ifstream kept(scratch_.Path() / "second/udf/rdrop.sql");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(Declared(), "2");
  // A second installation drops the declarations and makes them again.
  ASSERT_TRUE(Run());
  EXPECT_EQ(Declared(), "2");
}

// Only the path with a drive letter gets the prefix. One that already names a server, or starts at
// the root, comes back unchanged.
TEST(UdfIsqlDatabaseTest, DriveLetterPathsGoThroughLocalhost) {
  EXPECT_EQ(IsqlDatabase("C:\\data\\erp.fdb"), "localhost:C:\\data\\erp.fdb");
  EXPECT_EQ(IsqlDatabase("server:/db/erp.fdb"), "server:/db/erp.fdb");
  EXPECT_EQ(IsqlDatabase("/db/erp.fdb"), "/db/erp.fdb");
}

}  // namespace
}  // namespace qel::test
