/*
 * Drives an INI reader and writer through real files in a scratch folder. The reading tests load
 * one shared sample whose awkward lines come back in later expectations. The save test fills an
 * object, calls UpdateFile, compares the bytes on disk and then reads them through a second
 * object. Integer conversion is checked apart, through a static function that needs no file.
 */
#include "platform/ini_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/temp_folder.h"

namespace qel::platform {
namespace {

using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// Deliberately awkward: a byte order mark, mixed line ends, a key before the first header, and a
// second header for the same section in other case with inner blanks. The byte 0xE9 is not valid
// UTF-8 on its own and must still come through unchanged.
constexpr char kSample[] =
    "\xEF\xBB\xBF; settings\r\n"
    "orphan=1\r\n"
    "[SERVER]\r\n"
    "log_level = 3\r\n"
    "Name = \"  quoted  \"\r\n"
    "single='x'\r\n"
    "mixed=\"x'\n"
    "empty=\n"
    "dup=first\n"
    "dup=second\n"
    "noequals\n"
    "  ;key=comment\n"
    "hex=0x10\n"
    "word=yes\n"
    "[ server ]\n"
    "extra=\xE9\n"
    "DUP=third\n"
    "[Other]\n"
    "  spaced  =  value with spaces  \n";

class IniFileTest : public ::testing::Test {
 protected:
  IniFile Load(const std::string& text) {
    WriteFile(folder_ / "settings.ini", text);
    return IniFile(folder_ / "settings.ini");
  }
  // GoogleTest builds a new fixture for each test, so no file is carried over, and the folder
  // outlives the IniFile objects local to a test body.
  TempFolder folder_;
};

TEST_F(IniFileTest, ReadsStringsWithoutRegardToCase) {
  const IniFile ini = Load(kSample);
  EXPECT_TRUE(ini.Exists());
  // A nullopt row means the key must count as absent and give the caller's default. That differs
  // from "empty", which exists and reads as an empty string. Quotes are stripped only as a
  // matching pair, so "mixed" keeps both of its marks, and of repeated keys the first one counts.
  const struct {
    const char* section;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"SERVER", "log_level", "3"},  {"server", "LOG_LEVEL", "3"},
      {"SERVER", "name", "  quoted  "}, {"SERVER", "single", "x"},
      {"SERVER", "mixed", "\"x'"},   {"SERVER", "empty", ""},
      {"SERVER", "dup", "first"},    {"SERVER", "extra", "\xE9"},
      {"OTHER", "spaced", "value with spaces"},
      {"SERVER", "orphan", std::nullopt}, {"SERVER", "noequals", std::nullopt},
      {"SERVER", ";key", std::nullopt},   {"Missing", "log_level", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini.ValueExists(c.section, c.key), c.value.has_value()) << c.key;
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.value.value_or("<default>"))
        << c.section << "/" << c.key;
  }
}

TEST_F(IniFileTest, RawValuesKeepTheirQuotes) {
  IniFile ini = Load(kSample);
  const struct {
    const char* key;
    const char* raw;
  } cases[] = {
      {"name", "\"  quoted  \""}, {"single", "'x'"}, {"log_level", "3"},
      {"empty", ""},               {"dup", "first"},  {"missing", "<default>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ini.ReadRawString("SERVER", c.key, "<default>"), c.raw) << c.key;
  // Blanks around a bare value are trimmed on reading, so a padded value is stored inside double
  // quotes, while "plain" below is stored as it is.
  ini.WriteString("SERVER", "name", " padded ");
  EXPECT_EQ(ini.ReadRawString("SERVER", "name", ""), "\" padded \"");
  ini.WriteString("SERVER", "fresh", "plain");
  EXPECT_EQ(ini.ReadRawString("SERVER", "fresh", ""), "plain");
}

TEST_F(IniFileTest, ListsSectionsAndKeysInFileOrder) {
  const IniFile ini = Load(kSample);
  EXPECT_TRUE(ini.SectionExists("server"));
  EXPECT_FALSE(ini.SectionExists("orphan"));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"SERVER", "Other"}));
  // A repeated key is listed once, at its first place. The second header adds to the same section,
  // so "extra" comes last and DUP adds nothing; the line without an equals sign and the comment
  // are not keys.
  EXPECT_EQ(ini.ReadSection("Server"),
            (std::vector<std::string>{"log_level", "Name", "single", "mixed", "empty", "dup",
                                      "hex", "word", "extra"}));
  EXPECT_EQ(ini.ReadSectionValues("other"),
            (std::vector<std::pair<std::string, std::string>>{{"spaced", "value with spaces"}}));
  EXPECT_TRUE(ini.ReadSection("missing").empty());
}

