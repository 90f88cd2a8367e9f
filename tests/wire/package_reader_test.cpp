/*
 * Checks the package reader against bytes that a raw peer socket sends. Most tests put a whole
 * package on the socket first and then read it on the same thread through ReadReply, which goes
 * through the commands as a client would and acknowledges at the end. Tables of cases cover
 * well-formed replies, malformed ones and file data. The remaining tests follow state that readers
 * share through their package: the progress relay, which ReadCommand takes and EndCommand gives
 * back, and the workspace, which a reader holds for its lifetime.
 */
#include "wire/package_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/block_codec.h"
#include "wire/package_errors.h"
#include "wire/package_fixture.h"

namespace qel {
namespace {

using test::CommandBytes;
using test::EmptyForm;
using test::HeaderBytes;
using test::Hex;
using test::kEnd;
using test::PackagePair;
using test::SampleForm;

// An int32 length and a stored block of the bytes.
std::string StoredChunk(const std::string& bytes) {
  // The length counts the leading 0x80 as well: the four bytes 04 00 00 00 become 05 00 00 00 80
  // 04 00 00 00. Just two length bytes are filled in, so the chunk must stay under 64 KiB.
  const size_t length = bytes.size() + 1;
  return std::string{static_cast<char>(length & 0xFF), static_cast<char>(length >> 8), 0, 0} +
         Hex("80") + bytes;
}

// SampleForm() in chunks as a peer writes it, the data block as one run item.
std::string CompressedSampleForm() {
  // Each field of the form is a chunk of its own, and the two opening bytes are two chunks. The 64
  // data bytes travel as a block of 7, while the length chunk before them still says 0x40, the
  // decoded size.
  return StoredChunk(Hex("01")) + StoredChunk(Hex("00")) + StoredChunk(Hex("04 00 00 00")) +
         StoredChunk(Hex("00 00 00 00")) + StoredChunk(Hex("40 00 00 00")) +
         Hex("07 00 00 00  40 80 00 00 00 30 41") + StoredChunk(Hex("08 00 00 00")) +
         StoredChunk(Hex("11 12 13 14 15 16 17 18"));
}

// What one command brought, copied out of the reader so that a test can compare it after the
// package has been read to its end.
struct ReadCommand {
  int32_t call_id = 0;
  std::string method;
  uint8_t reply_kind = 0;
  std::string context;
  std::string item;  // the form, or the text of an error reply
};

// Reads a reply package as a client does: kind 2 carries a text, 3 nothing, other kinds a
// recordset form. Acknowledges it.
std::vector<ReadCommand> ReadReply(TqelPackage& package, TqelPackageReader& reader) {
  // The signature comes before any command. This expectation does not stop the function, so after
  // a wrong signature the reads go on and fail in their own way.
  EXPECT_EQ(package.RecvSignature(5000), kSigPackage);
  std::vector<ReadCommand> commands;
  // HasNextCommand takes the marker that stands before a command, or the end marker, after which
  // it answers false. ReadCommand therefore goes on from behind marker 1002 and must follow it.
  while (reader.HasNextCommand()) {
    TqelCommandHeader header;
    ReadCommand command;
    reader.ReadCommand(header, command.context);
    command.call_id = header.CallId();
    command.method = header.MethodName();
    command.reply_kind = header.ReplyKind();
    // The item has to be read by the kind the header gives. Taking a text for a form, or leaving
    // an item unread, would put the next marker read in the wrong place.
    if (header.ReplyKind() == TqelCommandHeader::kReplyError) {
      reader.ReadTextMessage(command.item);
    } else if (header.ReplyKind() != TqelCommandHeader::kReplyNothing) {
      TMemoryStream form;
      reader.ReadCommandAsRecordsetForm(form);
      command.item = form.ToString();
    }
    // Pairs with ReadCommand and gives the package's progress relay back before the next command
    // is read.
    reader.EndCommand();
    commands.push_back(command);
  }
  package.SendAck();
  // Reached only when no read has thrown, so a malformed reply is not acknowledged here.
  return commands;
}

// A well-formed package and what must come out of it, one pair for each command in order.
struct ReplyCase {
  const char* name;
  std::string bytes;
  std::vector<std::pair<uint8_t, std::string>> commands;  // reply kind and item
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// place of its raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ReplyCase>& ReplyCases() {
  // In these cases the header's compression byte and the item's marker go together: 0 with E9 03
  // (1001) for a plain form, 1 with EE 03 (1006) for a chunked one. E8 03 (1000) leads a text with
  // its length. The last case switches between all of these inside one package, so nothing of one
  // command may carry over to the next, and its error text has length 0.
  static const std::vector<ReplyCase> cases = {
      {"Recordset", "QEL1" + CommandBytes(1, 0, "") + Hex("E9 03 00 00") + SampleForm() + kEnd,
       {{1, SampleForm()}}},
      {"CompressedRecordset",
       "QEL1" + CommandBytes(1, 1, "") + Hex("EE 03 00 00") + CompressedSampleForm() + kEnd,
       {{1, SampleForm()}}},
      {"PageOfALongerResult",
       "QEL1" + CommandBytes(4, 0, "") + Hex("E9 03 00 00") + EmptyForm() + kEnd,
       {{4, EmptyForm()}}},
      {"Error", "QEL1" + CommandBytes(2, 0, "") + Hex("E8 03 00 00  04 00 00 00") + "boom" + kEnd,
       {{2, "boom"}}},
      {"Nothing", "QEL1" + CommandBytes(3, 0, "") + kEnd, {{3, ""}}},
      {"EndMarker1005", "QEL1" + CommandBytes(3, 0, "") + Hex("ED 03 00 00"), {{3, ""}}},
      {"EveryKindInOnePackage",
       "QEL1" + CommandBytes(3, 0, "") + CommandBytes(2, 0, "") + Hex("E8 03 00 00") +
           Hex("00 00 00 00") + CommandBytes(1, 1, "") + Hex("EE 03 00 00") +
           CompressedSampleForm() + CommandBytes(1, 0, "") + Hex("E9 03 00 00") + EmptyForm() +
           kEnd,
       {{3, ""}, {2, ""}, {1, SampleForm()}, {1, EmptyForm()}}},
  };
  return cases;
}

class ReplyReadTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyReadTest, ReadsEachCommandAndItsItemThenAcknowledges) {
  PackagePair pair;
  TqelPackageReader reader(pair.Package());
  pair.Peer().Send(GetParam().bytes);
  const std::vector<ReadCommand> commands = ReadReply(pair.Package(), reader);
  ASSERT_EQ(commands.size(), GetParam().commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i].call_id, 7);
    EXPECT_EQ(commands[i].method, "Lib.Method");
    EXPECT_EQ(commands[i].reply_kind, GetParam().commands[i].first);
    // Compared as a bool, so a failure prints the index and not the binary contents of both items.
    EXPECT_TRUE(commands[i].item == GetParam().commands[i].second) << i;
  }
  // The acknowledgement, which the peer sees only after the whole package was read.
  EXPECT_EQ(pair.Peer().ReceiveExactly(6), "RECVOK");
}

