/*
 * Checks ScanPackage, which decides from a run of bytes whether a whole package is there, more
 * bytes are needed, or the bytes are of a kind it does not measure. Small builders assemble
 * packages from little-endian integers and length-prefixed blocks, and a table pairs the results
 * with the expected answer. For complete packages the reported length must also stop at the
 * package's end, leaving later bytes alone.
 */
#include "wire/package_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/little_endian.h"
#include "support/param_names.h"

namespace qel {
namespace {

std::string LeInt32(int32_t value) {
  std::string bytes(4, '\0');
  StoreInt32(reinterpret_cast<uint8_t*>(bytes.data()), value);
  return bytes;
}

std::string Block(const std::string& bytes) {
  return LeInt32(static_cast<int32_t>(bytes.size())) + bytes;
}

// The form item brings its own marker; an empty one makes a command without a form. The header's
// content is filler, as the scan needs just its length of 132.
std::string Command(const std::string& form_item) {
  return LeInt32(1002) + LeInt32(132) + std::string(132, 'h') + LeInt32(1003) + Block("ctx") +
         form_item;
}

std::string PlainForm(char flags) {
  std::string form = LeInt32(1001) + std::string{'\x01', flags} + Block("tags");
  // Bit 01 of the flags announces a definitions block between the tags and the rows.
  if (flags & 0x01) form += Block("defs");
  return form + Block("rows") + Block("dir");
}

struct ScanCase {
  std::string name;
  std::string bytes;
  TPackageScan expected;
  size_t length = 0;  // for complete packages
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class PackageScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(PackageScanTest, TellsWhetherThePackageIsAllThere) {
  const ScanCase& c = GetParam();
  size_t length = 0;
  EXPECT_EQ(ScanPackage(c.bytes, length), c.expected);
  if (c.expected == TPackageScan::kComplete) {
    EXPECT_EQ(length, c.length);
  }
}

std::vector<ScanCase> Cases() {
  // 196 bytes: signature 4, header part 140, context 11, form 37, end marker 4.
  const std::string one = "QEL1" + Command(PlainForm('\x01')) + LeInt32(1004);
  const std::string two = "QEL1" + Command(PlainForm('\x00')) + Command("") +
                          Command(PlainForm('\x01')) + LeInt32(1005);
  std::vector<ScanCase> cases = {
      {"nothing", "", TPackageScan::kIncomplete},
      {"part of the signature", "QE", TPackageScan::kIncomplete},
      {"signature only", "QEL1", TPackageScan::kIncomplete},
      {"one command", one, TPackageScan::kComplete, one.size()},
      {"bytes after the package", one + "RECVOK", TPackageScan::kComplete, one.size()},
      {"commands with and without forms", two, TPackageScan::kComplete, two.size()},
      {"file-name form",
       "QEL1" +
           Command(LeInt32(1001) + std::string{'\x01', '\x08'} + Block("t") +
                   std::string{'\x02', '\x00', 'a', 'b', '\x01', '\x00', 'c'}) +
           LeInt32(1004),
       TPackageScan::kComplete, 0},
      {"close signature", "QELC", TPackageScan::kUnknown},
      {"http verb", "GET / HTTP/1.1", TPackageScan::kUnknown},
      {"compressed form", "QEL1" + Command(LeInt32(1006)), TPackageScan::kUnknown},
      {"unknown marker", "QEL1" + LeInt32(77), TPackageScan::kUnknown},
      {"header of another size", "QEL1" + LeInt32(1002) + LeInt32(100), TPackageScan::kUnknown},
      {"negative block length",
       "QEL1" + LeInt32(1002) + LeInt32(132) + std::string(132, 'h') + LeInt32(1003) + LeInt32(-5),
       TPackageScan::kUnknown},
      {"aborted", "QEL1" + LeInt32(-1), TPackageScan::kUnknown},
  };
  // Index 6 is the file-name form, whose length was left at 0 in the table. A case inserted above
  // it would shift the index.
  cases[6].length = cases[6].bytes.size();
  // Every proper prefix of a complete package needs more bytes.
  for (size_t cut : {5u, 8u, 20u, 150u, 160u, 170u}) {
    cases.push_back(
        {"prefix of " + std::to_string(cut), one.substr(0, cut), TPackageScan::kIncomplete});
  }
  cases.push_back({"all but the end marker", one.substr(0, one.size() - 1), TPackageScan::kIncomplete});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Shapes, PackageScanTest, ::testing::ValuesIn(Cases()), test::ParamName());

}  // namespace
}  // namespace qel
