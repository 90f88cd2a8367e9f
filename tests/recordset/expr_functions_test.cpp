/*
 * Runs the standard expression functions and the number-to-words writer, and checks how function
 * modules are registered and called. Expression text goes through a TConstraintParser, which
 * parses and then evaluates it; the result, or the text of the error raised, is compared with the
 * expected one. The module manager is one shared object, so the test that adds its own module must
 * remove it again once its threads have finished. Expected texts with accents are written in UTF-8
 * and pass through Ansi before they are compared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "recordset/date_time.h"
#include "recordset/expr_function_module.h"
#include "recordset/expression_parser.h"
#include "recordset/number_words.h"
#include "recordset/variant_convert.h"
#include "support/param_names.h"

namespace qel {
namespace {

Variant Eval(const std::string& text) {
  TConstraintParser parser;
  parser.Parse(text);
  return parser.Evaluate();
}

std::string EvalError(const std::string& text) {
  try {
    Eval(text);
  } catch (const Exception& e) {
    return e.what();
  }
  // This marker differs from the messages expected below, so an expression that wrongly succeeds
  // shows up as a mismatch.
  return "(no error)";
}

struct FunctionCase {
  const char* name;
  std::string text;
  Variant expected;
};

void PrintTo(const FunctionCase& c, std::ostream* os) { *os << c.name; }

class StandardFunctions : public ::testing::TestWithParam<FunctionCase> {};

TEST_P(StandardFunctions, Answer) {
  const FunctionCase& c = GetParam();
  const Variant result = Eval(c.text);
  // The type is checked apart from the text, since a double 2 and an integer 2 could print alike.
  EXPECT_EQ(result.Type(), c.expected.Type()) << c.text << " gave " << VarToText(result);
  EXPECT_EQ(VarToText(result), VarToText(c.expected)) << c.text;
}

// The check digit weighs digits 3, 1, 3, 1 from the right and completes the sum to a multiple of
// ten. For 12345 that is 15 + 4 + 9 + 2 + 3 = 33, so 7 is appended; a sum already at a multiple
// gives 0, as for '0'. div drops the fraction toward zero, so -7 by 2 gives -3, and round takes
// halves to the even neighbour.
INSTANTIATE_TEST_SUITE_P(
    Modules, StandardFunctions,
    ::testing::Values(
        FunctionCase{"abs", "abs(-2)", Variant(2.0)},
        FunctionCase{"div", "div(7, 2)", Variant(int32_t{3})},
        FunctionCase{"div_negative", "div(-7, 2)", Variant(int32_t{-3})},
        FunctionCase{"mod", "mod(7, 3)", Variant(int32_t{1})},
        FunctionCase{"round_half_down_to_even", "round(2.5)", Variant(int32_t{2})},
        FunctionCase{"round_half_up_to_even", "round(3.5)", Variant(int32_t{4})},
        FunctionCase{"round_negative_half", "round(-2.5)", Variant(int32_t{-2})},
        FunctionCase{"round_plain", "round(2.6)", Variant(int32_t{3})},
        FunctionCase{"ceil", "ceil(1.2)", Variant(int32_t{2})},
        FunctionCase{"floor", "floor(-1.2)", Variant(int32_t{-2})},
        FunctionCase{"max_num", "max_num(1, 2)", Variant(2.0)},
        FunctionCase{"min_num", "min_num(1, 2)", Variant(1.0)},
        FunctionCase{"sign", "sign(-5)", Variant(int32_t{-1})},
        FunctionCase{"sign_zero", "sign(0)", Variant(int32_t{0})},
        FunctionCase{"sqrt", "sqrt(9)", Variant(3.0)},
        FunctionCase{"pow", "pow(2, 10)", Variant(1024.0)},
        FunctionCase{"codean_ean13", "codean('789123456789')", Variant("7891234567895")},
        FunctionCase{"codean_short", "codean('12345')", Variant("123457")},
        FunctionCase{"codean_number", "codean(12345)", Variant("123457")},
        FunctionCase{"codean_sum_multiple_of_ten", "codean('0')", Variant("00")},
        FunctionCase{"barcode_letter_counts_zero", "calculadigitobarra('1234A')",
                     Variant("1234A2")},
        FunctionCase{"barcode_same_as_ean", "calculadigitobarra('789123456789')",
                     Variant("7891234567895")},
        FunctionCase{"barcode_past_fifteen_digits",
                     "calculadigitobarra('12345678901234567')", Variant("123456789012345675")},
        FunctionCase{"null_to_z_empty", "null_to_z('')", Variant(int32_t{0})},
        FunctionCase{"null_to_z_null", "null_to_z(null)", Variant(int32_t{0})},
        FunctionCase{"null_to_z_value", "null_to_z('x')", Variant("x")},
        FunctionCase{"year", "year('2024-03-15')", Variant::Smallint(2024)},
        FunctionCase{"month", "month('2024-03-15')", Variant::Smallint(3)},
        FunctionCase{"day", "day('2024-03-15 10:00')", Variant::Smallint(15)},
        FunctionCase{"extenso", "extenso(123)", Variant(Ansi("cento e vinte e três"))},
        FunctionCase{"extenso_text", "extenso('2001')", Variant("dois mil e um")},
        FunctionCase{"nested_calls", "abs(round(-2.5) * 2)", Variant(4.0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StandardFunctions, TodayFunctions) {
  const TDateParts today = DecodeDateTime(Now());
  const Variant date = Eval("date()");
  EXPECT_EQ(date.Type(), VarType::kDate);
  EXPECT_EQ(date.AsDouble(), std::floor(date.AsDouble()));
  // Midnight may pass between the two clock readings, so a difference of one day is accepted.
  EXPECT_NEAR(date.AsDouble(), std::floor(Now()), 1.0);
  // The value is year * 100 + month; from December to January it jumps furthest, such as 202412 to
  // 202501, a step of 89.
  const Variant month_year = Eval("monthyear()");
  // A month boundary may pass between the two readings.
  EXPECT_NEAR(month_year.AsInt64(), today.year * 100 + today.month, 89);
}

TEST(StandardFunctions, Errors) {
  EXPECT_EQ(EvalError("div(1, 0)"), "Division by zero");
  EXPECT_EQ(EvalError("mod(1, 0)"), "Division by zero");
  EXPECT_EQ(EvalError("sqrt(-1)"), "Invalid floating point operation in sqrt");
  EXPECT_EQ(EvalError("pow(10, 400)"), "Floating point overflow");
  EXPECT_EQ(EvalError("abs()"), Ansi("Parâmetro 1 faltando na função abs"));
  EXPECT_EQ(EvalError("extenso(1.5)"),
            Ansi("extenso: só números inteiros são escritos por extenso: 1.5"));
  EXPECT_EQ(EvalError("codean('12A4')"), "'A' is not a valid integer value");
  // Names match with case.
  EXPECT_EQ(EvalError("ABS(1)"), "Could not invoke function");
}

TEST(ExprFunctionModuleManager, ListsRegisteredNames) {
  const std::vector<std::string> names = GetExprFunctionModuleManager().FunctionNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "extenso"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "monthyear"), names.end());
}

// "twice" doubles its argument, evaluated inside the manager's lock; its argument may
// call "twice" again.
class TwiceModule : public TExprFunctionModule {
 public:
  bool Invoke(TExprParser&, TExprFunc& func, Variant& value) override {
    if (func.Name() != "twice") return false;
    // Evaluating the argument here can enter Invoke again on the same thread, so a lock held
    // around this call must allow re-entry by its owner.
    value = Variant(func.GetItemBlock(0)->GetValue().AsInt64() * 2);
    return true;
  }
  void RegisterFunctions(std::vector<std::string>& names) override { names.push_back("twice"); }
};

TEST(ExprFunctionModuleManager, NestedCallsFromTwoThreads) {
  auto module = std::make_unique<TwiceModule>();
  // Ownership moves to the manager below, so the address is kept to name the module when
  // unregistering.
  const TExprFunctionModule* registered = module.get();
  GetExprFunctionModuleManager().RegisterModule(std::move(module));

  std::atomic<int> wrong{0};
  auto work = [&] {
    // Each thread has its own parser and tree, which leaves the manager and the counter as the
    // shared state.
    TConstraintParser parser;
    parser.Parse("twice(twice(abs(-1)) + twice(1))");
    for (int i = 0; i < 300; ++i) {
      // abs(-1) is 1, so both inner calls give 2, their sum is 4 and the outer call gives 8.
      if (parser.Evaluate().AsInt64() != 8) ++wrong;
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  // The module is removed once both threads are done, since they go on calling twice until then.
  EXPECT_TRUE(GetExprFunctionModuleManager().UnregisterModule(registered));
}

struct WordsCase {
  int64_t value;
  std::string words;  // UTF-8
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.words; }

class NumberWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(NumberWords, Writes) {
  EXPECT_EQ(NumberToWords(GetParam().value), Ansi(GetParam().words));
}

// The joining word e comes before a last group that is below 100 or a whole hundred: 1001 is mil e
// um and 1100 is mil e cem, but 1234 runs on as mil duzentos. One thousand is plain mil, while one
// million keeps its um.
INSTANTIATE_TEST_SUITE_P(
    Portuguese, NumberWords,
    ::testing::Values(WordsCase{0, "zero"}, WordsCase{1, "um"}, WordsCase{16, "dezesseis"},
                      WordsCase{21, "vinte e um"}, WordsCase{100, "cem"},
                      WordsCase{101, "cento e um"}, WordsCase{999, "novecentos e noventa e nove"},
                      WordsCase{1000, "mil"}, WordsCase{1001, "mil e um"},
                      WordsCase{1100, "mil e cem"},
                      WordsCase{1234, "mil duzentos e trinta e quatro"},
                      WordsCase{21000, "vinte e um mil"},
                      WordsCase{1000000, "um milhão"},
                      WordsCase{2500000, "dois milhões e quinhentos mil"},
                      WordsCase{1000000001, "um bilhão e um"},
                      WordsCase{-5, "menos cinco"}), test::NameBy(&WordsCase::words));

TEST(NumberWords, LimitRaises) {
  // The first refused value is 10 to the 15th; the largest accepted is one less.
  EXPECT_THROW(NumberToWords(1'000'000'000'000'000), Exception);
  EXPECT_EQ(NumberToWords(999'999'999'999'999).substr(0, 9), "novecento");
}

}  // namespace
}  // namespace qel
