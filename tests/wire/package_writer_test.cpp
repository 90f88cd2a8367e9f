/*
 * Drives a package writer over a connected pair, with the test's peer at the far end, and compares
 * the raw bytes that arrive with hand-laid expectations. Two tables hold the layouts: one for
 * whole packages, whose steps end by sending the end mark, and one for single items, file parts
 * and aborts. Each row carries the steps to run and the exact bytes expected, both sides being
 * turned into hex before comparing. The separate tests after them cover chunk sizes, the block
 * size, the count of active transfers and the one-way nature of the two streams.
 */
#include "wire/package_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/block_codec.h"
#include "wire/bandwidth_control.h"
#include "wire/package_errors.h"
#include "wire/package_fixture.h"
#include "wire/package_reader.h"

namespace qel {
namespace {

using test::CommandBytes;
using test::EmptyForm;
using test::HeaderBytes;
using test::Hex;
using test::kEnd;
using test::PackagePair;
using test::SampleForm;
using test::WriteForm;

// Gives each byte two digits and a space, so 0x4A becomes "4A " and a failed comparison shows
// where the bytes part even when they are not printable.
std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (const char c : bytes) {
    // Where char is signed, a byte from 80 up would be negative and index before the digit table;
    // the cast keeps both halves between 0 and 15.
    const auto b = static_cast<unsigned char>(c);
    hex += digits[b >> 4];
    hex += digits[b & 15];
    hex += ' ';
  }
  return hex;
}

// Builds the header each command in these tests uses. CommandBytes is given just the kind, the
// compression and the context, so the values fixed here have to agree with the ones it encodes;
// changing one side alone breaks each comparison that contains a command.
TqelCommandHeader Header(uint8_t reply_kind, uint8_t compression) {
  TqelCommandHeader header;
  header.SetCallId(7);
  header.SetMethodName("Lib.Method");
  header.SetInterfaceVersion(-1);
  header.SetCallMode(1);
  header.SetRowsPerReply(50);
  header.SetReplyKind(reply_kind);
  header.SetCompression(compression);
  return header;
}

// SampleForm() as the writer sends it compressed: one chunk per write of the form's items,
// each an int32 length and a block (80: stored; 40: compressed, here a run of 64 'A').
std::string WrittenCompressedSampleForm() {
  return Hex("02 00 00 00  80 01") +                          // version
         Hex("02 00 00 00  80 00") +                          // flags
         Hex("05 00 00 00  80 04 00 00 00") +                 // tags length
         Hex("05 00 00 00  80 00 00 00 00") +                 // empty tag bag
         Hex("05 00 00 00  80 40 00 00 00") +                 // data length 64
         Hex("07 00 00 00  40 80 00 00 00 30 41") +           // 64 x 'A' as one run item
         Hex("05 00 00 00  80 08 00 00 00") +                 // directory length
         Hex("09 00 00 00  80 11 12 13 14 15 16 17 18");      // directory
}

using WriteSteps = std::function<void(TqelPackage& package, TqelPackageWriter& writer)>;

// What the peer receives when the steps run; the peer confirms the package beforehand.
std::string Capture(const WriteSteps& steps, size_t expected_size) {
  // The steps and the peer share one thread, so nobody could answer while the package is being
  // ended. The confirmation is therefore queued first and is waiting when SendEndOfPackage looks
  // for it.
  PackagePair pair;
  pair.Peer().Send("RECVOK");
  {
    TqelPackageWriter writer(pair.Package());
    steps(pair.Package(), writer);
  }
  // The writer has gone out of scope by now, so anything it sends while being destroyed is part of
  // what is compared.
  std::string bytes = pair.Peer().ReceiveExactly(expected_size);
  // Asks for one byte more than expected. Normally nothing comes; a surplus byte makes the result
  // longer than the expectation and fails the test, which reading the expected count alone would
  // not reveal.
  bytes += pair.Peer().Receive(1, 50);
  return bytes;
}

// One row of the package table. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores and must be unique in its table.
struct PackageCase {
  const char* name;
  WriteSteps steps;
  std::string expected;
};

// GoogleTest finds this by argument lookup and prints the name; without it a failure would dump
// the raw bytes of the struct.
void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.name; }