// The case names become parts of test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Replies, ReplyReadTest, ::testing::ValuesIn(ReplyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackageReaderTest, ReadsTheContextTextOfARequest) {
  PackagePair pair;
  TqelPackageReader reader(pair.Package());
  // The command has kind 2 but no text item: the end marker follows the context at once.
  // EndCommand without any item read must therefore leave the reader right at that marker.
  pair.Peer().Send("QEL1" + CommandBytes(2, 0, "ctx") + kEnd);
  ASSERT_EQ(pair.Package().RecvSignature(5000), kSigPackage);
  ASSERT_TRUE(reader.HasNextCommand());
  TqelCommandHeader header;
  std::string context;
  reader.ReadCommand(header, context);
  EXPECT_EQ(context, "ctx");
  EXPECT_EQ(header.ReplyKind(), 2);
  EXPECT_EQ(reader.Header(), header);
  reader.EndCommand();
  EXPECT_FALSE(reader.HasNextCommand());
}

// A malformed package and the error it must raise. With close_after the peer hangs up after the
// bytes; otherwise it stays connected and silent, so a read that wants more ends at the time-out.
struct ForgedCase {
  const char* name;
  std::string bytes;
  bool close_after;
  std::string error_class;
  std::string message;  // empty: the receive error
};

void PrintTo(const ForgedCase& c, std::ostream* os) { *os << c.name; }

