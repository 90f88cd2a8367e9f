// Each binary operation first brings both sides to a common numeric form (Num), then
// computes in 64-bit integers with overflow checks or in doubles with a check for an
// infinite result, and finally picks the result type from the operands' types.
#include "recordset/variant_ops.h"

#include <cmath>
#include <limits>
#include <string>

#include "recordset/variant_convert.h"

namespace qel {
namespace {

// The kinds steer both the computation and the result type: two kInt sides are computed in int64,
// any other pair in double.
enum class NumKind { kInt, kFloat, kCurrency, kDate };

// For kInt both i and d are filled, so mixed operations can read d without asking for the kind.
// For the other kinds i stays 0, and an integer has to be obtained through NumToInt64. Above 2^53
// the d of an integer may be rounded.
struct Num {
  NumKind kind = NumKind::kInt;
  bool wide = false;  // a 64-bit integer operand
  int64_t i = 0;
  double d = 0;
};

[[noreturn]] void ConversionError(VarType from, const char* to) {
  throw EVariantError(std::string("Could not convert variant of type (") + VarTypeName(from) +
                      ") into type (" + to + ")");
}

Num FromInt(int64_t v, bool wide) {
  Num n;
  n.i = v;
  n.d = static_cast<double>(v);
  n.wide = wide;
  return n;
}

Num FromFloat(double v, NumKind kind) {
  Num n;
  n.kind = kind;
  n.d = v;
  return n;
}

// Digits with an optional sign are an integer; anything else must be a float.
Num TextToNum(const std::string& text, VarType type) {
  // ParseInteger covers 32 bits only, so "3000000000" fails here and becomes a float operand
  // below.
  try {
    return FromInt(ParseInteger(text), false);
  } catch (const Exception&) {
  }
  try {
    return FromFloat(ParseFloat(text), NumKind::kFloat);
  } catch (const Exception&) {
    ConversionError(type, "Double");
  }
}

// Not for Null: callers deal with it first.
Num ToNum(const Variant& v) {
  switch (v.Type()) {
    case VarType::kEmpty:
      return FromInt(0, false);
    case VarType::kSmallint:
    case VarType::kInteger:
    case VarType::kByte:
      return FromInt(v.AsInt64(), false);
    case VarType::kInt64:
      return FromInt(v.AsInt64(), true);
    case VarType::kBoolean:
      // True counts as -1, so True + 1 is 0.
      return FromInt(v.AsBool() ? -1 : 0, false);
    case VarType::kSingle:
    case VarType::kDouble:
      return FromFloat(v.AsDouble(), NumKind::kFloat);
    case VarType::kCurrency:
      return FromFloat(v.AsDouble(), NumKind::kCurrency);
    case VarType::kDate:
      return FromFloat(v.AsDouble(), NumKind::kDate);
    case VarType::kString:
    case VarType::kOleStr:
      return TextToNum(v.AsString(), v.Type());
    default:
      // Interfaces and arrays have no numeric form and end here.
      ConversionError(v.Type(), "Double");
  }
}

// The type grows only when needed: 2147483647 + 1 gives an Int64. With a 64-bit operand the result
// stays Int64 even when it is small.
Variant IntResult(int64_t value, bool wide) {
  if (!wide && value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max()) {
    return Variant(static_cast<int32_t>(value));
  }
  return Variant(value);
}

double CheckedFloat(double result, double a, double b) {
  // Only an infinity that arises from finite operands is an overflow; an operand that was already
  // infinite passes through.
  if (std::isinf(result) && std::isfinite(a) && std::isfinite(b)) {
    throw EVariantError("Floating point overflow");
  }
  return result;
}

// The type a floating result takes: double beats currency beats date.
Variant FloatResult(double value, const Num& a, const Num& b, bool keep_date) {
  if (a.kind == NumKind::kFloat || b.kind == NumKind::kFloat) return Variant(value);
  if (a.kind == NumKind::kCurrency || b.kind == NumKind::kCurrency) {
    return Variant::Currency(value);
  }
  // Only dates and integers are left at this point. A date plus 1 stays a date; a date times 2
  // comes with keep_date false and gives a double.
  if (keep_date && (a.kind == NumKind::kDate || b.kind == NumKind::kDate)) {
    return Variant::Date(value);
  }
  return Variant(value);
}

enum class Arith { kAdd, kSub, kMul };

Variant Arithmetic(const Variant& a, const Variant& b, Arith op) {
  // Null is settled before any conversion, so Null plus a text that is no number gives Null
  // instead of an error.
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  const Num x = ToNum(a);
  const Num y = ToNum(b);
  if (x.kind == NumKind::kInt && y.kind == NumKind::kInt) {
    int64_t r = 0;
    // The builtins report overflow, where plain signed arithmetic would be undefined. Operands
    // within 32 bits cannot trigger it: the largest product is 2^62.
    bool overflow = false;
    switch (op) {
      case Arith::kAdd:
        overflow = __builtin_add_overflow(x.i, y.i, &r);
        break;
      case Arith::kSub:
        overflow = __builtin_sub_overflow(x.i, y.i, &r);
        break;
      case Arith::kMul:
        overflow = __builtin_mul_overflow(x.i, y.i, &r);
        break;
    }
    if (overflow) throw EVariantError("Arithmetic overflow");
    return IntResult(r, x.wide || y.wide);
  }
  double r = 0;
  switch (op) {
    case Arith::kAdd:
      r = x.d + y.d;
      break;
    case Arith::kSub:
      r = x.d - y.d;
      break;
    case Arith::kMul:
      r = x.d * y.d;
      break;
  }
  // A date minus a date is a number of days, not a date.
  const bool keep_date = op != Arith::kMul &&
                         !(op == Arith::kSub && x.kind == NumKind::kDate && y.kind == NumKind::kDate);
  return FloatResult(CheckedFloat(r, x.d, y.d), x, y, keep_date);
}

int64_t NumToInt64(const Num& n) {
  if (n.kind == NumKind::kInt) return n.i;
  // Halves go to the even neighbour, so 2.5 gives 2. NaN fails the range test below and raises.
  const double r = RoundHalfEven(n.d);
  // 2^63 is the first double past the range.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) {
    throw EVariantError("Arithmetic overflow");
  }
  return static_cast<int64_t>(r);
}

// Looks at the type alone; VarToBoolean decides whether the content can be read and raises if it
// cannot.
bool IsBooleanText(const Variant& v) {
  return v.IsString();
}

// One Boolean operand makes the whole operation logical; otherwise both sides are rounded to int64
// and combined bit by bit. So True And 2 is True, while 6 And 3 is 2. Both sides are converted
// before the operator runs, so nothing is short-circuited.
template <typename BoolOp, typename IntOp>
Variant Logical(const Variant& a, const Variant& b, BoolOp bool_op, IntOp int_op) {
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  const bool a_bool = a.Type() == VarType::kBoolean;
  const bool b_bool = b.Type() == VarType::kBoolean;
  if (a_bool || b_bool) {
    // Text beside a Boolean goes through VarToBoolean because ToNum would reject "true".
    const bool x = a_bool ? a.AsBool() : (IsBooleanText(a) ? VarToBoolean(a) : ToNum(a).d != 0);
    const bool y = b_bool ? b.AsBool() : (IsBooleanText(b) ? VarToBoolean(b) : ToNum(b).d != 0);
    return Variant(bool_op(x, y));
  }
  const Num x = ToNum(a);
  const Num y = ToNum(b);
  return IntResult(int_op(NumToInt64(x), NumToInt64(y)), x.wide || y.wide);
}

}  // namespace

