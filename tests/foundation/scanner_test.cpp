/*
 * Checks the scanners, which split text into tokens with a kind, a text, a position and a keyword
 * id. A scanner is first given its character sets, comment marks, keywords or callback; SetText
 * then scans the whole text, and the tokens are read by index from the scanner or from its token
 * list. The sequential scanner differs in that SetText only supplies the text and NextToken pulls
 * one token at a time. Most rules are rows of a table run by one parameterized test, while
 * positions, keywords, callbacks and list ownership have tests of their own. Keyword tables are
 * the one thing shared between scanners, also across threads.
 */
#include "foundation/scanner.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exception.h"

namespace qel {
namespace {

using K = TTokenKind;

// The part of a token that the table cases compare. Positions and keyword ids are left out here
// and have their own tests below.
struct Tok {
  K kind;
  std::string text;
  friend bool operator==(const Tok& a, const Tok& b) {
    return a.kind == b.kind && a.text == b.text;
  }
  // Lets a failed comparison print readable tokens. The kind appears as its number, so an
  // identifier "a" shows as that number followed by :'a'.
  friend std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << static_cast<int>(t.kind) << ":'" << t.text << "'";
  }
};

struct ScanCase {
  const char* name;
  std::string input;
  // Applied to a fresh scanner before it gets the text, so one row's settings cannot reach another
  // row.
  std::function<void(TCustomScanner&)> configure;
  std::vector<Tok> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScanCase. Without it a failure would show the struct as raw bytes instead of the case name.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

// Copies the tokens into strings of their own, so the result stays usable after the scanner takes
// a new text.
std::vector<Tok> ScanAll(TScanner& scanner) {
  std::vector<Tok> out;
  for (int32_t i = 0; i < scanner.TokenCount(); ++i) {
    out.push_back({scanner.TokenAt(i)->kind, scanner.TokenTextAt(i)});
  }
  return out;
}

void Defaults(TCustomScanner&) {}
// Once "<" is an operator it no longer joins with a following "=": "<=" comes out as the operator
// "<" and then the comparison "=".
void LessIsOperator(TCustomScanner& s) {
  s.SetOperatorChars("<");
}
// Without this a "-" that does not belong to a number is an invalid token. As an operator it still
// gives way to a signed number where one is allowed: "( -1" yields "(" and "-1", but "x -1" yields
// "x", "-" and "1".
void MinusIsOperator(TCustomScanner& s) {
  s.SetOperatorChars("-(");
}
// Making "$" an operator switches off both hex forms: "$FF" becomes "$" and the identifier "FF",
// and "0x1F" becomes the operator "0" and the identifier "x1F".
void DollarIsOperator(TCustomScanner& s) {
  s.SetOperatorChars("$");
}
// With "#" as an identifier character, the macro prefix still starts a new token, so "#if#x"
// splits into "#if" and "#x". Without this setting "#13" gives an invalid "#" and then the integer
// 13.
void Macros(TCustomScanner& s) {
  s.SetIdentChars("#");
}
// An empty macro prefix removes the split, and "#if#x" stays one identifier.
void NoMacroPrefix(TCustomScanner& s) {
  s.SetIdentChars("#");
  s.SetMacroPrefix("");
}
void CStyleComments(TCustomScanner& s) {
  s.SetBlockCommentOpen("/*");
  s.SetBlockCommentClose("*/");
  s.SetLineComment("--");
}
// A digit now ends an identifier instead of continuing it, so "a1b2" becomes four tokens: "a",
// "1", "b" and "2".
void NoDigitsInIdentifiers(TCustomScanner& s) {
  s.SetDigitsInIdentifiers(false);
}
// With this prefix "&FF" is a hex number even without the H, and "$" no longer starts one: "$1"
// gives an invalid "$" and the integer 1.
void AmpersandHex(TCustomScanner& s) {
  s.SetHexPrefix("&H");
}

class ScannerCases : public ::testing::TestWithParam<ScanCase> {};

// The settings must come before SetText, because that call does the scan and the tokens are read
// right after it.
TEST_P(ScannerCases, Tokenizes) {
  const ScanCase& c = GetParam();
  TScanner scanner;
  c.configure(scanner);
  scanner.SetText(c.input);
  EXPECT_EQ(ScanAll(scanner), c.expected) << c.input;
}

// Unclosed strings and block comments, and a line comment without a line end, give no token at
// all, whereas a single-quoted string cut by a line end gives an invalid one. A line comment keeps
// its mark and one line-end character: "// note\r\n" gives "// note\r", and the "\n" is skipped as
// a blank. The nul case passes a length of 3, since a plain literal would already stop at the nul.
// GoogleTest needs case names that are unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Scanner, ScannerCases,
    ::testing::Values(
        ScanCase{"comparison", "a<=b", Defaults,
                 {{K::kIdentifier, "a"}, {K::kComparison, "<="}, {K::kIdentifier, "b"}}},
        ScanCase{"less_as_operator", "a<=b", LessIsOperator,
                 {{K::kIdentifier, "a"},
                  {K::kOperator, "<"},
                  {K::kComparison, "="},
                  {K::kIdentifier, "b"}}},
        ScanCase{"all_comparisons", "< <= <> = > >= | || >< ",
                 Defaults,
                 {{K::kComparison, "<"},
                  {K::kComparison, "<="},
                  {K::kComparison, "<>"},
                  {K::kComparison, "="},
                  {K::kComparison, ">"},
                  {K::kComparison, ">="},
                  {K::kComparison, "|"},
                  {K::kComparison, "||"},
                  {K::kComparison, ">"},
                  {K::kComparison, "<"}}},
        ScanCase{"minus_after_identifier", "x -1", Defaults,
                 {{K::kIdentifier, "x"}, {K::kInvalid, "-"}, {K::kInteger, "1"}}},
        ScanCase{"minus_operator_after_identifier", "x -1", MinusIsOperator,
                 {{K::kIdentifier, "x"}, {K::kOperator, "-"}, {K::kInteger, "1"}}},
        ScanCase{"signed_after_parenthesis", "( -1", MinusIsOperator,
                 {{K::kOperator, "("}, {K::kInteger, "-1"}}},
        ScanCase{"signed_at_start", "-12+3", Defaults,
                 {{K::kInteger, "-12"}, {K::kInvalid, "+"}, {K::kInteger, "3"}}},
        ScanCase{"identifier_inside_operator_text", "a -1", Defaults,
                 {{K::kIdentifier, "a"}, {K::kInteger, "-1"}}},
        ScanCase{"signed_after_comparison", "x<=-2", Defaults,
                 {{K::kIdentifier, "x"}, {K::kComparison, "<="}, {K::kInteger, "-2"}}},
        // ">=" does not occur in the sign context text, so no signed number follows it.
        ScanCase{"unsigned_after_greater_equal", "x>=-2", Defaults,
                 {{K::kIdentifier, "x"}, {K::kComparison, ">="}, {K::kInvalid, "-"},
                  {K::kInteger, "2"}}},
        ScanCase{"unsigned_after_number", "1 -2", Defaults,
                 {{K::kInteger, "1"}, {K::kInvalid, "-"}, {K::kInteger, "2"}}},
        ScanCase{"hex_0x", "0x1F", Defaults, {{K::kHex, "0x1F"}}},
        ScanCase{"hex_0x_with_dollar_operator", "0x1F", DollarIsOperator,
                 {{K::kOperator, "0"}, {K::kIdentifier, "x1F"}}},
        ScanCase{"hex_dollar", "$FF", Defaults, {{K::kHex, "$FF"}}},
        ScanCase{"hex_dollar_as_operator", "$FF", DollarIsOperator,
                 {{K::kOperator, "$"}, {K::kIdentifier, "FF"}}},
        ScanCase{"dollar_blank", "$ x", Defaults,
                 {{K::kInvalid, "$ "}, {K::kIdentifier, "x"}}},
        ScanCase{"dollar_alone_as_operator", "$ x", DollarIsOperator,
                 {{K::kOperator, "$"}, {K::kIdentifier, "x"}}},
        ScanCase{"other_hex_prefix", "&FF $1", AmpersandHex,
                 {{K::kHex, "&FF"}, {K::kInvalid, "$"}, {K::kInteger, "1"}}},
        ScanCase{"nested_block_comment", "{ a { b } c } d", Defaults,
                 {{K::kBlockComment, " a { b } c "}, {K::kIdentifier, "d"}}},
        ScanCase{"empty_block_comment", "{}x", Defaults,
                 {{K::kBlockComment, ""}, {K::kIdentifier, "x"}}},
        ScanCase{"block_comment_unclosed", "a { b", Defaults, {{K::kIdentifier, "a"}}},
        ScanCase{"c_style_comments", "a /* b /* c */ d */ e -- f\ng", CStyleComments,
                 {{K::kIdentifier, "a"},
                  {K::kBlockComment, " b /* c */ d "},
                  {K::kIdentifier, "e"},
                  {K::kLineComment, "-- f\n"},
                  {K::kIdentifier, "g"}}},
        ScanCase{"line_comment", "a // note\r\nb", Defaults,
                 {{K::kIdentifier, "a"}, {K::kLineComment, "// note\r"}, {K::kIdentifier, "b"}}},
        ScanCase{"line_comment_at_end", "a // note", Defaults, {{K::kIdentifier, "a"}}},
        ScanCase{"doubled_quote_is_no_escape", "'it''s'", Defaults,
                 {{K::kString, "it"}, {K::kString, "s"}}},
        ScanCase{"double_quotes_span_lines", "\"a\nb\" c", Defaults,
                 {{K::kString, "a\nb"}, {K::kIdentifier, "c"}}},
        ScanCase{"single_quote_cut_by_line_end", "'ab\ncd", Defaults,
                 {{K::kInvalid, "'ab"}, {K::kIdentifier, "cd"}}},
        ScanCase{"single_quote_unclosed", "x 'ab", Defaults, {{K::kIdentifier, "x"}}},
        ScanCase{"double_quote_unclosed", "x \"ab", Defaults, {{K::kIdentifier, "x"}}},
        ScanCase{"empty_strings", "'' \"\"", Defaults, {{K::kString, ""}, {K::kString, ""}}},
        ScanCase{"macro_prefix", "#if#x", Macros,
                 {{K::kIdentifier, "#if"}, {K::kIdentifier, "#x"}}},
        ScanCase{"macro_prefix_off", "#if#x", NoMacroPrefix, {{K::kIdentifier, "#if#x"}}},
        ScanCase{"hash_without_ident_chars", "#13", Defaults,
                 {{K::kInvalid, "#"}, {K::kInteger, "13"}}},
        ScanCase{"integer_then_dot", "12.x", Defaults,
                 {{K::kInteger, "12"}, {K::kInvalid, "."}, {K::kIdentifier, "x"}}},
        ScanCase{"floats", "3.25 0.5 007", Defaults,
                 {{K::kFloat, "3.25"}, {K::kFloat, "0.5"}, {K::kInteger, "007"}}},
        ScanCase{"zero_dot", "0.", Defaults, {{K::kFloat, "0."}}},
        ScanCase{"no_exponent", "1e5", Defaults, {{K::kInteger, "1"}, {K::kIdentifier, "e5"}}},
        ScanCase{"digits_in_identifiers", "a1b2", Defaults, {{K::kIdentifier, "a1b2"}}},
        ScanCase{"no_digits_in_identifiers", "a1b2", NoDigitsInIdentifiers,
                 {{K::kIdentifier, "a"}, {K::kInteger, "1"}, {K::kIdentifier, "b"},
                  {K::kInteger, "2"}}},
        ScanCase{"statement_scanner", "select T.ID from X where :ID = #p", [](TCustomScanner& s) {
                   // Listing "=" here turns it from a comparison into an operator.
                   s.SetOperatorChars("(),=");
                   // These characters may also start an identifier, so ":ID" and "#p" are one
                   // token each, and the dot holds "T.ID" together.
                   s.SetIdentChars(":._#");
                 },
                 {{K::kIdentifier, "select"},
                  {K::kIdentifier, "T.ID"},
                  {K::kIdentifier, "from"},
                  {K::kIdentifier, "X"},
                  {K::kIdentifier, "where"},
                  {K::kIdentifier, ":ID"},
                  {K::kOperator, "="},
                  {K::kIdentifier, "#p"}}},
        ScanCase{"data_source_entry", "srv01:c:\\data\\main.fdb 'a b'", [](TCustomScanner& s) {
                   // The colon, backslash and dot keep a server name and path in one identifier.
                   // The doubled backslash is C++ escaping for a single one.
                   s.SetIdentChars("_\\-.:@!#%^$");
                   s.SetCharPrefix("");
                 },
                 {{K::kIdentifier, "srv01:c:\\data\\main.fdb"}, {K::kString, "a b"}}},
        ScanCase{"nul_ends_text", std::string("a\0b", 3), Defaults, {{K::kIdentifier, "a"}}},
        ScanCase{"blanks_only", " \t\r\n ", Defaults, {}},
        ScanCase{"empty", "", Defaults, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scanner, TokenPositionsAndStringSpans) {
  TScanner scanner;
  scanner.SetText("ab 'cd'");
  ASSERT_EQ(scanner.TokenCount(), 2);
  EXPECT_EQ(scanner.TokenAt(0)->start, 0);
  EXPECT_EQ(scanner.TokenAt(0)->length, 2);
  // The quotes are not part of the span. In "ab 'cd'" the opening quote is at 3, so the text
  // starts at 4 and has length 2.
  EXPECT_EQ(scanner.TokenAt(1)->start, 4);
  EXPECT_EQ(scanner.TokenAt(1)->length, 2);
  // An index outside the list gives null rather than an exception, unlike Get on the token list.
  EXPECT_EQ(scanner.TokenAt(2), nullptr);
  EXPECT_EQ(scanner.TokenAt(-1), nullptr);
  EXPECT_EQ(scanner.TokenTextAt(5), "");
  // A missing token is not equal to the empty text, although TokenTextAt gives "" for it. Callers
  // can therefore tell a missing token from an empty string token.
  EXPECT_FALSE(scanner.TokenIsAt(5, ""));
  EXPECT_TRUE(scanner.IsEnd(2));
  EXPECT_FALSE(scanner.IsEnd(1));
}

// Ids follow the order of adding, starting at 0, and a token that is not a keyword carries -1.
TEST(Scanner, KeywordsMatchWithoutCaseAndCarryTheirId) {
  TScanner scanner;
  EXPECT_EQ(scanner.AddKeyword("select"), 0);
  EXPECT_EQ(scanner.AddKeyword("FROM"), 1);
  scanner.SetText("Select a From b");
  ASSERT_EQ(scanner.TokenCount(), 4);
  EXPECT_EQ(scanner.TokenAt(0)->kind, K::kKeyword);
  EXPECT_EQ(scanner.TokenAt(0)->keyword_id, 0);
  EXPECT_EQ(scanner.TokenAt(1)->kind, K::kIdentifier);
  EXPECT_EQ(scanner.TokenAt(1)->keyword_id, -1);
  EXPECT_EQ(scanner.TokenAt(2)->keyword_id, 1);

  // A keyword added later is seen at the next SetText.
  scanner.AddKeyword("b");
  scanner.SetText("b");
  EXPECT_EQ(scanner.TokenAt(0)->keyword_id, 2);
}

// The word "then" does not occur in the sign context text, so the signed number here is owed to
// its being a keyword. After a plain identifier such as "x" the "-" would stand apart.
TEST(Scanner, KeywordAllowsSignedNumberAfterIt) {
  TScanner scanner;
  scanner.AddKeyword("then");
  scanner.SetText("then -1");
  ASSERT_EQ(scanner.TokenCount(), 2);
  EXPECT_EQ(scanner.TokenTextAt(1), "-1");
}

TEST(Scanner, DuplicateKeywordsRaise) {
  TScanner scanner;
  // Both calls are outside the try block: adding a duplicate, which is found without regard to
  // case, must not raise yet. The error comes at SetText and names the later spelling.
  scanner.AddKeyword("and");
  scanner.AddKeyword("AND");
  try {
    scanner.SetText("x");
    // Without this the test would pass when nothing is thrown.
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Duplicated item: AND");
  }
}

TEST(KeywordTable, SharedTableGivesTheSameIdsToEveryScanner) {
  const auto table = std::make_shared<const TKeywordTable>(
      std::vector<std::string>{"select", "FROM", "where"});
  EXPECT_EQ(table->Find("Where"), 2);
  // A keyword must match in full; the beginning of one is not enough.
  EXPECT_EQ(table->Find("wher"), -1);

  TScanner first;
  TScanner second;
  first.SetKeywordTable(table);
  second.SetKeywordTable(table);
  EXPECT_EQ(first.Keywords(), table->Keywords());
  first.SetText("SELECT a from b");
  second.SetText("x where From");
  EXPECT_EQ(first.TokenAt(0)->keyword_id, 0);
  EXPECT_EQ(first.TokenAt(2)->keyword_id, 1);
  EXPECT_EQ(second.TokenAt(0)->kind, K::kIdentifier);
  EXPECT_EQ(second.TokenAt(1)->keyword_id, 2);
  EXPECT_EQ(second.TokenAt(2)->keyword_id, 1);

  // Adding to one scanner's list leaves the shared table and the other scanner alone.
  EXPECT_EQ(first.AddKeyword("b"), 3);
  first.SetText("from b");
  EXPECT_EQ(first.TokenAt(1)->keyword_id, 3);
  second.SetText("from b");
  EXPECT_EQ(second.TokenAt(1)->kind, K::kIdentifier);
  EXPECT_EQ(table->Count(), 3);

  // Clearing leaves no keyword; a null table too.
  first.ClearKeywords();
  first.SetText("from");
  EXPECT_EQ(first.TokenAt(0)->kind, K::kIdentifier);
  second.SetKeywordTable(nullptr);
  EXPECT_TRUE(second.Keywords().empty());
  second.SetText("from");
  EXPECT_EQ(second.TokenAt(0)->kind, K::kIdentifier);
}

TEST(KeywordTable, DuplicatesRaiseWhenTheTableIsMade) {
  try {
    // A table checks for duplicates in its constructor, so a table that exists has none. A
    // scanner's own list is checked only when a text is set.
    TKeywordTable table({"and", "or", "AND"});
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Duplicated item: AND");
  }
  // A scanner's own list with a duplicate raises at every SetText, not only the first.
  TScanner scanner;
  scanner.AddKeyword("x");
  scanner.AddKeyword("X");
  EXPECT_THROW(scanner.SetText("a"), Exception);
  EXPECT_THROW(scanner.SetText("a"), Exception);
}

TEST(KeywordTable, ManyThreadsScanWithOneTable) {
  std::vector<std::string> words;
  for (int i = 0; i < 200; ++i) words.push_back("kw" + std::to_string(i));
  const auto table = std::make_shared<const TKeywordTable>(words);
  std::string text;
  // The words run backwards so that position and id differ: the text starts with "KW199 other
  // KW198 other", which makes token 0 carry id 199, token 2 id 198, and token i * 2 id 199 - i.
  for (int i = 199; i >= 0; --i) text += "KW" + std::to_string(i) + " other ";
  // One slot per thread, sized before the threads start. Each thread writes only its own slot, so
  // the counts need no lock.
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the thread
    // runs. The shared table and text are captured by reference and are only read.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        TScanner scanner;
        scanner.SetKeywordTable(table);
        scanner.SetText(text);
        // 200 keywords, each followed by "other", make 400 tokens.
        if (scanner.TokenCount() != 400) ++failures[static_cast<size_t>(t)];
        // The second condition keeps both indexes inside the list. TokenAt gives null beyond it,
        // and the comparison below would dereference that.
        for (int i = 0; i < 200 && i * 2 + 1 < scanner.TokenCount(); ++i) {
          if (scanner.TokenAt(i * 2)->keyword_id != 199 - i ||
              scanner.TokenAt(i * 2 + 1)->kind != K::kIdentifier)
            ++failures[static_cast<size_t>(t)];
        }
      }
    });
  }
  // Joining comes before the counts are read and before the locals captured by reference go away.
  // Destroying a thread that was not joined would also end the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(Scanner, CharacterSetsReadBack) {
  TScanner scanner;
  scanner.SetIdentChars("_.a#");
  // The set reads back in character code order, and the letter is gone: "_.a#" returns as "#._".
  EXPECT_EQ(scanner.GetIdentChars(), "#._");
  scanner.SetOperatorChars("+(a");
  // Operator characters are sorted too, but here a letter stays in the set.
  EXPECT_EQ(scanner.GetOperatorChars(), "(+a");
  scanner.SetOperatorChars("");
  EXPECT_EQ(scanner.GetOperatorChars(), "");
  EXPECT_EQ(scanner.CharPrefix(), "#");
  // A preceding identifier or comparison allows a signed number when its text occurs somewhere in
  // this string. That is why "a" (inside "and") and "<=" do, while "x" and ">=" do not.
  EXPECT_EQ(scanner.SignContextText(), "+<>-*/\\><=andornot");
}