const std::string kInconsistent = "Inconsistent package communication";

// Starts a reply of kind 1, so the reader expects a form next; the given bytes stand where its
// marker belongs.
std::string Reply(const std::string& after_command, uint8_t compression = 0) {
  return "QEL1" + CommandBytes(1, compression, "") + after_command;
}

// Two outcomes are kept apart. Values that cannot be right, such as a negative length or a wrong
// marker, must give kInconsistent. Context, tag and data lengths that are merely far too large end
// in the receive error, since the bytes they announce never come. A chunk length of 0x40000000
// belongs to the first group.
const std::vector<ForgedCase>& ForgedCases() {
  // Worked values: 0x83 is 131, one less than the header's 132; D2 04 is 1234; FE FF FF FF is -2
  // and FB FF FF FF is -5; 89 13 is 5001, the leading 0x80 and 5000 stored bytes. In
  // ChunkRunningPastTheForm the last chunk holds 8 bytes where the form needs only the 4 of its
  // directory length. The other 4 spell the end marker 1004, which must not be taken from inside a
  // chunk.
  static const std::vector<ForgedCase> cases = {
      {"HeaderLength131", "QEL1" + Hex("EA 03 00 00  83 00 00 00") + std::string(140, '\0'),
       false, "EPackageError", kInconsistent},
      {"UnknownMarker", "QEL1" + Hex("D2 04 00 00"), false, "EPackageError", kInconsistent},
      {"AbortMarker", "QEL1" + CommandBytes(3, 0, "") + Hex("FF FF FF FF"), false,
       "EPackageError", kInconsistent},
      {"ContextMarkerMissing",
       "QEL1" + Hex("EA 03 00 00  84 00 00 00") + HeaderBytes(3, 0) +
           Hex("E8 03 00 00  00 00 00 00"),
       false,
       "EPackageError", kInconsistent},
      {"NegativeContextLength",
       "QEL1" + Hex("EA 03 00 00  84 00 00 00") + HeaderBytes(3, 0) +
           Hex("EB 03 00 00  FE FF FF FF"),
       false, "EPackageError", kInconsistent},
      {"ForgedContextLength",
       "QEL1" + Hex("EA 03 00 00  84 00 00 00") + HeaderBytes(3, 0) +
           Hex("EB 03 00 00  FF FF FF 7F") + "only a few bytes",
       false, "EPackageError", ""},
      {"RecordsetMarkerExpected", Reply(Hex("E8 03 00 00")), false, "EPackageError",
       kInconsistent},
      {"ForgedTagsLength", Reply(Hex("E9 03 00 00  01 00  F0 FF FF 7F") + "tags"), false,
       "EPackageError", ""},
      {"ForgedDataLength",
       Reply(Hex("E9 03 00 00  01 00  04 00 00 00  00 00 00 00  00 00 00 70") + "rows"), false,
       "EPackageError", ""},
      {"FormNamingFiles",
       Reply(Hex("E9 03 00 00  01 08  04 00 00 00  00 00 00 00  03 00") + "abc" + Hex("03 00") +
             "def"),
       false, "EPackageError", kInconsistent},
      {"ForgedChunkLength", Reply(Hex("EE 03 00 00  00 00 00 40") + "x", 1), false,
       "EPackageError", kInconsistent},
      {"NegativeChunkLength", Reply(Hex("EE 03 00 00  FB FF FF FF"), 1), false, "EPackageError",
       kInconsistent},
      {"CopyFromBeforeTheStart", Reply(Hex("EE 03 00 00  05 00 00 00  40 80 00 00 13"), 1), false,
       "EPackageError", kInconsistent},
      {"FirstChunkPastItsBuffer",
       Reply(Hex("EE 03 00 00  89 13 00 00  80") + std::string(5000, 'x'), 1), false,
       "EPackageError", kInconsistent},
      {"EmptyChunkInsideAnItem",
       Reply(Hex("EE 03 00 00") + StoredChunk(Hex("01")) + StoredChunk(Hex("00")) +
                 Hex("00 00 00 00"),
             1),
       false, "EPackageError", kInconsistent},
      {"ChunkRunningPastTheForm",
       Reply(Hex("EE 03 00 00") + StoredChunk(Hex("01")) + StoredChunk(Hex("00")) +
                 StoredChunk(Hex("04 00 00 00")) + StoredChunk(Hex("00 00 00 00")) +
                 StoredChunk(Hex("00 00 00 00")) + StoredChunk(Hex("00 00 00 00  EC 03 00 00")) +
                 kEnd,
             1),
       false, "EPackageError", kInconsistent},
      {"NegativeTextLength",
       "QEL1" + CommandBytes(2, 0, "") + Hex("E8 03 00 00  FF FF FF FF") + kEnd, false,
       "EPackageError", kInconsistent},
      {"TruncatedHeaderThenClose", "QEL1" + Hex("EA 03 00 00  84 00 00 00") + "short", true,
       "ENoConnectionError", Ansi("Sem conexão com o servidor.O sistema pode estar "
                                  "desconfigurado ou o servidor inacessível.Aguarde e tente "
                                  "novamente.Se o problema persistir contate o Administrador "
                                  "do Sistema")},
      {"TruncatedHeaderThenSilence", "QEL1" + Hex("EA 03 00 00  84 00 00 00") + "short", false,
       "EPackageError", ""},
  };
  return cases;
}

