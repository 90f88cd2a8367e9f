// Which file a request path names: the web-applications folder by default, "doc" by its
// own prefix, and nothing for paths with NUL, backslashes or dot segments in any encoding,
// or whose file (links resolved) lies outside both folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "foundation/exception.h"
#include "foundation/json.h"
#include "foundation/scratch_folder.h"
#include "http/http_server_request.h"
#include "gateway/static_files.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Follows static files from the request path to the reply. MapUrlToFile is tested on text alone,
// with no file on disk; ResolveServedFile, GzipCacheCopy and ServeStaticFile get real files in a
// scratch folder of the test's own. The last tests cover the merging of JSON variants and the
// comparison of entity tags.
TEST(StaticFiles, RequestPathsMapIntoTheServedFolders) {
  struct Case {
    std::string path;
    const char* expected;
  };
  // An empty expectation means the path is refused. A served prefix is found whatever its case and
  // keeps its spelling, while "/files/transfer/a" has no served prefix and so lands below
  // files/web-apps. The query is cut off.
  const Case cases[] = {
      {"/", "files/web-apps/"},
      {"/index.html", "files/web-apps/index.html"},
      {"/app/x.js?v=1", "files/web-apps/app/x.js"},
      {"/Files/Web-Apps/a.css", "Files/Web-Apps/a.css"},
      {"/doc/sample/index.md", "doc/sample/index.md"},
      {"/files/transfer/a", "files/web-apps/files/transfer/a"},
      {"/api", "files/web-apps/api"},
      {"/../x", ""},
      {"/a/../../x", ""},
      {"/./x", ""},
      {"/%2e%2e/x", ""},
      {"/%2E%2e/x", ""},
      {"/..%5cx", ""},
      {"/a\\b", ""},
      {std::string("/a\0b", 4), ""},
  };
  // The path is a std::string and not a char pointer because the last case holds a NUL: with its
  // length of 4 it reaches the function whole, without it as "/a".
  for (const Case& c : cases) EXPECT_EQ(MapUrlToFile(c.path), c.expected) << c.path;
}

TEST(StaticFiles, OnlyFilesInsideTheServedFoldersResolve) {
  test::ScratchFolder scratch;
  const std::string folder = scratch.Path().string() + "/";
  fs::create_directories(folder + "files/web-apps/app");
  fs::create_directories(folder + "files/transfer");
  fs::create_directories(folder + "doc");
  for (const char* file : {"files/web-apps/app/a.js", "files/transfer/t.txt", "doc/d.md", "x.ini"})
    std::ofstream(folder + file) << "x";
  // Two links lead out of the served folders, one to a file and one to a folder, and the third
  // stays inside. The target decides, not the place of the link.
  fs::create_symlink(folder + "x.ini", folder + "files/web-apps/link.ini");
  fs::create_symlink(folder + "files/transfer", folder + "files/web-apps/t");
  fs::create_symlink(folder + "files/web-apps/app/a.js", folder + "files/web-apps/inside.js");
  // The answer is the canonical path, so the expectation goes through canonical as well; the
  // scratch folder may itself lie behind a link.
  EXPECT_EQ(ResolveServedFile(folder, "files/web-apps/app/a.js"),
            fs::canonical(folder + "files/web-apps/app/a.js").string());
  EXPECT_FALSE(ResolveServedFile(folder, "doc/d.md").empty());
  EXPECT_FALSE(ResolveServedFile(folder, "files/web-apps/inside.js").empty());
  // A missing file and an empty name give the same empty answer as a file outside, so a caller
  // can't tell these cases apart.
  for (const char* outside : {"files/transfer/t.txt", "x.ini", "files/web-apps/link.ini",
                              "files/web-apps/t/t.txt", "files/web-apps/missing", ""})
    EXPECT_EQ(ResolveServedFile(folder, outside), "") << outside;
}

