/*
 * Builds whole library files as byte strings, reads them back through ReadIndex and compares the
 * fields, then writes entries and compares the stream byte for byte. V1Library and V2Library are
 * the shared vectors: the read tests expect their values, the write test expects or adapts their
 * bytes, and the damage tests patch them at fixed offsets. Those offsets are absolute, so changing
 * the length of anything in a builder also moves the positions patched further down.
 */
#include "contract/intf_index.h"

#include <gtest/gtest.h>

#include "library_bytes.h"

namespace qel {
namespace {

using testing::ErrorOf;
using testing::Hex;
using testing::kAssertionText;
using testing::kCorruptText;
using testing::Le16;
using testing::Le32;

// A field of the given width: a length byte, the text, zeros.
std::string Counted(const std::string& text, std::size_t width) {
  // The text has to be shorter than the width, because the resize would otherwise cut it while the
  // length byte still claims the full size. "Obj.Met" in 59 bytes becomes 07, seven letters and 51
  // zeros.
  std::string b(1, static_cast<char>(text.size()));
  b += text;
  b.resize(width, '\0');
  return b;
}

// Index V1 of format version 35, one entry, laid out from the table: name in 1 + 58
// bytes, deletion mark at 59, type at 60, three reserved, header offset at 64.
std::string V1Library() {
  // Eight header bytes and four data bytes put the entry at 12, the value stored in the last four
  // bytes. The entry takes 59 + 5 + 4 = 68 bytes, so the file is 84 bytes long.
  std::string file = Hex("56 4f 58 33 35 00 01 00");
  file += "....";  // interface data, not looked at by the index
  file += Counted("Obj.Met", 59) + Hex("01 06 00 00 00") + Le32(8);
  file += Le32(12);
  return file;
}

// Index V2 of format version 37: a string table of two 256-byte entries at 8, its start
// at 520, entries from 524 (139 bytes: name in 1 + 127, kind at 128, mark at 129, type
// at 130, offset at 131, string index at 135, version at 137), their start at the end.
std::string V2Library() {
  std::string file = Hex("56 4f 58 33 37 00 02 00");
  file += Counted("[read]", 256) + Counted("base.obj.get", 256);
  file += Le32(8);
  // String index 0xFFFF stands for no target, while the 1 in the next entry picks the second
  // string of the table.
  file += Counted("a.get", 128) + Hex("00 00 06") + Le32(0x01020304) + Le16(0xFFFF) + Le16(7);
  file += Counted("b.ext", 128) + Hex("02 01 01") + Le32(8) + Le16(1) + Le16(0x0203);
  file += Le32(524);
  return file;
}

// The stream dies on return, so the index must own what it has read. Exceptions from Read pass
// through, which the ErrorOf checks rely on.
TQELIntfIndex ReadIndex(const std::string& bytes) {
  TMemoryStream file;
  testing::Load(file, bytes);
  TQELIntfIndex index;
  index.Read(file);
  return index;
}

// A V1 entry has no bytes for kind, target or version, so the reader has to supply 0, an empty
// string and 0xFFFF.
TEST(IntfIndex, ReadsV1EntriesWithNoTargetAndNoVersion) {
  const TQELIntfIndex index = ReadIndex(V1Library());
  EXPECT_EQ(index.FormatVersion(), 35);
  EXPECT_EQ(index.IndexKind(), 1);
  ASSERT_EQ(index.Entries().size(), 1u);
  const TQELIntfIndexEntry& e = index.Entries()[0];
  EXPECT_EQ(e.name, "Obj.Met");
  EXPECT_TRUE(e.deleted);
  EXPECT_EQ(e.contract_type, 6);
  EXPECT_EQ(e.header_offset, 8);
  EXPECT_EQ(e.extension_kind, 0);
  EXPECT_EQ(e.extension_target, "");
  EXPECT_EQ(e.version, 0xFFFF);
}

// The offset 0x01020304 has four different bytes, so a wrong byte order would show. It also lies
// far beyond the end of this small file and is still returned as stored.
TEST(IntfIndex, ReadsV2EntriesAndTheStringTable) {
  const TQELIntfIndex index = ReadIndex(V2Library());
  EXPECT_EQ(index.IndexKind(), 2);
  EXPECT_EQ(index.Strings(), (std::vector<std::string>{"[read]", "base.obj.get"}));
  ASSERT_EQ(index.Entries().size(), 2u);
  const TQELIntfIndexEntry& a = index.Entries()[0];
  EXPECT_EQ(a.name, "a.get");
  EXPECT_FALSE(a.deleted);
  EXPECT_EQ(a.contract_type, 6);
  EXPECT_EQ(a.header_offset, 0x01020304);
  EXPECT_EQ(a.extension_target, "");  // string index 0xFFFF: none
  EXPECT_EQ(a.version, 7);
  const TQELIntfIndexEntry& b = index.Entries()[1];
  EXPECT_EQ(b.extension_kind, 2);
  EXPECT_TRUE(b.deleted);
  EXPECT_EQ(b.contract_type, 1);
  EXPECT_EQ(b.extension_target, "base.obj.get");
  EXPECT_EQ(b.version, 0x0203);
}

TEST(IntfIndex, WritesTheLayoutsByteForByte) {
  std::vector<TQELIntfIndexEntry> v1(1);
  v1[0].name = "Obj.Met";
  v1[0].deleted = true;
  v1[0].contract_type = 6;
  v1[0].header_offset = 8;
  TMemoryStream file;
  // Load leaves the position at 0, so the seek to the end is needed before Write appends the
  // entries. The index start it stores, 12, is the length of what was already there.
  const std::string head = V1Library().substr(0, 12);
  testing::Load(file, head);
  file.Seek(0, SeekOrigin::kEnd);
  TQELIntfIndex::Write(file, v1, 35);
  EXPECT_EQ(file.ToString(), V1Library());

  std::vector<TQELIntfIndexEntry> v2(2);
  v2[0].name = "a.get";
  v2[0].contract_type = 6;
  v2[0].header_offset = 0x01020304;
  v2[0].version = 7;
  v2[1].name = "b.ext";
  v2[1].extension_kind = 2;
  v2[1].deleted = true;
  v2[1].contract_type = 1;
  v2[1].header_offset = 8;
  v2[1].extension_target = "base.obj.get";
  v2[1].version = 0x0203;
  // The writer stores only the targets it uses, so the expected table lacks "[read]".
  std::string expected = Hex("56 4f 58 33 37 00 02 00") + Counted("base.obj.get", 256) + Le32(8);
  // With a single stored string, the second entry's index is 0 here, not the 1 it has in
  // V2Library.
  expected += Counted("a.get", 128) + Hex("00 00 06") + Le32(0x01020304) + Le16(0xFFFF) + Le16(7);
  expected += Counted("b.ext", 128) + Hex("02 01 01") + Le32(8) + Le16(0) + Le16(0x0203);
  // Entries start after the header, one table string and the table offset: 8 + 256 + 4 = 268.
  expected += Le32(268);
  testing::Load(file, expected.substr(0, 8));
  file.Seek(0, SeekOrigin::kEnd);
  TQELIntfIndex::Write(file, v2, 37);
  EXPECT_EQ(file.ToString(), expected);
  EXPECT_EQ(ReadIndex(expected).Entries()[1].extension_target, "base.obj.get");
}

TEST(IntfIndex, RefusesNamesThatDoNotFit) {
  std::vector<TQELIntfIndexEntry> entries(1);
  // 59 is one more than a V1 name can hold, and 127 is exactly the V2 limit, which version 36
  // already gets.
  entries[0].name = std::string(59, 'x');
  TMemoryStream file;
  EXPECT_EQ(ErrorOf([&] { TQELIntfIndex::Write(file, entries, 35); }),
            "Name too long for the library index: " + entries[0].name);
  entries[0].name = std::string(127, 'x');
  EXPECT_EQ(ErrorOf([&] { TQELIntfIndex::Write(file, entries, 36); }), "");
}

TEST(IntfIndex, AnEmptyLibraryHasNoEntries) {
  // With no entries the index start points at its own field: 8 for V1, and 12 for V2, where the
  // table offset comes first.
  EXPECT_TRUE(ReadIndex(Hex("56 4f 58 33 35 00 00 00") + Le32(8)).Entries().empty());
  EXPECT_TRUE(ReadIndex(Hex("56 4f 58 33 37 00 00 00") + Le32(8) + Le32(12)).Entries().empty());
}

TEST(IntfIndex, AStringIndexBeyondTheTableIsAnAssertion) {
  std::string file = V2Library();
  // Patches the string index of the second entry. The table has indexes 0 and 1, so 2 is the first
  // one past its end.
  file.replace(524 + 139 + 135, 2, Le16(2));
  EXPECT_EQ(ErrorOf([&] { ReadIndex(file); }), kAssertionText);
}

TEST(IntfIndex, DamagedIndexesAreCorruptFiles) {
  const std::string v1 = V1Library();
  const std::string v2 = V2Library();
  // Takes the file by value and replaces equally many bytes, so each case starts from an undamaged
  // copy and later offsets stay put.
  auto with = [](std::string file, std::size_t at, const std::string& bytes) {
    return file.replace(at, bytes.size(), bytes);
  };
  // Values sit close to the limits: 3b is a length of 59, 80 is 128, and 0xFFFFFFF0 is -16 when
  // read as signed. Index start 10 leaves two bytes after the header where the table offset needs
  // four.
  const std::pair<const char*, std::string> cases[] = {
      {"shorter than header and offset", v1.substr(0, 11)},
      {"index start beyond the file", with(v1, v1.size() - 4, Le32(1000))},
      {"index start inside the header", with(v1, v1.size() - 4, Le32(4))},
      {"negative index start", with(v1, v1.size() - 4, Le32(0xFFFFFFF0))},
      {"V1 name longer than 58", with(v1, 12, Hex("3b"))},
      {"V2 name longer than 127", with(v2, 524, Hex("80"))},
      {"table start beyond the entries", with(v2, 520, Le32(600))},
      {"table start inside the header", with(v2, 520, Le32(2))},
      {"V2 index start without room for the table offset", with(v2, v2.size() - 4, Le32(10))},
      {"version no number", with(v1, 3, "x")},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(ErrorOf([&] { ReadIndex(bytes); }), kCorruptText) << name;
  }
}

}  // namespace
}  // namespace qel
