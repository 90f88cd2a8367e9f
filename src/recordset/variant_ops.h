// Arithmetic, logic and ordering on Variants, as expressions, filters and calculated
// fields combine values: integers stay integers (widening to 64 bits rather than
// wrapping), anything with a fraction becomes a double, Null in arithmetic gives Null,
// and a text takes part as the number it spells. Every failure is an exception (a value
// that is no number, an integer division by zero, an overflow), never an undefined result.
#pragma once

#include <cstdint>

#include "foundation/exception.h"
#include "foundation/variant.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EVariantError, Exception);

// The name of a Variant type in messages: "Integer", "Double", "String", ...
const char* VarTypeName(VarType type);

Variant VarAdd(const Variant& a, const Variant& b);
Variant VarSub(const Variant& a, const Variant& b);
Variant VarMul(const Variant& a, const Variant& b);
// Always a double; dividing by zero raises.
Variant VarDiv(const Variant& a, const Variant& b);
// Integer division and remainder of the sides as integers; a zero divisor raises
// "Division by zero".
Variant VarIntDiv(const Variant& a, const Variant& b);
Variant VarMod(const Variant& a, const Variant& b);
// Logical for Booleans (a Boolean side turns the other into a Boolean), bitwise for
// integers; Null gives Null.
Variant VarAnd(const Variant& a, const Variant& b);
Variant VarOr(const Variant& a, const Variant& b);
Variant VarNot(const Variant& a);
Variant VarNegate(const Variant& a);
// Negative, zero or positive. Null sorts before every value; texts compare by bytes; a
// text against a number compares as the number it spells.
int VarCompare(const Variant& a, const Variant& b);
// Equality of two values of the same type (texts exactly, numbers by value).
bool VarSameTypeEquals(const Variant& a, const Variant& b);

// Nearest integer, halves to the even neighbour, whatever the floating-point environment.
double RoundHalfEven(double value);
// The value as a 64-bit integer: fractions round halves to even; texts must spell a number.
int64_t VarToInt64(const Variant& value);

}  // namespace qel
