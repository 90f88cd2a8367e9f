/*
 * Checks a sort of fixed-length records against a reference built with std::stable_sort. Records
 * stores each key with its input position, the sorter orders those bytes by CompareKeys, and
 * Decode turns the result back into pairs to hold against StableSorted. The position takes no part
 * in the comparison, so two equal keys that changed places show up as a mismatch. The inputs range
 * from nothing, through a single run in memory, to ten runs merged from a file, and MergeSort3 is
 * also called directly on an array of pointers.
 */
#include "stream/fixed_rec_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/little_endian.h"
#include "stream/buffered_temp_stream.h"
#include "stream/failure_text.h"
#include "stream/stream_fixtures.h"
#include "stream/temp_folder_fixture.h"

namespace qel {
namespace {

using testing::Contents;
using testing::FailureOf;
using testing::TempFolderTest;

// Records of 8 bytes: a 32-bit key that orders them, then the 32-bit input position, so
// that stability shows in the output.
constexpr int32_t kRecord = 8;

// Compares instead of subtracting, because the difference of two 32-bit keys can overflow. Only
// the key is looked at; taking in the position would hide a lost input order.
int CompareKeys(void*, const char* a, const char* b) {
  const int32_t ka = LoadInt32(a);
  const int32_t kb = LoadInt32(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// Key i lands at byte 8 * i and its position 4 bytes further on, so the keys {5, 5} give two
// records that differ only in their second half.
std::string Records(const std::vector<int32_t>& keys) {
  std::string bytes(keys.size() * kRecord, '\0');
  for (size_t i = 0; i < keys.size(); ++i) {
    StoreInt32(bytes.data() + i * kRecord, keys[i]);
    StoreInt32(bytes.data() + i * kRecord + 4, static_cast<int32_t>(i));
  }
  return bytes;
}

struct TKeyed {
  int32_t key;
  int32_t position;
  bool operator==(const TKeyed&) const = default;
};

// A tail shorter than a record is left out: 20 bytes give two pairs.
std::vector<TKeyed> Decode(const std::string& bytes) {
  std::vector<TKeyed> out;
  for (size_t at = 0; at + kRecord <= bytes.size(); at += kRecord) {
    out.push_back({LoadInt32(bytes.data() + at), LoadInt32(bytes.data() + at + 4)});
  }
  return out;
}

// The lambda looks at keys only, so equal keys keep ascending positions: {1, 0, 1} becomes (0,1),
// (1,0), (1,2).
std::vector<TKeyed> StableSorted(const std::vector<int32_t>& keys) {
  std::vector<TKeyed> expected;
  for (size_t i = 0; i < keys.size(); ++i) expected.push_back({keys[i], static_cast<int32_t>(i)});
  std::stable_sort(expected.begin(), expected.end(),
                   [](const TKeyed& a, const TKeyed& b) { return a.key < b.key; });
  return expected;
}

// The seed is fixed, so a failure can be repeated with the same keys. A small distinct forces many
// ties: 1000 keys drawn from 50 values share each value about 20 times. It must be at least 1, or
// the range is empty.
std::vector<int32_t> RandomKeys(size_t n, int32_t distinct) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int32_t> pick(0, distinct - 1);
  std::vector<int32_t> keys(n);
  for (int32_t& key : keys) key = pick(random);
  return keys;
}

TEST(FixRecSortSizing, FollowsTheInputSize) {
  struct Case {
    int64_t size;
    int64_t run;
    int64_t output;
  };
  // The output buffer is a fifth of the run in these cases, for example 325000 / 5 = 65000.
  for (const Case& c : {Case{0, 325000, 65000}, Case{36000000, 3000000, 600000},
                        Case{40000008, 4000000, 800000}, Case{200000000, 10000000, 2000000},
                        Case{1000000000, 20000000, 4000000}}) {
    const TFixRecSort::TSizing sizing = TFixRecSort::SizingFor(c.size, kRecord);
    EXPECT_EQ(sizing.run_size, c.run) << c.size;
    EXPECT_EQ(sizing.output_size, c.output) << c.size;
    EXPECT_EQ(sizing.merge_size % kRecord, 0) << c.size;
    // The run is divided by the number of runs plus one, then cut to whole records: for 36000000
    // bytes, 3000000 / (12 + 1) = 230769, which comes down to 230768.
    EXPECT_EQ(sizing.merge_size, sizing.run_size / (c.size / sizing.run_size + 1) / kRecord * kRecord);
  }
  // Run sizes come down to whole records.
  EXPECT_EQ(TFixRecSort::SizingFor(0, 7).run_size, 325000 / 7 * 7);
}

TEST(FixRecSort, AnEmptyInputGivesAnEmptyResult) {
  TMemoryStream input;
  TFixRecSort sorter(kRecord);
  const auto result = sorter.Sort(input, &CompareKeys, nullptr);
  // The result is a stream of size 0, not a null pointer, and no run is counted.
  EXPECT_EQ(result->Size(), 0);
  EXPECT_EQ(sorter.RunCount(), 0);
}

TEST(FixRecSort, AnInputOfPartRecordsIsRefused) {
  TMemoryStream input;
  testing::Fill(input, std::string(7, 'x'));
  TFixRecSort sorter(kRecord);
  EXPECT_EQ(FailureOf([&] { sorter.Sort(input, &CompareKeys, nullptr); }),
            "Exception: File can`t be divided through 8");
}

// Sizes: within one in-memory window (up to 3 records, then powers of 3 and around them),
// one run, and several runs that the merge puts together.
class FixRecSortSizes : public ::testing::TestWithParam<size_t> {};

TEST_P(FixRecSortSizes, SortsStablyInMemory) {
  const std::vector<int32_t> keys = RandomKeys(GetParam(), 50);
  TMemoryStream input;
  testing::Fill(input, Records(keys));
  TFixRecSort sorter(kRecord);
  const auto result = sorter.Sort(input, &CompareKeys, nullptr);
  EXPECT_EQ(Decode(Contents(*result)), StableSorted(keys));
  EXPECT_EQ(sorter.SpillBytes(), 0);
  // A run holds 325000 / 8 = 40625 records, so 40625 still fits in one run and 40626 starts a
  // second.
  EXPECT_EQ(sorter.RunCount(), GetParam() * kRecord > 325000 ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Counts, FixRecSortSizes,
                         ::testing::Values(1, 2, 3, 4, 9, 10, 26, 27, 28, 1000, 40625, 40626),
                         ::testing::PrintToStringParamName());

class FixRecSortSpill : public TempFolderTest {};

TEST_F(FixRecSortSpill, ManyRunsFromAFileMergeStably) {
  // 3,000,000 bytes: runs of 325000 bytes, ten of them.
  const std::vector<int32_t> keys = RandomKeys(375000, 1000);
  TqelBufferedTempStream input(8192);
  const std::string bytes = Records(keys);
  input.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  TFixRecSort sorter(kRecord);
  const auto result = sorter.Sort(input, &CompareKeys, nullptr);
  // 3000000 / 325000 is a little over 9, so the tenth run is a short one.
  EXPECT_EQ(sorter.RunCount(), 10);
  // Twice the input, 6000000 bytes here.
  EXPECT_EQ(sorter.SpillBytes(), 2 * static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(Decode(Contents(*result)), StableSorted(keys));
}

TEST_F(FixRecSortSpill, NamedTempFilesHoldTheRunsOfAMemoryInput) {
  const std::vector<int32_t> keys = RandomKeys(50000, 7);
  TMemoryStream input;
  testing::Fill(input, Records(keys));
  TFixRecSort sorter(kRecord);
  // Must come before Sort. An input of 400000 bytes makes two runs, and with named files they
  // spill although the input is in memory.
  sorter.SetNamedTempFiles(true);
  const auto result = sorter.Sort(input, &CompareKeys, nullptr);
  EXPECT_EQ(sorter.RunCount(), 2);
  EXPECT_GT(sorter.SpillBytes(), 0);
  EXPECT_EQ(SpillFiles().size(), 1u);  // the result; the run file is gone
  EXPECT_EQ(Decode(Contents(*result)), StableSorted(keys));
}

TEST(MergeSort3, EqualRecordsKeepTheirOrder) {
  const std::vector<int32_t> keys = {2, 1, 2, 1, 0, 2, 1, 0, 0, 2};
  const std::string bytes = Records(keys);
  std::vector<const char*> pointers;
  for (size_t i = 0; i < keys.size(); ++i) pointers.push_back(bytes.data() + i * kRecord);
  std::vector<const char*> scratch(pointers.size());
  // Only the pointers move, so bytes must stay alive and unchanged until they are read below. The
  // scratch array is as long as the pointer array, and the sorted order ends up in pointers:
  // positions 4, 7, 8, then 1, 3, 6, then 0, 2, 5, 9.
  MergeSort3(pointers.data(), scratch.data(), pointers.size(), &CompareKeys, nullptr);
  std::string sorted;
  for (const char* p : pointers) sorted.append(p, kRecord);
  EXPECT_EQ(Decode(sorted), StableSorted(keys));
}

}  // namespace
}  // namespace qel