class ForgedReplyTest : public ::testing::TestWithParam<ForgedCase> {};

TEST_P(ForgedReplyTest, FailsWithAClearError) {
  const ForgedCase& c = GetParam();
  PackagePair pair;
  // Keeps the cases that run out of bytes short: each waits for data that never arrives.
  pair.Package().SetTimeout(200);
  TqelPackageReader reader(pair.Package());
  pair.Peer().Send(c.bytes);
  if (c.close_after) pair.Peer().Close();
  try {
    ReadReply(pair.Package(), reader);
    // FAIL returns from the test and does not throw, so the handler below sees only what the
    // reader raised.
    FAIL() << "no error";
  } catch (const Exception& e) {
    // Caught by the base class, so the class name is what tells EPackageError from
    // ENoConnectionError.
    EXPECT_EQ(e.ClassName(), c.error_class);
    if (c.message.empty()) {
      // Only the opening of the receive error is fixed here; the text after it may differ.
      EXPECT_TRUE(std::string(e.what()).starts_with("Erro recebendo dados do servidor.")) << e.what();
    } else {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forged, ForgedReplyTest, ::testing::ValuesIn(ForgedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackageReaderTest, FailedCommandLeavesThePackageUnlockedAndTheChainRestored) {
  PackagePair pair;
  TqelPackageReader reader(pair.Package());
  pair.Peer().Send("QEL1" + Hex("EA 03 00 00  83 00 00 00"));
  ASSERT_EQ(pair.Package().RecvSignature(5000), kSigPackage);
  ASSERT_TRUE(reader.HasNextCommand());
  TqelCommandHeader header;
  std::string context;
  // The header length 131 makes ReadCommand throw, and no EndCommand follows. ReadCommand itself
  // must therefore have put the relay back, or the package would keep pointing at this reader.
  EXPECT_THROW(reader.ReadCommand(header, context), EPackageError);
  EXPECT_EQ(pair.Package().ProgressRelay(), nullptr);
}

TEST(PackageReaderTest, FormsNamingFilesAreTakenWhenAccepted) {
  // The same form that the FormNamingFiles case expects to be refused; the one difference is
  // SetAcceptFileForms(true). Each name has a two-byte length: 03 00 and "abc", 03 00 and "def".
  const std::string form =
      Hex("01 08  04 00 00 00  00 00 00 00  03 00") + "abc" + Hex("03 00") + "def";
  PackagePair pair;
  TqelPackageReader reader(pair.Package());
  reader.SetAcceptFileForms(true);
  pair.Peer().Send(Reply(Hex("E9 03 00 00") + form + kEnd));
  const std::vector<ReadCommand> commands = ReadReply(pair.Package(), reader);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].item, form);
}

TEST(PackageReaderTest, FormsWithDefinitionsCarryTheirBlock) {
  // With 0x11 as the second byte, a block with its own length, here 3 and "DEF", stands between
  // the tag bag and the data. The two zero lengths after it are the empty data and the empty
  // directory.
  const std::string form = Hex("01 11  04 00 00 00  00 00 00 00  03 00 00 00") + "DEF" +
                           Hex("00 00 00 00  00 00 00 00");
  PackagePair pair;
  TqelPackageReader reader(pair.Package());
  pair.Peer().Send(Reply(Hex("E9 03 00 00") + form + kEnd));
  const std::vector<ReadCommand> commands = ReadReply(pair.Package(), reader);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].item, form);
}

