// Blob values read in place and collected for writing: where a read-mode stream takes its
// bytes from, what a change of the recordset does to it, the failures, the write handler,
// and nested recordsets opened from R fields.
#include "recordset/blob_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "stream/failure_text.h"
#include "recordset/recordset.h"
#include "recordset/recordset_fixtures.h"

namespace qel {
namespace {

using testing::ContractRegistryStub;
using testing::FailureOf;
using testing::MakeRecordset;

// Reading starts at the current position, not at the beginning, so callers rewind first when they
// want the whole value. Pieces of seven bytes split a ten-byte value over two reads, and the guard
// ends the loop should a stream never report its end.
std::string ReadAll(TStream& stream) {
  std::string bytes;
  char piece[7];
  for (int guard = 0; guard < 1000000; ++guard) {
    const int64_t got = stream.Read(piece, sizeof piece);
    if (got <= 0) break;
    bytes.append(piece, static_cast<std::size_t>(got));
  }
  return bytes;
}

// ID N, MEMO long text; rows (1, "0123456789") and (2, "second memo").
std::unique_ptr<TqelRecordset> Memos(bool load_blobs) {
  auto recordset = MakeRecordset({{"ID", 'N', 8}, {"MEMO", 'A', 0}, {"NAME", 'A', 10}});
  recordset->AppendValues({Variant(1), Variant("0123456789"), Variant("um")});
  recordset->AppendValues({Variant(2), Variant("second memo"), Variant::Null()});
  // The setting comes before First, so the row that First loads already follows it.
  recordset->SetLoadBlobs(load_blobs);
  recordset->First();
  return recordset;
}

// The parameter goes to SetLoadBlobs: true has long values loaded with the row, false leaves them
// in the data stream. The tests below expect the same results from both.
class BlobStreamReadTest : public ::testing::TestWithParam<bool> {};

TEST_P(BlobStreamReadTest, ReadsTenBytesInPiecesOfSix) {
  auto recordset = Memos(GetParam());
  auto stream = CreateBlobStream(*recordset, "MEMO", TqelBlobStream::kReadMode);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->Size(), 10);
  char buffer[6];
  EXPECT_EQ(stream->Read(buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "012345");
  // Only four of the ten bytes are left, so the read is short; the next one answers 0 and does not
  // throw.
  EXPECT_EQ(stream->Read(buffer, 6), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(stream->Read(buffer, 6), 0);
}

TEST_P(BlobStreamReadTest, SeeksWithoutBounds) {
  auto recordset = Memos(GetParam());
  // The field is found by "memo" although it is defined as "MEMO".
  auto stream = CreateBlobStream(*recordset, "memo", TqelBlobStream::kReadMode);
  ASSERT_NE(stream, nullptr);
  char buffer[4];
  // Three back from the end of ten bytes is 7, and reading "789" moves to 10. Twelve back from
  // there is -2, which Seek accepts and reports as it is. Reads at -2 and at 15 give 0 bytes, and
  // a later seek to 2 makes the stream readable again.
  EXPECT_EQ(stream->Seek(-3, SeekOrigin::kEnd), 7);
  EXPECT_EQ(stream->Read(buffer, 4), 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(stream->Seek(-12, SeekOrigin::kCurrent), -2);
  EXPECT_EQ(stream->Read(buffer, 4), 0);
  EXPECT_EQ(stream->Seek(15, SeekOrigin::kBeginning), 15);
  EXPECT_EQ(stream->Read(buffer, 4), 0);
  EXPECT_EQ(stream->Seek(2, SeekOrigin::kBeginning), 2);
  EXPECT_EQ(stream->Read(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "23");
}

TEST_P(BlobStreamReadTest, ANullFieldGivesNoStream) {
  auto recordset = Memos(GetParam());
  recordset->Next();
  // NAME is null in the second row. The answer is a null pointer and not an empty stream, so
  // callers must test it before use.
  EXPECT_EQ(CreateBlobStream(*recordset, "NAME", TqelBlobStream::kReadMode), nullptr);
}

TEST_P(BlobStreamReadTest, ReadModeRefusesWritingAndSizing) {
  auto recordset = Memos(GetParam());
  auto stream = CreateBlobStream(*recordset, "MEMO", TqelBlobStream::kReadMode);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(FailureOf([&] { stream->Write("x", 1); }),
            "EqelBlobStreamError: Can not write to stream!");
  EXPECT_EQ(FailureOf([&] { stream->SetSize(3); }),
            "EqelBlobStreamError: Can not set size of a read only stream!");
  // Direct access to the memory is refused only while the stream reads from the recordset; once
  // detached, it has bytes of its own to point at.
  EXPECT_EQ(FailureOf([&] { stream->GetMemory(); }),
            "Exception: Can not access memory under read mode");
}

TEST_P(BlobStreamReadTest, DetachedStreamsKeepWhatTheyReadWhenTheRecordsetChanges) {
  auto recordset = Memos(GetParam());
  auto stream = CreateBlobStream(*recordset, "MEMO", TqelBlobStream::kReadMode);
  ASSERT_NE(stream, nullptr);
  char buffer[3];
  // Reading three bytes before the detach shows that the position survives it.
  ASSERT_EQ(stream->Read(buffer, 3), 3);
  EXPECT_EQ(OpenBlobStreamCount(*recordset), 1);

  // The detach must come before the changes, since this is the moment when the stream copies the
  // value. The recordset then no longer counts it among its open streams.
  DetachBlobStreams(*recordset);
  EXPECT_FALSE(stream->Attached());
  EXPECT_EQ(OpenBlobStreamCount(*recordset), 0);
  recordset->SetFieldValue(1, Variant("changed"));
  recordset->UpdateRow();
  recordset->ClearData();

  // Reading goes on at position 3, from the copy. The copy holds all ten bytes, including the
  // three read earlier, as GetMemory and the second pass show.
  EXPECT_EQ(ReadAll(*stream), "3456789");
  EXPECT_EQ(std::string(stream->GetMemory(), 10), "0123456789");
  stream->SetPosition(0);
  EXPECT_EQ(ReadAll(*stream), "0123456789");
}

// The recordset itself lets go of its open streams before a change or when it is freed,
// whoever holds them: a stream never reads changed or freed bytes.
TEST_P(BlobStreamReadTest, TheRecordsetDetachesItsStreamsBeforeChangingOrFreeing) {
  auto recordset = Memos(GetParam());
  auto changed = CreateBlobStream(*recordset, "MEMO", TqelBlobStream::kReadMode);
  ASSERT_NE(changed, nullptr);
  // Nothing is detached by hand here: ClearData does it before the bytes go.
  recordset->ClearData();
  EXPECT_FALSE(changed->Attached());
  EXPECT_EQ(ReadAll(*changed), "0123456789");

  recordset = Memos(GetParam());
  auto freed = CreateBlobStream(*recordset, "MEMO", TqelBlobStream::kReadMode);
  ASSERT_NE(freed, nullptr);
  // The stream outlives its recordset, so the recordset's destructor has to hand over the value
  // while it still can.
  recordset.reset();
  EXPECT_FALSE(freed->Attached());
  EXPECT_EQ(ReadAll(*freed), "0123456789");
}

// Bool() supplies false and true, so each test of the fixture runs once for either setting.
INSTANTIATE_TEST_SUITE_P(BlobsReadWithTheRowOrInPlace, BlobStreamReadTest, ::testing::Bool(),
                         ::testing::PrintToStringParamName());

TEST(BlobStreamTest, InPlaceStreamsReadTheDataStreamAndLeaveItsPosition) {
  auto recordset = Memos(false);
  // A position of 0 or more means that the value lies in the data stream, without which this test
  // would not cover reading in place.
  ASSERT_GE(recordset->GetBlobPosition(1), 0);
  TqelStream& data = recordset->DataStream();
  // Position 3 is only a marker. Opening the blob stream and reading it both move about in the
  // same data stream, so both have to put the position back.
  data.SetPosition(3);
  auto stream = CreateBlobStream(*recordset, "MEMO", TqelBlobStream::kReadMode);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(data.Position(), 3);
  EXPECT_EQ(ReadAll(*stream), "0123456789");
  EXPECT_EQ(data.Position(), 3);
  // The row moved on, the stream still reads the value it was opened on.
  recordset->Next();
  stream->SetPosition(0);
  EXPECT_EQ(ReadAll(*stream), "0123456789");
}

TEST(BlobStreamTest, BufferStreamsReadWhicheverRowIsCurrent) {
  auto recordset = MakeRecordset({{"NAME", 'A', 10}});
  recordset->AppendValues({Variant("um")});
  recordset->AppendValues({Variant("dois")});
  recordset->First();
  auto stream = CreateBlobStream(*recordset, "NAME", TqelBlobStream::kReadMode);
  ASSERT_NE(stream, nullptr);
  // A short text's buffer keeps the zero byte after the text.
  EXPECT_EQ(ReadAll(*stream), std::string("um\0", 3));
  // This stream is tied to the row's buffer and not to one value, so moving the row changes what
  // it reads. The size was fixed at 3 when "um" and its zero byte were current, so "dois" is cut
  // to "doi".
  recordset->Next();
  stream->SetPosition(0);
  // The size stays that of the first value.
  EXPECT_EQ(ReadAll(*stream), "doi");
}

TEST(BlobStreamTest, AValueSetInTheRowIsReadFromItsBuffer) {
  auto recordset = Memos(false);
  // The new row is not posted, so the data stream has no bytes for it yet. The row's buffer must
  // be the source even though long values are otherwise read in place.
  recordset->Append();
  recordset->SetFieldValue(1, Variant("not stored yet"));
  auto stream = CreateBlobStream(*recordset, "MEMO", TqelBlobStream::kReadMode);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadAll(*stream), "not stored yet");
}

TEST(BlobStreamTest, UnknownFieldsAndModes) {
  auto recordset = Memos(false);
  // An unknown field throws, unlike a null one, which gives a null pointer.
  EXPECT_EQ(FailureOf([&] { CreateBlobStream(*recordset, "NOPE", 0); }),
            "Exception: Field NOPE not found");
  EXPECT_EQ(FailureOf([&] { CreateBlobStream(*recordset, "MEMO", 2); }),
            "EqelBlobStreamError: Can not create a read/write stream!");
  // The constructor checks the mode as well, so going around CreateBlobStream does not let a bad
  // one through.
  EXPECT_EQ(FailureOf([&] { TqelBlobStream(*recordset, true, -1, 1); }),
            "EqelBlobStreamError: Can not create a read/write stream!");
}

TEST(BlobStreamTest, StreamsOverBytesHeldElsewhere) {
  const std::string bytes = "held elsewhere";
  // The stream points at the caller's bytes without copying them, as the equal addresses below
  // show, so the string must outlive the stream.
  auto stream = TqelBlobStream::CreateOnString(bytes.data(), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(ReadAll(*stream), bytes);
  EXPECT_EQ(stream->GetMemory(), bytes.data());
  EXPECT_EQ(FailureOf([&] { stream->Write("x", 1); }),
            "EqelBlobStreamError: Can not write to stream!");
}

// --- Write mode ---

struct WriteCase {
  const char* name;
  std::string written;
  // When set, the test calls SetSize(4) and writes nothing.
  bool set_size_only;
  bool handler_called;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class BlobStreamWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(BlobStreamWriteTest, TheHandlerHearsOfWrittenAndEmptyValues) {
  const WriteCase& c = GetParam();
  auto recordset = Memos(false);
  auto stream = CreateBlobStream(*recordset, "MEMO", TqelBlobStream::kWriteMode);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->FieldName(), "MEMO");
  int calls = 0;
  std::string stored;
  // The handler reads the collected value back through the sender, so it sees the whole value in
  // one call however many writes made it up.
  stream->SetOnWrite([&](TqelBlobStream& sender) {
    ++calls;
    stored.assign(sender.GetMemory(), static_cast<std::size_t>(sender.Size()));
  });
  if (c.set_size_only) {
    stream->SetSize(4);
  } else if (!c.written.empty()) {
    stream->WriteBuffer(c.written.data(), static_cast<int64_t>(c.written.size()));
  }
  // Finish is called twice and the destructor follows, yet the handler may run only once; a second
  // run would store the value again.
  stream->Finish();
  stream->Finish();
  stream.reset();
  EXPECT_EQ(calls, c.handler_called ? 1 : 0);
  if (c.handler_called) {
    EXPECT_EQ(stored, c.written);
  }
}

// A stream left untouched still reports an empty value. One that was sized to 4 but never written
// is not empty, yet holds nothing that was written, and reports nothing.
INSTANTIATE_TEST_SUITE_P(
    Values, BlobStreamWriteTest,
    ::testing::Values(WriteCase{"written", "new value", false, true},
                      WriteCase{"empty", "", false, true},
                      WriteCase{"sized_not_written", "", true, false}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(BlobStreamTest, WriteModeCollectsBytesAtThePosition) {
  auto recordset = Memos(false);
  TqelBlobStream stream(*recordset, false, TqelBlobStream::kWriteMode, 1);
  stream.WriteBuffer("abcdef", 6);
  // Two back from the end of "abcdef" is 4, so "XYZ" replaces "ef" and adds one byte, which makes
  // the size 7.
  stream.Seek(-2, SeekOrigin::kEnd);
  stream.WriteBuffer("XYZ", 3);
  EXPECT_EQ(stream.Size(), 7);
  EXPECT_TRUE(stream.Modified());
  EXPECT_EQ(std::string(stream.GetMemory(), 7), "abcdXYZ");
  // A write stream can also be read back: three bytes from position 1 of "abcdXYZ" are "bcd".
  stream.SetPosition(1);
  char buffer[3];
  EXPECT_EQ(stream.Read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "bcd");
  stream.SetSize(2);
  // Seeking from the end uses the new size at once.
  EXPECT_EQ(stream.Seek(0, SeekOrigin::kEnd), 2);
}

TEST(BlobStreamTest, ADetachedWriteStreamTakesNoMoreBytes) {
  auto recordset = Memos(false);
  auto stream = CreateBlobStream(*recordset, "MEMO", TqelBlobStream::kWriteMode);
  stream->WriteBuffer("ab", 2);
  // A detached stream no longer has a recordset to deliver to, so writing fails with the same
  // message as in read mode.
  DetachBlobStreams(*recordset);
  EXPECT_EQ(FailureOf([&] { stream->Write("c", 1); }),
            "EqelBlobStreamError: Can not write to stream!");
}

TEST(BlobStreamTest, TheWriteHandlerStoresTheValue) {
  auto recordset = Memos(false);
  recordset->Append();
  {
    // The block ends the stream, and its destructor calls the handler. That has to happen before
    // Post, while the appended row still takes values.
    auto stream = CreateBlobStream(*recordset, "MEMO", TqelBlobStream::kWriteMode);
    stream->SetOnWrite([&](TqelBlobStream& sender) {
      recordset->SetFieldData(sender.FieldIndex(),
                              std::string_view(sender.GetMemory(),
                                               static_cast<std::size_t>(sender.Size())));
    });
    stream->WriteBuffer("stored by the handler", 21);
  }
  recordset->SetFieldValue(0, Variant(3));
  recordset->Post();
  // Turning this on before Last makes the row load with its long value, so that GetFieldValue can
  // return it.
  recordset->SetLoadBlobs(true);
  recordset->Last();
  EXPECT_EQ(recordset->GetFieldValue(1), Variant("stored by the handler"));
}

TEST(BlobStreamTest, FinishReportsAFailingHandlerAndTheDestructorDoesNot) {
  auto recordset = Memos(false);
  auto stream = CreateBlobStream(*recordset, "MEMO", TqelBlobStream::kWriteMode);
  stream->SetOnWrite([](TqelBlobStream&) { throw Exception("no room"); });
  // The exception reaches the caller, but the stream is released all the same: the recordset
  // counts no open stream afterwards.
  EXPECT_EQ(FailureOf([&] { stream->Finish(); }), "Exception: no room");
  EXPECT_EQ(OpenBlobStreamCount(*recordset), 0);
  auto second = CreateBlobStream(*recordset, "MEMO", TqelBlobStream::kWriteMode);
  second->SetOnWrite([](TqelBlobStream&) { throw Exception("no room"); });
  // Without Finish, the destructor runs the handler and must swallow its exception, since one that
  // leaves a destructor normally ends the program. Code that needs to know whether the value was
  // stored has to call Finish.
  EXPECT_NO_THROW(second.reset());
}

TEST(BlobStreamTest, ALargeValueIsReadInPlaceWithoutACopy) {
  // The size is 48 pieces of 65536 bytes plus 17, so the last read is a short one.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // Each byte is 16 or 17 above the one before, modulo 256, so data shifted by a single byte would
  // not compare equal.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 3);
  auto recordset = MakeRecordset({{"ID", 'N', 8}, {"DATA", 'I', 0}});
  recordset->AppendValues({Variant(1), Variant(large)});
  recordset->AppendValues({Variant(2), Variant("small")});
  recordset->First();
  auto stream = CreateBlobStream(*recordset, "DATA", TqelBlobStream::kReadMode);
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(recordset->GetFieldData(1).empty());  // the row holds no copy of the value
  EXPECT_EQ(stream->Size(), static_cast<int64_t>(large.size()));
  std::string read;
  std::vector<char> piece(65536);
  for (int guard = 0; guard < 1000; ++guard) {
    const int64_t got = stream->Read(piece.data(), static_cast<int64_t>(piece.size()));
    if (got <= 0) break;
    read.append(piece.data(), static_cast<std::size_t>(got));
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data.
  EXPECT_TRUE(read == large);
}

// --- Nested recordsets ---

TEST(NestedRecordsetTest, OpensTheValueOfAnRField) {
  ContractRegistryStub registry;
  // The name given here must match the one in the ITEMS field, which links the field to its record
  // type.
  registry.Add("lib.item.row", {{"CODE", 'N', 8}, {"DESCR", 'A', 20}});
  auto outer = MakeRecordset({{"ID", 'N', 8}, {"ITEMS", 'R', 0, 0, "lib.item.row"}});
  outer->SetDefsWriteMode(1);
  auto inner = MakeRecordset({{"CODE", 'N', 8}, {"DESCR", 'A', 20}}, "lib.item.row");
  inner->SetDefsWriteMode(1);
  inner->AppendValues({Variant(7), Variant("pen")});
  inner->AppendValues({Variant(8), Variant("ink")});
  outer->Append();
  outer->SetFieldValue(0, Variant(1));
  // The inner recordset is written into the row being appended, so the call belongs between Append
  // and Post.
  outer->WriteFieldRecordset(1, *inner);
  outer->Post();
  outer->First();

  const std::unique_ptr<TqelRecordset> nested = GetNestedRecordset(*outer, "items");
  EXPECT_EQ(nested->GetStructureName(), "lib.item.row");
  EXPECT_EQ(nested->GetDefsWriteMode(), 1);
  EXPECT_TRUE(nested->GetLoadBlobs());
  ASSERT_EQ(nested->GetFieldCount(), 2);
  ASSERT_EQ(nested->GetRecordCount(), 2);
  // Last moves to the second inner row, which shows that the rows kept their order as well as
  // their number.
  nested->Last();
  EXPECT_EQ(nested->GetFieldValueByName("CODE"), Variant(8));
  EXPECT_EQ(nested->GetFieldValueByName("DESCR"), Variant("ink"));
}

TEST(NestedRecordsetTest, ANullValueGivesAnEmptyRecordsetOfTheRecordFields) {
  ContractRegistryStub registry;
  registry.Add("lib.item.row", {{"CODE", 'N', 8}});
  auto outer = MakeRecordset({{"ID", 'N', 8}, {"ITEMS", 'R', 0, 0, "lib.item.row"}});
  // A null value carries no definitions, so the single CODE field can come only from the
  // registered record type.
  outer->AppendValues({Variant(1), Variant::Null()});
  outer->First();
  // The caller gets a usable recordset without rows, where CreateBlobStream would answer a null
  // field with a null pointer.
  const std::unique_ptr<TqelRecordset> nested = GetNestedRecordset(*outer, "ITEMS");
  EXPECT_EQ(nested->GetFieldCount(), 1);
  EXPECT_EQ(nested->GetRecordCount(), 0);
}

TEST(NestedRecordsetTest, AFieldWithoutRecordTypeTakesTheDefinitionsOfItsValue) {
  auto inner = MakeRecordset({{"A", 'N', 8}, {"B", 'A', 5}}, "x.y.z");
  inner->AppendValues({Variant(5), Variant("cinco")});
  // SUB names no record type and no registry is set up, so the fields A and B have to be read from
  // the definitions stored with the value.
  auto outer = MakeRecordset({{"SUB", 'R', 0}});
  outer->Append();
  outer->WriteFieldRecordset(0, *inner);
  outer->Post();
  outer->First();
  const std::unique_ptr<TqelRecordset> nested = GetNestedRecordset(*outer, "SUB");
  ASSERT_EQ(nested->GetFieldCount(), 2);
  nested->First();
  EXPECT_EQ(nested->GetFieldValue(1), Variant("cinco"));
}

TEST(NestedRecordsetTest, UnknownFields) {
  auto outer = MakeRecordset({{"SUB", 'R', 0}});
  // A wrong name is an error and is not treated like a null value, which would give an empty
  // recordset.
  EXPECT_EQ(FailureOf([&] { GetNestedRecordset(*outer, "OTHER"); }),
            "Exception: Field OTHER not found");
}

}  // namespace
}  // namespace qel
