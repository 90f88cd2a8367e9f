/*
 * Checks a lookup that ignores case against three spellings of one name, so it needs a file system
 * that tells case apart.
 */
#include "platform/file_lookup.h"

#include <gtest/gtest.h>

#include "platform/temp_folder.h"

namespace qel::platform {
namespace {

using testing::TempFolder;
using testing::WriteFile;

TEST(FindEntryNoCase, PrefersTheExactNameThenTheFirstMatchInNameOrder) {
  TempFolder folder;
  WriteFile(folder / "Settings.INI", "a");
  WriteFile(folder / "settings.ini", "b");
  WriteFile(folder / "SETTINGS.ini", "c");
  EXPECT_EQ(FindEntryNoCase(folder.Path(), "settings.ini"), folder / "settings.ini");
  // No entry has this spelling, so byte order decides: after the shared S, 'E' (0x45) sorts before
  // 'e' (0x65).
  EXPECT_EQ(FindEntryNoCase(folder.Path(), "SeTTings.Ini"), folder / "SETTINGS.ini");
  EXPECT_EQ(FindEntryNoCase(folder.Path(), "other.ini"), std::nullopt);
  EXPECT_EQ(FindEntryNoCase(folder / "missing/", "settings.ini"), std::nullopt);
}

}  // namespace
}  // namespace qel::platform
