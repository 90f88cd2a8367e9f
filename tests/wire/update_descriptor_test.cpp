// Reading update descriptors and unpacking module packs, whose entry names must stay in
// the base folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/temp_folder.h"
#include "wire/module_pack.h"
#include "wire/module_update_names.h"
#include "wire/update_descriptor.h"
#include "wire/zip_pack_fixture.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// The descriptor is read while the folder still exists, because locals are destroyed only after
// the return value has been built.
TUpdateDescriptor DescriptorOf(const std::string& text) {
  testing::TempFolder folder;
  testing::WriteFile(folder / "x.upd", text);
  return TUpdateDescriptor::Read(folder / "x.upd");
}

// A module without a descriptor counts as existing, so the absence of the file must not read like
// `Exists=0`. The checksum is empty rather than 0, which keeps "none given" apart from a real
// value of 0.
TEST(UpdateDescriptorTest, AMissingDescriptorReadsAsDefaults) {
  const TUpdateDescriptor d = TUpdateDescriptor::Read("/nonexistent/qel/x.upd");
  EXPECT_TRUE(d.exists);
  EXPECT_EQ(d.checksum, std::nullopt);
  EXPECT_EQ(d.age, 0);
  EXPECT_FALSE(d.is_pack || d.is_font || d.is_com_obj || d.exec_when_upd || d.unzip_pack_pending);
  EXPECT_TRUE(d.diff_files.empty() && d.sources.empty() && d.hard_dependencies.empty());
}

TEST(UpdateDescriptorTest, AttributesAreRead) {
  // The lines end in CRLF, and the exact match on "bad pack" below holds only if the carriage
  // return is stripped from values.
  const TUpdateDescriptor d = DescriptorOf(
      "[Attributes]\r\nExists=0\r\nGlobalVersion=17\r\nCheckSum=3735928559\r\nAge=1482184792\r\n"
      "UnzipPackPending=1\r\nMsgUnzipPack=bad pack\r\nIsPack=1\r\nIsFont=1\r\nIsCOMObj=1\r\n"
      "ExecWhenUpd=1\r\n");
  EXPECT_FALSE(d.exists);
  EXPECT_EQ(d.global_version, "17");
  // 3735928559 is above 2147483647, the largest signed 32-bit value, so the checksum has to be
  // parsed as unsigned or wider.
  EXPECT_EQ(d.checksum, 3735928559u);
  EXPECT_EQ(d.age, 1482184792);
  EXPECT_TRUE(d.unzip_pack_pending);
  EXPECT_EQ(d.msg_unzip_pack, "bad pack");
  EXPECT_TRUE(d.is_pack && d.is_font && d.is_com_obj && d.exec_when_upd);
}

TEST(UpdateDescriptorTest, ChecksumsThatAreNoNumbersReadAsNone) {
  // A negative number wraps to its unsigned 32-bit form, so -5 becomes 4294967291. 99999999999 is
  // beyond 4294967295 and gives no checksum at all instead of a truncated one.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"CheckSum=12", 12u},
      {"CheckSum=-5", static_cast<uint32_t>(-5)},
      {"CheckSum=", std::nullopt},
      {"CheckSum=abc", std::nullopt},
      {"CheckSum=99999999999", std::nullopt},
  };
  for (const auto& [line, crc] : cases)
    EXPECT_EQ(DescriptorOf(std::string("[Attributes]\n") + line + "\n").checksum, crc) << line;
}

TEST(UpdateDescriptorTest, DiffsSourcesAndDependenciesAreListed) {
  // Of the four diff lines two survive: the key that is no number and the entry with an empty file
  // name are dropped. The key -1 wraps to 0xFFFFFFFF, as a checksum does.
  const TUpdateDescriptor d = DescriptorOf(
      "[Diff_Files]\n100=a_100.diff\n-1=a_max.diff\nnot a crc=ignored.diff\n200=\n"
      "[source]\nWIN_XP=xp\\a.dll\nelse=generic\\a.dll\n"
      "[hard_dependencies]\nbase.qel=\nlib\\tools.so=1\n"
      "[files]\none.txt\ntwo.txt=\n");
  EXPECT_EQ(d.DiffFileFor(100), "a_100.diff");
  EXPECT_EQ(d.DiffFileFor(0xFFFFFFFF), "a_max.diff");
  EXPECT_EQ(d.DiffFileFor(200), "");
  EXPECT_EQ(d.DiffFileFor(5), "");
  // The lookups for 200 and 5 both give an empty string, so only this count shows that the entry
  // for 200 was not stored.
  EXPECT_EQ(d.diff_files.size(), 2u);
  // This system has no Windows name: the ELSE entry applies.
  EXPECT_EQ(d.SourceFor(kUpdateOsName, "a.dll"), "generic\\a.dll");
  EXPECT_EQ(d.SourceFor("WIN_XP", "a.dll"), "xp\\a.dll");
  // With neither a matching system nor an ELSE entry, the file name passed in comes back
  // unchanged.
  EXPECT_EQ(DescriptorOf("[source]\nWIN_XP=xp\\a.dll\n").SourceFor(kUpdateOsName, "a.dll"), "a.dll");
  // An UNKNOWN entry wins over ELSE for this system's name.
  EXPECT_EQ(DescriptorOf("[source]\nUNKNOWN=u.dll\nELSE=e.dll\n").SourceFor(kUpdateOsName, "a.dll"),
            "u.dll");
  // Dependencies are the keys of their section in file order; the value after "=" plays no part.
  EXPECT_EQ(d.hard_dependencies, (std::vector<std::string>{"base.qel", "lib\\tools.so"}));
}

