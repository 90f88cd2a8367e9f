// The generation of a folder's universe documents grows at the first look after any change
// of a document, made by this process or another (a file copied over one in place with the
// same size included), and stays while nothing changed: what keeps loaded universes and
// their prepared queries between requests drops them on the next request after a change,
// never later, and keeps them otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "contract/file_watcher.h"
#include "foundation/scratch_folder.h"
#include "multidim/storage/meta_generation.h"
#include "multidim/storage/parsed_file_cache.h"

namespace qel::test {
namespace {

ino_t InodeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

struct Change {
  const char* label;
  std::function<void(const ScratchFolder&)> make;
  bool counts;
};

// Without a watch the folder's own stamp (its modification time) is compared too: a hidden
// file written and removed in it counts then, which costs a reload and loses nothing.
void ExpectEveryChangeSeenAtTheNextLookAndNothingElse(bool watched) {
  ScratchFolder folder;
  ASSERT_TRUE(folder.Valid());
  folder.WriteFile("customers.mdo", "<object caption=\"a\"/>");
  folder.WriteFile("sample.mdu", "<cube><objects/></cube>");
  const ScratchFolder elsewhere;
  const std::string source = elsewhere.WriteFile("copied.mdo", "<object caption=\"c\"/>");
  const std::string folder_path = folder.Path().string() + "/";
  const Change changes[] = {
      {"NothingChanged", [](const ScratchFolder&) {}, false},
      {"ADocumentRead", [](const ScratchFolder& f) { (void)ReadFileBytes(f / "customers.mdo"); }, false},
      {"OverwrittenInPlaceWithTheSameSize",
       [](const ScratchFolder& f) {
         const ino_t before = InodeOf(f / "customers.mdo");
         f.WriteFile("customers.mdo", "<object caption=\"b\"/>");
         EXPECT_EQ(InodeOf(f / "customers.mdo"), before);
       },
       true},
      {"CopiedOverInPlaceByAnotherProcess",
       [&source](const ScratchFolder& f) {
         const ino_t before = InodeOf(f / "customers.mdo");
         ASSERT_EQ(std::system(("cp '" + source + "' '" + f / "customers.mdo" + "'").c_str()), 0);
         EXPECT_EQ(InodeOf(f / "customers.mdo"), before);
       },
       true},
      {"AppendedTo", [](const ScratchFolder& f) { f.WriteFile("sample.mdu", "<cube><objects/></cube>\n"); }, true},
      {"Added", [](const ScratchFolder& f) { f.WriteFile("orders.mdo", "<object/>"); }, true},
      {"Removed", [](const ScratchFolder& f) { std::filesystem::remove(f / "orders.mdo"); }, true},
      {"ReplacedThroughATemporaryFile",
       [](const ScratchFolder& f) {
         f.WriteFile(".customers.mdo.tmp", "<object caption=\"d\"/>");
         std::filesystem::rename(f / ".customers.mdo.tmp", f / "customers.mdo");
       },
       true},
      {"CountedAsWrittenThroughTheMethods",
       [&folder_path](const ScratchFolder&) { NoteMetaDocumentWritten(folder_path); }, true},
      {"ModeChanged",
       [](const ScratchFolder& f) {
         std::filesystem::permissions(f / "sample.mdu", std::filesystem::perms::owner_exec,
                                      std::filesystem::perm_options::add);
       },
       true},
      {"AHiddenTemporaryFileAloneWrittenAndRemoved",
       [](const ScratchFolder& f) {
         f.WriteFile(".sample.mdu.tmp", "<cube/>");
         std::filesystem::remove(f / ".sample.mdu.tmp");
       },
       false},
  };
  int64_t seen = MetaDocumentsGeneration(folder_path);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.label);
    change.make(folder);
    const int64_t now = MetaDocumentsGeneration(folder_path);
    const bool folder_touched = std::string(change.label) == "AHiddenTemporaryFileAloneWrittenAndRemoved";
    EXPECT_EQ(now != seen, change.counts || (!watched && folder_touched));
    EXPECT_EQ(MetaDocumentsGeneration(folder_path), now);
    seen = now;
  }
  CacheClear();
}