TEST(Scanner, TokenComparisons) {
  TScanner scanner;
  scanner.SetText("Begin 'x'");
  const TScanToken* begin = scanner.TokenAt(0);
  EXPECT_TRUE(scanner.TokenIs(begin, "BEGIN"));
  // TokenIs ignores case but compares the whole token, so a shorter beginning fails.
  EXPECT_FALSE(scanner.TokenIs(begin, "BEGI"));
  EXPECT_FALSE(scanner.TokenIs(nullptr, ""));
  EXPECT_TRUE(scanner.TokenStartsWith(begin, "beg", 3));
  // Only the first three characters count; the "XX" after them is not looked at.
  EXPECT_TRUE(scanner.TokenStartsWith(begin, "begXX", 3));
  EXPECT_FALSE(scanner.TokenStartsWith(begin, "bex", 3));
  // The comparison runs over the text from the token's start, past the token's end.
  EXPECT_TRUE(scanner.TokenStartsWith(begin, "begin 'X", 8));
  // Fewer characters remain than asked for: the texts differ in length.
  EXPECT_FALSE(scanner.TokenStartsWith(scanner.TokenAt(1), "x'zz", 10));
  // The token starts at 7 in the nine-character text, which leaves "x'". That equals "X'" without
  // regard to case, although ten characters were asked for.
  EXPECT_TRUE(scanner.TokenStartsWith(scanner.TokenAt(1), "X'", 10));
}

