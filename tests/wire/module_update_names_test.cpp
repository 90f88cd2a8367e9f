// The names and small file forms of the module update store, and the confinement of the
// names that descriptors and packs bring.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "foundation/crc32.h"
#include "platform/temp_folder.h"
#include "wire/module_update_names.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Separators, colons and "*" each become one underscore, and an underscore already in the name is
// doubled: in "C:\x_y.upd" the ":" and "\" give "C__", and "x_y" gives "x__y".
TEST(ModuleUpdateNamesTest, CachedDescriptorNamesAreMangled) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\x_y.upd", "C__x__y.upd"},
      {"sales.qel.upd", "sales.qel.upd"},
      {"lib\\a_b\\c*.dll", "lib_a__b_c_.dll"},
      {"lib/tools.so", "lib_tools.so"},
      {"__", "____"},
      {"", ""},
  };
  for (const auto& [name, mangled] : cases) EXPECT_EQ(MangledUpdateName(name), mangled) << name;
}

TEST(ModuleUpdateNamesTest, RemoteNamesLieUnderApps) {
  EXPECT_EQ(RemoteModuleName("sales.qel"), "apps\\sales.qel");
  EXPECT_EQ(RemoteModuleName("lib\\x.upd"), "apps\\lib\\x.upd");
  // With two leading backslashes "apps" goes between them; with a single one the prefix is simply
  // put in front, which leaves a double backslash.
  EXPECT_EQ(RemoteModuleName("\\\\share\\x.qel"), "\\apps\\share\\x.qel");
  EXPECT_EQ(RemoteModuleName("\\x.qel"), "apps\\\\x.qel");
}

TEST(ModuleUpdateNamesTest, MutexNamesAreCapitalsWithoutSeparators) {
  // The prefix "DMUPD_" is followed by the mangled name in capitals, with dots replaced too. The
  // leading "/" gives the second underscore, and "sales_1" becomes "SALES__1".
  EXPECT_EQ(UpdateMutexName("/opt/app/sales_1.qel"), "DMUPD__OPT_APP_SALES__1_QEL");
  EXPECT_EQ(UpdateMutexName("C:\\x.dll"), "DMUPD_C__X_DLL");
  // A path of 301 characters has to be shortened to fit 180, yet a longer path sharing all of
  // those characters must still get another mutex, and the same path the same one each time.
  const std::string long_name = "/" + std::string(300, 'a');
  const std::string mutex = UpdateMutexName(long_name);
  EXPECT_LE(mutex.size(), 180u);
  EXPECT_NE(mutex, UpdateMutexName(long_name + "b"));
  EXPECT_EQ(mutex, UpdateMutexName(long_name));
}

TEST(ModuleUpdateNamesTest, DescriptorNamesEndInUpd) {
  // The ending is compared without case, and the dot is part of it: ".upd" alone passes, "aupd"
  // does not.
  for (const char* name : {"a.upd", "A.UPD", "x\\y.Upd", ".upd"}) EXPECT_TRUE(IsDescriptorName(name)) << name;
  for (const char* name : {"upd", "a.up", "a.updx", "aupd", ""}) EXPECT_FALSE(IsDescriptorName(name)) << name;
}

TEST(ModuleUpdateNamesTest, NamesAreConfinedToTheBaseFolder) {
  testing::TempFolder base;
  fs::create_directories(base / "lib");
  // A link inside the base that leads out of it: "out/x" looks harmless as text, so refusing it
  // takes a look at the file system.
  fs::create_directory_symlink("/tmp", base / "out");
  struct Case {
    const char* name;
    const char* path;  // relative to the base; null: refused
  };
  // Both separators are accepted and come out as "/", and a folder such as "lib/new" need not
  // exist yet. Absolute names, drive letters, empty parts and "." or ".." parts are refused, even
  // where the ".." would lead back inside.
  const Case cases[] = {
      {"sales.qel", "sales.qel"},
      {"lib\\tools.so", "lib/tools.so"},
      {"lib/new/tools.so", "lib/new/tools.so"},
      {"_updcache\\x.upd", "_updcache/x.upd"},
      {"..\\evil", nullptr},
      {"../evil", nullptr},
      {"lib\\..\\..\\evil", nullptr},
      {"lib/./x", nullptr},
      {"/etc/passwd", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"C:\\windows\\x.dll", nullptr},
      {"lib//x", nullptr},
      {"", nullptr},
      {"out/x", nullptr},
      {"out\\..\\x", nullptr},
  };
  for (const auto& c : cases) {
    if (c.path) {
      EXPECT_EQ(ConfinedModulePath(base.Path(), c.name), base.Path() + c.path) << c.name;
    } else {
      EXPECT_THROW(ConfinedModulePath(base.Path(), c.name), EModuleUpdateError) << c.name;
    }
  }
}

