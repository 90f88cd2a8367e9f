/*
 * Checks how one recordset form is copied from stream to stream, in both directions. Reading must
 * stop exactly at the end of the form, cope with data that arrives in pieces, refuse forms that
 * are cut short or name files without permission, and report progress. Writing must hand over each
 * field and each length separately, because a compressing destination turns each write into a
 * chunk.
 */
#include "wire/recordset_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/package_errors.h"
#include "wire/package_fixture.h"

namespace qel {
namespace {

using test::EmptyForm;
using test::Hex;
using test::SampleForm;

// Lowest byte first: 200000 is 0x00030D40 and becomes 40 0D 03 00.
std::string Le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

TMemoryStream StreamOf(const std::string& bytes) {
  TMemoryStream stream;
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Filling leaves the position after the last byte, so without this the form would be read as
  // empty.
  stream.SetPosition(0);
  return stream;
}

// A source that hands out at most one byte per read, as a peer's chunks may.
class TrickleStream : public TMemoryStream {
 public:
  int64_t Read(void* buffer, int64_t count) override {
    // A request for 0 bytes stays 0; anything larger yields at most one byte, so a reader that
    // takes one call per field gets too little.
    return TMemoryStream::Read(buffer, std::min<int64_t>(count, 1));
  }
};

// Version, flags, tags length and tags come first. In these samples flag bit 01 goes with a
// definitions field, its length and bytes standing before the data; with bit 08 two names with
// two-byte lengths replace the data and the directory.
const std::string kWithDefinitions = Hex("01 11  04 00 00 00  00 00 00 00  03 00 00 00") +
                                     "DEF" + Hex("02 00 00 00") + "xy" + Hex("00 00 00 00");
const std::string kWithoutRows = Hex("01 31  04 00 00 00  00 00 00 00  01 00 00 00") + "D" +
                                 Hex("00 00 00 00  00 00 00 00");
const std::string kFileNames = Hex("01 09  04 00 00 00  00 00 00 00  01 00 00 00") + "D" +
                               Hex("03 00") + "abc" + Hex("03 00") + "def";

TEST(RecordsetFormTest, ReadCopiesExactlyOneFormAndLeavesWhatFollows) {
  for (const std::string& form :
       {EmptyForm(), SampleForm(), kWithDefinitions, kWithoutRows, kFileNames}) {
    TMemoryStream source = StreamOf(form + "next");
    TMemoryStream copy;
    ReadRecordsetForm(source, copy, true);
    EXPECT_EQ(copy.ToString(), form);
    // The source must stand on the "n" of "next", because on a connection those bytes belong to
    // the following item.
    EXPECT_EQ(source.Position(), static_cast<int64_t>(form.size()));
  }
}

TEST(RecordsetFormTest, ReadPutsTogetherItemsThatArriveInPieces) {
  TrickleStream source;
  source.WriteBuffer(kWithDefinitions.data(), static_cast<int64_t>(kWithDefinitions.size()));
  source.SetPosition(0);
  TMemoryStream copy;
  ReadRecordsetForm(source, copy, false);
  EXPECT_EQ(copy.ToString(), kWithDefinitions);
}

TEST(RecordsetFormTest, FormNamingFilesIsRefusedUnlessAccepted) {
  TMemoryStream source = StreamOf(kFileNames);
  TMemoryStream copy;
  try {
    ReadRecordsetForm(source, copy, false);
    FAIL();
  } catch (const EPackageError& e) {
    EXPECT_STREQ(e.what(), "Inconsistent package communication");
  }
}

TEST(RecordsetFormTest, ShortFormsAreInconsistent) {
  const std::string form = SampleForm();
  // The sample is 90 bytes long. The cuts fall after the version, before the tags, inside the tags
  // (3 of 4 bytes), 6 bytes into the data, and one byte before the end.
  for (size_t cut : {size_t{1}, size_t{6}, size_t{9}, size_t{20}, form.size() - 1}) {
    TMemoryStream source = StreamOf(form.substr(0, cut));
    TMemoryStream copy;
    EXPECT_THROW(ReadRecordsetForm(source, copy, true), EPackageError) << cut;
  }
}

TEST(RecordsetFormTest, ReadReportsProgressInTheRecordsetShares) {
  const std::string rows(200000, 'r');
  const std::string form = Hex("01 01  04 00 00 00  00 00 00 00  02 00 00 00") + "DD" +
                           Le32(200000) + rows + Le32(8) + std::string(8, 'd');
  TMemoryStream source = StreamOf(form);
  TMemoryStream copy;
  std::vector<int32_t> reported;
  // Shares are rounded to the nearest whole: 65536 of 200000 gives 30 + 19.66, reported as 50, and
  // 131072 gives 69.32, reported as 69.
  ReadRecordsetForm(source, copy, false, [&](int32_t percent) { reported.push_back(percent); });
  // Tags, definitions, the data in four pieces (65536, 131072, 196608 and 200000 of 200000
  // bytes: 30 + 60 x share), directory.
  EXPECT_EQ(reported, (std::vector<int32_t>{20, 50, 50, 69, 89, 90, 100}));
}

TEST(RecordsetFormTest, WriteMakesOneWritePerFieldAndLength) {
  // A destination that records the size of each write.
  class Sizes : public TMemoryStream {
   public:
    int64_t Write(const void* buffer, int64_t count) override {
      sizes.push_back(count);
      return TMemoryStream::Write(buffer, count);
    }
    std::vector<int64_t> sizes;
  };
  for (const std::string& form : {SampleForm(), kWithDefinitions, kFileNames}) {
    TMemoryStream source = StreamOf(form);
    Sizes destination;
    WriteRecordsetForm(source, destination);
    EXPECT_EQ(destination.ToString(), form);
    // Version and flags must go out as two writes of one byte, not as one of two.
    EXPECT_EQ(destination.sizes.front(), 1);
    EXPECT_EQ(destination.sizes[1], 1);
  }
  TMemoryStream source = StreamOf(SampleForm());
  Sizes destination;
  WriteRecordsetForm(source, destination);
  // In order: version, flags, tags length, tags, data length, data, directory length, directory,
  // 90 bytes in all.
  EXPECT_EQ(destination.sizes, (std::vector<int64_t>{1, 1, 4, 4, 4, 64, 4, 8}));
}

}  // namespace
}  // namespace qel
