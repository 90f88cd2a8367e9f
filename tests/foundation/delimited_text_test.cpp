/*
 * Checks how a delimited text is split into items and how items are joined so that splitting gives
 * them back. Blanks separate items as the delimiter does, and a doubled quote inside a quoted item
 * stands for one quote.
 */
#include "foundation/delimited_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

using Items = std::vector<std::string>;

TEST(DelimitedText, SplitsAsTheStringListsDo) {
  // The edges to keep: "a," ends with an empty item but "a, " does not, an unclosed quote runs to
  // the end, a zero byte ends the text, and '\0' as the quote turns quoting off.
  const struct {
    std::string text;
    char quote;
    Items items;
  } cases[] = {
      {"", '"', {}},
      {"   ", '"', {}},
      {"a,b", '"', {"a", "b"}},
      {"a b\tc", '"', {"a", "b", "c"}},
      {" a , b ", '"', {"a", "b"}},
      {"a,,b", '"', {"a", "", "b"}},
      {"a,", '"', {"a", ""}},
      {"a, ", '"', {"a"}},
      {",a", '"', {"", "a"}},
      {R"("a b",c)", '"', {"a b", "c"}},
      {R"("a,b")", '"', {"a,b"}},
      {R"("say ""hi""")", '"', {"say \"hi\""}},
      {R"("open)", '"', {"open"}},
      {R"("a"b)", '"', {"a", "b"}},
      {R"("a b",c)", '\0', {"\"a", "b\"", "c"}},
      {std::string("a,b\0c", 5), '"', {"a", "b"}},
      {"\xE9t\xE9,x", '"', {"\xE9t\xE9", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitDelimitedText(c.text, ',', c.quote), c.items) << c.text;
  }
}

TEST(DelimitedText, CommaTextQuotesWithDoubleQuotes) {
  EXPECT_EQ(SplitCommaText(R"(x,"y z")"), (Items{"x", "y z"}));
}

TEST(DelimitedText, JoinedCommaTextQuotesWhatSplittingWouldBreak) {
  // The empty item is written as "" so that it survives at the end of the text.
  const Items items{"plain", "two words", "a,b", "say \"hi\"", ""};
  const std::string text = JoinCommaText(items);
  EXPECT_EQ(text, R"(plain,"two words","a,b","say ""hi""","")");
  EXPECT_EQ(SplitCommaText(text), items);
}

}  // namespace
}  // namespace qel