TEST(MetaDocumentsGenerationTest, EveryChangeOfADocumentIsSeenAtTheNextLookAndNothingElse) {
  ExpectEveryChangeSeenAtTheNextLookAndNothingElse(true);
}

// No watch can be set (the user's inotify watches used up): the folder is compared at
// every look, and sees the same changes.
TEST(MetaDocumentsGenerationTest, WithoutAWatchEveryChangeIsSeenAllTheSame) {
  SetFileWatchFault("watch");
  ExpectEveryChangeSeenAtTheNextLookAndNothingElse(false);
  SetFileWatchFault("");
}

// A folder replaced by another of the same name is looked at anew: its change counts, and
// so does a later change of a document in it. A document that is a link is followed to its
// target: a change of the target, outside the folder, counts too.
TEST(MetaDocumentsGenerationTest, AReplacedFolderAndALinkedDocumentAreFollowed) {
  ScratchFolder parent;
  ASSERT_TRUE(parent.Valid());
  const std::string folder = parent / "mdmeta";
  std::filesystem::create_directory(folder);
  parent.WriteFile("mdmeta/sample.mdu", "<cube><objects/></cube>");
  const std::string folder_path = folder + "/";
  int64_t seen = MetaDocumentsGeneration(folder_path);

  std::filesystem::rename(folder, parent / "old");
  std::filesystem::create_directory(folder);
  parent.WriteFile("mdmeta/sample.mdu", "<cube><objects/></cube>");
  int64_t now = MetaDocumentsGeneration(folder_path);
  EXPECT_NE(now, seen);
  seen = now;
  parent.WriteFile("mdmeta/sample.mdu", "<cube><objects></objects></cube>");
  now = MetaDocumentsGeneration(folder_path);
  EXPECT_NE(now, seen);
  seen = now;
  // The old folder's changes are no longer this folder's.
  parent.WriteFile("old/sample.mdu", "<cube/>");
  EXPECT_EQ(MetaDocumentsGeneration(folder_path), seen);

  const std::string target = parent.WriteFile("target.mdo", "<object caption=\"a\"/>");
  std::filesystem::create_symlink(target, folder + "/linked.mdo");
  now = MetaDocumentsGeneration(folder_path);
  EXPECT_NE(now, seen);
  seen = now;
  parent.WriteFile("target.mdo", "<object caption=\"b\"/>");
  now = MetaDocumentsGeneration(folder_path);
  EXPECT_NE(now, seen);
  EXPECT_EQ(MetaDocumentsGeneration(folder_path), now);
  CacheClear();
}

// A document that is a second name of a file elsewhere changes when the file is written
// through its other name, which no watch of the folder sees: whether the link was there at
// the first look or came after it, such a write counts.
TEST(MetaDocumentsGenerationTest, ADocumentHardLinkedFromElsewhereIsFollowed) {
  for (const bool linked_first : {true, false}) {
    SCOPED_TRACE(linked_first ? "linked before the first look" : "linked after it");
    ScratchFolder parent;
    ASSERT_TRUE(parent.Valid());
    const std::string folder = parent / "mdmeta";
    std::filesystem::create_directory(folder);
    parent.WriteFile("mdmeta/sample.mdu", "<cube><objects/></cube>");
    const std::string other = parent.WriteFile("other.mdo", "<object caption=\"a\"/>");
    const std::string folder_path = folder + "/";
    const auto link = [&] { std::filesystem::create_hard_link(other, folder + "/linked.mdo"); };
    if (linked_first) link();
    int64_t seen = MetaDocumentsGeneration(folder_path);
    if (!linked_first) {
      link();
      const int64_t now = MetaDocumentsGeneration(folder_path);
      EXPECT_NE(now, seen);
      seen = now;
    }
    const ino_t inode = InodeOf(other);
    parent.WriteFile("other.mdo", "<object caption=\"b\"/>");
    ASSERT_EQ(InodeOf(folder + "/linked.mdo"), inode) << "written in place, through the other name";
    const int64_t now = MetaDocumentsGeneration(folder_path);
    EXPECT_NE(now, seen);
    EXPECT_EQ(MetaDocumentsGeneration(folder_path), now);
  }
  CacheClear();
}

}  // namespace
}  // namespace qel::test
