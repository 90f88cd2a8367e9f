/*
 * Checks byte-string searching and replacing against tables of inputs and expected answers.
 * Positions count from 1 and an answer of 0 means not found, so a start below 1 is a caller's
 * error and raises instead of answering 0. FindCharFrom and FindTextNoCase only read their texts,
 * while ReplaceAllFast writes into a string the caller passes, which may be the source text
 * itself. The case-insensitive paths are checked with accented single-byte text, and FoldChar is
 * checked on its own for the same mapping.
 */
#include "foundation/fast_strings.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/ansi.h"
#include "foundation/assertion.h"

namespace qel {
namespace {

TEST(FastStrings, FindCharFrom) {
  const struct {
    const char* text;
    char c;
    int64_t start;
    int64_t position;
  } cases[] = {
      {"banana", 'a', 1, 2}, {"banana", 'a', 3, 4}, {"banana", 'a', 6, 6}, {"banana", 'a', 7, 0},
      {"banana", 'b', 2, 0}, {"banana", 'x', 1, 0}, {"", 'a', 1, 0},       {"banana", 'n', 100, 0},
  };
  // The start is inclusive: from 3 the next 'a' of "banana" is at 4, and from 6 it is the one at 6
  // itself. A start past the end, such as 7 or 100, is no error and answers 0.
  for (const auto& c : cases) {
    EXPECT_EQ(FindCharFrom(c.text, c.c, c.start), c.position) << c.text << " " << c.start;
  }
}

TEST(FastStrings, AStartBelowOneIsAnAssertionFailureOfTheUnit) {
  for (const int64_t start : {0, -1}) {
    try {
      FindCharFrom("banana", 'a', start);
      ADD_FAILURE() << "no exception";
    } catch (const EAssertionFailed& e) {
      EXPECT_STREQ(e.what(), "Assertion failure (FastStrings)");
      EXPECT_EQ(e.ClassName(), "EAssertionFailed");
    }
    EXPECT_THROW(FindTextNoCase("banana", "an", 6, start, 2), EAssertionFailed);
  }
}

TEST(FastStrings, FindTextNoCase) {
  // Ansi gives one byte per character, which the lengths and positions below rely on: 17 bytes in
  // all, with the last word starting at 14. In UTF-8 the three accented letters would take two
  // bytes each and shift every number after them.
  const std::string accented = Ansi("Relatório de AÇÃO");
  const struct {
    std::string text;
    std::string pattern;
    int64_t text_length;
    int64_t start;
    int64_t pattern_length;
    int64_t position;
  } cases[] = {
      {"Hello World", "world", 11, 1, 5, 7},
      {"Hello World", "WORLD", 11, 7, 5, 7},
      {"Hello World", "world", 11, 8, 5, 0},
      {"Hello World", "world", 10, 1, 5, 0},      // the text length cuts the last letter off
      {"Hello World", "worldwide", 11, 1, 5, 7},  // only pattern_length bytes count
      {"abcabc", "BC", 6, 3, 2, 5},
      {"abc", "abcd", 3, 1, 4, 0},
      {"abc", "", 3, 1, 0, 0},
      {"abc", "a", 3, 4, 1, 0},
      {"abc", "c", 1000, 1, 1000, 3},  // lengths past the texts are cut to them
      {accented, Ansi("relatÓrio"), 17, 1, 9, 1},
      {accented, Ansi("ação"), 17, 1, 4, 14},
      {accented, "acao", 17, 1, 4, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindTextNoCase(c.text, c.pattern, c.text_length, c.start, c.pattern_length),
              c.position)
        << c.text << " / " << c.pattern;
  }
}

TEST(FastStrings, FoldsAsWindows1252UpperCasing) {
  const struct {
    unsigned char lower;
    unsigned char upper;
  } cases[] = {
      {'a', 'A'},   {'z', 'Z'},   {'A', 'A'},   {0xE0, 0xC0}, {0xE7, 0xC7}, {0xFE, 0xDE},
      {0xF7, 0xF7}, {0x9A, 0x8A}, {0x9C, 0x8C}, {0x9E, 0x8E}, {0xFF, 0x9F}, {0xDF, 0xDF},
      {0xB5, 0xB5}, {0x00, 0x00}, {'1', '1'},   {0x83, 0x83},
  };
  // 0xE0, 0xE7 and 0xFE drop by 0x20 as ASCII letters do, but 0xF7 between them stays, so a plain
  // range check would be wrong. 0x9A, 0x9C and 0x9E drop by 0x10, and 0xFF by 0x60.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<unsigned char>(FoldChar(static_cast<char>(c.lower))), c.upper)
        << int{c.lower};
  }
}

TEST(FastStrings, ReplaceAllFast) {
  const struct {
    std::string text;
    std::string search;
    std::string replacement;
    bool case_sensitive;
    std::string result;
  } cases[] = {
      {"aaaaa", "aa", "b", true, "bba"},
      {"aaaaa", "AA", "b", true, "aaaaa"},
      {"aaaaa", "AA", "b", false, "bba"},
      {"one two one", "one", "three", true, "three two three"},
      {"x", "x", "a much longer replacement", true, "a much longer replacement"},
      {"abc", "b", "", true, "ac"},
      {"abc", "abcd", "z", true, "abc"},
      {"#MACRO# and #macro#", "#Macro#", "v", false, "v and v"},
      {Ansi("ÉCOLE école"), Ansi("école"), "s", false, "s s"},
      {"ab", "ab", "xyzxyzxyzxyzxyz", true, "xyzxyzxyzxyzxyz"},
  };
  for (const auto& c : cases) {
    // The old content must be gone from the result, even where nothing was replaced. Matches are
    // taken from the left without overlap: "aaaaa" holds "aa" at 1 and 3, and the single letter
    // left over gives "bba".
    std::string result = "previous";
    ReplaceAllFast(c.text, c.search, c.replacement, result, c.case_sensitive);
    EXPECT_EQ(result, c.result) << c.text;
  }
}

TEST(FastStrings, ReplaceAllFastEdgeTexts) {
  std::string result = "previous";
  ReplaceAllFast("", "a", "b", result, true);
  EXPECT_EQ(result, "");
  result = "previous";
  // An empty search text leaves the result as it was, while an empty source text empties it.
  ReplaceAllFast("abc", "", "b", result, true);
  EXPECT_EQ(result, "previous");

  // Source and result are one string here, so the text must not be overwritten while it is still
  // being read. The inserted "--" is not searched again, or the replacement would never end.
  std::string same = "a-b-c";
  ReplaceAllFast(same, "-", "--", same, true);
  EXPECT_EQ(same, "a--b--c");

  const std::string long_text(10000, 'a');
  ReplaceAllFast(long_text, "a", "bb", result, true);
  EXPECT_EQ(result, std::string(20000, 'b'));
}

}  // namespace
}  // namespace qel