using PackEntries = std::vector<std::pair<std::string, std::string>>;

TEST(ModulePackTest, EveryEntryLandsAtItsPathInTheBaseFolder) {
  testing::TempFolder base;
  testing::TempFolder packs;
  // The binary entry starts with a zero byte, so its length of 3 is given explicitly; without it
  // the string would be empty.
  test::WriteZipPack(packs / "p.zip", {{"readme.txt", "hello"},
                                       {"lib/", ""},
                                       {"lib/tools.so", "tools"},
                                       {"deep/er/x.bin", std::string("\0\1\2", 3)}});
  testing::WriteFile(base / "readme.txt", "old");
  const auto written = UnzipModulePack(packs / "p.zip", base.Path());
  // The result follows the order of the archive and leaves out the folder entry "lib/".
  EXPECT_EQ(written, (std::vector<std::string>{"readme.txt", "lib/tools.so", "deep/er/x.bin"}));
  EXPECT_EQ(testing::ReadFile(base / "readme.txt"), "hello");
  EXPECT_EQ(testing::ReadFile(base / "lib/tools.so"), "tools");
  EXPECT_EQ(testing::ReadFile(base / "deep/er/x.bin"), std::string("\0\1\2", 3));
  // No name containing ".~unz" may remain anywhere under the base folder after a successful
  // unpack.
  for (const auto& entry : fs::recursive_directory_iterator(base.Path()))
    EXPECT_EQ(entry.path().string().find(".~unz"), std::string::npos) << entry.path();
}

TEST(ModulePackTest, APackWithAnEntryThatLeavesTheFolderWritesNothing) {
  testing::TempFolder root;
  const std::string base = root / "app/";
  fs::create_directories(base);
  fs::create_directory_symlink(root / "outside", base + "link");
  fs::create_directories(root / "outside");
  // Each pack starts with a harmless ok.txt, so its absence afterwards shows that a bad later
  // entry also keeps earlier ones from being left behind. From app/, "lib/../../evil.txt" goes
  // down one level and up two, ending at evil.txt in the root.
  const std::pair<const char*, PackEntries> cases[] = {
      {"dot-dot", {{"ok.txt", "1"}, {"../evil.txt", "x"}}},
      {"nested dot-dot", {{"ok.txt", "1"}, {"lib/../../evil.txt", "x"}}},
      {"backslashes", {{"ok.txt", "1"}, {"..\\evil.txt", "x"}}},
      {"absolute", {{"ok.txt", "1"}, {(root / "evil.txt"), "x"}}},
      {"drive", {{"ok.txt", "1"}, {"C:\\evil.txt", "x"}}},
      {"through a link", {{"ok.txt", "1"}, {"link/evil.txt", "x"}}},
      {"folder entry", {{"ok.txt", "1"}, {"../evil/", ""}}},
  };
  for (const auto& [what, entries] : cases) {
    test::WriteZipPack(root / "p.zip", entries);
    EXPECT_THROW(UnzipModulePack(root / "p.zip", base), EModuleUpdateError) << what;
    EXPECT_FALSE(fs::exists(base + "ok.txt")) << what;
    EXPECT_FALSE(fs::exists(root / "evil.txt")) << what;
    EXPECT_FALSE(fs::exists(root / "evil")) << what;
    EXPECT_FALSE(fs::exists(root / "outside/evil.txt")) << what;
  }
}

TEST(ModulePackTest, AFileThatIsNoPackIsAClearError) {
  testing::TempFolder base;
  testing::WriteFile(base / "p.zip", "not a zip file at all");
  // The message is checked as well as the type, which EXPECT_THROW alone cannot do.
  try {
    UnzipModulePack(base / "p.zip", base.Path());
    FAIL() << "no error";
  } catch (const EModuleUpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("Can not open the pack"), std::string::npos) << e.what();
  }
  EXPECT_THROW(UnzipModulePack(base / "missing.zip", base.Path()), EModuleUpdateError);
}

}  // namespace
}  // namespace qel