TEST(PackageReaderTest, RecordsetReadReportsProgressAsItsBytesArrive) {
  // The same percentages are expected for the plain and the chunked form, although the chunked one
  // has a different number of bytes on the wire.
  for (const uint8_t compression : {0, 1}) {
    PackagePair pair;
    TqelPackageReader reader(pair.Package());
    std::vector<int32_t> reported;
    reader.SetOnProgress([&](TqelPackageReader&, int32_t percent, bool&) {
      reported.push_back(percent);
    });
    pair.Peer().Send(compression ? Reply(Hex("EE 03 00 00") + CompressedSampleForm() + kEnd, 1)
                                 : Reply(Hex("E9 03 00 00") + SampleForm() + kEnd));
    ReadReply(pair.Package(), reader);
    // The cast makes the failure text show 0 or 1; a uint8_t would be printed as a character.
    EXPECT_EQ(reported, (std::vector<int32_t>{20, 90, 100})) << int{compression};
  }
}

TEST(PackageReaderTest, WaitingReaderRelaysTheKeepAliveHook) {
  PackagePair pair;
  pair.Package().SetTimeout(100);
  TqelPackageReader reader(pair.Package());
  std::vector<int32_t> reported;
  reader.SetOnProgress([&](TqelPackageReader& sender, int32_t percent, bool&) {
    EXPECT_EQ(&sender, &reader);
    reported.push_back(percent);
  });
  // The form is announced by the header but never sent, so the read below can only wait until its
  // time-out. Progress reported meanwhile comes from the waiting itself.
  pair.Peer().Send("QEL1" + CommandBytes(1, 0, ""));
  ASSERT_EQ(pair.Package().RecvSignature(5000), kSigPackage);
  ASSERT_TRUE(reader.HasNextCommand());
  TqelCommandHeader header;
  std::string context;
  reader.ReadCommand(header, context);
  EXPECT_EQ(pair.Package().ProgressRelay(), &reader);
  TMemoryStream form;
  // Unlike a failed ReadCommand, a failed item read leaves the command open: the relay stays with
  // the reader until EndCommand.
  EXPECT_THROW(reader.ReadCommandAsRecordsetForm(form), EPackageError);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), 0);
  reader.EndCommand();
  EXPECT_EQ(pair.Package().ProgressRelay(), nullptr);
}

