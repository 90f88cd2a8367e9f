/*
 * Pins down the byte form in which a TqelRecordset is written and read: a version byte and a flags
 * byte, then length-prefixed blocks for tags, optional definitions, row data and the row
 * directory. The writer is compared with byte strings built by hand, while the reader gets whole,
 * cut, oversized and randomly damaged forms. Further tests read rows in place through a view, keep
 * them in named files, or hand them over as names of spill files, which is accepted only for
 * kLocalWorkerChannel. Many inputs come from OneRow(), so a change there has to be carried into
 * the expected constants.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "recordset/recordset_fixtures.h"
#include "stream/temp_folder_fixture.h"
#include "stream/temp_stream_name.h"

namespace qel {
namespace {

using testing::Bytes;
using testing::DataBytes;
using testing::DirectoryBytes;
using testing::FieldShape;
using testing::Fill;
using testing::Form;
using testing::LengthBytes;
using testing::MakeRecordset;

// A tag block whose four bytes hold the count 0, eight bytes with its length.
const std::string kEmptyTags = LengthBytes(4) + LengthBytes(0);
const char* const kCopyError = "Stream copy error at qelStreams.CopyStreams";

// Reads a form into a new recordset.
std::unique_ptr<TqelRecordset> Load(const std::string& bytes, bool accept = true,
                                    TFormSource source = TFormSource::kUntrusted) {
  // The stream ends with this function while the recordset lives on, so LoadFromStream() has to
  // leave the rows independent of it.
  auto recordset = std::make_unique<TqelRecordset>();
  TMemoryStream stream;
  Fill(stream, bytes);
  recordset->LoadFromStream(stream, accept, source);
  return recordset;
}

// Turns a failed load into its message for comparison. The fixed text at the end marks a load that
// went through, so it fails against an expected message; exceptions not derived from Exception
// pass on to the test.
std::string LoadError(const std::string& bytes, TFormSource source = TFormSource::kUntrusted) {
  try {
    Load(bytes, true, source);
  } catch (const Exception& e) {
    return e.what();
  }
  return "no error";
}

// N(8) = 7 and one tag K = v.
std::unique_ptr<TqelRecordset> OneRow() {
  // The constants below spell out this recordset byte by byte, so its field, value, tag and
  // default full name T.O.M must change together with them.
  auto recordset = MakeRecordset({{"ID", 'N', 8}});
  recordset->AppendValues({Variant(7)});
  recordset->Tags().SetTag("K", "v");
  return recordset;
}

// The body is the tag count, then each text behind its own length: 4 + 4 + 1 + 4 + 1 = 14 bytes,
// or 18 with the block length.
const std::string kOneRowTags =
    LengthBytes(14) + LengthBytes(1) + LengthBytes(1) + "K" + LengthBytes(1) + "v";
// Integers are little-endian: FE FF FF FF is -2, and 7 0 0 0 is the ID.
const std::string kOneRowData = LengthBytes(9) + Bytes({4, 0xFE, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0});
// The single row has one entry of two 32-bit values, 0 and 9, which bound its nine data bytes.
const std::string kOneRowDirectory = LengthBytes(8) + LengthBytes(0) + LengthBytes(9);
// The compact definitions of OneRow(): mode 1, library "T", full name "T.O.M", version 0,
// format version 37, kind 2, one definition ID N 8 with nothing else.
const std::string kOneRowDefs = Bytes({1}) + LengthBytes(1) + "T" + LengthBytes(5) + "T.O.M" +
                                Bytes({0, 0, 37, 0, 2}) + LengthBytes(1) + Bytes({2}) + "ID" + "N" +
                                Bytes({8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

// --- The writer against forms worked out by hand ---

TEST(RecordsetStream, EmptyRecordsetIsEighteenBytes) {
  // Two header bytes, 8 for the tags and 4 each for the zero lengths of data and directory make
  // 18. Without the definitions flag that block is left out entirely, its length included.
  TqelRecordset recordset;
  const std::string form = Form(recordset, 0);
  EXPECT_EQ(form, Bytes({1, 0}) + kEmptyTags + LengthBytes(0) + LengthBytes(0));
  EXPECT_EQ(form.size(), 18u);
}

// The total doesn't count its own four bytes, so 18 is announced while 22 are written. Flag 2
// stays in the flags byte; the reader keeps it in GetFormatFlags() but doesn't look for a total
// itself.
TEST(RecordsetStream, TotalLengthPrecedesTheForm) {
  TqelRecordset recordset;
  const std::string form = Form(recordset, recordset_flags::kTotalLength);
  EXPECT_EQ(form, LengthBytes(18) + Bytes({1, 2}) + kEmptyTags + LengthBytes(0) + LengthBytes(0));

  // A reader that takes the total itself reads the rest as any form.
  TMemoryStream stream;
  Fill(stream, form);
  EXPECT_EQ(TqelStream(stream).ReadInteger(), 18);
  TqelRecordset read;
  read.LoadFromStream(stream, true);
  EXPECT_EQ(read.GetRecordCount(), 0);
  EXPECT_EQ(read.GetFormatFlags(), 2);
  EXPECT_EQ(stream.Position(), stream.Size());
}

TEST(RecordsetStream, RowsAndTags) {
  auto recordset = OneRow();
  // With flags 0 no definitions travel along, so whoever reads this form must already know its
  // fields.
  EXPECT_EQ(Form(*recordset, 0), Bytes({1, 0}) + kOneRowTags + kOneRowData + kOneRowDirectory);
}

TEST(RecordsetStream, CompactDefinitionsBlock) {
  auto recordset = OneRow();
  // The definitions go between tags and data. Their length is 40: 1 + 5 + 9 + 5 + 4 for the
  // structure and its count, and 16 for the ID field.
  EXPECT_EQ(Form(*recordset, recordset_flags::kDefinitions),
            Bytes({1, 1}) + kOneRowTags + LengthBytes(static_cast<uint32_t>(kOneRowDefs.size())) +
                kOneRowDefs + kOneRowData + kOneRowDirectory);
}

TEST(RecordsetStream, TotalLengthCountsEveryBlock) {
  auto recordset = OneRow();
  // Flags 3 join definitions and total length. The second 14 is the two header bytes plus three
  // block lengths of 4, so the total is 14 + 9 + 8 + 14 + 40 + 4 = 89 and the whole form has 93
  // bytes.
  const std::string form = Form(*recordset, 3);
  const auto defs = static_cast<uint32_t>(kOneRowDefs.size());
  // t + n + m + 14, plus d + 4
  EXPECT_EQ(form.substr(0, 4), LengthBytes(14 + 9 + 8 + 14 + defs + 4));
  EXPECT_EQ(form.size(), 4 + 14 + 9 + 8 + 14 + defs + 4);
}

TEST(RecordsetStream, NoRowsFormCarriesStructureAndTags) {
  auto recordset = OneRow();
  // 0x31 is 0x11 plus 0x20, the flag that leaves the rows out. Data and directory still write
  // their lengths, as zeros, so the form keeps its usual sequence of blocks.
  const std::string form = Form(*recordset, 0x31);
  const std::string full_defs = form.substr(2 + 18 + 4);
  EXPECT_EQ(form.substr(0, 2 + 18), Bytes({1, 0x31}) + kOneRowTags);
  EXPECT_EQ(form.substr(form.size() - 8), LengthBytes(0) + LengthBytes(0));

  auto read = Load(form);
  EXPECT_EQ(read->GetRecordCount(), 0);
  EXPECT_EQ(read->Tags().GetTag("K"), "v");
  ASSERT_EQ(read->GetFieldCount(), 1);
  EXPECT_EQ(read->GetFieldDef(0).Name(), "ID");
  EXPECT_EQ(read->GetStructureName(), "T.O.M");
  // Written again with flags 0, the form drops 0x20 and keeps the rest.
  EXPECT_EQ(static_cast<uint8_t>(Form(*read, 0)[1]), 0x11);
}

// The R field stores a complete form as its value, while the definitions for it travel with the
// outer structure. Reading takes several steps: load the outer form, take RecordDefs() of field 1,
// give a copy to an empty recordset, then load the field value into that one.
TEST(RecordsetStream, FullDefinitionsCarryTheNestedStructureOfAnRField) {
  auto nested_defs = std::make_unique<TQELSymbolDefs>();
  testing::AddFields(*nested_defs, {{"Q", 'N', 8}});
  auto outer_defs = testing::Defs({{"ID", 'N', 8}, {"SUB", 'R', 0}});
  outer_defs->GetItem(1).SetRecordDefs(std::move(nested_defs));
  TqelRecordset outer;
  outer.SetFieldDefs(std::move(outer_defs));

  auto inner = MakeRecordset({{"Q", 'N', 8}});
  inner->AppendValues({Variant(5)});
  // Written without definitions, this form has 2 + 8 + 4 + 9 + 4 + 8 = 35 bytes, which is the
  // length that stands in front of it in the outer row.
  const std::string inner_form = inner->SaveToString();
  EXPECT_EQ(inner_form, Bytes({1, 0}) + kEmptyTags + LengthBytes(9) +
                            Bytes({4, 0xFE, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0}) + LengthBytes(8) +
                            LengthBytes(0) + LengthBytes(9));
  outer.AppendValues({Variant(1), Variant(inner_form)});
  EXPECT_EQ(DataBytes(outer),
            Bytes({4, 0xFC, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}) + LengthBytes(35) + inner_form);

  auto read = Load(Form(outer, 0x11));
  ASSERT_EQ(read->GetFieldCount(), 2);
  const TQELSymbolDefs* record = read->GetFieldDef(1).RecordDefs();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetItem(0).Name(), "Q");
  // SUB has size 0 and its content is wanted in full, so blob loading is switched on before the
  // value is read.
  read->SetLoadBlobs(true);
  read->First();
  TqelRecordset nested;
  nested.SetFieldDefsCopy(*record);
  nested.LoadFromString(read->GetFieldValue(1).AsString());
  nested.First();
  EXPECT_EQ(nested.GetFieldValue(0), Variant(5));
}

// --- The reader ---

TEST(RecordsetStream, VersionAboveOneIsRefused) {
  // Starts with a row and a tag so that clearing can be seen: after the refusal both are gone, and
  // the 0x11 of the refused form has not been taken over.
  auto recordset = OneRow();
  TMemoryStream stream;
  Fill(stream, Bytes({2, 0x11}) + kEmptyTags + LengthBytes(0) + LengthBytes(0));
  try {
    recordset->LoadFromStream(stream, true);
    ADD_FAILURE();
  } catch (const EqelRecordsetError& e) {
    EXPECT_STREQ(e.what(), "Unsupported recordset version");
  }
  EXPECT_EQ(recordset->GetRecordCount(), 0);
  EXPECT_EQ(recordset->Tags().GetCount(), 0);
  EXPECT_EQ(recordset->GetFormatFlags(), 0);
  // Version 0 is older, and read.
  EXPECT_EQ(Load(Bytes({0, 0}) + kEmptyTags + LengthBytes(0) + LengthBytes(0))->GetRecordCount(),
            0);
}

TEST(RecordsetStream, WritingThenReadingKeepsBothStreamsByteForByte) {
  auto recordset = MakeRecordset({{"ID", 'N', 8}, {"NAME", 'A', 20}, {"MEMO", 'A', 0}});
  // With shifting off, the longer name in row 3 leaves the old bytes where they were, with no
  // directory entry for them. They have to survive the round trip, because entries refer to places
  // in the data and would point wrong if only the data were packed.
  recordset->SetNoDataShift(true);
  for (int i = 0; i < 20; ++i) {
    recordset->AppendValues({Variant(i), Variant("n" + std::to_string(i)), Variant("memo")});
  }
  recordset->SetRecNo(3);
  recordset->SetFieldValue(1, Variant("a much longer name"));
  recordset->UpdateRow();  // leaves unreferenced bytes behind
  recordset->SetRecNo(10);
  recordset->DeleteRow();
  auto read = Load(Form(*recordset, 0x11));
  EXPECT_EQ(DataBytes(*read), DataBytes(*recordset));
  EXPECT_EQ(DirectoryBytes(*read), DirectoryBytes(*recordset));
  // Twenty rows less the deleted one. Row 3 lies before the deleted row 10 and keeps its number.
  EXPECT_EQ(read->GetRecordCount(), 19);
  EXPECT_EQ(read->GetRecNo(), 0);
  read->SetRecNo(3);
  EXPECT_EQ(read->GetFieldValue(1), Variant("a much longer name"));
}

TEST(RecordsetStream, DefinitionsWithGroupsReadBackAtEveryWriteLevel) {
  // The zero has its type spelled out because the elements of a braced list in a range for must
  // share one type.
  for (const uint8_t full : {uint8_t{0}, recordset_flags::kFullDefinitions}) {
    for (const int32_t level : {0, 1, 2, 3}) {
      SCOPED_TRACE("full " + std::to_string(full) + " level " + std::to_string(level));
      auto recordset = MakeRecordset({{"ID", 'N', 8}, {"NAME", 'A', 20}});
      TQELGroupDef& group = recordset->GetFieldDefs()->NewGroup(0);
      group.SetName("Dados");
      group.SetOption(2);
      group.SetShortText("D");
      group.SetLongText("Dados do pedido");
      recordset->AppendValues({Variant(7), Variant("sete")});
      recordset->SetDefsWriteMode(level);
      const std::string form =
          Form(*recordset, recordset_flags::kDefinitions | recordset_flags::kGroups | full);
      TqelRecordset read;
      // Reader and writer get the same level, so these eight combinations say nothing about mixing
      // levels.
      read.SetDefsWriteMode(level);
      TMemoryStream stream;
      Fill(stream, form);
      ASSERT_NO_THROW(read.LoadFromStream(stream, true));
      ASSERT_EQ(read.GetFieldCount(), 2);
      ASSERT_EQ(read.GetFieldDefs()->GetGroupCount(), 1);
      EXPECT_EQ(read.GetFieldDefs()->GetGroup(0).LongText(), "Dados do pedido");
      read.First();
      EXPECT_EQ(read.GetFieldValue(1), Variant("sete"));
    }
  }
}

TEST(RecordsetStream, DefinitionsNotAcceptedKeepTheRecordsetsOwn) {
  auto form = Form(*OneRow(), 1);
  auto recordset = MakeRecordset({{"CODE", 'N', 8}}, "A.B.C");
  TMemoryStream stream;
  Fill(stream, form);
  // The definitions block is passed over, and the rows are read with the fields already present.
  // That works because CODE and ID are both N of size 8, so the 7 written as ID comes out as CODE.
  recordset->LoadFromStream(stream, false);
  ASSERT_EQ(recordset->GetFieldCount(), 1);
  EXPECT_EQ(recordset->GetFieldDef(0).Name(), "CODE");
  EXPECT_EQ(recordset->GetStructureName(), "A.B.C");
  recordset->First();
  EXPECT_EQ(recordset->GetFieldValue(0), Variant(7));

  // With no fields yet, the definitions are taken anyway.
  TqelRecordset bare;
  Fill(stream, form);
  bare.LoadFromStream(stream, false);
  EXPECT_EQ(bare.GetStructureName(), "T.O.M");
  EXPECT_EQ(bare.GetStructureKind(), TStructureKind::kParameters);  // kind 2 is not 0
}

TEST(RecordsetStream, StringFormsAndTheirFlags) {
  auto recordset = Load(Form(*OneRow(), 0x11));
  EXPECT_EQ(recordset->GetFormatFlags(), 0x11);
  // Leaves the definitions out of this one form only: 0x10 is written while the recordset keeps
  // 0x11, so a later Form() with 0 includes them again.
  const std::string plain = recordset->SaveToString();
  EXPECT_EQ(plain, Bytes({1, 0x10}) + kOneRowTags + kOneRowData + kOneRowDirectory);
  EXPECT_EQ(recordset->GetFormatFlags(), 0x11);
  const std::string with_defs = recordset->SaveToStringWithDefs();
  EXPECT_EQ(static_cast<uint8_t>(with_defs[1]), 0x11);
  EXPECT_EQ(Form(*recordset, 0), with_defs);

  // An empty string takes the rows away but keeps the tags. The fields stay too, since the plain
  // form loaded next brings none and still yields its row.
  recordset->LoadFromString("");
  EXPECT_EQ(recordset->GetRecordCount(), 0);
  EXPECT_EQ(recordset->Tags().GetTag("K"), "v");
  recordset->LoadFromString(plain);
  EXPECT_EQ(recordset->GetRecordCount(), 1);
}

struct BadFormCase {
  const char* name;
  std::string bytes;
  const char* message;
};

void PrintTo(const BadFormCase& c, std::ostream* os) {
  *os << c.name;
}

class BadForm : public ::testing::TestWithParam<BadFormCase> {};

TEST_P(BadForm, FailsWithItsMessage) {
  EXPECT_EQ(LoadError(GetParam().bytes), GetParam().message);
}

// The message depends on where reading stops. A missing fixed-size piece, such as the flags or a
// length, gives a read error; a block shorter than its length claims gives the copy error, however
// large the claim. Whole blocks with contradictory contents fail in their own parsing: one tag
// block announces 3 tags and ends, and 18 bytes of definitions, 1 + 4 + 4 + 5 + 4, announce 60
// definitions with nothing behind them.
INSTANTIATE_TEST_SUITE_P(
    Forms, BadForm,
    ::testing::Values(
        BadFormCase{"Nothing", "", "Stream read error"},
        BadFormCase{"NoFlags", Bytes({1}), "Stream read error"},
        BadFormCase{"ShortTagLength", Bytes({1, 0, 4, 0}), "Stream read error"},
        BadFormCase{"TagsPastTheEnd", Bytes({1, 0}) + LengthBytes(10) + "abc", kCopyError},
        BadFormCase{"HugeTagsClaim", Bytes({1, 0}) + LengthBytes(0x7FFFFFFF) + "abc", kCopyError},
        BadFormCase{"TruncatedTagBag", Bytes({1, 0}) + LengthBytes(4) + LengthBytes(3),
                    "Invalid string size reading string in TqelStream.ReadString"},
        BadFormCase{"DataPastTheEnd", Bytes({1, 0}) + kEmptyTags + LengthBytes(100) + "abc",
                    kCopyError},
        BadFormCase{"HugeDataClaim", Bytes({1, 0}) + kEmptyTags + LengthBytes(70000) + "abc",
                    kCopyError},
        BadFormCase{"MissingDirectory", Bytes({1, 0}) + kEmptyTags + LengthBytes(0),
                    "Stream read error"},
        BadFormCase{"DirectoryPastTheEnd",
                    Bytes({1, 0}) + kEmptyTags + LengthBytes(0) + LengthBytes(8) + "abc",
                    kCopyError},
        BadFormCase{"DefinitionsPastTheEnd", Bytes({1, 1}) + kEmptyTags + LengthBytes(50) + "x",
                    kCopyError},
        BadFormCase{"DefinitionsThatCannotBeWhole",
                    Bytes({1, 1}) + kEmptyTags + LengthBytes(18) + Bytes({1}) + LengthBytes(0) +
                        LengthBytes(0) + Bytes({0, 0, 37, 0, 2}) + LengthBytes(60),
                    "Invalid symboldef stream"}),
    [](const ::testing::TestParamInfo<BadFormCase>& info) { return info.param.name; });

// Read as signed 32-bit values, the lengths of tags, data and directory are -1, -16 and
// -2147483648, and each counts as an empty block. 0x7FFFFFFF in the table above is positive and is
// refused instead.
TEST(RecordsetStream, NegativeBlockLengthsCopyNothing) {
  auto read = Load(Bytes({1, 0}) + LengthBytes(0xFFFFFFFF) + LengthBytes(0xFFFFFFF0) +
                   LengthBytes(0x80000000));
  EXPECT_EQ(read->GetRecordCount(), 0);
  EXPECT_EQ(read->Tags().GetCount(), 0);
}

TEST(RecordsetStream, ProgressReportsEachBlockInItsShareOfTheRange) {
  const std::string form = Form(*OneRow(), 1);
  TqelRecordset recordset;
  std::vector<int32_t> reports;
  // Only its address matters: the callback must get the same pointer back.
  int context = 0;
  recordset.SetOnProgress(
      [&](TqelRecordset& sender, int32_t percent, void* c) {
        EXPECT_EQ(&sender, &recordset);
        EXPECT_EQ(c, &context);
        reports.push_back(percent);
      },
      &context);
  TMemoryStream stream;
  Fill(stream, form);
  recordset.LoadFromStream(stream, true);
  // One report for each of the four blocks in reading order, tags, definitions, data and
  // directory, whose shares are 20, 30, 40 and 10 percent.
  EXPECT_EQ(reports, (std::vector<int32_t>{20, 50, 90, 100}));
}

// --- Streams to and from another process ---

TEST(RecordsetStream, ARemoteStreamSeesOneTransferPerBlock) {
  auto recordset = OneRow();
  // Counts the begin and end calls and keeps the written bytes, so the grouping into transfers can
  // be checked as well as the content.
  testing::RecordingRemoteStream remote;
  recordset->SaveToStream(remote, recordset_flags::kDefinitions);
  EXPECT_EQ(remote.begins, 4);  // tags, definitions, data, directory
  EXPECT_EQ(remote.ends, 4);
  EXPECT_EQ(remote.memory.ToString(), Form(*recordset, recordset_flags::kDefinitions));
}

TEST(RecordsetStream, TellsWhetherAFormBringsDefinitions) {
  const std::string with = Form(*OneRow(), recordset_flags::kDefinitions);
  const std::string without = Form(*OneRow(), 0);
  // The flag set over an empty definitions block brings none.
  const std::string empty_block = Bytes({1, recordset_flags::kDefinitions}) + kOneRowTags +
                                  LengthBytes(0) + kOneRowData + kOneRowDirectory;
  // Eight bytes cut the form inside its tags, after 2 + 4 bytes and 2 of the 14. A form too short
  // to tell gives false instead of an error.
  const struct {
    std::string form;
    bool brings;
  } cases[] = {
      {with, true},       {without, false}, {empty_block, false},
      {with.substr(0, 1), false}, {with.substr(0, 8), false}, {"", false},
  };
  for (const auto& c : cases) {
    TMemoryStream stream;
    const std::string before = "xy";
    // The joined string is a temporary that lives until the end of the full expression, so data()
    // stays valid during the call.
    stream.WriteBuffer((before + c.form).data(), static_cast<int64_t>(before.size() + c.form.size()));
    // Standing behind the xy shows that the form is looked for at the current position and not at
    // the start of the stream. The position is put back afterwards, so the caller can go on to
    // load the same form.
    stream.SetPosition(2);
    EXPECT_EQ(TqelRecordset::FormBringsDefinitions(stream), c.brings) << c.form.size();
    EXPECT_EQ(stream.Position(), 2);
  }
}

TEST(RecordsetStream, ReadsFromAStreamThatIsNotInMemory) {
  const std::string form = Form(*OneRow(), recordset_flags::kDefinitions);
  testing::RecordingRemoteStream remote;
  Fill(remote.memory, form);
  TqelRecordset recordset;
  recordset.LoadFromStream(remote, true);
  recordset.First();
  EXPECT_EQ(recordset.GetFieldValue(0), Variant(7));

  // The directory comes last with 8 bytes, of which 5 are left, so the error arises only after
  // tags, definitions and data have been read.
  Fill(remote.memory, form.substr(0, form.size() - 3));
  try {
    recordset.LoadFromStream(remote, true);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), kCopyError);
  }
}

// --- Reading in place ---

TEST(RecordsetStream, OpenReadOnlyReadsRowsInPlaceAndStopsAfterTheForm) {
  auto first = OneRow();
  auto second = MakeRecordset({{"X", 'A', 5}});
  second->AppendValues({Variant("abc")});
  TMemoryStream stream;
  // Both forms carry definitions, because the recordsets that read them start without fields.
  first->SaveToStream(stream, 1);
  const int64_t first_end = stream.Position();
  second->SaveToStream(stream, 1);
  stream.SetPosition(0);

  TqelRecordset view;
  view.OpenReadOnly(stream);
  // The view leaves the rows in the stream but must still step past them, or the next reader would
  // start inside the first form.
  EXPECT_EQ(stream.Position(), first_end);
  EXPECT_TRUE(view.IsReadOnly());
  TqelRecordset next;
  next.LoadFromStream(stream, true);
  next.First();
  EXPECT_EQ(next.GetFieldValue(0), Variant("abc"));

  // By now the stream stands behind the second form. The view still finds its rows, so it doesn't
  // rely on the position staying where it left it.
  view.First();
  EXPECT_EQ(view.GetFieldValue(0), Variant(7));
  EXPECT_EQ(view.Tags().GetTag("K"), "v");
  // substr(4) drops the length in front of the block, which is not part of the data itself.
  EXPECT_EQ(DataBytes(view), kOneRowData.substr(4));
  EXPECT_EQ(Form(view, 0), Form(*first, 1));

  // A copy of the view is an ordinary recordset.
  TqelRecordset copy;
  copy.CopyFrom(view, false, true);
  copy.AppendValues({Variant(8)});
  EXPECT_EQ(copy.GetRecordCount(), 2);
}

TEST(RecordsetStream, OpenReadOnlyChecksTheVersionAndTheBlocks) {
  TMemoryStream stream;
  Fill(stream, Bytes({2, 0}) + kEmptyTags + LengthBytes(0) + LengthBytes(0));
  TqelRecordset view;
  EXPECT_THROW(view.OpenReadOnly(stream), EqelRecordsetError);
  // Claims 100 bytes of data where 3 follow. The error comes on opening, not later when a row is
  // read.
  Fill(stream, Bytes({1, 0}) + kEmptyTags + LengthBytes(100) + "abc");
  try {
    view.OpenReadOnly(stream);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), kCopyError);
  }
}

TEST(RecordsetStream, SharingAViewThatGoesAway) {
  auto source = OneRow();
  TMemoryStream stream;
  source->SaveToStream(stream, 1);
  stream.SetPosition(0);
  TqelRecordset copy;
  {
    auto view = TqelRecordset::CreateOnStream(stream);
    // The second argument is true here and false in the test of the view above. The view is
    // destroyed at the closing brace, and the copy must go on reading by itself; the stream lives
    // until the end of the test, so nothing is shown about outliving that.
    copy.CopyFrom(*view, true, true);
  }
  copy.First();
  EXPECT_EQ(copy.GetFieldValue(0), Variant(7));
}

// --- Files ---

using RecordsetFiles = testing::TempFolderTest;

TEST_F(RecordsetFiles, ASavedFileOpensReadOnly) {
  const std::string path = (base_ / "saved.rs").string();
  {
    // The inner block closes the file, so its bytes are written out before the constructor below
    // opens it.
    std::ofstream file(path, std::ios::binary);
    file << Form(*OneRow(), 1);
  }
  // Mode 1 opens a saved form for reading, while the next test passes 0 for a file that serves as
  // working storage.
  TqelRecordset recordset(path, "", 1, TStructureKind::kResultFields);
  EXPECT_TRUE(recordset.IsReadOnly());
  recordset.First();
  EXPECT_EQ(recordset.GetFieldValue(0), Variant(7));
}

TEST_F(RecordsetFiles, ANamedFileHoldsTheRowsUntilClosed) {
  const std::string path = (base_ / "rows.dat").string();
  {
    TqelRecordset recordset(path, "", 0, TStructureKind::kResultFields);
    recordset.SetFieldDefs(testing::Defs({{"A", 'A', 0}}));
    for (int i = 0; i < 200; ++i) recordset.AppendValues({Variant(std::string(100, 'x'))});
    recordset.SaveToString();
    // Checked while the recordset is alive, since both files disappear with it. The second one
    // stands beside the first under the same name with the ending fdx.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists((base_ / "rows.fdx").string()));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists((base_ / "rows.fdx").string()));
}

// --- Rows handed over as file names (the local worker channel only) ---

using FileNameForm = testing::TempFolderTest;

TEST_F(FileNameForm, WriterNamesTheSpillFilesAndTheChannelReadsThem) {
  auto sender = OneRow();
  const std::string form = Form(*sender, recordset_flags::kFileNames);
  ASSERT_EQ(form.substr(0, 2 + 18), Bytes({1, 8}) + kOneRowTags);
  const std::string folder = TempStreamFolder();
  // Behind 2 header bytes and 18 of tags, the first name starts with a 16-bit length, low byte
  // first. The casts keep a byte above 127 from turning negative, and the shift binds tighter than
  // the or.
  const size_t first_length = static_cast<uint8_t>(form[20]) | static_cast<uint8_t>(form[21]) << 8;
  const std::string data_name = form.substr(22, first_length);
  EXPECT_EQ(data_name.rfind(folder + "qelSTR", 0), 0u);
  ASSERT_TRUE(std::filesystem::exists(data_name));

  {
    // The form has flag 8 alone and brings no definitions, so the receiver needs the ID field
    // beforehand. The inner block destroys it before the check that the file is gone.
    auto receiver = MakeRecordset({{"ID", 'N', 8}});
    TMemoryStream stream;
    Fill(stream, form);
    receiver->LoadFromStream(stream, false, TFormSource::kLocalWorkerChannel);
    receiver->First();
    EXPECT_EQ(receiver->GetFieldValue(0), Variant(7));
    EXPECT_EQ(receiver->Tags().GetTag("K"), "v");
  }
  // The receiver takes the files over and deletes them.
  EXPECT_FALSE(std::filesystem::exists(data_name));
}

TEST_F(FileNameForm, IsRefusedFromAnyOtherSource) {
  auto sender = OneRow();
  const std::string form = Form(*sender, recordset_flags::kFileNames);
  EXPECT_EQ(LoadError(form),
            "Recordset rows given as file names are accepted only from the local worker channel");
  TMemoryStream stream;
  Fill(stream, form);
  TqelRecordset view;
  // OpenReadOnly() has no parameter for the source, so a form with file names is refused there
  // wherever it comes from.
  EXPECT_THROW(view.OpenReadOnly(stream), EqelRecordsetError);
  EXPECT_EQ(SpillFiles().size(), 2u);  // the sender's files, untouched
}

// Builds a form with flag 8, no tags and two file names. Each name follows a 16-bit length, low
// byte first, so it may have up to 65535 bytes; an empty one becomes two zero bytes.
std::string NamesForm(const std::string& data, const std::string& directory) {
  auto name = [](const std::string& text) {
    return Bytes({static_cast<int>(text.size() & 0xFF), static_cast<int>(text.size() >> 8)}) + text;
  };
  return Bytes({1, 8}) + kEmptyTags + name(data) + name(directory);
}

TEST_F(FileNameForm, OnlyThisSystemsSpillFilesAreOpened) {
  const std::string victim = (base_ / "victim.txt").string();
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // first load.
  std::ofstream(victim) << "keep me";
  const std::string folder = TempStreamFolder();
  const std::string good = GetTempStreamFileName();
  std::ofstream(good) << "";
  // These names miss in different ways: a file elsewhere, a wrong name in the right folder, two
  // attempts to climb out with .., a number missing after % or after qelSTR, a letter too many, a
  // matching name in another folder, and an empty name.
  const std::vector<std::string> bad_names = {
      victim,
      folder + "victim.txt",
      folder + "../" + std::filesystem::path(victim).filename().string(),
      folder + "qelSTR1.2%3/../../victim.txt",
      folder + "qelSTR1.2%",
      folder + "qelSTR.2%3",
      folder + "qelSTR1.2%3x",
      (base_ / "qelSTR1.2%3").string(),
      "",
  };
  // Each bad name is tried in second and in first place beside a proper one. The proper file still
  // exists after these 18 loads, so both names have to pass before either file is taken over.
  for (const std::string& bad : bad_names) {
    EXPECT_EQ(LoadError(NamesForm(good, bad), TFormSource::kLocalWorkerChannel),
              "Recordset stream names a file that is not a spill file: " + bad);
    EXPECT_EQ(LoadError(NamesForm(bad, good), TFormSource::kLocalWorkerChannel),
              "Recordset stream names a file that is not a spill file: " + bad);
  }
  std::ifstream kept(victim);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
  EXPECT_TRUE(std::filesystem::exists(good));
}

// --- Truncated and corrupted forms never crash the reader ---

std::string RichForm() {
  // M, BIN and R have size 0, the others a fixed size or none given. The value list in the loop
  // matches these fields by position, so both must change together.
  auto recordset = MakeRecordset({{"I", 'N', 8},
                                  {"F", 'N', 15, 3},
                                  {"P", '+', 8},
                                  {"A", 'A', 12},
                                  {"M", 'A', 0},
                                  {"B", 'B'},
                                  {"D", 'D', 10},
                                  {"H", 'H', 10},
                                  {"T", 'T', 8},
                                  {"C", 'M', 15, 2},
                                  {"BIN", 'I', 0},
                                  {"SB", 'I', 6},
                                  {"R", 'R', 0},
                                  {"X", 'X', 3}});
  auto inner = MakeRecordset({{"Q", 'N', 8}, {"S", 'A', 5}});
  inner->AppendValues({Variant(1), Variant("in")});
  // Saved with its definitions so that Exercise() can load it into a recordset without fields.
  const std::string nested = inner->SaveToStringWithDefs();
  // Row 0 gets an empty memo, row 3 a null and row 5 one of 200 characters, so the rows differ in
  // length. The binary value needs its explicit length of 3, as it starts with a zero byte.
  for (int i = 0; i < 6; ++i) {
    std::vector<Variant> values = {Variant(i),
                                   Variant(i * 1.25),
                                   Variant(i),
                                   Variant("text" + std::to_string(i)),
                                   Variant(std::string(static_cast<size_t>(i * 40), 'm')),
                                   Variant(i % 2 == 0),
                                   Variant::Date(36526 + i),
                                   Variant::Date(36526.25 + i),
                                   Variant::Date(0.125 * i),
                                   Variant(i * 0.5),
                                   Variant(std::string("\0\1\2", 3)),
                                   Variant("ab"),
                                   Variant(nested),
                                   Variant("xyz")};
    if (i == 3) values[4] = Variant::Null();
    recordset->AppendValues(values);
  }
  recordset->Tags().SetTag("QELREQUEST/DEFAULTDS/1.0", "db");
  return Form(*recordset, 0x51);
}

// Reads every field of every row both ways, and changes a few rows; failures are fine,
// crashes and reads out of bounds are not.
void Exercise(TqelRecordset& recordset) {
  for (const bool load_blobs : {false, true}) {
    recordset.SetLoadBlobs(load_blobs);
    int rows = 0;
    // A damaged directory can claim a huge number of rows, so the walk ends after 50.
    for (recordset.First(); !recordset.GetEof() && rows < 50; recordset.Next(), ++rows) {
      for (int f = 0; f < recordset.GetFieldCount(); ++f) {
        // Catching for each field lets the rest of the row be read after one fails. Errors from
        // First() or Next() leave the function and end in the caller's handler.
        try {
          const Variant value = recordset.GetFieldValue(f);
          // Damage inside a nested form can pass the outer load, so the value is loaded as a form
          // of its own.
          if (recordset.GetFieldInfo(f).letter == 'R' && value.IsString()) {
            TqelRecordset nested;
            nested.LoadFromString(value.AsString());
          }
        } catch (const std::exception&) {
        }
      }
    }
  }
  if (recordset.IsReadOnly()) return;
  try {
    recordset.SetRecNo(1);
    // Field 3 is the text A in RichForm(), but damaged definitions may leave fewer fields.
    if (recordset.GetFieldCount() > 3) recordset.SetFieldValue(3, Variant("changed text"));
    recordset.UpdateRow();
    recordset.First();
    recordset.DeleteRow();
    recordset.AppendValues({Variant(1)});
  } catch (const std::exception&) {
  }
}

TEST(RecordsetStreamFuzz, TruncatedAndCorruptedFormsFailCleanly) {
  const std::string form = RichForm();
  {
    // The undamaged form has to load first; otherwise the loop could pass with inputs that were
    // refused for an unrelated reason.
    auto whole = Load(form);
    ASSERT_EQ(whole->GetRecordCount(), 6);
  }
  // The fixed seed gives the same sequence on each run, so a failing iteration can be repeated.
  std::mt19937 random(20240611);
  constexpr int kIterations = 2500;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    std::string bytes = form;
    // Each of the four kinds of damage gets 625 of the 2500 iterations.
    switch (iteration % 4) {
      case 0:  // cut short
        // The remainder is below the size, so at least one byte goes, and the result may be empty.
        bytes.resize(random() % form.size());
        break;
      case 1:  // a few bytes changed
        for (int k = 0, n = 1 + static_cast<int>(random() % 4); k < n; ++k) {
          bytes[random() % bytes.size()] = static_cast<char>(random());
        }
        break;
      case 2: {  // a 32-bit value replaced, as a length would be
        // The offset is at most size - 5, so the four bytes fit and the form keeps its length.
        const size_t at = random() % (bytes.size() - 4);
        // About one value in three spans the full 32 bits, negative lengths included. The others
        // stay below 256 and look like plausible lengths, which reach further into the reader.
        const uint32_t value = random() % 3 == 0 ? random() : random() % 256;
        bytes.replace(at, 4, LengthBytes(value));
        break;
      }
      default:  // changed and cut
        bytes[random() % bytes.size()] = static_cast<char>(random());
        // Takes 0 to 15 bytes off the end, where the directory lies.
        bytes.resize(bytes.size() - random() % 16);
        break;
    }
    // Declared outside the try blocks so that it outlives the view that reads from it.
    TMemoryStream stream;
    Fill(stream, bytes);
    try {
      TqelRecordset recordset;
      recordset.LoadFromStream(stream, true);
      Exercise(recordset);
    } catch (const std::exception&) {
    }
    // Loading has moved the position, so the same bytes are filled in again for reading in place.
    Fill(stream, bytes);
    try {
      TqelRecordset view;
      view.OpenReadOnly(stream);
      Exercise(view);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace
}  // namespace qel
