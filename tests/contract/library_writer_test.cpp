/*
 * Checks library files from both ends: bytes worked out by hand are compared with what
 * TQELLibraryWriter saves, and saved libraries are read back through TQELIntfIndex and
 * TQELIntfReader. Reading follows one path: the index gives an interface's header offset,
 * ReadHeader at that offset gives the header and the body offset, and OpenBody at that offset
 * gives the body bytes. The round trip and the handle stream test go through real files in the
 * temporary folder, while the others save to a string. Version 37 is pinned to the byte, older
 * versions mainly by reading back.
 */
#include "contract/library_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "library_bytes.h"
#include "stream/handle_read_stream.h"
#include "contract/intf_index.h"
#include "contract/intf_reader.h"
#include "stream/temp_folder_fixture.h"

namespace qel {
namespace {

using testing::ErrorOf;
using testing::Hex;
using testing::kCorruptText;
using testing::Le16;
using testing::Le32;

// One interface "o.m" of type 6, version 1, everything else empty, in stored blocks.
// Header data: o, m, command (4-byte length), description, three counts, type, version,
// two option bytes, header text, runs-locally, result structure name: 25 bytes.
std::string HandMadeLibrary() {
  // Names carry a length byte: 01 6f is "o" and 01 6d is "m". The 06 is the contract type and the
  // Le16(1) behind it the version, the two values the writer test sets.
  const std::string header = Hex("01 6f 01 6d") + Le32(0) + Hex("00") + Le16(0) + Le16(0) +
                             Le16(0) + Hex("06") + Le16(1) + Hex("01 00") + Le16(0) + Hex("00") +
                             Le16(0);
  std::string file = Hex("56 4f 58 33 37 00 01 00");
  // 26 counts the 80 mark and the 25 header bytes, and the zero length ends the chain of blocks.
  // With 8 bytes in front and 2 + 26 + 2 here, the body's zero length sits at 38 and the string
  // table at 40.
  file += Le16(26) + Hex("80") + header + Le16(0);  // header blocks
  file += Le16(0);                                  // body: no blocks
  file += Le32(40);                                 // empty string table at 40
  // The name field has a fixed width of 128 bytes: the length 3, the text, then zero padding.
  std::string entry(1, '\x03');
  entry += "o.m";
  entry.resize(128, '\0');
  // Le32(8) is the header offset, directly behind the 8 opening bytes; the last Le16(1) repeats
  // the interface version.
  file += entry + Hex("00 00 06") + Le32(8) + Le16(0xFFFF) + Le16(1);
  // The file closes with the offset of the first index entry: the table at 40 takes 4 bytes, so
  // 44.
  file += Le32(44);
  return file;
}

TEST(LibraryWriter, WritesTheCurrentFormatByteForByte) {
  TQELLibraryWriter writer;
  // Stored blocks keep the expected bytes free of whatever a compressor would produce.
  writer.SetCompressed(false);
  TQELLibraryEntry& e = writer.AddInterface("o", "m");
  e.header.contract_type = 6;
  e.header.version = 1;
  EXPECT_EQ(writer.SaveToString(), HandMadeLibrary());
}

class LibraryFileTest : public testing::TempFolderTest {
 protected:
  std::string PathOf(const std::string& name) const { return (base_ / name).string(); }