TEST(PackageReaderTest, NestedReadersRestoreEachOther) {
  PackagePair pair;
  TqelPackageReader outer(pair.Package());
  TqelPackageReader inner(pair.Package());
  // There is no signature in these bytes, so none is received. ExpectMarker takes marker 1002, as
  // HasNextCommand does elsewhere, before each ReadCommand.
  pair.Peer().Send(CommandBytes(3, 0, "") + CommandBytes(3, 0, ""));
  TqelCommandHeader header;
  std::string context;
  pair.Package().ExpectMarker(kMarkerCommand);
  outer.ReadCommand(header, context);
  pair.Package().ExpectMarker(kMarkerCommand);
  inner.ReadCommand(header, context);
  EXPECT_EQ(pair.Package().ProgressRelay(), &inner);
  // Each reader gives back the relay it found, so nested commands must end in the reverse order of
  // their start.
  inner.EndCommand();
  EXPECT_EQ(pair.Package().ProgressRelay(), &outer);
  outer.EndCommand();
  EXPECT_EQ(pair.Package().ProgressRelay(), nullptr);
}

// A form with an empty tag bag, `size` bytes of data and 8 directory bytes.
std::string FormOfSize(size_t size) {
  std::string data(size, '\0');
  // The letter depends on the position: i = 0, 1, 13 give 'a', 'h', 'o'. The pattern repeats only
  // every 338 bytes, so a piece put in the wrong place is likely to show, while the data still
  // compresses.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  const auto length = [](size_t n) {
    // Three length bytes and a zero, enough for sizes under 16 MiB: 200000 is 0x030D40 and goes
    // out as 40 0D 03 00.
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), 0};
  };
  return Hex("01 00  04 00 00 00  00 00 00 00") + length(size) + data + Hex("08 00 00 00") +
         Hex("11 12 13 14 15 16 17 18");
}

// The form as compressed chunks: the first decodes to at most the first chunk buffer,
// the others to at most the later one.
std::string CompressedChunks(const std::string& form) {
  std::string chunks;
  size_t at = 0;
  size_t piece = TqelPackageReader::kFirstChunkBuffer;
  while (at < form.size()) {
    // substr stops at the end of the form, so the last piece may be shorter. Pieces are cut by
    // size alone and may run across field borders, unlike the chunks of CompressedSampleForm.
    const std::string block = CompressBlock(std::string_view(form).substr(at, piece));
    const size_t n = block.size();
    // Only two bytes of the length are filled in, so each compressed block must stay under 64 KiB.
    chunks += std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), 0, 0} + block;
    at += piece;
    piece = TqelPackageReader::kChunkBuffer;
  }
  return chunks;
}

// Reads one reply package with a reader of its own, as a connection reads each request.
std::vector<ReadCommand> ReadWithNewReader(PackagePair& pair) {
  // The reader goes away on return and also when ReadReply throws, and its hold on the package's
  // workspace ends with it.
  TqelPackageReader reader(pair.Package());
  return ReadReply(pair.Package(), reader);
}

