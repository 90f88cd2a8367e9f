// Damaged library files: every offset, count and length of a file is checked against its
// size, so a truncated or corrupt library raises an error of the system's kinds and never
// crashes the reader or makes it allocate without bound.
#include <gtest/gtest.h>

#include <random>

#include "foundation/assertion.h"
#include "library_bytes.h"
#include "library_fixture.h"
#include "recordset/interface_error.h"

namespace qel {
namespace {

using testing::AddDef;
using testing::kCorruptText;

class InterfaceDamageTest : public testing::LibraryFolderTest {
 protected:
  static std::string Sample(int version, bool compressed) {
    TQELLibraryWriter writer(version);
    writer.SetCompressed(compressed);
    TQELLibraryEntry& a = writer.AddInterface("clientes", "listar");
    a.header.command_text = std::string(300, 's');
    a.header.description = "lista";
    a.extension_target = "[read]";
    if (version == 37) {
      a.fields.NewGroup(0).SetName("G");
      AddDef(a.fields, "CODIGO", 'N', 4, "G");
      AddDef(a.fields, "NOME", 'A', 40).SetLookupStruct("list:'1','um';");
      AddDef(a.params, "P", 'A', 10);
    }
    writer.AddInterface("clientes", "gravar").header.description = "grava";
    return writer.SaveToString();
  }

  // Opens the library and reads everything of every interface; answers the error text, ""
  // when all went well. Only the repository's errors may come out.
  std::string ReadAll(const std::string& bytes) {
    WriteInPlace("dano.qel", bytes);
    registry_.reset();
    Registry().SetWatch(false);
    try {
      TQELInterfaceLib& library = Registry().GetLibrary("dano");
      for (std::size_t i = 0; i < library.InterfaceCount(); ++i) {
        TQELInterface& intf = library.Interface(i);
        intf.GetCommandText();
        intf.GetFields();
        intf.GetParams();
      }
    } catch (const TQELInterfaceError& error) {
      return error.Message();
    } catch (const EAssertionFailed& error) {
      return error.Message();
    }
    return {};
  }
};

TEST_F(InterfaceDamageTest, EveryTruncationIsRefused) {
  // Read in place (12) and from blocks (37).
  for (int version : {12, 37}) {
    const std::string whole = Sample(version, version >= 13);
    EXPECT_EQ(ReadAll(whole), "");
    for (std::size_t size = 0; size < whole.size(); ++size) {
      const std::string error = ReadAll(whole.substr(0, size));
      EXPECT_FALSE(error.empty()) << "version " << version << ", " << size << " bytes";
    }
  }
}

TEST_F(InterfaceDamageTest, FlippedBytesRaiseOnlyTheRepositoryErrors) {
  std::mt19937 random(2024);
  for (int version : {12, 37}) {
    const std::string whole = Sample(version, true);
    for (int round = 0; round < 200; ++round) {
      std::string bytes = whole;
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int k = 0; k < flips; ++k) bytes[random() % bytes.size()] = static_cast<char>(random());
      ReadAll(bytes);  // any outcome but a crash or a foreign exception
    }
  }
}

TEST_F(InterfaceDamageTest, CountsBeyondTheBodyAreRefused) {
  TQELLibraryWriter writer;
  writer.SetCompressed(false);
  TQELLibraryEntry& e = writer.AddInterface("a", "b");
  AddDef(e.fields, "X", 'N', 4);
  std::string bytes = writer.SaveToString();
  // The field count, then the group count, of the header (after o, m, command and
  // description) claims 65535.
  const std::string header = std::string(
                                 "\x01"
                                 "a\x01"
                                 "b",
                                 4) +
                             testing::Le32(0) + std::string(1, '\0');
  const std::size_t at = bytes.find(header);
  ASSERT_NE(at, std::string::npos);
  for (std::size_t count_at : {std::size_t{0}, std::size_t{4}}) {  // field count, group count
    std::string damaged = bytes;
    damaged.replace(at + header.size() + count_at, 2, testing::Le16(0xFFFF));
    EXPECT_EQ(ReadAll(damaged), kCorruptText) << count_at;
  }
}

TEST_F(InterfaceDamageTest, AHeaderOffsetOutsideTheFileIsRefused) {
  std::string bytes = Sample(37, true);
  // First index entry (after the string table's offset): header offset at 131.
  const std::size_t start = static_cast<uint8_t>(bytes[bytes.size() - 4]) |
                            (static_cast<uint8_t>(bytes[bytes.size() - 3]) << 8);
  bytes.replace(start + 131, 4, testing::Le32(0x7FFFFFF0));
  EXPECT_EQ(ReadAll(bytes), kCorruptText);
}

TEST_F(InterfaceDamageTest, PartNamesFromTheFileCannotLeaveTheFolder) {
  TQELLibraryWriter writer;
  writer.SetSplit(true);
  writer.AddInterface("ok", "a");
  Save(writer, "partes.qel");
  // The index names an object ".."; its part file would be "partes.....qelo".
  std::ifstream in(PathOf("partes.qel"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = bytes.find(std::string("\x04ok.a", 5));
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 5, std::string("\x04../a", 5));
  WriteInPlace("partes.qel", bytes);
  TQELInterface& intf = Registry().GetInterface("partes.../a");
  EXPECT_EQ(testing::ErrorOf([&] { intf.GetFields(); }), kCorruptText);
}

}  // namespace
}  // namespace qel
