// Exact decimals for the back ends' scaled numbers (NUMERIC, DECIMAL, money): a decimal's
// text, or a double a client sent, made into a count of units of the last place without
// passing through a binary fraction. What does not fit, or what a double cannot say
// exactly, is answered as none, for the caller to refuse by name; nothing wraps or rounds
// away a digit that was asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// "-12.3456" at 4 places -> -123456. None for a text that is no plain decimal, one too
// large for 64 bits, or one with a non-zero digit past the places.
std::optional<int64_t> ParseScaledDecimal(std::string_view text, int32_t places);

// The decimal text of a scaled integer: 123456 at 4 places -> "12.3456".
std::string ScaledDecimalText(int64_t value, int32_t places);

// The decimal of that many places a double stands for. A double that reads back as a
// decimal of at most 15 significant digits and no more places stands for that decimal;
// one with more places is rounded to the places while neighbouring doubles are closer
// than a unit of the last place. None otherwise (and for NaN, the infinities and what does
// not fit 64 bits): such a double cannot say which decimal was meant.
std::optional<int64_t> ScaledOfDouble(double value, int32_t places);

// Like ScaledOfDouble, but a double whose own decimal (of at most 15 significant digits)
// has a non-zero digit past the places is none instead of rounded: 0.005 at 2 places was
// asked for as 0.005. Doubles that carry the noise of arithmetic (0.1 + 0.2) still round.
std::optional<int64_t> ScaledOfDoubleWithin(double value, int32_t places);

// The decimal a double stands for, with at most that many places: its shortest text when
// that has no more places, else rounded to the places, trailing zeros dropped. None for
// NaN and the infinities.
std::optional<std::string> DecimalTextOfDouble(double value, int32_t places);

// A plain decimal text ("-12.340", "+7", ".5"): its integer digits (leading zeros left
// out) and its places (trailing zeros left out). None for any other text.
struct TDecimalShape {
  int32_t integer_digits = 0;
  int32_t places = 0;
};
std::optional<TDecimalShape> DecimalShapeOf(std::string_view text);

// The shortest text that reads back as the same double.
std::string ShortestDoubleText(double value);

// Whether the double nearest to a decimal of that many places stands for that decimal
// again: 12345678901234.56 at 2 places is held, 12345678901234.5678 at 4 is not.
bool DecimalHeldByDouble(int64_t scaled, int32_t places);

// Whether the double that money values travel in stands for a money amount in
// ten-thousandths exactly: the amount comes back from it unchanged.
bool MoneyHeldExactly(int64_t ten_thousandths);

// Why a decimal the database keeps cannot be answered: a NUMERIC or DECIMAL column's value
// travels as a double, whatever field the answer gives it. Names the field as the decimal
// of `places` places it is, and the value.
std::string InexactDecimalMessage(std::string_view value, std::string_view field, int32_t places);

}  // namespace qel
