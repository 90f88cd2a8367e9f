/*
 * Checks the two steps that keep a requested name inside a folder. PlainRelativeName judges the
 * text alone and turns backslashes into slashes; ConfinedPath also looks at the disk, so a plain
 * name that leads out through a symbolic link is refused too. Both answer nullopt for a refusal.
 */
#include "foundation/confined_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/scratch_folder.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

TEST(PlainRelativeName, KeepsPlainNamesAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::optional<std::string> plain;
  };
  const Case cases[] = {
      {"a.upd", "a.upd"},
      {"apps\\lib.qel", "apps/lib.qel"},
      {"apps/sub/x..y", "apps/sub/x..y"},
      {"", std::nullopt},
      {"../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"apps/../../x", std::nullopt},
      {"./x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\\\host\\share", std::nullopt},
      {"C:\\x", std::nullopt},
      {"a//b", std::nullopt},
      {"a/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainRelativeName(c.name), c.plain) << c.name;
  // The explicit length keeps the zero byte in the string; a plain literal would end at "a".
  EXPECT_EQ(PlainRelativeName(std::string("a\0b", 3)), std::nullopt);
}

TEST(ConfinedPath, FollowsLinksToTheirRealPlace) {
  test::ScratchFolder scratch;
  const fs::path base = fs::path(scratch.Path()) / "files";
  const fs::path outside = fs::path(scratch.Path()) / "outside";
  fs::create_directories(base / "apps");
  fs::create_directories(outside);
  std::ofstream(base / "apps" / "a.qel") << "a";
  std::ofstream(outside / "secret") << "s";
  fs::create_symlink(outside, base / "out");
  fs::create_symlink(outside / "secret", base / "secret_link");
  fs::create_symlink(base / "apps" / "a.qel", base / "inner_link");
  const std::string folder = base.string() + "/";
  EXPECT_EQ(ConfinedPath(folder, "apps\\a.qel"), folder + "apps/a.qel");
  // Neither the file nor its folder has to exist yet.
  EXPECT_EQ(ConfinedPath(folder, "apps/new/b.qel"), folder + "apps/new/b.qel");
  // The answer keeps the link's own path instead of the target it resolves to.
  EXPECT_EQ(ConfinedPath(folder, "inner_link"), folder + "inner_link");
  EXPECT_EQ(ConfinedPath(folder, "out/secret"), std::nullopt);
  // The file is missing, but its existing parent already resolves outside the folder.
  EXPECT_EQ(ConfinedPath(folder, "out/new"), std::nullopt);
  EXPECT_EQ(ConfinedPath(folder, "secret_link"), std::nullopt);
  EXPECT_EQ(ConfinedPath(folder, "../outside/secret"), std::nullopt);
}

}  // namespace
}  // namespace qel