TEST(Scanner, OnTokenKeepsAndStops) {
  TScanner scanner;
  std::vector<int32_t> seen;
  scanner.SetOnToken([&](TCustomScanner& sender, int32_t index, bool& stop, bool& keep,
                         const TScanToken& token) {
    seen.push_back(index);
    // The callback can already use the scanner's text for the token at hand, while the scan is
    // still running.
    if (sender.TokenIs(&token, "skip")) keep = false;
    if (sender.TokenIs(&token, "stop")) stop = true;
  });
  scanner.SetText("a skip b stop c");
  // The index counts reported tokens, including dropped ones: "b" is 2 although "skip" was not
  // kept. Stopping takes effect after the current token, so "stop" stays in the list and "c" is
  // never reported.
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(ScanAll(scanner),
            (std::vector<Tok>{{K::kIdentifier, "a"}, {K::kIdentifier, "b"},
                              {K::kIdentifier, "stop"}}));
}

TEST(Scanner, DropLineComments) {
  TScanner scanner;
  // Starts as true so that the test also fails when the callback never sees the comment.
  bool dropped_seen_as_kept = true;
  scanner.SetDropLineComments(true);
  scanner.SetOnToken([&](TCustomScanner&, int32_t, bool&, bool& keep, const TScanToken& token) {
    // The comment still reaches the callback, with keep already set to false.
    if (token.kind == K::kLineComment) dropped_seen_as_kept = keep;
  });
  scanner.SetText("a // c\nb");
  EXPECT_FALSE(dropped_seen_as_kept);
  EXPECT_EQ(ScanAll(scanner), (std::vector<Tok>{{K::kIdentifier, "a"}, {K::kIdentifier, "b"}}));
}