TEST(PackageReaderTest, ReadersTakeTurnsWithThePackagesWorkspaceWhateverTheyRead) {
  PackagePair pair;
  pair.Package().SetTimeout(2000);
  // Sizes go up and down, and a plain form comes between, so that anything a larger read left in
  // the shared workspace would show in the smaller one after it.
  const struct {
    const char* name;
    size_t size;
    uint8_t compression;
  } steps[] = {{"small", 64, 1}, {"plain", 3000, 0}, {"small again", 10, 1},
               {"large", 200000, 1}, {"small after large", 100, 1}, {"mid", 30000, 1}};
  for (const auto& step : steps) {
    const std::string form = FormOfSize(step.size);
    pair.Peer().Send(step.compression != 0
                         ? Reply(Hex("EE 03 00 00") + CompressedChunks(form) + kEnd, 1)
                         : Reply(Hex("E9 03 00 00") + form + kEnd));
    const std::vector<ReadCommand> commands = ReadWithNewReader(pair);
    ASSERT_EQ(commands.size(), 1u) << step.name;
    EXPECT_TRUE(commands[0].item == form) << step.name;
    EXPECT_EQ(pair.Peer().ReceiveExactly(6), "RECVOK") << step.name;
    // Given back: the next reader gets it.
    TqelReaderWorkspace* workspace = pair.Package().BorrowReaderWorkspace();
    EXPECT_NE(workspace, nullptr) << step.name;
    pair.Package().ReturnReaderWorkspace(workspace);
  }

  // A chunk that does not decode fails its reader; the next package reads as if none had.
  const struct {
    const char* name;
    std::string chunk;
  } malformed[] = {{"copy from before the start", Hex("05 00 00 00  40 80 00 00 13")},
                   {"first chunk past its buffer", Hex("89 13 00 00  80") + std::string(5000, 'x')},
                   {"truncated item", Hex("04 00 00 00  40 80 00 00")}};
  for (const auto& bad : malformed) {
    pair.Peer().Send(Reply(Hex("EE 03 00 00") + bad.chunk, 1));
    EXPECT_THROW(ReadWithNewReader(pair), EPackageError) << bad.name;
    const std::string form = FormOfSize(20000);
    pair.Peer().Send(Reply(Hex("EE 03 00 00") + CompressedChunks(form) + kEnd, 1));
    const std::vector<ReadCommand> commands = ReadWithNewReader(pair);
    ASSERT_EQ(commands.size(), 1u) << bad.name;
    EXPECT_TRUE(commands[0].item == form) << bad.name;
    // One acknowledgement for two packages: the malformed one got none, so these six bytes belong
    // to the good one.
    EXPECT_EQ(pair.Peer().ReceiveExactly(6), "RECVOK") << bad.name;
  }
}

TEST(PackageReaderTest, AReaderMadeWhileAnotherHoldsTheWorkspaceDecodesWithItsOwn) {
  PackagePair pair;
  pair.Package().SetTimeout(2000);
  TqelPackageReader outer(pair.Package());
  EXPECT_EQ(pair.Package().BorrowReaderWorkspace(), nullptr);  // the outer reader's
  const std::string first = FormOfSize(9000);
  const std::string second = FormOfSize(5000);
  pair.Peer().Send(CommandBytes(1, 1, "") + Hex("EE 03 00 00") + CompressedChunks(first) +
                   CommandBytes(1, 1, "") + Hex("EE 03 00 00") + CompressedChunks(second));
  TqelCommandHeader header;
  std::string context;
  pair.Package().ExpectMarker(kMarkerCommand);
  outer.ReadCommand(header, context);
  TMemoryStream outer_form;
  // The outer form is read first but compared only after the inner reader has decoded another, so
  // buffers shared by the two would show up as damage.
  outer.ReadCommandAsRecordsetForm(outer_form);
  {
    // Made while the outer command is still open, and gone before the outer one ends; its end must
    // not release a workspace it never had.
    TqelPackageReader inner(pair.Package());
    pair.Package().ExpectMarker(kMarkerCommand);
    inner.ReadCommand(header, context);
    TMemoryStream inner_form;
    inner.ReadCommandAsRecordsetForm(inner_form);
    inner.EndCommand();
    EXPECT_TRUE(inner_form.ToString() == second);
  }
  outer.EndCommand();
  EXPECT_TRUE(outer_form.ToString() == first);
  // The inner reader took nothing of the package's, so the outer one still holds it.
  EXPECT_EQ(pair.Package().BorrowReaderWorkspace(), nullptr);
}

// A file data answer has no command header, so the caller says whether it is compressed and the
// flag is part of the case.
struct FileDataCase {
  const char* name;
  bool compressed;
  std::string bytes;
  int32_t offset;
  std::string data;
};