TEST(ModuleUpdateNamesTest, DownloadAndDiffHeadersCarryTheCrc) {
  const std::string download = DownloadHeader(0xA1B2C3D4);
  ASSERT_EQ(download.size(), static_cast<std::size_t>(kDownloadHeaderSize));
  // The layout is "TMPD", four zero bytes and the CRC with its lowest byte first. The length 12 is
  // given because the literal contains zero bytes, where a plain conversion would stop.
  EXPECT_EQ(download, std::string("TMPD\0\0\0\0\xD4\xC3\xB2\xA1", 12));
  EXPECT_EQ(ParseDownloadHeader(download), 0xA1B2C3D4u);
  // Bytes after the header are ignored, so a whole file can be passed; one byte too few, another
  // mark or a non-zero fifth byte gives no value.
  EXPECT_EQ(ParseDownloadHeader(download + "more"), 0xA1B2C3D4u);
  EXPECT_EQ(ParseDownloadHeader(download.substr(0, 11)), std::nullopt);
  EXPECT_EQ(ParseDownloadHeader("TMPX" + download.substr(4)), std::nullopt);
  EXPECT_EQ(ParseDownloadHeader("TMPD\x01" + download.substr(5)), std::nullopt);

  const std::string diff = DiffHeader(7);
  ASSERT_EQ(diff.size(), static_cast<std::size_t>(kDiffHeaderSize));
  EXPECT_EQ(ParseDiffHeader(diff), 7u);
  // Only "UPDF" and its ending zero count; the filler may hold anything.
  std::string filled = diff;
  // Index 6 lies behind the ending zero at index 4, so the change is accepted. Below, "UPDFX"
  // overwrites index 4 itself and is refused.
  filled[6] = 'x';
  EXPECT_EQ(ParseDiffHeader(filled), 7u);
  EXPECT_EQ(ParseDiffHeader("UPDFX" + diff.substr(5)), std::nullopt);
  EXPECT_EQ(ParseDiffHeader(diff.substr(0, 15)), std::nullopt);
}

TEST(ModuleUpdateNamesTest, DescriptorCrcsAreDecimal) {
  // Signed and unsigned spellings of the same 32 bits are both read, so "-1" equals 4294967295.
  // The range therefore runs from -2147483648 to 4294967295, and one step beyond either end gives
  // no value.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"0", 0u},
      {"4294967295", 0xFFFFFFFFu},
      {"-1", 0xFFFFFFFFu},
      {"-2147483648", 0x80000000u},
      {" 12 ", 12u},
      {"4294967296", std::nullopt},
      {"-2147483649", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"$FF", std::nullopt},
  };
  for (const auto& [text, crc] : cases) EXPECT_EQ(ParseDescriptorCrc(text), crc) << text;
  EXPECT_EQ(DescriptorCrcText(0xFFFFFFFF), "4294967295");
  EXPECT_EQ(ParseDescriptorCrc(DescriptorCrcText(crc32("abc", 3))), crc32("abc", 3));
}

TEST(ModuleUpdateNamesTest, DosAgesRoundTripToTwoSeconds) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 1;
  local.tm_mday = 29;
  local.tm_hour = 13;
  local.tm_min = 45;
  local.tm_sec = 31;
  // Lets mktime work out whether daylight saving applies, so the test holds in whatever time zone
  // it runs.
  local.tm_isdst = -1;
  const int64_t seconds = std::mktime(&local);
  const int32_t age = DosFileAgeOf(seconds);
  // The upper half packs the years since 1980, the month and the day: 44, 2 and 29 give 0x585D.
  EXPECT_EQ(static_cast<uint32_t>(age) >> 16, ((2024u - 1980u) << 9) | (2u << 5) | 29u);
  // The lower half packs hours, minutes and half seconds, so 31 seconds are kept as 15 and come
  // back as 30, one less than went in.
  EXPECT_EQ(static_cast<uint32_t>(age) & 0xFFFF, (13u << 11) | (45u << 5) | 15u);
  EXPECT_EQ(UnixSecondsOfDosAge(age), seconds - 1);
  EXPECT_EQ(DosFileAgeOf(0), 0);  // before 1980
  EXPECT_EQ(UnixSecondsOfDosAge(0), std::nullopt);
  // 0x0021 is the valid date 1 January 1980, so it is the hour 24 that makes this age unreadable.
  EXPECT_EQ(UnixSecondsOfDosAge(static_cast<int32_t>(0x00210000u | (24u << 11))), std::nullopt);
}

}  // namespace
}  // namespace qel