TEST(Scanner, DetachAndAttachTokens) {
  TScanner scanner;
  scanner.SetText("a b");
  // The caller now owns the list, and the scanner is left with none of its tokens but can scan
  // again.
  std::unique_ptr<TTokenList> list = scanner.DetachTokens();
  EXPECT_EQ(scanner.TokenCount(), 0);
  scanner.SetText("zzz");  // the detached list keeps its own text
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->TextAt(1), "b");
  EXPECT_TRUE(list->TokenIs(&list->Get(0), "A"));
  // Attaching replaces the tokens of "zzz" and brings the list's own text along, so token 0 reads
  // "a" again.
  scanner.AttachTokens(std::move(list));
  EXPECT_EQ(scanner.TokenTextAt(0), "a");
  scanner.ClearTokens();
  EXPECT_EQ(scanner.TokenCount(), 0);
}

TEST(TokenList, GetOutOfBoundsRaises) {
  TScanner scanner;
  scanner.SetText("a");
  EXPECT_THROW(
      {
        try {
          scanner.Tokens().Get(1);
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "Token index out of bounds");
          // The inner handler checks the message and passes the exception on, because EXPECT_THROW
          // must see it leave the block.
          throw;
        }
      },
      Exception);
  EXPECT_THROW(scanner.Tokens().Get(-1), Exception);
}