// The kind and compression passed here must be repeated in the row's CommandBytes call, since
// nothing links the two.
void Command(TqelPackageWriter& writer, uint8_t kind, uint8_t compression,
             const std::string& context) {
  writer.WriteCommand(Header(kind, compression), context);
}

const std::vector<PackageCase>& PackageCases() {
  // Numbers on the wire are little-endian. E8 03 00 00 is 1000 and precedes a text message, E9 03
  // 00 00 is 1001 and precedes a plain form, and EE 03 00 00 is 1006 and precedes a compressed
  // one.
  static const std::vector<PackageCase> cases = {
      {"RequestWithoutParameters",
       [](TqelPackage& p, TqelPackageWriter& w) {
         // No signature is sent by hand, yet the expected bytes start with QEL1: writing a command
         // opens the package when none is open.
         Command(w, 2, 0, "");
         w.EndCommand();
         p.SendEndOfPackage(5000);
       },
       "QEL1" + CommandBytes(2, 0, "") + kEnd},
      {"RequestWithParameters",
       [](TqelPackage& p, TqelPackageWriter& w) {
         Command(w, 0, 0, "ctx");
         WriteForm(w, SampleForm());
         w.EndCommand();
         p.SendEndOfPackage(5000);
       },
       "QEL1" + CommandBytes(0, 0, "ctx") + Hex("E9 03 00 00") + SampleForm() + kEnd},
      {"CompressedRequestWithParameters",
       [](TqelPackage& p, TqelPackageWriter& w) {
         // With compression 1 the same WriteForm call yields another item number and a chunk per
         // field. The command bytes and the item number itself still travel uncompressed.
         Command(w, 0, 1, "ctx");
         WriteForm(w, SampleForm());
         w.EndCommand();
         p.SendEndOfPackage(5000);
       },
       "QEL1" + CommandBytes(0, 1, "ctx") + Hex("EE 03 00 00") + WrittenCompressedSampleForm() +
           kEnd},
      {"ReplyWithRecordset",
       [](TqelPackage& p, TqelPackageWriter& w) {
         // The package is already open when the command is written, so QEL1 must appear once and
         // not twice.
         p.SendSignature();
         Command(w, 1, 0, "");
         WriteForm(w, EmptyForm());
         w.EndCommand();
         p.SendEndOfPackage(5000);
       },
       "QEL1" + CommandBytes(1, 0, "") + Hex("E9 03 00 00") + EmptyForm() + kEnd},
      {"ReplyWithError",
       [](TqelPackage& p, TqelPackageWriter& w) {
         p.SendSignature();
         Command(w, 2, 0, "");
         // The text follows its number and an int32 length, here 04 00 00 00 for "boom". An empty
         // text still sends the number and a zero length.
         w.WriteTextMessage("boom");
         w.EndCommand();
         p.SendEndOfPackage(5000);
       },
       "QEL1" + CommandBytes(2, 0, "") + Hex("E8 03 00 00  04 00 00 00") + "boom" + kEnd},
      {"ReplyWithNothing",
       [](TqelPackage& p, TqelPackageWriter& w) {
         p.SendSignature();
         Command(w, 3, 0, "");
         w.EndCommand();
         p.SendEndOfPackage(5000);
       },
       "QEL1" + CommandBytes(3, 0, "") + kEnd},
      {"EmptyTextMessage",
       [](TqelPackage& p, TqelPackageWriter& w) {
         Command(w, 2, 0, "");
         w.WriteTextMessage("");
         w.EndCommand();
         p.SendEndOfPackage(5000);
       },
       "QEL1" + CommandBytes(2, 0, "") + Hex("E8 03 00 00  00 00 00 00") + kEnd},
      {"TwoCommandsInOnePackage",
       [](TqelPackage& p, TqelPackageWriter& w) {
         // The second command joins the open package: one QEL1 in front, one end mark behind, and
         // nothing between the two commands.
         Command(w, 0, 0, "a");
         WriteForm(w, EmptyForm());
         w.EndCommand();
         Command(w, 2, 0, "b");
         w.EndCommand();
         p.SendEndOfPackage(5000);
       },
       "QEL1" + CommandBytes(0, 0, "a") + Hex("E9 03 00 00") + EmptyForm() +
           CommandBytes(2, 0, "b") + kEnd},
      {"ThrottledWritesGoOutTheSame",
       [](TqelPackage& p, TqelPackageWriter& w) {
         // Same steps and same bytes as the compressed request above. The test body switches the
         // bandwidth limit on for this row, and pacing the writes must not alter what is sent.
         Command(w, 0, 1, "ctx");
         WriteForm(w, SampleForm());
         w.EndCommand();
         p.SendEndOfPackage(5000);
       },
       "QEL1" + CommandBytes(0, 1, "ctx") + Hex("EE 03 00 00") + WrittenCompressedSampleForm() +
           kEnd},
  };
  return cases;
}