  // Writes a library of three interfaces (two objects) with bodies and reads it back.
  void RoundTrip(int version, bool compressed, bool split) {
    // The trace names the combination in each failure message. A failed ASSERT leaves only this
    // function, so the caller's loops still run the remaining combinations.
    SCOPED_TRACE("version " + std::to_string(version) + (compressed ? " compressed" : " stored") +
                 (split ? " split" : ""));
    TQELLibraryWriter writer(version);
    writer.SetCompressed(compressed);
    writer.SetSplit(split);
    // A long, an empty and a short body; the empty one must not shift the offsets of the interface
    // after it.
    const std::string bodies[] = {std::string(3000, 'b'), "", "xyz"};
    const char* names[][2] = {{"clientes", "listar"}, {"clientes", "gravar"}, {"pedidos", "ler"}};
    for (int i = 0; i < 3; ++i) {
      TQELLibraryEntry& e = writer.AddInterface(names[i][0], names[i][1]);
      e.header.command_text = "select " + std::to_string(i);
      e.header.description = "desc " + std::to_string(i);
      e.header.contract_type = static_cast<uint8_t>(i + 1);
      e.header.version = static_cast<uint16_t>(10 + i);
      e.extension_target = i == 2 ? "[read]" : "";
      e.extension_kind = i == 2 ? 0 : 0;
      e.body = bodies[i];
    }
    const std::string path = PathOf("vendas.qel");
    writer.SaveToFile(path);

    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    THandleReadStream file(fd);
    TQELIntfIndex index;
    index.Read(file);
    EXPECT_EQ(index.FormatVersion(), version);
    EXPECT_EQ(index.Split(), split);
    ASSERT_EQ(index.Entries().size(), 3u);
    TQELIntfReader reader(version, true);
    for (int i = 0; i < 3; ++i) {
      const TQELIntfIndexEntry& entry = index.Entries()[i];
      EXPECT_EQ(entry.name, std::string(names[i][0]) + "." + names[i][1]);
      // The index carries version and extension target from version 36 on. Older ones report
      // 0xFFFF and an empty target, although the writer was given both.
      EXPECT_EQ(entry.version, version >= 36 ? 10 + i : 0xFFFF);
      EXPECT_EQ(entry.extension_target, version >= 36 && i == 2 ? "[read]" : "");
      int part_fd = -1;
      std::unique_ptr<THandleReadStream> part;
      TStream* data = &file;
      // In a split library the main file still holds the index, but headers and bodies lie in one
      // part file per object. Both "clientes" interfaces therefore read from vendas.clientes.qelo,
      // and their offsets count from the start of that file.
      if (split) {
        const std::string part_path = PathOf(std::string("vendas.") + names[i][0] + ".qelo");
        part_fd = ::open(part_path.c_str(), O_RDONLY);
        ASSERT_GE(part_fd, 0) << part_path;
        part = std::make_unique<THandleReadStream>(part_fd);
        data = part.get();
      }
      int64_t body_offset = 0;
      const TQELIntfHeader h = reader.ReadHeader(*data, entry.header_offset, body_offset);
      EXPECT_EQ(h.FullName(), entry.name);
      EXPECT_EQ(h.command_text, "select " + std::to_string(i));
      EXPECT_EQ(h.description, "desc " + std::to_string(i));
      // Versions 1 and 2 give the type back as 0, whatever was set.
      EXPECT_EQ(h.contract_type, version > 2 ? i + 1 : 0);
      TStream& body = reader.OpenBody(*data, body_offset);
      // The buffer is sized from the expected body, so this compares exactly that many bytes; it
      // does not check that the body ends there.
      std::string bytes(bodies[i].size(), '\0');
      body.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      EXPECT_EQ(bytes, bodies[i]);
      if (part_fd >= 0) ::close(part_fd);
    }
    ::close(fd);
  }
};

TEST_F(LibraryFileTest, EveryFormatVersionReadsBack) {
  // 17 versions in four variants each make 68 round trips; neighbours such as 12 and 13 or 35 and
  // 36 sit on either side of a format change.
  for (int version : {1, 2, 3, 5, 7, 8, 9, 12, 13, 16, 17, 20, 21, 30, 35, 36, 37}) {
    for (bool compressed : {false, true}) {
      for (bool split : {false, true}) RoundTrip(version, compressed, split);
    }
  }
}

TEST_F(LibraryFileTest, CompressedLibrariesAreSmaller) {
  auto size_of = [&](bool compressed) {
    TQELLibraryWriter writer;
    writer.SetCompressed(compressed);
    writer.AddInterface("a", "b").body = std::string(10000, 'q');
    return writer.SaveToString().size();
  };
  // The 10000 equal bytes must shrink by more than 9000, which leaves room for the parts that do
  // not compress.
  EXPECT_LT(size_of(true) + 9000, size_of(false));
}

TEST_F(LibraryFileTest, VersionTwelveIsStoredInPlaceAndThirteenInBlocks) {
  for (int version : {12, 13}) {
    TQELLibraryWriter writer(version);
    writer.SetCompressed(false);
    writer.AddInterface("a", "b").header.description = "texto";
    const std::string bytes = writer.SaveToString();
    // version 12: the object name right at the header offset; 13: a block length and
    // the stored mark first
    const std::string at_header = version == 12 ? Hex("01 61 01 62") : Hex("1b 00 80 01 61");
    EXPECT_EQ(bytes.substr(8, at_header.size()), at_header) << version;
    TMemoryStream file;
    testing::Load(file, bytes);
    int64_t body = 0;
    EXPECT_EQ(TQELIntfReader(version, true).ReadHeader(file, 8, body).description, "texto");
  }
}

TEST_F(LibraryFileTest, HeaderOffsetsOutsideTheFileAreCorrupt) {
  TQELLibraryWriter writer;
  writer.AddInterface("a", "b");
  TMemoryStream file;
  testing::Load(file, writer.SaveToString());
  TQELIntfReader reader(37, true);
  int64_t body = 0;
  // One offset lies before the file and one past its end. The third leaves two bytes, the high
  // half of the closing index offset; they are zero in so small a file and read as an end of
  // blocks, so no header data follows.
  for (int64_t offset : {int64_t{-1}, file.Size() + 1, file.Size() - 2}) {
    EXPECT_EQ(ErrorOf([&] { reader.ReadHeader(file, offset, body); }), kCorruptText) << offset;
  }
}

TEST_F(LibraryFileTest, HandleStreamsReadAcrossTheirBufferAndRefuseWrites) {
  std::string data(20000, '\0');
  // The pattern repeats only every 256 bytes, so a read from a slightly wrong position shows up as
  // different bytes.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string path = PathOf("data.bin");
  std::ofstream(path, std::ios::binary) << data;
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    THandleReadStream stream(fd);
    EXPECT_EQ(stream.Size(), 20000);
    stream.SetPosition(8000);
    std::string part(500, '\0');
    EXPECT_EQ(stream.Read(part.data(), 500), 500);
    EXPECT_EQ(part, data.substr(8000, 500));
    // Ten bytes remain from 19990 to 20000, so a request for 500 returns 10 instead of failing.
    stream.SetPosition(19990);
    EXPECT_EQ(stream.Read(part.data(), 500), 10);
    // Seeking back after a read that hit the end must give the early bytes again, not what was
    // read last.
    stream.SetPosition(10);
    EXPECT_EQ(stream.Read(part.data(), 5), 5);
    EXPECT_EQ(part.substr(0, 5), data.substr(10, 5));
    EXPECT_EQ(ErrorOf([&] { stream.Write("x", 1); }), "Stream write error");
  }
  ::close(fd);
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// A body worked out from the group and definition tables (format version 37, mode 0,
// level 2): group "G" then field X of type N, size 4, in group 0.
TEST(LibraryWriterBody, WritesGroupsAndDefinitionsByteForByte) {
  TQELLibraryWriter writer;
  writer.SetCompressed(false);
  TQELLibraryEntry& e = writer.AddInterface("o", "m");
  // The group gets index 0, and X refers to it by name; in the file that reference is the index,
  // the last two bytes of the first row of field bytes.
  e.fields.NewGroup(0).SetName("G");
  TQELSymbolDef& x = e.fields.AddSymbol("X");
  x.SetFormat('N');
  x.SetSize(4);
  x.SetGroupName("G");
  const std::string group = Hex("01 47  00 00  00  00  00  00  00 00");
  const std::string field = Hex(
      "01 58  4e  04 00  00 00  00  00  00 00"  // name, type, size, flags, decimals, mask, group
      "00 00  00 00 00 00  00"                  // lookup, key, displays, caption, record type
      "00 00  00  00 00  00"                    // order, default, constraint, style
      "00 00 00 00 00 00 00 00  00"             // rules, extra text, hint, cross tab
      "00 00  00  00  00 00");                  // calculation, projection, nested, source
  ASSERT_EQ(field.size(), 39u);
  // The block length counts the mark, 10 group bytes and 39 field bytes: 1 + 10 + 39 = 50. The
  // trailing zero length ends the body.
  const std::string body = Le16(static_cast<uint16_t>(1 + group.size() + field.size())) +
                           Hex("80") + group + field + Le16(0);
  const std::string bytes = writer.SaveToString();
  EXPECT_NE(bytes.find(body), std::string::npos);
  // The header counts one field, no parameter, one group.
  EXPECT_NE(bytes.find(Hex("01 6f 01 6d") + Le32(0) + Hex("00") + Le16(1) + Le16(0) + Le16(1)),
            std::string::npos);
}

TEST(LibraryWriterBody, DefinitionsNeedTheCurrentVersion) {
  TQELLibraryWriter writer(30);
  // Adding a symbol is accepted for any writer version here; the refusal comes only when the
  // library is saved.
  writer.AddInterface("o", "m").fields.AddSymbol("X");
  EXPECT_EQ(ErrorOf([&] { writer.SaveToString(); }),
            "Definitions are written in format version 37 only");
}

}  // namespace
}  // namespace qel
