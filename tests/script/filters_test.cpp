/*
 * Checks how TFilters reads filters from text and from several binary layouts, writes them back,
 * and turns them into conditions. LoadFrom and Saved pass bytes through a memory stream, so a test
 * can compare what was written with what is read. Word and Text build the older binary layouts by
 * hand, independently of the saving code. The remaining tests fill a list directly and follow the
 * activation of server filters, which changes an item's name while its alternate name keeps the
 * match possible.
 */
#include "script/filters.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/exception.h"

namespace qel {
namespace {

TFilters LoadFrom(const std::string& bytes) {
  TMemoryStream stream;
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end, so without the rewind the load would find nothing to
  // read.
  stream.SetPosition(0);
  TFilters filters;
  filters.LoadFromStream(stream);
  return filters;
}

std::string Saved(const TFilters& filters) {
  TMemoryStream stream;
  filters.SaveToStream(stream);
  return stream.ToString();
}

// The lines end in CR LF, in LF alone, and at the end of the text, and all three are accepted.
// Names are stored in capitals, and # in a condition stands for the alias passed in. The scope
// {PEDIDOS} matches the table pedidos whatever the case, while an empty scope also lets clientes
// through.
TEST(FilterText, ReadsNameConditionAndScopePerLine) {
  const TFilters filters = LoadFrom(
      "FILTER:empresa|#.empresa = 1\r\nfilial|#.filial in (1,2)|{PEDIDOS}\nsetor|#.setor = 3");
  ASSERT_EQ(filters.Count(), 3);
  EXPECT_EQ(filters.Item(0).name, "EMPRESA");
  EXPECT_EQ(filters.Item(0).scope, "");
  EXPECT_EQ(filters.ConditionFor(0, "p"), "p.empresa = 1");
  EXPECT_EQ(filters.Item(1).name, "FILIAL");
  EXPECT_EQ(filters.Item(1).scope, "{PEDIDOS}");
  EXPECT_TRUE(filters.AppliesToTable(1, "pedidos"));
  EXPECT_FALSE(filters.AppliesToTable(1, "clientes"));
  EXPECT_TRUE(filters.AppliesToTable(0, "clientes"));
  // A line without a second bar has no scope, whatever the line before had.
  EXPECT_EQ(filters.Item(2).scope, "");
  EXPECT_EQ(filters.Item(2).server, 0);
}

TEST(FilterText, LineWithoutBarIsAValueWithoutName) {
  const TFilters filters = LoadFrom("FILTER:#.a = 1");
  ASSERT_EQ(filters.Count(), 1);
  EXPECT_EQ(filters.Item(0).name, "");
  EXPECT_EQ(filters.Item(0).value, "#.a = 1");
}

TEST(FilterText, HeadAloneGivesNoFilters) {
  EXPECT_EQ(LoadFrom("FILTER:").Count(), 0);
}

TEST(FilterText, WrongHeadIsRefused) {
  try {
    LoadFrom("FILTRO:a|b");
    // FAIL returns from the test and throws nothing, so the handler below cannot hide a load that
    // was accepted.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Formato texto de filtro inválido");
  }
}

TEST(FilterList, ConditionReplacesEveryMark) {
  TFilters filters;
  filters.Add("a", "(#.a = 1 or #.b = #.a)", false, "");
  EXPECT_EQ(filters.ConditionFor(0, "T1"), "(T1.a = 1 or T1.b = T1.a)");
}

TEST(FilterList, GrowsPastItsFirstRoomAndClears) {
  TFilters filters;
  for (int i = 0; i < 25; ++i) filters.Add("c" + std::to_string(i), "#.x", false, "");
  EXPECT_EQ(filters.Count(), 25);
  EXPECT_EQ(filters.Item(24).name, "C24");
  filters.Clear();
  EXPECT_EQ(filters.Count(), 0);
  // An index outside the list throws, and after Clear that includes index 0.
  EXPECT_THROW(filters.Item(0), Exception);
}

// A filter added as a server filter has no name until it is activated; the name given to Add is
// kept in capitals as the alternate name.
TEST(ServerFilter, ActivatesByExpressionOrAlias) {
  TFilters filters;
  filters.Add("valor", ">100", true, "");
  filters.Add("P.TOTAL", "<5", true, "");
  EXPECT_EQ(filters.Item(0).name, "");
  EXPECT_EQ(filters.Item(0).alternate_name, "VALOR");

  // A table-qualified expression matches the bare column and is activated under it.
  EXPECT_TRUE(filters.ActivateServerFilter("p.valor", "", false));
  EXPECT_EQ(filters.Item(0).name, "p.valor");
  // The expression itself matching keeps the name the filter was added with.
  EXPECT_TRUE(filters.ActivateServerFilter("p.total", "", true));
  EXPECT_EQ(filters.Item(1).name, "P.TOTAL");
  EXPECT_EQ(filters.Item(1).aggregate, 1);

  // Clearing empties the active name but not the alternate one, so the same filter can be
  // activated again below.
  filters.ClearActivations();
  EXPECT_EQ(filters.Item(0).name, "");
  // An alias matches too.
  EXPECT_TRUE(filters.ActivateServerFilter("sum(x.v)", "valor", true));
  EXPECT_EQ(filters.Item(0).name, "sum(x.v)");
  EXPECT_FALSE(filters.ActivateServerFilter("outro", "", false));
}

// Round trips for counts that the oldest form's first two bytes can be mistaken for.
class FilterRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(FilterRoundTrip, KeepsEveryField) {
  TFilters filters;
  for (int i = 0; i < GetParam(); ++i) {
    // The two remainders vary independently: item 0 has neither flag nor scope, 1 has both, 3 only
    // a scope and 4 only the server flag. Counts from 5 up therefore meet every combination.
    const bool server = i % 3 == 1;
    filters.Add("col" + std::to_string(i), "#.col" + std::to_string(i) + " = 'v'", server,
                i % 2 ? "{T" + std::to_string(i) + "}" : "");
  }
  const std::string bytes = Saved(filters);
  // The saved form begins with its version number, even for an empty list.
  ASSERT_EQ(static_cast<uint8_t>(bytes[0]), 3);
  const TFilters back = LoadFrom(bytes);
  ASSERT_EQ(back.Count(), GetParam());
  for (int i = 0; i < GetParam(); ++i) {
    const TFilterItem& a = filters.Item(i);
    const TFilterItem& b = back.Item(i);
    EXPECT_EQ(a.name, b.name) << i;
    EXPECT_EQ(a.alternate_name, b.alternate_name) << i;
    EXPECT_EQ(a.value, b.value) << i;
    EXPECT_EQ(a.scope, b.scope) << i;
    EXPECT_EQ(a.server, b.server) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, FilterRoundTrip, ::testing::Values(0, 1, 2, 3, 255, 256, 512),
                         ::testing::PrintToStringParamName());

// Two bytes, low byte first: 255 becomes FF 00 and 256 becomes 00 01. Values above 65535 do not
// fit.
std::string Word(int v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
// A text is its length in bytes followed by the bytes, with no terminator.
std::string Text(const std::string& t) {
  return Word(static_cast<int>(t.size())) + t;
}

// These bytes begin with 02 00, and the form with version 2 also begins with 02, so the first byte
// alone cannot tell the two apart.
TEST(FilterBinary, ReadsTheOldestFormWithoutVersion) {
  std::string bytes = Word(2) + Text("A") + Text("#.a=1") + Text("B") + Text("#.b=2");
  const TFilters filters = LoadFrom(bytes);
  ASSERT_EQ(filters.Count(), 2);
  EXPECT_EQ(filters.Item(1).name, "B");
  EXPECT_EQ(filters.Item(1).value, "#.b=2");
  EXPECT_EQ(filters.Item(1).scope, "");
}

TEST(FilterBinary, ReadsTheOldestFormOf255Items) {
  std::string bytes = Word(255);
  for (int i = 0; i < 255; ++i) bytes += Text("N" + std::to_string(i)) + Text("#.x");
  const TFilters filters = LoadFrom(bytes);
  ASSERT_EQ(filters.Count(), 255);
  EXPECT_EQ(filters.Item(254).name, "N254");
}

TEST(FilterBinary, ReadsVersionTwoWithScopes) {
  // The string holds one byte of value 2, the version; the count follows it, giving 02 01 00, and
  // each item gains a third text, its scope.
  std::string bytes = std::string(1, 2) + Word(1) + Text("A") + Text("#.a=1") + Text("{T}");
  const TFilters filters = LoadFrom(bytes);
  ASSERT_EQ(filters.Count(), 1);
  EXPECT_EQ(filters.Item(0).scope, "{T}");
}

// Loading appends: the entry already present keeps index 0 and the loaded one follows it.
TEST(FilterBinary, AddsToTheEntriesPresent) {
  TFilters first;
  first.Add("x", "#.x=1", false, "");
  TMemoryStream stream;
  first.SaveToStream(stream);
  stream.SetPosition(0);
  TFilters filters;
  filters.Add("y", "#.y=1", false, "");
  filters.LoadFromStream(stream);
  ASSERT_EQ(filters.Count(), 2);
  EXPECT_EQ(filters.Item(1).name, "X");
}

// The first stream ends after a single short text, and the second is one byte long, too short even
// for a count.
TEST(FilterBinary, ShortStreamIsAReadError) {
  EXPECT_THROW(LoadFrom(Word(3) + Text("A")), Exception);
  EXPECT_THROW(LoadFrom(std::string(1, 7)), Exception);
}

// A length of two bytes ends at 65535. Cut to sixteen bits, 70000 would be written as 4464 and the
// text would no longer match its length.
TEST(FilterBinary, TooLongTextIsRefusedNotCut) {
  TFilters filters;
  filters.Add("a", std::string(70000, 'x'), false, "");
  TMemoryStream stream;
  EXPECT_THROW(filters.SaveToStream(stream), Exception);
}

}  // namespace
}  // namespace qel