class PackageBytesTest : public ::testing::TestWithParam<PackageCase> {
 protected:
  // The limit is set through a free function and would outlive the test, so it is put back to 0
  // after each row, including a failed one.
  ~PackageBytesTest() override { SetMaxBandwidth(0); }
};

TEST_P(PackageBytesTest, WritesTheLayoutByteForByte) {
  const PackageCase& c = GetParam();
  // The prefix of the row's name is what turns the limit on; renaming the row would leave it
  // passing without any throttling.
  if (std::string(c.name).starts_with("Throttled")) SetMaxBandwidth(1000000);
  const std::string bytes = Capture(c.steps, c.expected.size());
  EXPECT_EQ(ToHex(bytes), ToHex(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Packages, PackageBytesTest, ::testing::ValuesIn(PackageCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Has the same shape as PackageCase but is run without a queued confirmation, so its steps must
// not end an open package.
struct ItemCase {
  const char* name;
  WriteSteps steps;
  std::string expected;
};

void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.name; }

TqelFileRequest Request(int32_t offset, int32_t length) {
  TqelFileRequest request;
  request.SetKind(1);
  request.SetFileName("a.txt");
  request.SetStartOffset(offset);
  request.SetLength(length);
  return request;
}

// Takes the record's bytes from the request itself. The rows using it therefore check the
// signature and the order around the record, not the layout inside it.
std::string RequestBytes(int32_t offset, int32_t length) {
  const TqelFileRequest request = Request(offset, length);
  return std::string(request.RawBytes().begin(), request.RawBytes().end());
}

void WriteData(TqelPackageWriter& writer, const std::string& content, int32_t offset,
               int32_t length, bool compressed) {
  // The stream is not rewound after filling. The part to send is chosen by the request's offset
  // and length, as the expected bytes of the rows below show.
  TMemoryStream stream;
  stream.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
  writer.WriteFileData(stream, Request(offset, length), compressed);
  writer.Flush();
}

const std::vector<ItemCase>& ItemCases() {
  // A file part is 1008 (F0 03 00 00), the offset, the length really sent and the data. With ten
  // bytes of content, offset 2 and length 5 send "23456", length 0 sends the remaining 10 - 2 = 8
  // bytes, and offset 8 with length 5 is cut to 2. An offset past the end or a negative length
  // sends length 0, with the offset still repeated as asked.
  static const std::vector<ItemCase> cases = {
      {"LocatorRequest",
       [](TqelPackage&, TqelPackageWriter& w) { w.WriteLocatorRequest("hello"); },
       "QLLS" + Hex("E8 03 00 00  05 00 00 00") + "hello"},
      {"FileRequest",
       [](TqelPackage&, TqelPackageWriter& w) { w.WriteFileRequest(Request(0, 0)); },
       "QLFT" + RequestBytes(0, 0)},
      {"FileRequestsUnderOneSignature",
       [](TqelPackage&, TqelPackageWriter& w) {
         // Between these two calls the requests share one QLFT; a request written outside such a
         // pair brings its own, as the row above shows.
         w.BeginFileTransfer();
         w.WriteFileRequest(Request(0, 10));
         w.WriteFileRequest(Request(10, 10));
         w.EndFileTransfer();
       },
       "QLFT" + RequestBytes(0, 10) + RequestBytes(10, 10)},
      {"FileDataPart",
       [](TqelPackage&, TqelPackageWriter& w) { WriteData(w, "0123456789", 2, 5, false); },
       Hex("F0 03 00 00  02 00 00 00  05 00 00 00") + "23456"},
      {"FileDataLengthZeroRunsToTheEnd",
       [](TqelPackage&, TqelPackageWriter& w) { WriteData(w, "0123456789", 2, 0, false); },
       Hex("F0 03 00 00  02 00 00 00  08 00 00 00") + "23456789"},
      {"FileDataPastTheEndIsCut",
       [](TqelPackage&, TqelPackageWriter& w) { WriteData(w, "0123456789", 8, 5, false); },
       Hex("F0 03 00 00  08 00 00 00  02 00 00 00") + "89"},
      {"FileDataStartingPastTheEndCarriesNothing",
       [](TqelPackage&, TqelPackageWriter& w) { WriteData(w, "0123", 6, 0, false); },
       Hex("F0 03 00 00  06 00 00 00  00 00 00 00")},
      {"FileDataWithANegativeLengthCarriesNothing",
       [](TqelPackage&, TqelPackageWriter& w) { WriteData(w, "0123", 1, -3, false); },
       Hex("F0 03 00 00  01 00 00 00  00 00 00 00")},
      {"CompressedFileData",
       [](TqelPackage&, TqelPackageWriter& w) {
         // Offset 2 skips "xx" and leaves 64 bytes. The item number stays plain, while offset,
         // length and data each become a chunk of their own.
         WriteData(w, "xx" + std::string(64, 'A'), 2, 0, true);
       },
       Hex("F0 03 00 00") + Hex("05 00 00 00  80 02 00 00 00") +
           Hex("05 00 00 00  80 40 00 00 00") + Hex("07 00 00 00  40 80 00 00 00 30 41")},
      {"AbortOfAnOpenPackage",
       [](TqelPackage& p, TqelPackageWriter&) {
         p.SendSignature();
         // An abort ends the open package with FF FF FF FF. The failed state makes the second call
         // silent, so the mark is expected once.
         p.AbortSend();
         EXPECT_EQ(p.SendState(), kSendFailed);
         p.AbortSend();  // nothing more once failed
       },
       "QEL1" + Hex("FF FF FF FF")},
      {"NewSignatureAbortsTheOpenPackage",
       [](TqelPackage& p, TqelPackageWriter& w) {
         // The command has ended but the package has not, so a new signature first sends FF FF FF
         // FF for the old package and then opens the next one.
         Command(w, 3, 0, "");
         w.EndCommand();
         p.SendSignature();
         EXPECT_EQ(p.SendState(), kSendOpen);
         p.Flush();
       },
       "QEL1" + CommandBytes(3, 0, "") + Hex("FF FF FF FF") + "QEL1"},
      {"ContinueAnswersStillWaiting",
       [](TqelPackage& p, TqelPackageWriter&) { p.SendContinue(); }, Hex("EF 03 00 00")},
      {"EndWithoutAnOpenPackageSendsNothing",
       [](TqelPackage& p, TqelPackageWriter&) {
         // With no package open this sends no end mark and does not wait for a confirmation. The
         // raw "x" shows that the connection still works and that nothing went out before it.
         p.SendEndOfPackage(5000);
         p.WriteRaw("x");
         p.Flush();
       },
       "x"},
  };
  return cases;
}

class ItemBytesTest : public ::testing::TestWithParam<ItemCase> {};

TEST_P(ItemBytesTest, WritesTheLayoutByteForByte) {
  const ItemCase& c = GetParam();
  PackagePair pair;
  {
    TqelPackageWriter writer(pair.Package());
    c.steps(pair.Package(), writer);
  }
  std::string bytes = pair.Peer().ReceiveExactly(c.expected.size());
  bytes += pair.Peer().Receive(1, 50);
  EXPECT_EQ(ToHex(bytes), ToHex(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Items, ItemBytesTest, ::testing::ValuesIn(ItemCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Splits compressed chunks: the input size of each, checked by decoding it.
std::vector<size_t> ChunkInputSizes(const std::string& bytes) {
  std::vector<size_t> sizes;
  size_t at = 0;
  while (at + 4 <= bytes.size()) {
    // Only the two low bytes of the int32 length are used, which is enough while a chunk stays
    // below 65536 bytes.
    const auto length = static_cast<size_t>(static_cast<unsigned char>(bytes[at]) |
                                            static_cast<unsigned char>(bytes[at + 1]) << 8);
    sizes.push_back(DecompressBlock(bytes.substr(at + 4, length), 10240).size());
    at += 4 + length;
  }
  // Fails when the last length points past the data or when one to three stray bytes are left
  // over.
  EXPECT_EQ(at, bytes.size());
  return sizes;
}

TEST(PackageWriterTest, CompressedWritesAreCutIntoChunksOfAtMost10240Bytes) {
  std::string content;
  // The changing numbers keep the text from being one long run. The loop stops once 25000 is
  // reached or passed, and the resize then makes the size exact, on which the expected chunk sizes
  // depend.
  for (int i = 0; content.size() < 25000; ++i) content += "row " + std::to_string(i * 7919) + ";";
  content.resize(25000);
  PackagePair pair;
  TqelPackageWriter writer(pair.Package());
  WriteData(writer, content, 0, 0, true);
  // The item number is sent outside the chunks and has to be taken off before the rest can be
  // split.
  const std::string bytes = pair.Peer().ReceiveExactly(4);
  ASSERT_EQ(bytes, Hex("F0 03 00 00"));
  std::string rest;
  while (true) {
    // The compressed size is not known beforehand, so reading goes on until a wait brings nothing.
    const std::string more = pair.Peer().Receive(65536, 200);
    if (more.empty()) break;
    rest += more;
  }
  // The offset and the length take 4 bytes each; then 25000 = 10240 + 10240 + 4520.
  EXPECT_EQ(ChunkInputSizes(rest), (std::vector<size_t>{4, 4, 10240, 10240, 4520}));
}

TEST(PackageWriterTest, BlockSizeFollowsCompression) {
  PackagePair pair;
  TqelPackageWriter writer(pair.Package());
  // The size is 4096 before any command and must still be 4096 inside a command that allows
  // compression.
  EXPECT_EQ(writer.GetBlockSize(), 4096);
  writer.WriteCommand(Header(0, 1), "");
  EXPECT_TRUE(writer.CompressAllowed());
  EXPECT_EQ(writer.GetBlockSize(), 4096);
  writer.EndCommand();
}

TEST(PackageWriterTest, CommandHoldsATransferUntilItEnds) {
  PackagePair pair;
  // The count is shared by the whole process, so the test compares with its starting value instead
  // of assuming zero.
  const int32_t before = ActiveTransfers();
  {
    TqelPackageWriter writer(pair.Package());
    writer.WriteCommand(Header(3, 0), "");
    EXPECT_EQ(ActiveTransfers(), before + 1);
    writer.EndCommand();
    EXPECT_EQ(ActiveTransfers(), before);
    // This command is left open on purpose: destroying the writer has to give its transfer back,
    // or the last check finds one too many.
    writer.WriteCommand(Header(3, 0), "");
  }
  EXPECT_EQ(ActiveTransfers(), before);
}

TEST(PackageWriterTest, StreamsAreOneWay) {
  PackagePair pair;
  TqelPackageWriter writer(pair.Package());
  TqelPackageReader reader(pair.Package());
  char byte = 0;
  try {
    writer.Read(&byte, 1);
    FAIL();
  } catch (const EPackageError& e) {
    EXPECT_STREQ(e.what(), "Cant read from this stream (TqelPackageWriter.Read)");
  }
  try {
    reader.Write(&byte, 1);
    FAIL();
  } catch (const EPackageError& e) {
    EXPECT_STREQ(e.what(), "Can't write to this stream (TqelPackageWriter.Read)");
  }
  // Seeking moves neither stream and answers position 0, whatever offset was asked for.
  EXPECT_EQ(writer.Seek(10, SeekOrigin::kBeginning), 0);
  EXPECT_EQ(reader.Seek(10, SeekOrigin::kBeginning), 0);
}

}  // namespace
}  // namespace qel