// One search for a closing bracket. An expected_index of -1 means that none is found, and then the
// other two expected values are not compared.
struct ClosingCase {
  const char* name;
  std::string text;
  int32_t start;
  int32_t expected_index;
  int32_t expected_start;
  int32_t expected_count;
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

class FindClosingCases : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(FindClosingCases, Finds) {
  const ClosingCase& c = GetParam();
  TScanner scanner;
  // The brackets and the comma must be operators for this search; the quoted and commented ones in
  // the cases are not counted.
  scanner.SetOperatorChars("(),");
  scanner.SetText(c.text);
  // FindClosing changes both variables: start moves to the opening bracket and count receives the
  // number of arguments. The parameter is const, hence the copy.
  int32_t start = c.start;
  int32_t count = 0;
  EXPECT_EQ(scanner.Tokens().FindClosing(start, count, ')', '('), c.expected_index);
  if (c.expected_index >= 0) {
    EXPECT_EQ(start, c.expected_start);
    EXPECT_EQ(count, c.expected_count);
  }
}

// In "f(a, g(b, c), d)" the search from 0 moves start to 1, passes over the inner pair and ends at
// 12 with three arguments, since the comma at 7 belongs to the inner call. Empty brackets still
// count as one argument.
INSTANTIATE_TEST_SUITE_P(
    Scanner, FindClosingCases,
    ::testing::Values(
        // tokens: f ( a , g ( b , c ) , d )  -> indexes 0..12
        ClosingCase{"nested_arguments", "f(a, g(b, c), d)", 0, 12, 1, 3},
        ClosingCase{"inner_call", "f(a, g(b, c), d)", 4, 9, 5, 2},
        ClosingCase{"empty_brackets", "f()", 0, 2, 1, 1},
        ClosingCase{"unclosed", "f(a, (b)", 0, -1, 0, 0},
        ClosingCase{"closing_first", "a) (b)", 0, -1, 0, 0},
        ClosingCase{"quoted_brackets_are_text", "f('(', ',', b)", 0, 7, 1, 3},
        ClosingCase{"comment_is_skipped", "f({(}a)", 0, 4, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SequentialScanner, PullsTokensAndRestoresBookmarks) {
  TSequentialScanner scanner;
  scanner.SetOperatorChars("()+");
  scanner.SetText("f(1) + x");
  TScanToken token;
  ASSERT_TRUE(scanner.NextToken(token));
  EXPECT_EQ(scanner.TokenText(&token), "f");
  // Taken after "f", so restoring it makes "(" the next token again, although "(" and "1" have
  // been read in between.
  const TScannerBookmark mark = scanner.SaveBookmark();
  ASSERT_TRUE(scanner.NextToken(token));
  ASSERT_TRUE(scanner.NextToken(token));
  EXPECT_EQ(scanner.TokenText(&token), "1");
  scanner.RestoreBookmark(mark);
  ASSERT_TRUE(scanner.NextToken(token));
  EXPECT_EQ(scanner.TokenText(&token), "(");
  std::vector<std::string> rest;
  while (scanner.NextToken(token)) rest.push_back(scanner.TokenText(&token));
  EXPECT_EQ(rest, (std::vector<std::string>{"1", ")", "+", "x"}));
  // The call that returns false still fills in the token, with the end kind, and further calls
  // keep returning false.
  EXPECT_EQ(token.kind, K::kEnd);
  EXPECT_FALSE(scanner.NextToken(token));
  // A new text starts over.
  scanner.SetText("y");
  ASSERT_TRUE(scanner.NextToken(token));
  EXPECT_EQ(scanner.TokenText(&token), "y");
}

}  // namespace
}  // namespace qel