const char* VarTypeName(VarType type) {
  switch (type) {
    case VarType::kEmpty:
      return "Empty";
    case VarType::kNull:
      return "Null";
    case VarType::kSmallint:
      return "Smallint";
    case VarType::kInteger:
      return "Integer";
    case VarType::kSingle:
      return "Single";
    case VarType::kDouble:
      return "Double";
    case VarType::kCurrency:
      return "Currency";
    case VarType::kDate:
      return "Date";
    case VarType::kOleStr:
      return "OleStr";
    case VarType::kBoolean:
      return "Boolean";
    case VarType::kUnknown:
      return "Unknown";
    case VarType::kByte:
      return "Byte";
    case VarType::kInt64:
      return "Int64";
    case VarType::kString:
      return "String";
    case VarType::kArray:
      return "Array";
  }
  // Reached only by a value that matches none of the enumerators.
  return "Unknown";
}

double RoundHalfEven(double value) {
  if (!std::isfinite(value)) return value;
  const double floor = std::floor(value);
  // The floor is the lower neighbour for negative values too: -2.5 has floor -3 and diff 0.5, and
  // since -3 is odd the result is -2.
  const double diff = value - floor;
  if (diff < 0.5) return floor;
  if (diff > 0.5) return floor + 1;
  return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

int64_t VarToInt64(const Variant& value) {
  // Null raises here, unlike in the operators, because a plain int64_t cannot carry it. Empty
  // gives 0.
  if (value.IsNull()) ConversionError(value.Type(), "Int64");
  return NumToInt64(ToNum(value));
}

Variant VarAdd(const Variant& a, const Variant& b) {
  return Arithmetic(a, b, Arith::kAdd);
}

Variant VarSub(const Variant& a, const Variant& b) {
  return Arithmetic(a, b, Arith::kSub);
}

Variant VarMul(const Variant& a, const Variant& b) {
  return Arithmetic(a, b, Arith::kMul);
}

Variant VarDiv(const Variant& a, const Variant& b) {
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  const Num x = ToNum(a);
  const Num y = ToNum(b);
  // One test serves all kinds because d is filled for integers as well. Zero divided by zero also
  // raises.
  if (y.d == 0) throw EVariantError("Floating point division by zero");
  // The quotient is a double even for two integers: 6 divided by 3 gives 2 as a Double.
  return Variant(CheckedFloat(x.d / y.d, x.d, y.d));
}

Variant VarIntDiv(const Variant& a, const Variant& b) {
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  const Num x = ToNum(a);
  const Num y = ToNum(b);
  // Both sides are rounded before the division, so 7.5 by 2 becomes 8 by 2 and gives 4. The
  // quotient itself is cut toward zero: -7 by 2 gives -3.
  const int64_t n = NumToInt64(x);
  const int64_t d = NumToInt64(y);
  if (d == 0) throw EVariantError("Division by zero");
  // The only quotient that does not fit: it would be 2^63.
  if (n == std::numeric_limits<int64_t>::min() && d == -1) {
    throw EVariantError("Arithmetic overflow");
  }
  return IntResult(n / d, x.wide || y.wide);
}

Variant VarMod(const Variant& a, const Variant& b) {
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  const Num x = ToNum(a);
  const Num y = ToNum(b);
  const int64_t n = NumToInt64(x);
  const int64_t d = NumToInt64(y);
  if (d == 0) throw EVariantError("Division by zero");
  // A remainder by -1 is 0 for every integer, and computing it for the smallest int64 would be
  // undefined.
  if (d == -1) return IntResult(0, x.wide || y.wide);
  // The sign follows the dividend: -7 by 3 leaves -1.
  return IntResult(n % d, x.wide || y.wide);
}

Variant VarAnd(const Variant& a, const Variant& b) {
  // Null on either side gives Null, even beside False.
  return Logical(
      a, b, [](bool x, bool y) { return x && y; }, [](int64_t x, int64_t y) { return x & y; });
}

Variant VarOr(const Variant& a, const Variant& b) {
  return Logical(
      a, b, [](bool x, bool y) { return x || y; }, [](int64_t x, int64_t y) { return x | y; });
}

Variant VarNot(const Variant& a) {
  if (a.IsNull()) return Variant::Null();
  if (a.Type() == VarType::kBoolean) return Variant(!a.AsBool());
  // Text, numeric text included, is negated as a Boolean: Not "5" is False, while Not 5 is -6.
  if (a.IsString()) {
    try {
      return Variant(!VarToBoolean(a));
    } catch (const Exception&) {
    }
  }
  const Num x = ToNum(a);
  return IntResult(~NumToInt64(x), x.wide);
}

Variant VarNegate(const Variant& a) {
  if (a.IsNull()) return Variant::Null();
  const Num x = ToNum(a);
  if (x.kind == NumKind::kInt) {
    // The smallest int64 has no positive counterpart.
    if (x.i == std::numeric_limits<int64_t>::min()) throw EVariantError("Arithmetic overflow");
    return IntResult(-x.i, x.wide);
  }
  // Passing x for both operands lets its own kind decide the type, so a negated date stays a date.
  return FloatResult(-x.d, x, x, true);
}

int VarCompare(const Variant& a, const Variant& b) {
  if (a.IsInterface() || b.IsInterface()) throw EVariantError("Invalid variant operation");
  // Null sorts before every other value and equals another Null.
  if (a.IsNull() || b.IsNull()) return (a.IsNull() ? 0 : 1) - (b.IsNull() ? 0 : 1);
  // Empty beside a string is compared as text, not as the number 0.
  const bool a_text = a.IsString() || (a.IsEmpty() && b.IsString());
  const bool b_text = b.IsString() || (b.IsEmpty() && a.IsString());
  if (a_text && b_text) {
    // Two strings compare byte by byte with case respected, so "10" comes before "9"; a string
    // beside a number is compared by its numeric value. The result is reduced to -1, 0 or 1.
    const int c = a.AsString().compare(b.AsString());
    return (c > 0) - (c < 0);
  }
  if (a.Type() == VarType::kBoolean && b.Type() == VarType::kBoolean) {
    // Handled apart from the numbers, where True is -1 and would sort before False.
    return static_cast<int>(a.AsBool()) - static_cast<int>(b.AsBool());
  }
  const Num x = ToNum(a);
  const Num y = ToNum(b);
  // Integers are compared through i because d can merge neighbours above 2^53.
  if (x.kind == NumKind::kInt && y.kind == NumKind::kInt) return (x.i > y.i) - (x.i < y.i);
  return (x.d > y.d) - (x.d < y.d);
}

bool VarSameTypeEquals(const Variant& a, const Variant& b) {
  if (a.IsString() && b.IsString()) return a.AsString() == b.AsString();
  // Interfaces are equal only when they are the same pointer. This must come before VarCompare,
  // which raises for them.
  if (a.IsInterface() || b.IsInterface()) return a.AsInterface() == b.AsInterface();
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  return VarCompare(a, b) == 0;
}

}  // namespace qel
