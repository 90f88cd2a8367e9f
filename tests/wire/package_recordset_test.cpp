// Recordsets through packages: what the writer sends for a recordset, and the recordset
// the reader rebuilds from a peer's bytes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "recordset/recordset.h"
#include "wire/package_errors.h"
#include "wire/package_fixture.h"
#include "wire/package_reader.h"
#include "wire/package_writer.h"

namespace qel {
namespace {

using test::EmptyForm;
using test::HeaderBytes;
using test::Hex;
using test::kEnd;
using test::PackagePair;

// The peer's view of a reply is compared with HeaderBytes(1, compression), so these values have to
// match what that fixture encodes; changing one here breaks the byte comparisons. The method name
// matters a second time: a received recordset without a name of its own takes "Lib.Method".
TqelCommandHeader Header(uint8_t compression) {
  TqelCommandHeader header;
  header.SetCallId(7);
  header.SetMethodName("Lib.Method");
  header.SetInterfaceVersion(-1);
  header.SetCallMode(1);
  header.SetRowsPerReply(50);
  header.SetReplyKind(TqelCommandHeader::kReplyRecordset);
  header.SetCompression(compression);
  return header;
}

// Customers: a text, an integer and a number with two decimals, with the given rows.
std::unique_ptr<TqelRecordset> Customers(int rows) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  defs->SetLibraryName("Sales");
  defs->SetFullName("Sales.Customer.List");
  const struct {
    const char* name;
    char letter;
    uint16_t size;
    uint8_t decimals;
  } fields[] = {{"NAME", 'A', 30, 0}, {"CODE", 'N', 9, 0}, {"BALANCE", 'N', 12, 2}};
  for (const auto& f : fields) {
    TQELSymbolDef& def = defs->AddSymbol(f.name);
    def.SetFormat(f.letter);
    def.SetSize(f.size);
    def.SetDecimals(f.decimals);
  }
  auto recordset = std::make_unique<TqelRecordset>();
  // The definitions go in before the rows because AppendValues supplies values by position, in the
  // order NAME, CODE, BALANCE. After the move, defs no longer owns anything.
  recordset->SetFieldDefs(std::move(defs));
  for (int i = 0; i < rows; ++i) {
    // Row 2, for example, is "customer 2", 6 and 2.5. The steps of 1.25 fit the two decimals of
    // BALANCE exactly, so rows can be compared for equality after a round trip.
    recordset->AppendValues({Variant("customer " + std::to_string(i)), Variant(i * 3),
                             Variant(i * 1.25)});
  }
  return recordset;
}

// Walks both recordsets in step with their own cursors, so both are moved from wherever they
// stood. The counts are asserted first because the loops use the sent side's counts to index the
// received side.
void ExpectSameRows(TqelRecordset& sent, TqelRecordset& received) {
  ASSERT_EQ(received.GetRecordCount(), sent.GetRecordCount());
  ASSERT_EQ(received.GetFieldCount(), sent.GetFieldCount());
  sent.First();
  received.First();
  for (int row = 0; row < sent.GetRecordCount(); ++row) {
    for (int field = 0; field < sent.GetFieldCount(); ++field) {
      EXPECT_TRUE(received.GetFieldValue(field) == sent.GetFieldValue(field))
          << "row " << row << " field " << field;
    }
    sent.Next();
    received.Next();
  }
}

// The bytes a package reply of one recordset puts on the wire.
std::string ReplyBytes(TqelRecordset* recordset, uint8_t compression, bool with_definitions,
                       bool file_form) {
  PackagePair pair;
  // The confirmation is queued before anything is written. All of this runs on one thread, so
  // SendEndOfPackage could not otherwise get its "RECVOK" and would fail after 5 seconds.
  pair.Peer().Send("RECVOK");
  TqelPackageWriter writer(pair.Package());
  writer.WriteCommand(Header(compression), "");
  writer.WriteCommandAsRecordset(recordset, with_definitions, file_form);
  writer.EndCommand();
  pair.Package().SendEndOfPackage(5000);
  std::string bytes;
  while (true) {
    const std::string more = pair.Peer().Receive(65536, 200);
    // The length is not known in advance, so an empty receive, after 200 ms without bytes, is
    // taken as the end of the package.
    if (more.empty()) break;
    bytes += more;
  }
  return bytes;
}

// Reads the recordset of a reply package made of the bytes.
void ReadReply(const std::string& bytes, TqelRecordset* recordset, bool accept_file_forms) {
  PackagePair pair;
  pair.Package().SetTimeout(500);
  TqelPackageReader reader(pair.Package());
  reader.SetAcceptFileForms(accept_file_forms);
  // The whole package is sent before the first read, so no second thread is needed; the 500 ms
  // timeout bounds the wait when the bytes promise more than they hold. Errors thrown by the
  // reader pass through to the caller, which skips EndCommand and the last check.
  pair.Peer().Send(bytes);
  ASSERT_EQ(pair.Package().RecvSignature(5000), kSigPackage);
  ASSERT_TRUE(reader.HasNextCommand());
  TqelCommandHeader header;
  std::string context;
  reader.ReadCommand(header, context);
  reader.ReadCommandAsRecordset(recordset);
  reader.EndCommand();
  EXPECT_FALSE(reader.HasNextCommand());
}

// Little-endian integers: EA 03 is 1002, the command marker, and 84 is 132, the header's length.
// kContext is marker 1003 followed by a zero length, an empty context.
const std::string kCommand = Hex("EA 03 00 00  84 00 00 00");
const std::string kContext = Hex("EB 03 00 00  00 00 00 00");

// Pins the exact bytes in both forms. Marker E9 03 (1001) introduces the plain form and EE 03
// (1006) the compressed one. A chunk's length counts its leading 80 byte too: version and flags
// make 02 00 00 00 80 01, while a four-byte integer makes a chunk of length 5.
TEST(PackageRecordsetTest, RecordsetWithoutDefinitionsIsTheBareForm) {
  TqelRecordset empty;
  EXPECT_EQ(ReplyBytes(&empty, 0, false, false),
            "QEL1" + kCommand + HeaderBytes(1, 0) + kContext + Hex("E9 03 00 00") + EmptyForm() +
                kEnd);
  // Compressed, one stored chunk per write: version, flags, the tags length and bag, the
  // data and directory lengths.
  EXPECT_EQ(ReplyBytes(&empty, 1, false, false),
            "QEL1" + kCommand + HeaderBytes(1, 1) + kContext + Hex("EE 03 00 00") +
                Hex("02 00 00 00  80 01") + Hex("02 00 00 00  80 00") +
                Hex("05 00 00 00  80 04 00 00 00") + Hex("05 00 00 00  80 00 00 00 00") +
                Hex("05 00 00 00  80 00 00 00 00") + Hex("05 00 00 00  80 00 00 00 00") + kEnd);
}

TEST(PackageRecordsetTest, OwnDefinitionsTravelWithTheRows) {
  auto sent = Customers(3);
  const std::string bytes = ReplyBytes(sent.get(), 0, false, false);
  // Offset of the form: signature 4, command marker and length 8, header 132, context marker and
  // empty length 8, form marker 4, which gives 156.
  const size_t form_at = 4 + 8 + 132 + 8 + 4;
  ASSERT_GT(bytes.size(), form_at + 2);
  // Starts at the form marker, so the six bytes are marker 1001, version 1 and flags 05. The flags
  // show definitions being sent although with_definitions is false, because this recordset owns
  // its definitions.
  EXPECT_EQ(bytes.substr(form_at - 4, 6), Hex("E9 03 00 00  01 05"));
  // The last four bytes are the end marker and are cut off, leaving just what SaveToStream should
  // produce with the same flags.
  const std::string form = bytes.substr(form_at, bytes.size() - form_at - 4);
  TMemoryStream expected;
  sent->SaveToStream(expected, 0x05);
  EXPECT_TRUE(form == expected.ToString());
}

TEST(PackageRecordsetTest, RowsRoundTripPlainAndCompressed) {
  for (const uint8_t compression : {0, 1}) {
    auto sent = Customers(500);
    const std::string bytes = ReplyBytes(sent.get(), compression, true, false);
    TqelRecordset received;
    ReadReply(bytes, &received, false);
    EXPECT_EQ(received.GetStructureName(), "Sales.Customer.List");
    // The received recordset had no name, so it took the method name of the command header.
    EXPECT_EQ(received.GetName(), "Lib.Method");
    ExpectSameRows(*sent, received);
  }
}

TEST(PackageRecordsetTest, NamedRecordsetKeepsItsName) {
  auto sent = Customers(1);
  TqelRecordset received;
  received.SetName("Mine");
  ReadReply(ReplyBytes(sent.get(), 0, true, false), &received, false);
  EXPECT_EQ(received.GetName(), "Mine");
}

TEST(PackageRecordsetTest, FileFormCrossesOnlyTheWorkerChannel) {
  auto sent = Customers(20);
  const std::string bytes = ReplyBytes(sent.get(), 0, true, true);
  // The flags byte follows the version byte, at offset 157. 0D is the 05 of an ordinary form with
  // definitions plus bit 08 for the file form.
  EXPECT_EQ(bytes.substr(4 + 8 + 132 + 8 + 4 + 1, 1), Hex("0D"));
  {
    TqelRecordset received;
    ReadReply(bytes, &received, true);
    ExpectSameRows(*sent, received);
  }
  // Starts with two rows so that the final count of zero proves the refused read emptied the
  // recordset, rather than leaving it as it was.
  auto refused = Customers(2);
  try {
    ReadReply(bytes, refused.get(), false);
    FAIL();
  } catch (const EPackageError& e) {
    EXPECT_STREQ(e.what(), "Inconsistent package communication");
  }
  EXPECT_EQ(refused->GetRecordCount(), 0);
}

TEST(PackageRecordsetTest, FormTheRecordsetRefusesLeavesItEmpty) {
  auto received = Customers(2);
  // The first two bytes of the empty form, version and flags, are replaced by 02 00; the rest
  // stays well formed, so the version is the sole reason for refusal.
  const std::string bytes = "QEL1" + kCommand + HeaderBytes(1, 0) + kContext +
                            Hex("E9 03 00 00") + Hex("02 00") + EmptyForm().substr(2) + kEnd;
  try {
    ReadReply(bytes, received.get(), false);
    FAIL();
  } catch (const EqelRecordsetError& e) {
    EXPECT_STREQ(e.what(), "Unsupported recordset version");
  }
  EXPECT_EQ(received->GetRecordCount(), 0);
}

TEST(PackageRecordsetTest, ARecordsetIsNeeded) {
  PackagePair pair;
  TqelPackageWriter writer(pair.Package());
  TqelPackageReader reader(pair.Package());
  try {
    writer.WriteCommandAsRecordset(nullptr, false, false);
    FAIL();
  } catch (const EPackageError& e) {
    EXPECT_STREQ(e.what(), "Recordset needed at TqelPackageWriter.WriteCommandAsRecordset");
  }
  try {
    reader.ReadCommandAsRecordset(nullptr);
    FAIL();
  } catch (const EPackageError& e) {
    EXPECT_STREQ(e.what(), "Recordset needed at TqelPackageReader.ReadCommandAsRecordset");
  }
  // Flushing pushes out anything a failed call might have left in the send buffer, so the empty
  // receive shows that the null check comes before any write.
  pair.Package().Flush();
  EXPECT_EQ(pair.Peer().Receive(1, 50), "");
}

}  // namespace
}  // namespace qel
