/*
 * Runs ApplyBinaryDiff on in-memory streams and compares either the rebuilt bytes or the text of
 * the exception it raises. Apply does the stream work, and Raised wraps it for diffs that have to
 * fail. Good and damaged diffs sit in two tables, built mainly with DiffBuilder, so a new case is
 * usually one more row. Progress reports and a diff cut short have tests of their own.
 */
#include "foundation/binary_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/diff_builder.h"

namespace qel {
namespace {

using test::DiffBuilder;

std::string Apply(const std::string& diff, const std::string& old,
                  std::vector<int64_t>* reports = nullptr) {
  TMemoryStream diff_stream, old_stream, output;
  diff_stream.WriteBuffer(diff.data(), static_cast<int64_t>(diff.size()));
  // Writing leaves the position at the end of the stream, so both inputs are set back to 0;
  // otherwise the first read would find no data.
  diff_stream.SetPosition(0);
  old_stream.WriteBuffer(old.data(), static_cast<int64_t>(old.size()));
  old_stream.SetPosition(0);
  TDiffProgress progress;
  if (reports) progress = [reports](int64_t n) { reports->push_back(n); };
  ApplyBinaryDiff(diff_stream, old_stream, output, progress);
  return output.ToString();
}

std::string Raised(const std::string& diff, const std::string& old) {
  try {
    Apply(diff, old);
  } catch (const Exception& e) {
    return e.what();
  }
  // This text matches no expected message, so a damaged diff that is accepted fails the
  // comparison.
  return "(nothing raised)";
}

struct GoodDiff {
  const char* name;
  std::string old;
  std::string diff;
  std::string rebuilt;
};

// A copy is {length, old position, new position}, with positions counted from 1. For
// "AB0123xyz789", {4, 1, 3} puts "0123" at 3 to 6 and {3, 8, 10} puts "789" at 10 to 12; the gaps
// at 1 to 2 and 7 to 9 take "AB" and "xyz" from the literal data in order.
std::vector<GoodDiff> GoodDiffs() {
  const std::string old = "The quick brown fox jumps over the lazy dog";
  return {
      {"OnlyTheEndBlockGivesAnEmptyFile", old, DiffBuilder().End().Bytes(), ""},
      {"EmptyTableGivesAnEmptyBlock", "abc",
       DiffBuilder().Delta("abc", "", "", {}).End().Bytes(), ""},
      {"LiteralBlocksAreWrittenAsTheyAre", "xy",
       DiffBuilder().Literal(2, "hello ").Literal(0, "world").End().Bytes(), "hello world"},
      {"CopiesAndLiteralGapsRebuildTheBlock", "0123456789",
       DiffBuilder()
           .Delta("0123456789", "AB0123xyz789", "ABxyz",
                  {{4, 1, 3}, {3, 8, 10}})
           .End()
           .Bytes(),
       "AB0123xyz789"},
      {"LiteralBytesAfterTheLastCopyAreNotUsed", "abc",
       DiffBuilder().Delta("abc", "abc", "unused", {{3, 1, 1}}).End().Bytes(), "abc"},
      {"BlocksConsumeTheOldFileInSequence", "aaaabbbb",
       DiffBuilder()
           .Delta("aaaa", "aa", "", {{2, 1, 1}})
           .Delta("bbbb", "bbb", "", {{3, 2, 1}})
           .End()
           .Bytes(),
       "aabbb"},
      {"WholeDiffOfAChangedMiddle", old,
       DiffBuilder::Between(old, "The quick red fox jumps over the lazy dog"),
       "The quick red fox jumps over the lazy dog"},
  };
}

TEST(ApplyBinaryDiff, RebuildsTheNewFile) {
  for (const auto& c : GoodDiffs()) {
    EXPECT_EQ(Apply(c.diff, c.old), c.rebuilt) << c.name;
  }
}

TEST(ApplyBinaryDiff, ReportsTheDiffBytesReadBeforeEachCheckAndCopy) {
  std::vector<int64_t> reports;
  const std::string diff = DiffBuilder()
                               .Literal(0, "hello")
                               .Delta("ab", "ab", "", {{1, 1, 1}, {1, 2, 2}})
                               .End()
                               .Bytes();
  Apply(diff, "ab", &reports);
  // Literal: n, kind, m, CRC, 5 bytes = 18; delta head 4+1+16 and a 20-byte table = 41,
  // then the second copy has read nothing new.
  EXPECT_EQ(reports, (std::vector<int64_t>{18, 41, 0}));
}

struct BadDiff {
  const char* name;
  std::string old;
  std::string diff;
};

std::string Int32Bytes(int32_t value) {
  return DiffBuilder().Int32(value).Bytes();
}

std::vector<BadDiff> BadDiffs() {
  std::string wrong_literal_crc = DiffBuilder().Literal(0, "hello").End().Bytes();
  // Byte 9 is the first CRC byte: four bytes of n, one of kind and four of m come before it.
  wrong_literal_crc[9] ^= 1;
  std::string wrong_output_crc = DiffBuilder().Delta("abc", "abc", "", {{3, 1, 1}}).End().Bytes();
  // In a delta block the CRC of the output comes straight after n and kind, at byte 5.
  wrong_output_crc[5] ^= 1;
  // 33 copies of 65535 bytes outgrow the 2 MB block.
  const std::string big(65535, 'b');
  // 32 copies make 2097120 bytes, 32 short of 2 MB, so the 33rd is the one that does not fit.
  const std::vector<DiffBuilder::Copy> overflowing(33, DiffBuilder::Copy{65535, 1, 0});
  // The rows with a bad old length or literal block length hold nothing after the kind byte or
  // that length. The length has to be refused before more is read, or the message would be "Stream
  // read error".
  return {
      {"UnknownKind", "", Int32Bytes(0) + std::string(1, '\2') + Int32Bytes(0)},
      {"WrongLiteralCrc", "", wrong_literal_crc},
      {"WrongOutputCrc", "abc", wrong_output_crc},
      {"OneOldByteChanged", "abX",
       DiffBuilder().Delta("abc", "abc", "", {{3, 1, 1}}).End().Bytes()},
      {"OldFileShorterThanTheBlock", "ab",
       DiffBuilder().Delta("abc", "abc", "", {{3, 1, 1}}).End().Bytes()},
      {"CopyPastTheOldBytes", "abc",
       DiffBuilder().Delta("abc", "abc?", "", {{4, 1, 1}}).End().Bytes()},
      {"CopyFromPositionZero", "abc",
       DiffBuilder().Delta("abc", "abc", "", {{3, 0, 1}}).End().Bytes()},
      {"CopyFromANegativePosition", "abc",
       DiffBuilder().Delta("abc", "abc", "", {{3, -5, 1}}).End().Bytes()},
      {"GapPastTheLiteralData", "abc",
       DiffBuilder().Delta("abc", "xyabc", "x", {{3, 1, 3}}).End().Bytes()},
      {"CopiesPastTheRebuiltBuffer", big, DiffBuilder().Delta(big, "", "", overflowing).End().Bytes()},
      {"OldLengthPastABuffer", "", Int32Bytes(kDiffBufferSize + 1) + std::string(1, '\0')},
      {"NegativeOldLength", "", Int32Bytes(-1) + std::string(1, '\0')},
      {"LiteralLengthPastABuffer", "",
       Int32Bytes(0) + std::string(1, '\0') + Int32Bytes(kDiffBufferSize + 1)},
      {"NegativeLiteralLength", "", Int32Bytes(0) + std::string(1, '\0') + Int32Bytes(-4)},
      {"DeltaTablePastABuffer", "",
       Int32Bytes(0) + std::string(1, '\1') + Int32Bytes(0) + Int32Bytes(0) + Int32Bytes(0) +
           Int32Bytes(kDiffBufferSize + 10)},
      {"DeltaLiteralNegative", "",
       Int32Bytes(0) + std::string(1, '\1') + Int32Bytes(0) + Int32Bytes(0) + Int32Bytes(-1) +
           Int32Bytes(0)},
  };
}

TEST(ApplyBinaryDiff, DamagedDiffRaisesCrcError) {
  for (const auto& c : BadDiffs()) {
    EXPECT_EQ(Raised(c.diff, c.old), "CRC Error") << c.name;
  }
}

TEST(ApplyBinaryDiff, CutDiffRaisesAReadError) {
  // Twelve bytes hold n, kind, m and three of the four CRC bytes, so the cut falls inside a field
  // and no CRC can be compared yet.
  const std::string diff = DiffBuilder().Literal(0, "hello").End().Bytes();
  EXPECT_EQ(Raised(diff.substr(0, 12), ""), "Stream read error");
}

}  // namespace
}  // namespace qel
