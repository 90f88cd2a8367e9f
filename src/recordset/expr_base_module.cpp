// Each function evaluates only the arguments it needs, through the argument blocks of the
// call. Results keep the types callers rely on: abs, max_num, min_num, sqrt and pow are
// doubles; round, ceil, floor and sign integers; year, month and day 16-bit integers.
#include "recordset/expr_base_module.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "recordset/date_time.h"
#include "recordset/expression_parser.h"
#include "recordset/number_words.h"
#include "recordset/variant_convert.h"
#include "recordset/variant_ops.h"

namespace qel {
namespace {

// These names must stay in step with the branches of InvokeCommon, and kUniverse with those of
// InvokeUniverse: RegisterFunctions announces the lists, but Invoke compares the names itself.
constexpr const char* kCommon[] = {"extenso", "abs",     "div",  "mod",  "round", "ceil",
                                   "floor",   "max_num", "min_num", "sign", "sqrt"};
constexpr const char* kUniverse[] = {"calculadigitobarra", "codean", "pow",  "null_to_z",
                                     "year",               "month",  "day",  "date",
                                     "monthyear"};

// The index counts from 0 and the message from 1. Each call asks the argument block for its value
// again, so a function that needs a value twice keeps it in a variable, as null_to_z does.
Variant Arg(TExprFunc& func, int32_t index) {
  if (index >= func.GetItemCount()) {
    throw Exception(Ansi("Parâmetro ") + std::to_string(index + 1) + Ansi(" faltando na função ") +
                    func.Name());
  }
  return func.GetItemBlock(index)->GetValue();
}

// Null counts as 0 for functions that read through here: max_num of null and -5 is 0. div and mod
// use Arg instead and hand a null on to the variant operation.
double Number(TExprFunc& func, int32_t index) {
  const Variant v = Arg(func, index);
  if (v.IsNull()) return 0;
  return VarToDouble(v);
}

Variant Integer(double value) {
  // Written as a negated range so that NaN, which fails every comparison, is refused too. The
  // upper bound is exclusive because 2^63 itself does not fit int64_t.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
    throw EVariantError("Arithmetic overflow");
  }
  const auto n = static_cast<int64_t>(value);
  // Gives the narrowest type: 7 becomes a 32-bit integer, 3000000000 a 64-bit one.
  if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
    return Variant(static_cast<int32_t>(n));
  }
  return Variant(n);
}

// Turns the silent results of the math library into errors: sqrt of -1 gives NaN, and pow of 10
// and 400 an infinity.
Variant Checked(double value, std::string_view name) {
  if (std::isnan(value)) {
    throw Exception("Invalid floating point operation in " + std::string(name));
  }
  if (std::isinf(value)) throw EVariantError("Floating point overflow");
  return Variant(value);
}

Variant Extenso(TExprFunc& func) {
  const std::string text = VarToText(Arg(func, 0));
  double number = 0;
  try {
    number = ParseFloat(text);
  } catch (const Exception&) {
    throw Exception(Ansi("extenso: valor inválido: ") + text);
  }
  // NaN is refused here because it differs from itself; an infinity equals its own floor and is
  // stopped by the limit below.
  if (number != std::floor(number)) {
    throw Exception(Ansi("extenso: só números inteiros são escritos por extenso: ") + text);
  }
  // Below this limit a double holds whole numbers exactly, so the cast to int64_t loses nothing.
  if (std::fabs(number) >= 1e15) {
    throw Exception(Ansi("extenso: número fora do limite: ") + text);
  }
  return Variant(NumberToWords(static_cast<int64_t>(number)));
}

// which selects 0 for the year, 1 for the month and anything else for the day. DecodeDateTime
// admits only the years 1 to 9999, so the cast to 16 bits cannot overflow.
int16_t DatePart(TExprFunc& func, int which) {
  const TDateParts parts = DecodeDateTime(VarToDateTime(Arg(func, 0)));
  return static_cast<int16_t>(which == 0 ? parts.year : which == 1 ? parts.month : parts.day);
}

// The GS1 modulo-10 digit of EAN and UPC codes over digit weights from the right: 3 on
// the rightmost digit, then 1 and 3 alternately.
int CheckDigit(int sum) { return sum % 10 == 0 ? 0 : 10 - sum % 10; }