void PrintTo(const FileDataCase& c, std::ostream* os) { *os << c.name; }

const std::vector<FileDataCase>& FileDataCases() {
  // F0 03 is marker 1008, followed by the offset, the length and the data. In the compressed case
  // the marker stays outside the chunks, while offset, length and data are a chunk each; 0x40 is
  // the decoded length.
  static const std::vector<FileDataCase> cases = {
      {"Plain", false, Hex("F0 03 00 00  02 00 00 00  05 00 00 00") + "23456", 2, "23456"},
      {"Empty", false, Hex("F0 03 00 00  09 00 00 00  00 00 00 00"), 9, ""},
      {"Compressed", true,
       Hex("F0 03 00 00") + StoredChunk(Hex("02 00 00 00")) + StoredChunk(Hex("40 00 00 00")) +
           Hex("07 00 00 00  40 80 00 00 00 30 41"),
       2, std::string(64, 'A')},
  };
  return cases;
}

class FileDataReadTest : public ::testing::TestWithParam<FileDataCase> {};

TEST_P(FileDataReadTest, AppendsTheDataAndReportsProgress) {
  const FileDataCase& c = GetParam();
  PackagePair pair;
  TqelPackageReader reader(pair.Package());
  std::vector<int32_t> reported;
  reader.SetOnProgress([&](TqelPackageReader&, int32_t percent, bool&) {
    reported.push_back(percent);
  });
  pair.Peer().Send(c.bytes);
  TMemoryStream stream;
  // Ten bytes already in the stream show that the data is appended. The offset is only handed
  // back: with offset 2, "23456" still lands after the '9' and not at position 2.
  stream.WriteBuffer("0123456789", 10);
  int32_t offset = 0;
  int32_t length = 0;
  reader.ReadFileData(stream, offset, c.compressed, length);
  EXPECT_EQ(offset, c.offset);
  EXPECT_EQ(length, static_cast<int32_t>(c.data.size()));
  EXPECT_EQ(stream.ToString(), "0123456789" + c.data);
  // Even the empty case must report twice, 0 at the start and 100 at the end.
  ASSERT_GE(reported.size(), 2u);
  EXPECT_EQ(reported.front(), 0);
  EXPECT_EQ(reported.back(), 100);
}

INSTANTIATE_TEST_SUITE_P(Files, FileDataReadTest, ::testing::ValuesIn(FileDataCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackageReaderTest, FileServiceTextIsARemoteFileError) {
  PackagePair pair;
  TqelPackageReader reader(pair.Package());
  // Marker 1000 with a text of 0x0E = 14 bytes arrives where marker 1008 was due. The reader must
  // turn it into an exception carrying that text.
  pair.Peer().Send(Hex("E8 03 00 00  0E 00 00 00") + "file not found");
  TMemoryStream stream;
  int32_t offset = 0;
  int32_t length = 0;
  try {
    reader.ReadFileData(stream, offset, false, length);
    FAIL();
  } catch (const ERemoteFileError& e) {
    EXPECT_STREQ(e.what(), "file not found");
    EXPECT_EQ(e.ClassName(), "ERemoteFileError");
  }
}

TEST(PackageReaderTest, ReadsAFileRequest) {
  TqelFileRequest sent;
  sent.SetKind(3);
  sent.SetFileName("x.bin");
  sent.SetStartOffset(5);
  sent.SetLength(6);
  PackagePair pair;
  TqelPackageReader reader(pair.Package());
  // The request's raw bytes follow the signature directly, with no marker or length between them.
  pair.Peer().Send("QLFT" + std::string(sent.RawBytes().begin(), sent.RawBytes().end()));
  ASSERT_EQ(pair.Package().RecvSignature(5000), kSigFileTransfer);
  TqelFileRequest received;
  reader.ReadFileRequest(received);
  EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace qel