TEST(StaticFiles, CompressedCopiesFollowTheFile) {
  test::ScratchFolder scratch;
  const std::string folder = scratch.Path().string() + "/";
  const std::string file = folder + "page.html";
  std::ofstream(file) << "<p>one</p>";
  const std::string copy = GzipCacheCopy(folder, file);
  ASSERT_FALSE(copy.empty());
  // The copy is named after the file's path, not its content. That is why the changed file below
  // gets the same copy name again and leaves no second copy behind.
  EXPECT_EQ(fs::path(copy).filename().string(), Sha256Hex("F|" + file) + ".html");
  struct stat info {};
  ASSERT_EQ(::stat((folder + "content_cache").c_str(), &info), 0);
  // The mask 077 picks the group's and others' bits: nobody but the owner may enter the cache
  // folder.
  EXPECT_EQ(info.st_mode & 077, 0u);
  const auto first_time = fs::last_write_time(copy);
  EXPECT_EQ(GzipCacheCopy(folder, file), copy);
  EXPECT_EQ(fs::last_write_time(copy), first_time) << "an unchanged file keeps its copy";
  // The copy bears the modification time of its source, not the time of the compression.
  EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(file));
  const std::string tag = FileEntityTag(file);
  std::ofstream(file) << "<p>two, longer</p>";
  // Both writes can fall within one tick of the file system's clock, so the time is moved on by
  // hand to make the change visible.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(3));
  EXPECT_EQ(GzipCacheCopy(folder, file), copy);
  EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(file)) << "a changed file is compressed again";
  EXPECT_NE(FileEntityTag(file), tag);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(StaticFiles, AJsonFileIsAnsweredWithItsVariantsMerged) {
  test::ScratchFolder scratch;
  const std::string folder = scratch.Path().string() + "/";
  fs::create_directories(folder + "files/web-apps");
  const std::string base = folder + "files/web-apps/menu";
  // The base file starts with a UTF-8 byte order mark, which must not upset the parsing.
  std::ofstream(base + ".json") << "\xEF\xBB\xBF{\"title\":\"a\",\"items\":[1],\"@fixed\":\"x\",\"deep\":{\"n\":1}}";
  std::ofstream(base + "!one.json") << "{\"title\":\"b\",\"items\":[2],\"@fixed\":\"y\",\"extra\":true}";
  std::ofstream(base + "!two.json") << "{\"title\":\"c\",\"items\":[3],\"deep\":{\"n\":2}}";
  // This name starts like a variant's but doesn't end in .json, so the list below leaves it out.
  std::ofstream(base + "!.txt") << "not a variant";
  // The order counts, since a later variant overrides an earlier one.
  EXPECT_EQ(JsonVariants(base + ".json"), (std::vector<std::string>{base + "!one.json", base + "!two.json"}));
  THttpServerRequest context;
  context.method = "GET";
  ASSERT_EQ(ServeStaticFile(context, folder, "/menu.json", "", true), 200);
  EXPECT_EQ(context.reply_content_type, "application/json");
  const std::unique_ptr<TJSONbase> merged = ParseJSON(context.reply_body);
  // Title goes from "a" over "b" to "c", as the last variant wins. Arrays are joined, giving 1 + 1
  // + 1 = 3 items, and objects are merged member by member. A name starting with @ keeps the
  // base's value, and a member the base lacks, such as extra, is dropped.
  EXPECT_EQ(merged->GetChild("title")->GetValue().AsString(), "c") << context.reply_body;
  EXPECT_EQ(merged->GetChild("items")->GetCount(), 3);
  EXPECT_EQ(merged->GetChild("@fixed")->GetValue().AsString(), "x");
  EXPECT_EQ(merged->GetChild("extra"), nullptr);
  EXPECT_EQ(merged->GetChild("deep")->GetChild("n")->GetValue().AsInt64(), 2);

  // Here title is an array where the base has a string; such a clash of kinds throws and gives no
  // half-merged answer.
  std::ofstream(base + "!zzz.json") << "{\"title\":[1]}";
  THttpServerRequest again;
  again.method = "GET";
  EXPECT_THROW(ServeStaticFile(again, folder, "/menu.json", "", true), Exception);
  // A file without variants goes out as a file.
  std::ofstream(folder + "files/web-apps/plain.json") << "{}";
  THttpServerRequest plain;
  plain.method = "GET";
  EXPECT_EQ(ServeStaticFile(plain, folder, "/plain.json", "", false), 200);
  EXPECT_EQ(plain.reply_content_type, kStaticFileContentType);
}

struct TagCase {
  const char* name;
  const char* header;
  bool matches;
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class EntityTagMatch : public ::testing::TestWithParam<TagCase> {};

// The tag looked for is 123|45 throughout; only the header varies.
TEST_P(EntityTagMatch, IfNoneMatchNamesTheTag) {
  EXPECT_EQ(EntityTagMatches(GetParam().header, "123|45"), GetParam().matches) << GetParam().header;
}

// Quotes and the weak mark W/ make no difference, and blanks around a list's comma are passed
// over. A quote that is opened but not closed matches nothing.
INSTANTIATE_TEST_SUITE_P(
    StaticFiles, EntityTagMatch,
    ::testing::Values(TagCase{"Quoted", "\"123|45\"", true}, TagCase{"Bare", "123|45", true},
                      TagCase{"Weak", "W/\"123|45\"", true},
                      TagCase{"InAList", "\"1|2\" , \"123|45\"", true}, TagCase{"Star", "*", true},
                      TagCase{"Other", "\"123|46\"", false}, TagCase{"Empty", "", false},
                      TagCase{"HalfQuoted", "\"123|45", false}),
    [](const ::testing::TestParamInfo<TagCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel
