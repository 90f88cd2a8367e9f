// The script scanner: the keyword numbers other parts switch on, and how a script is cut
// into its top-level statements.
#include "script/script_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "script/script_error.h"
#include "support/param_names.h"

namespace qel {
namespace {

// Pins down the script scanner at two levels. Tokenize cuts a text into tokens whose keyword
// number is the word's position in the keyword table, and SplitStatements cuts a script at the
// separators that stand outside blocks, quotes and comments. SplitScriptStatements gives the same
// pieces from a cache shared by all threads, keyed by the script's text, which
// ClearScriptSplitCache empties. Tests that compare cached pointers clear it first, so what other
// tests left there does not matter.
struct KeywordCase {
  const char* word;
  int16_t number;
};

// GoogleTest finds this by overload and prints the word in a failure message in place of the
// struct's raw bytes.
void PrintTo(const KeywordCase& c, std::ostream* os) { *os << c.word; }

class ScriptKeywordTest : public ::testing::TestWithParam<KeywordCase> {};

TEST_P(ScriptKeywordTest, IdentifierBecomesKeywordWithItsTablePosition) {
  auto scanner = CreateScriptScanner();
  auto tokens = scanner->Tokenize(GetParam().word, false);
  ASSERT_EQ(tokens->Count(), 1);
  EXPECT_EQ(tokens->Get(0).kind, TTokenKind::kKeyword);
  EXPECT_EQ(tokens->Get(0).keyword_id, GetParam().number);
}

// A word added to or removed from the middle of the table shifts the numbers after it, and these
// samples spread over the table catch that. "#VIEW" and "#view" both give 0, so the case of the
// script does not count.
INSTANTIATE_TEST_SUITE_P(Table, ScriptKeywordTest,
                         ::testing::Values(KeywordCase{"#VIEW", 0}, KeywordCase{"#view", 0},
                                           KeywordCase{"#EACH", 9}, KeywordCase{"#RETURN", 12},
                                           KeywordCase{"#CROSS_SUM_FLD", 47},
                                           KeywordCase{"#IF", 77}, KeywordCase{"#BEGIN", 88},
                                           KeywordCase{"#END", 89}, KeywordCase{"AND", 90},
                                           KeywordCase{"select", 101},
                                           KeywordCase{"FALSE", 110}, KeywordCase{"#ORD", 115},
                                           KeywordCase{"#CALL", 127}, KeywordCase{"EXEC", 129}),
                         test::NameBy(&KeywordCase::word));

// Valid positions run from 0 to 129. Outside them the lookup gives empty text and does not raise,
// so a caller can test for the end.
TEST(ScriptKeywordTable, HasOneHundredThirtyEntriesInOrder) {
  EXPECT_EQ(ScriptKeyword(0), "#VIEW");
  EXPECT_EQ(ScriptKeyword(111), "||");
  EXPECT_EQ(ScriptKeyword(129), "EXEC");
  EXPECT_EQ(ScriptKeyword(130), "");
  EXPECT_EQ(ScriptKeyword(-1), "");
}

// The scanner does not cut "c.name" at its point, and "#MYMACRO", which is no table word, still
// keeps its # and stays in one piece.
TEST(ScriptScanner, DottedNameAndMacroAreSingleIdentifiers) {
  auto scanner = CreateScriptScanner();
  auto tokens = scanner->Tokenize("select c.name from customers c where #MYMACRO", true);
  std::vector<std::string> texts;
  for (int32_t i = 0; i < tokens->Count(); ++i) texts.push_back(tokens->TextAt(i));
  EXPECT_EQ(texts, (std::vector<std::string>{"select", "c.name", "from", "customers", "c",
                                             "where", "#MYMACRO"}));
  EXPECT_EQ(tokens->Get(1).kind, TTokenKind::kIdentifier);
}

struct SplitCase {
  const char* name;
  const char* script;
  std::vector<std::string> statements;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitStatementsTest : public ::testing::TestWithParam<SplitCase> {};

// The case is split by a scanner of its own and twice through the shared cache. The second shared
// call can be served from the cache, so a kept list that differed from a fresh one would show.
TEST_P(SplitStatementsTest, CutsAtTopLevelSeparatorsOnly) {
  auto scanner = CreateScriptScanner();
  EXPECT_EQ(scanner->SplitStatements(GetParam().script), GetParam().statements);
  // The shared split gives the same, kept or not.
  EXPECT_EQ(*SplitScriptStatements(GetParam().script), GetParam().statements);
  EXPECT_EQ(*SplitScriptStatements(GetParam().script), GetParam().statements);
}

// Pieces come back without their separator and outer blanks, and empty ones are dropped. Comment
// lines ahead of a statement go too, but a comment after its first word stays in the text: "select
// 2 from b // the end" is kept whole. A script of nothing but comments gives no statements at all.
INSTANTIATE_TEST_SUITE_P(
    Scripts, SplitStatementsTest,
    ::testing::Values(
        SplitCase{"TwoSelects", "select 1 from a; select 2 from b",
                  {"select 1 from a", "select 2 from b"}},
        SplitCase{"TrailingSeparators", "select 1 from a;;", {"select 1 from a"}},
        SplitCase{"OneTrailingSeparator", "select 1 from a;", {"select 1 from a"}},
        SplitCase{"BlockHoldsSeparator",
                  "#BEGIN update a set x = 1; update b set y = 2 #END; select 1 from c",
                  {"#BEGIN update a set x = 1; update b set y = 2 #END", "select 1 from c"}},
        SplitCase{"SeparatorInQuotes", "select ';' from a; select 2 from b",
                  {"select ';' from a", "select 2 from b"}},
        SplitCase{"SeparatorInLineComment", "select 1 // a; b\nfrom a; select 2 from b",
                  {"select 1 // a; b\nfrom a", "select 2 from b"}},
        SplitCase{"SeparatorInBlockComment", "select 1 { a; b } from a",
                  {"select 1 { a; b } from a"}},
        SplitCase{"CommentLinesAndBlanksOnly", "  \r\n// nothing here\n   // nor here\n", {}},
        SplitCase{"LeadingCommentLines", "// header\n// more\nselect 1 from a",
                  {"select 1 from a"}},
        SplitCase{"EmptyStatementsDropped", " ; ;select 1 from a; ;", {"select 1 from a"}},
        SplitCase{"TextEndsInLineComment", "select 1 from a; select 2 from b // the end",
                  {"select 1 from a", "select 2 from b // the end"}},
        SplitCase{"OnlyACommentWithoutLineEnd", "// nothing", {}}),
    [](const auto& info) { return info.param.name; });

// The first script has a complete statement before the open quote, yet the whole split raises.
// Handing back the good part would let a script run halfway before its error is seen.
TEST(ScriptScanner, TextEndingInsideStringOrCommentIsAnError) {
  auto scanner = CreateScriptScanner();
  for (const char* script : {"select 1 from a; select 'abc", "select 1 from a { comment",
                             "select \"name from a; delete from b"}) {
    SCOPED_TRACE(script);
    EXPECT_THROW(scanner->SplitStatements(script), EqelScriptError);
    EXPECT_THROW(scanner->Tokenize(script, true), EqelScriptError);
  }
}

TEST(SharedSplit, EachTextIsSplitOnceAndAChangedTextIsItsOwn) {
  ClearScriptSplitCache();
  const auto first = SplitScriptStatements("select 1 from a; select 2 from b");
  const auto again = SplitScriptStatements("select 1 from a; select 2 from b");
  // Comparing addresses tells a served list from an equal one that was built anew.
  EXPECT_EQ(first.get(), again.get());  // served, not split again
  // A method whose text changed (a reloaded library) gets the split of its new text.
  const auto changed = SplitScriptStatements("select 1 from a; select 3 from c");
  EXPECT_NE(changed.get(), first.get());
  EXPECT_EQ(*changed, (std::vector<std::string>{"select 1 from a", "select 3 from c"}));
  EXPECT_EQ(*SplitScriptStatements("select 1 from a; select 2 from b"),
            (std::vector<std::string>{"select 1 from a", "select 2 from b"}));

  // A text that raises is not kept: it raises every time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(SplitScriptStatements("select 1 from a; select 'abc"), EqelScriptError);
  }
  ClearScriptSplitCache();
  // first still holds the old list, so its address cannot have been reused, and a different
  // pointer proves a new split.
  EXPECT_NE(SplitScriptStatements("select 1 from a; select 2 from b").get(), first.get());
}

TEST(SharedSplit, ManyThreadsSplitTheSameAndDifferentTexts) {
  ClearScriptSplitCache();
  // Each thread counts in its own element, so the counters need no lock, and the comparison with
  // zeros comes after the join.
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads start. The rest is captured
    // by reference, which holds because the threads are joined before those locals end.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Thread 0 at i = 1 and thread 1 at i = 0 both get n = 1, so threads meet on the same text
        // while others work on different ones; 40 texts take part in all.
        const int n = (i + t) % 40;
        const std::string a = "select " + std::to_string(n) + " from a";
        // The quoted ";" must survive the split, so a cut in the wrong place counts as wrong too.
        const std::string b = "update b set x = '" + std::to_string(n) + ";'";
        const auto pieces = SplitScriptStatements(a + ";\n" + b + ";");
        if (*pieces != std::vector<std::string>{a, b}) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// The second argument of Tokenize drops comments: with false "a // rest" gives two tokens, with
// true just the name. Unlike a brace comment, a line comment may be ended by the end of the text.
TEST(ScriptScanner, ACommentTheTextEndsInsideIsAToken) {
  auto scanner = CreateScriptScanner();
  auto tokens = scanner->Tokenize("a // rest", false);
  ASSERT_EQ(tokens->Count(), 2);
  EXPECT_EQ(tokens->Get(1).kind, TTokenKind::kLineComment);
  EXPECT_EQ(tokens->TextAt(1), "// rest");
  EXPECT_EQ(scanner->Tokenize("a // rest", true)->Count(), 1);
}

// Each call must start afresh; statements or tokens left from the call before would raise the
// later counts.
TEST(ScriptScanner, ReusedForSeveralScripts) {
  auto scanner = CreateScriptScanner();
  EXPECT_EQ(scanner->SplitStatements("select 1 from a; select 2 from a").size(), 2u);
  EXPECT_EQ(scanner->SplitStatements("select 3 from a").size(), 1u);
  EXPECT_EQ(scanner->Tokenize("a b c", false)->Count(), 3);
}

}  // namespace
}  // namespace qel
