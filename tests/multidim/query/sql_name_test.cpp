// SQL names of query members and the run bookkeeping of a query session.
#include "multidim/query/sql_name.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "multidim/model/universe.h"
#include "multidim/query/session.h"

namespace qel {
namespace {

// One row of the table below. The label becomes the last part of the test's name, so it must be
// unique among the rows and hold only letters, digits or underscores, as GoogleTest requires.
struct NameCase {
  const char* label;
  std::string text;
  std::string name;
};

class SqlNameOfText : public testing::TestWithParam<NameCase> {};

// Every row gets its own session, so no name is taken beforehand and the expected name never
// carries a collision suffix.
TEST_P(SqlNameOfText, OnAFreshSession) {
  TMDSession session(nullptr, false);
  EXPECT_EQ(TranslateToSqlName(session, GetParam().text), GetParam().name);
}

// Blanks vanish, while each other character that doesn't fit becomes one underscore, so the two
// bars in "a.b||c.d" give A_B__C_D. F_ goes in front when the result would start with a digit or
// an underscore, or is a reserved word as a whole: "rows" gives F_ROWS, but "order.date" stays
// ORDER_DATE. In "endere\xe7o" the escape ends before the "o", which is no hex digit, so a single
// byte is replaced.
INSTANTIATE_TEST_SUITE_P(
    Texts, SqlNameOfText,
    testing::Values(NameCase{"AttributePath", "cliente.nome", "CLIENTE_NOME"},
                    NameCase{"BlanksDropped", "valor total", "VALORTOTAL"},
                    NameCase{"LeadingDigit", "1a", "F_1A"},
                    NameCase{"LeadingUnderscore", "_x", "F__X"},
                    NameCase{"Aggregate", "sum(vendas.valor)", "SUM_VENDAS_VALOR_"},
                    NameCase{"Operators", "a+b*c/d-e", "A_B_C_D_E"},
                    NameCase{"Quotes", "literal('x')", "LITERAL__X__"},
                    NameCase{"ModelTable", "%vendas", "F__VENDAS"},
                    NameCase{"ConcatenationBars", "a.b||c.d", "A_B__C_D"},
                    NameCase{"OtherPunctuation", "a!b&c;d?e@f[g]h^i`j", "A_B_C_D_E_F_G_H_I_J"},
                    NameCase{"AccentedLetters", "endere\xe7o", "ENDERE_O"},
                    NameCase{"ControlCharacter", "a\tb", "A_B"},
                    NameCase{"ThirtyCharacters", "abcdefghijabcdefghijabcdefghij",
                             "ABCDEFGHIJABCDEFGHIJABCDEFGHIJ"},
                    NameCase{"Empty", "", ""}, NameCase{"ReservedFirebird", "rows", "F_ROWS"},
                    NameCase{"ReservedPostgreSQL", "limit", "F_LIMIT"},
                    NameCase{"ReservedSqlServer", "top", "F_TOP"},
                    NameCase{"ReservedEverywhere", "Order", "F_ORDER"},
                    NameCase{"ReservedWordInsideAName", "order.date", "ORDER_DATE"}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

// Accepts 1 to 30 characters, a capital letter first, then capitals, digits and underscores. The
// explicit ASCII ranges keep the locale and the sign of char out of the answer. Reserved words are
// not looked at, so "ORDER" would pass here.
bool IsPlainIdentifier(const std::string& name) {
  if (name.empty() || name.size() > 30) return false;
  if (!(name[0] >= 'A' && name[0] <= 'Z')) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// All three spellings must meet the same entry. If one of them counted as a new text, it would
// collide with CLIENTE_NOME and come back with a suffix.
TEST(SqlName, CacheAnswersTheSameTextInAnyCase) {
  TMDSession session(nullptr, false);
  EXPECT_EQ(TranslateToSqlName(session, "cliente.nome"), "CLIENTE_NOME");
  EXPECT_EQ(TranslateToSqlName(session, "Cliente.Nome"), "CLIENTE_NOME");
  EXPECT_EQ(TranslateToSqlName(session, "CLIENTE.NOME"), "CLIENTE_NOME");
}

// The three texts all clean up to A_B. The first takes it, the second gets _0, and the third finds
// both taken and gets _1, so the results depend on the order of the calls.
TEST(SqlName, CollidingTextsGetSuffixes) {
  TMDSession session(nullptr, false);
  EXPECT_EQ(TranslateToSqlName(session, "a.b"), "A_B");
  EXPECT_EQ(TranslateToSqlName(session, "a-b"), "A_B_0");
  EXPECT_EQ(TranslateToSqlName(session, "a/b"), "A_B_1");
  // A text seen before gets its earlier name back and uses up no further suffix.
  EXPECT_EQ(TranslateToSqlName(session, "a-b"), "A_B_0");
  // The suffix goes on the name itself, not on the previous try.
  EXPECT_EQ(TranslateToSqlName(session, "a_b_0"), "A_B_0_0");
}

TEST(SqlName, LongTextsBecomeAChecksum) {
  TMDSession session(nullptr, false);
  const std::string text = "sum(vendas.valor_liquido) / count(vendas.numero_do_pedido)";
  const std::string name = TranslateToSqlName(session, text);
  // Twelve characters leave room for "F_" and ten digits, enough for any unsigned 32-bit number.
  // The digit search starts at index 2 to step over the prefix.
  ASSERT_EQ(name.rfind("F_", 0), 0u);
  EXPECT_LE(name.size(), 12u);
  EXPECT_EQ(name.find_first_not_of("0123456789", 2), std::string::npos);
  EXPECT_EQ(TranslateToSqlName(session, text), name);
}

// Even the shortest of these texts has 39 characters, so each is beyond the 30 a name may have.
// They differ only in the number near the end, and insert().second turns false as soon as two of
// them share a name in this session.
TEST(SqlName, ManyLongTextsStayUniqueAndShort) {
  TMDSession session(nullptr, false);
  std::set<std::string> names;
  for (int i = 0; i < 600; ++i) {
    const std::string text = "sum(vendas.valor_de_uma_venda_numero_" + std::to_string(i) + ")";
    const std::string name = TranslateToSqlName(session, text);
    EXPECT_TRUE(IsPlainIdentifier(name)) << name;
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

// Both texts clean up to the same 30 characters. Appending "_0" would make 32, so the name is
// first cut to 28: the closing "_J" goes and "_0" takes its place.
TEST(SqlName, SuffixOnAThirtyCharacterNameKeepsTheLimit) {
  TMDSession session(nullptr, false);
  const std::string first = TranslateToSqlName(session, "abcdefghijabcdefghijabcdefgh.j");
  const std::string second = TranslateToSqlName(session, "abcdefghijabcdefghijabcdefgh-j");
  EXPECT_EQ(first, "ABCDEFGHIJABCDEFGHIJABCDEFGH_J");
  EXPECT_EQ(second, "ABCDEFGHIJABCDEFGHIJABCDEFGH_0");
}

// The leading "%" decides: that text is translated, the other comes back unchanged. The last check
// sees that the unchanged text was not entered among the session's names.
TEST(SqlName, TranslateIfTableLeavesPlainTextsAlone) {
  TMDSession session(nullptr, false);
  EXPECT_EQ(TranslateIfTable(session, "vendas.valor"), "vendas.valor");
  EXPECT_EQ(TranslateIfTable(session, "%vendas"), "F__VENDAS");
  EXPECT_FALSE(session.NameUsed("vendas.valor"));
}

// Registers itself for its whole lifetime and counts the calls the session makes to it. Whichever
// of the two dies first, the processor must unregister exactly once.
class RecordingProcessor : public TMDSessionProcessor {
 public:
  explicit RecordingProcessor(TMDSession* session) : session_(session) {
    session_->RegisterProcessor(this);
  }
  ~RecordingProcessor() override {
    if (session_ != nullptr) session_->UnregisterProcessor(this);
  }
  // The pointer is cleared only after unregistering. The null then tells the destructor to leave
  // the session alone, which may be gone by that time.
  void LeaveSession() override {
    session_->UnregisterProcessor(this);
    session_ = nullptr;
    ++leaves;
  }
  void ResetMembers() override { ++resets; }

  int resets = 0;
  int leaves = 0;

 private:
  // Not owned; null once the session has sent the processor away.
  TMDSession* session_;
};

// The inner BeginRun restarts nothing: the sequence goes on from 0 to 1 and "k" stays marked. The
// inner EndRun only lowers the depth from 2 to 1, so the processor is reset once, at the outer
// end, and the next run starts again at 0.
TEST(MDSession, OnlyTheOutermostRunDoesWork) {
  TMDUniverse universe;
  TMDSession session(&universe, true);
  RecordingProcessor processor(&session);
  session.BeginRun();
  EXPECT_EQ(session.NextSequence(), 0);
  EXPECT_TRUE(session.MarkOnce("k"));
  session.BeginRun();
  EXPECT_EQ(session.NextSequence(), 1);
  EXPECT_FALSE(session.MarkOnce("k"));
  session.EndRun();
  EXPECT_TRUE(session.IsRunning());
  EXPECT_EQ(processor.resets, 0);
  session.EndRun();
  EXPECT_FALSE(session.IsRunning());
  EXPECT_EQ(processor.resets, 1);
  session.BeginRun();
  EXPECT_EQ(session.NextSequence(), 0);
  EXPECT_TRUE(session.MarkOnce("k"));
  session.EndRun();
}

// The second run asks in the opposite order, which would expose leftovers: with the old names
// kept, "a-b" would still answer A_B_0.
TEST(MDSession, UniverseSessionStartsNamesAfreshAfterEachRun) {
  TMDUniverse universe;
  TMDSession session(&universe, true);
  session.BeginRun();
  EXPECT_EQ(TranslateToSqlName(session, "a.b"), "A_B");
  EXPECT_EQ(TranslateToSqlName(session, "a-b"), "A_B_0");
  session.EndRun();
  session.BeginRun();
  EXPECT_EQ(TranslateToSqlName(session, "a-b"), "A_B");
  EXPECT_EQ(TranslateToSqlName(session, "a.b"), "A_B_0");
  session.EndRun();
}

// With false as the second argument, the end of a run leaves the names in place, so "a-b" in the
// second run still collides with the A_B of the first.
TEST(MDSession, ProcessorSessionKeepsNamesAcrossRuns) {
  TMDUniverse universe;
  TMDSession session(&universe, false);
  session.BeginRun();
  EXPECT_EQ(TranslateToSqlName(session, "a.b"), "A_B");
  session.EndRun();
  session.BeginRun();
  EXPECT_EQ(TranslateToSqlName(session, "a-b"), "A_B_0");
  EXPECT_EQ(TranslateToSqlName(session, "a.b"), "A_B");
  session.EndRun();
}

// The flagged object leaves the universe when the run ends, so query_object must not be used after
// EndRun. The unflagged one stays.
TEST(MDSession, EndOfRunDropsTheUniverseQueryObjects) {
  TMDUniverse universe;
  TMDO& query_object = universe.AddObject("", "q1", "q1");
  query_object.IsQueryObject = 1;
  universe.AddObject("", "vendas", "vendas");
  TMDSession session(&universe, true);
  session.BeginRun();
  session.EndRun();
  EXPECT_EQ(universe.GetObjects().Count(), 1);
  EXPECT_NE(universe.GetObjects().Find("vendas"), nullptr);
}

// The count goes from 0 to -1, which is not the end of an outermost run. So no processor is reset
// and A_B stays taken, although this session otherwise drops its names after a run.
TEST(MDSession, EndWithoutBeginOnlyCountsDown) {
  TMDSession session(nullptr, true);
  RecordingProcessor processor(&session);
  EXPECT_EQ(TranslateToSqlName(session, "a.b"), "A_B");
  session.EndRun();
  EXPECT_EQ(session.RunCount(), -1);
  EXPECT_FALSE(session.IsRunning());
  EXPECT_EQ(processor.resets, 0);
  EXPECT_TRUE(session.NameUsed("A_B"));
}

// Each processor unregisters from within LeaveSession, so the session's list shrinks while the
// session is sending them away. Two processors show that none is skipped or called twice. Both
// outlive the session, and their destructors rely on the cleared pointer.
TEST(MDSession, DestructionSendsEveryProcessorAway) {
  auto session = std::make_unique<TMDSession>(nullptr, false);
  RecordingProcessor first(session.get());
  RecordingProcessor second(session.get());
  session.reset();
  EXPECT_EQ(first.leaves, 1);
  EXPECT_EQ(second.leaves, 1);
}

}  // namespace
}  // namespace qel
