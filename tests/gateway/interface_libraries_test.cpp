// The libraries of the configuration's "lib" folder are copied beside the program at each
// start, replacing older copies; other files and the program's own folder are left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/scratch_folder.h"
#include "gateway/interface_libraries.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Runs CopyInterfaceLibraries on two scratch folders and compares the files it leaves, byte for
// byte, through Contents. One real copy comes first, and then three sources that must yield an
// empty list.
std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  return read.str();
}

TEST(InterfaceLibraries, LibrariesOfTheFolderReplaceThoseBesideTheProgram) {
  test::ScratchFolder scratch;
  const fs::path source = scratch.Path() / "published";
  const fs::path program = scratch.Path() / "program";
  fs::create_directories(source);
  fs::create_directories(program);
  std::ofstream(source / "sales.qel") << "new sales";
  std::ofstream(source / "STOCK.QEL") << "stock";
  std::ofstream(source / "notes.txt") << "not a library";
  // A directory named like a library: the extension alone must not be enough to get an entry
  // copied.
  fs::create_directories(source / "folder.qel");
  std::ofstream(program / "sales.qel") << "old sales";

  // The result lists the copied names with capitals first, as 'S' sorts before 's', and the
  // upper-case extension counts too.
  EXPECT_EQ(CopyInterfaceLibraries(source.string(), program.string()),
            (std::vector<std::string>{"STOCK.QEL", "sales.qel"}));
  EXPECT_EQ(Contents(program / "sales.qel"), "new sales");
  EXPECT_EQ(Contents(program / "STOCK.QEL"), "stock");
  EXPECT_FALSE(fs::exists(program / "notes.txt"));
  EXPECT_FALSE(fs::exists(program / "folder.qel"));

  // The trailing slash makes the two texts differ although they name one folder.
  EXPECT_TRUE(CopyInterfaceLibraries(program.string() + "/", program.string()).empty()) << "its own folder";
  EXPECT_TRUE(CopyInterfaceLibraries("", program.string()).empty());
  EXPECT_TRUE(CopyInterfaceLibraries((scratch.Path() / "missing").string(), program.string()).empty());
}

}  // namespace
}  // namespace qel
