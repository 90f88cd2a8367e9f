/*
 * Follows temporary file streams from creation to destruction, looking at the disk while a stream
 * is open and again after its block has ended. Automatic names come from a counter, which lets a
 * test work out the coming names and occupy them beforehand. Named files are opened or created as
 * given, and a flag decides whether they outlive the stream. Inner blocks matter throughout,
 * because removal happens when the stream is destroyed.
 */
#include "stream/temp_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/os_error.h"
#include "stream/stream_fixtures.h"
#include "stream/temp_folder_fixture.h"
#include "stream/temp_stream_name.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::Contents;

class TempStream : public testing::TempFolderTest {
 protected:
  // The name the next automatic temporary file gets, worked out from the counter.
  static std::string NameAfter(const std::string& name, int steps) {
    // The search runs from the end, since a folder name may hold a percent sign too. A name ending
    // in "%41" with 2 steps gives one ending in "%43".
    const std::size_t percent = name.rfind('%');
    return name.substr(0, percent + 1) +
           std::to_string(std::stoull(name.substr(percent + 1)) + steps);
  }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(TempStream, MakesAPrivateFileThatGoesAwayWhenClosed) {
  std::string name;
  {
    TTempStream stream;
    name = stream.FileName();
    EXPECT_EQ(name.rfind(TempStreamFolder() + "qelSTR" + TempStreamProcessTag() + "%", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::lstat(name.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(stream.KeepFile());

    stream.WriteBuffer("spill", 5);
    EXPECT_EQ(stream.Size(), 5);
    stream.SetSize(3);
    EXPECT_EQ(Contents(stream), "spi");
  }
  EXPECT_FALSE(fs::exists(name));
  EXPECT_TRUE(SpillFiles().empty());
}

TEST_F(TempStream, NeverOpensAFileOrLinkAlreadyAtItsName) {
  // Asking for a name uses up a number itself. If that was n, the file takes n + 1 and the link n
  // + 2, so the stream must pass over both and settle on n + 3.
  const std::string taken = NameAfter(GetTempStreamFileName(), 1);
  const std::string linked = NameAfter(taken, 1);
  const fs::path target = base_ / "target";
  std::ofstream(taken) << "someone else's";
  std::ofstream(target.string()) << "keep me";
  fs::create_symlink(target, linked);
  {
    TTempStream stream;
    EXPECT_EQ(stream.FileName(), NameAfter(linked, 1));
    stream.WriteBuffer("mine", 4);
  }
  EXPECT_EQ(ReadFile(taken), "someone else's");
  // Unchanged text here shows that the link was not written through.
  EXPECT_EQ(ReadFile(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(linked));
}

TEST_F(TempStream, NamedFilesAreOpenedWhenPresentAndRemovedWhenAsked) {
  const fs::path named = base_ / "rows.dat";
  std::ofstream(named.string()) << "saved rows";
  {
    // The second argument asks for removal on close, and it applies even though the file existed
    // before and is opened for reading only.
    TTempStream stream(named.string(), true, fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(Contents(stream), "saved rows");
    EXPECT_EQ(stream.Write("x", 1), 0);  // opened for reading only
  }
  EXPECT_FALSE(fs::exists(named));
}

TEST_F(TempStream, NamedFilesAreCreatedWhenMissingAndCanBeKept) {
  const fs::path named = base_ / "kept.dat";
  {
    TTempStream stream(named.string(), false, fmOpenReadWrite);
    // Passing false for removal is what KeepFile reports as true.
    EXPECT_TRUE(stream.KeepFile());
    stream.WriteBuffer("kept", 4);
  }
  EXPECT_EQ(ReadFile(named), "kept");
  struct stat info {};
  ASSERT_EQ(::stat(named.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TempStream, OpenFailuresAreOperatingSystemErrors) {
  const fs::path missing = base_ / "no-such-folder" / "file";
  try {
    TTempStream stream(missing.string(), true, fmOpenReadWrite);
    FAIL() << "no failure";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Message(), "System Error.  Code: 2.\r\nNo such file or directory");
  }
  const fs::path link = base_ / "link";
  std::ofstream((base_ / "real").string()) << "x";
  fs::create_symlink(base_ / "real", link);
  // The target exists and could be read, so the refusal is due to the link alone. Removal is asked
  // for as well, and the target must still be there afterwards.
  EXPECT_THROW(TTempStream(link.string(), true, fmOpenRead), EOSError);
  EXPECT_TRUE(fs::exists(base_ / "real"));
}

}  // namespace
}  // namespace qel