TEST_F(IniFileTest, ReadsIntegersAndBooleans) {
  const IniFile ini = Load(kSample);
  EXPECT_EQ(ini.ReadInteger("SERVER", "log_level", 9), 3);
  EXPECT_EQ(ini.ReadInteger("SERVER", "hex", 9), 16);
  EXPECT_EQ(ini.ReadInteger("SERVER", "word", 9), 9);
  EXPECT_EQ(ini.ReadInteger("SERVER", "empty", 9), 9);
  EXPECT_EQ(ini.ReadInteger("SERVER", "missing", 9), 9);
  EXPECT_TRUE(ini.ReadBool("SERVER", "log_level", false));
  // "yes" is not a number, so the default comes back; asking with false and then true shows that
  // the text itself decides nothing.
  EXPECT_FALSE(ini.ReadBool("SERVER", "word", false));
  EXPECT_TRUE(ini.ReadBool("SERVER", "word", true));
  EXPECT_TRUE(ini.ReadBool("SERVER", "missing", true));
}

TEST_F(IniFileTest, MissingFileReadsAsEmpty) {
  const IniFile ini(folder_ / "absent.ini");
  EXPECT_FALSE(ini.Exists());
  EXPECT_FALSE(ini.SectionExists("SERVER"));
  EXPECT_EQ(ini.ReadString("SERVER", "x", "d"), "d");
  EXPECT_EQ(ini.ReadInteger("SERVER", "x", 5), 5);
}

// Decimal texts must fit int32_t, but hexadecimal ones may use all 32 bits and wrap: $FFFFFFFF is
// 4294967295, less 4294967296 gives -1. $100000000 needs a 33rd bit and is refused. The whole text
// must be a number, so a leading blank, a trailing letter or a prefix without digits gives
// nullopt.
TEST(IniFileParseInteger, ConvertsTheSystemsIntegerTexts) {
  const struct {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"007", 7},
      {"0x10", 16},
      {"0X1f", 31},
      {"$10", 16},
      {"$ff", 255},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"0x80000000", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"65537", 65537},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999", std::nullopt},
      {"$100000000", std::nullopt},
      {"yes", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"1.5", std::nullopt},
      {"0x", std::nullopt},
      {"$", std::nullopt},
      {"-", std::nullopt},
      {"0xg", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(IniFile::ParseInteger(c.text), c.value) << c.text;
}

TEST_F(IniFileTest, WritesTheWholeFileOwnerOnly) {
  IniFile ini(folder_ / "new.ini");
  ini.WriteString("S", "k", "v");
  ini.WriteInteger("S", "n", -5);
  ini.WriteBool("S", "b", true);
  ini.WriteString("T", "pad", " x ");
  // Reading strips one pair of quotes, so a value that already has a pair must be stored with a
  // second one: "q" goes out as ""q"" and comes back as "q".
  ini.WriteString("T", "quoted", "\"q\"");
  ini.WriteString("s", "K", "w");  // same key, other case: value replaced, name kept
  // A section without keys is still saved, which lets SectionExists find it after the reload.
  ini.AddSection("Empty");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(folder_ / "new.ini"),
            "[S]\r\nk=w\r\nn=-5\r\nb=1\r\n\r\n"
            "[T]\r\npad=\" x \"\r\nquoted=\"\"q\"\"\r\n\r\n"
            "[Empty]\r\n\r\n");
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "new.ini").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits; 0600 lets the
  // owner read and write and gives others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const IniFile back(folder_ / "new.ini");
  EXPECT_EQ(back.ReadString("T", "pad", ""), " x ");
  EXPECT_EQ(back.ReadString("T", "quoted", ""), "\"q\"");
  EXPECT_EQ(back.ReadInteger("S", "n", 0), -5);
  EXPECT_TRUE(back.SectionExists("Empty"));
}

// Names given in another case than the file's must still hit the key and the section, and the
// neighbouring key "name" must survive.
TEST_F(IniFileTest, DeletesKeysAndSections) {
  IniFile ini = Load(kSample);
  ini.DeleteKey("server", "LOG_LEVEL");
  ini.EraseSection("other");
  EXPECT_FALSE(ini.ValueExists("SERVER", "log_level"));
  EXPECT_TRUE(ini.ValueExists("SERVER", "name"));
  EXPECT_FALSE(ini.SectionExists("Other"));
}

// Text that would read back as something else must be refused when it is written: a line break
// would begin a new line, ";x" would turn into a comment, and the blank before "a" would be
// trimmed away.
TEST_F(IniFileTest, RefusesWhatTheFormCannotHold) {
  IniFile ini(folder_ / "bad.ini");
  const struct {
    const char* section;
    const char* key;
    // A std::string because one row holds a zero byte: its length of 3 keeps x, 0 and y, where a C
    // string would end after x.
    std::string value;
  } cases[] = {
      {"S", "a=b", "v"}, {"S", "", "v"},      {"S", "[x", "v"},  {"S", ";x", "v"},
      {"S", " a", "v"},  {"S", "a\nb", "v"},  {"S", "a", "x\ny"}, {"S", "a", "x\ry"},
      {"S", "a", std::string("x\0y", 3)},     {"a]b", "a", "v"}, {"S\n", "a", "v"},
  };
  for (const auto& c : cases)
    EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), std::invalid_argument) << c.key;
  // A refused write must not leave its section behind, even where the section name was fine and
  // only the key or value was bad.
  EXPECT_TRUE(ini.ReadSections().empty());
}

}  // namespace
}  // namespace qel::platform