// Every character must be a digit (else the integer conversion error).
std::string WithEanDigit(const std::string& text) {
  // Walks from the right, so the weights do not depend on the length: 123456789012 sums to 92, and
  // the digit 8 is appended. An empty text gives "0".
  int sum = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[text.size() - 1 - i];
    // Called for the error it raises; its result is not used.
    if (c < '0' || c > '9') ParseInteger(std::string(1, c));
    sum += (c - '0') * (i % 2 == 0 ? 3 : 1);
  }
  return text + std::to_string(CheckDigit(sum));
}

// The same weights, but a character that is not a digit counts 0. The weights go on
// alternating past the fifteenth position, so long codes get the same digit as codean.
std::string WithBarcodeDigit(const std::string& text) {
  int sum = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[text.size() - 1 - i];
    // A skipped character still takes up a weight position: "12-4" sums 4x3 + 2x3 + 1x1 = 19 and
    // becomes "12-41".
    if (c >= '0' && c <= '9') sum += (c - '0') * (i % 2 == 0 ? 3 : 1);
  }
  return text + std::to_string(CheckDigit(sum));
}

// Answers false with value untouched for a name it does not know, which lets Invoke go on to
// InvokeUniverse.
bool InvokeCommon(std::string_view name, TExprFunc& func, Variant& value) {
  if (name == "extenso") {
    value = Extenso(func);
  } else if (name == "abs") {
    value = Variant(std::fabs(Number(func, 0)));
  } else if (name == "div") {
    value = VarIntDiv(Arg(func, 0), Arg(func, 1));
  } else if (name == "mod") {
    value = VarMod(Arg(func, 0), Arg(func, 1));
  } else if (name == "round") {
    // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    value = Integer(RoundHalfEven(Number(func, 0)));
  } else if (name == "ceil") {
    value = Integer(std::ceil(Number(func, 0)));
  } else if (name == "floor") {
    value = Integer(std::floor(Number(func, 0)));
  } else if (name == "max_num" || name == "min_num") {
    const double a = Number(func, 0);
    const double b = Number(func, 1);
    value = Variant(name == "max_num" ? std::max(a, b) : std::min(a, b));
  } else if (name == "sign") {
    const double x = Number(func, 0);
    value = Variant(int32_t{x > 0 ? 1 : x < 0 ? -1 : 0});
  } else if (name == "sqrt") {
    value = Checked(std::sqrt(Number(func, 0)), name);
  } else {
    return false;
  }
  return true;
}

bool InvokeUniverse(std::string_view name, TExprFunc& func, Variant& value) {
  if (name == "calculadigitobarra") {
    value = Variant(WithBarcodeDigit(VarToText(Arg(func, 0))));
  } else if (name == "codean") {
    value = Variant(WithEanDigit(VarToText(Arg(func, 0))));
  } else if (name == "pow") {
    value = Checked(std::pow(Number(func, 0), Number(func, 1)), name);
  } else if (name == "null_to_z") {
    const Variant v = Arg(func, 0);
    // An interface is passed on before its text is asked for. Other values keep their own type
    // unless their text is empty, which gives the integer 0.
    value = v.IsInterface() || !VarToText(v).empty() ? v : Variant(int32_t{0});
  } else if (name == "year") {
    value = Variant::Smallint(DatePart(func, 0));
  } else if (name == "month") {
    value = Variant::Smallint(DatePart(func, 1));
  } else if (name == "day") {
    value = Variant::Smallint(DatePart(func, 2));
  } else if (name == "date") {
    // floor drops the time of day, leaving midnight of the local date.
    value = Variant::Date(std::floor(Now()));
  } else if (name == "monthyear") {
    const TDateParts today = DecodeDateTime(Now());
    // Year and month become one sortable number: March 2024 gives 202403.
    value = Variant(int32_t{today.year * 100 + today.month});
  } else {
    return false;
  }
  return true;
}

}  // namespace

TExprBaseModule::TExprBaseModule(Kind kind) : kind_(kind) {
  SetName(kind == kDirectStorage ? "direct storage" : "broker universe");
}

// False means that the function is not one of this module's kind; a direct storage module answers
// so for pow or year even though the code is here.
bool TExprBaseModule::Invoke(TExprParser&, TExprFunc& func, Variant& value) {
  const std::string& name = func.Name();
  if (InvokeCommon(name, func, value)) return true;
  return kind_ == kBrokerUniverse && InvokeUniverse(name, func, value);
}

void TExprBaseModule::RegisterFunctions(std::vector<std::string>& names) {
  for (const char* name : kCommon) names.emplace_back(name);
  // The same condition as in Invoke, so that no name is announced that Invoke would then decline.
  if (kind_ == kBrokerUniverse) {
    for (const char* name : kUniverse) names.emplace_back(name);
  }
}

}  // namespace qel
