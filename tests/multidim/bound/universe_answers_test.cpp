// The answers a pool's universes share: a question is asked once per generation of the
// documents however many ask it at once, a newer generation asks again, a failure is kept
// only when the caller says it is an answer, and a kept answer is a copy of the rows
// that were asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "foundation/exception.h"
#include "multidim/bound/universe_answers.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"

namespace qel::test {
namespace {

std::unique_ptr<TqelRecordset> Names(const std::vector<std::string>& names) {
  auto rows = std::make_unique<TqelRecordset>();
  auto defs = std::make_unique<TQELSymbolDefs>();
  TQELSymbolDef& def = defs->AddSymbol("NAME");
  def.SetFormat('A');
  def.SetSize(40);
  rows->SetFieldDefs(std::move(defs));
  for (const std::string& name : names) rows->AppendValues({Variant(name)});
  return rows;
}

std::vector<std::string> NamesOf(TqelRecordset& rows) {
  std::vector<std::string> names;
  const int32_t field = rows.GetFieldIndex("NAME");
  for (rows.First(); !rows.GetEof(); rows.Next()) names.push_back(VarToText(rows.GetFieldValue(field)));
  return names;
}

TEST(UniverseAnswersTest, KeptAnswerIsACopyOfTheRowsUntilANewerGeneration) {
  TqelUniverseAnswers answers;
  int asked = 0;
  const auto ask = [&asked] {
    ++asked;
    return Names({"CUSTOMERS", "ORDERS"});
  };
  const struct {
    const char* label;
    int64_t generation;
    std::string question;
    int asked_after;
  } cases[] = {
      {"FirstAsks", 1, "describe objects", 1},
      {"SameQuestionIsKept", 1, "describe objects", 1},
      {"AnotherQuestionAsks", 1, "describe table ORDERS", 2},
      {"NewerGenerationAsksAgain", 2, "describe objects", 3},
      {"OlderGenerationAsksAndKeepsNothing", 1, "describe objects", 4},
      {"NewerOneStillKept", 2, "describe objects", 4},
  };
  for (const auto& step : cases) {
    SCOPED_TRACE(step.label);
    const std::unique_ptr<TqelRecordset> rows = answers.Answer(step.generation, step.question, ask);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(NamesOf(*rows), (std::vector<std::string>{"CUSTOMERS", "ORDERS"}));
    EXPECT_EQ(asked, step.asked_after);
  }
  EXPECT_EQ(answers.Asked(), 4);
  EXPECT_EQ(answers.Kept(), 2);
  // A copy changed by its taker leaves the kept answer as it was.
  std::unique_ptr<TqelRecordset> taken = answers.Answer(2, "describe objects", ask);
  taken->First();
  taken->DeleteRow();
  EXPECT_EQ(NamesOf(*answers.Answer(2, "describe objects", ask)), (std::vector<std::string>{"CUSTOMERS", "ORDERS"}));
}

TEST(UniverseAnswersTest, AFailureIsKeptOnlyWhenItIsAnAnswer) {
  for (const bool keep_failure : {false, true}) {
    SCOPED_TRACE(keep_failure ? "kept" : "asked again");
    TqelUniverseAnswers answers;
    int asked = 0;
    const auto refuse = [&asked]() -> std::unique_ptr<TqelRecordset> {
      ++asked;
      throw Exception("Dynamic SQL Error: refused");
    };
    for (int i = 0; i < 2; ++i) {
      try {
        answers.Answer(1, "select min((select 1 from dual)) as M from dual", refuse, keep_failure);
        ADD_FAILURE() << "no failure";
      } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Dynamic SQL Error: refused");
      }
    }
    EXPECT_EQ(asked, keep_failure ? 1 : 2);
  }
}

// Many askers of one question at once: one asks, the others wait for its answer. When
// the one asking fails, a waiter asks for itself and its answer is kept.
TEST(UniverseAnswersTest, ConcurrentAskersWaitForOneAnswer) {
  for (const bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "the first asker fails" : "the first asker answers");
    constexpr int kAskers = 8;
    TqelUniverseAnswers answers;
    std::atomic<int> asked{0};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::latch start(kAskers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAskers; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        try {
          const auto rows = answers.Answer(1, "describe table ORDERS", [&] {
            const int mine = asked.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (first_fails && mine == 0) throw Exception("connection lost");
            return Names({"ID"});
          });
          if (NamesOf(*rows) == std::vector<std::string>{"ID"}) answered.fetch_add(1);
        } catch (const std::exception&) {
          failed.fetch_add(1);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(asked.load(), first_fails ? 2 : 1);
    EXPECT_EQ(failed.load(), first_fails ? 1 : 0);
    EXPECT_EQ(answered.load(), kAskers - failed.load());
  }
}

}  // namespace
}  // namespace qel::test
