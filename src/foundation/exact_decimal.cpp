/*
 * Converts decimals between text, doubles and 64-bit integers scaled by a power of ten, and tells
 * whether a double can stand for a given decimal. The scaled form of 1.5 at 4 places is 15000.
 * Doubles go through their shortest text that reads back to the same double, and that text is
 * parsed as a decimal, so binary noise does not reach the result. Failures come back as empty
 * optionals or false.
 */
#include "foundation/exact_decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace qel {
namespace {

// 10^18 is the largest power of ten that fits in a signed 64-bit value, so 1 can still be scaled
// at 18 places.
constexpr int32_t kMaxPlaces = 18;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Significant digits of a plain decimal text: from its first non-zero digit to its last
// non-zero digit.
int SignificantDigits(std::string_view text) {
  // Zeros wait in pending_zeros until a later non-zero digit proves them inner ones: "100.50"
  // counts 1, then two zeros and the 5, giving 4; the last zero is never added.
  int count = 0, pending_zeros = 0;
  bool started = false;
  for (const char c : text) {
    if (c < '0' || c > '9') continue;
    if (c == '0') {
      if (started) ++pending_zeros;
      continue;
    }
    count += started ? pending_zeros + 1 : 1;
    pending_zeros = 0;
    started = true;
  }
  return count;
}

int PlacesOf(std::string_view text) {
  const size_t point = text.find('.');
  return point == std::string_view::npos ? 0 : static_cast<int>(text.size() - point - 1);
}

}  // namespace

std::optional<int64_t> ParseScaledDecimal(std::string_view text, int32_t places) {
  if (places < 0 || places > kMaxPlaces) return std::nullopt;
  text = Trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The magnitude is gathered negative, so that the lowest 64-bit value fits too.
  int64_t value = 0;
  int32_t fraction_digits = 0;
  bool in_fraction = false, any_digit = false;
  for (const char c : text) {
    if (c == '.' && !in_fraction) {
      in_fraction = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    any_digit = true;
    // Digits past the allowed places must be zeros, so nothing is rounded: at 1 place "1.500"
    // gives 15 and "1.55" is refused.
    if (in_fraction && fraction_digits == places) {
      if (c != '0') return std::nullopt;
      continue;
    }
    if (in_fraction) ++fraction_digits;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  // Refuses empty text, a lone sign and a lone point.
  if (!any_digit) return std::nullopt;
  // Fills up the missing places: "1.5" at 4 places goes from 15 to 15000 in magnitude.
  for (; fraction_digits < places; ++fraction_digits)
    if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
  if (negative) return value;
  // The lowest value has no positive counterpart: "-9223372036854775808" is accepted at 0 places,
  // the same digits without the sign are not.
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

std::string ScaledDecimalText(int64_t value, int32_t places) {
  const bool negative = value < 0;
  // Digits of the magnitude, without overflow for the lowest value.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude > 0);
  if (places > 0) {
    const size_t decimals = static_cast<size_t>(places);
    // Pads so that one digit stays before the point: 5 at 2 places becomes "005", then "0.05".
    if (digits.size() <= decimals) digits.insert(0, decimals - digits.size() + 1, '0');
    digits.insert(digits.size() - decimals, ".");
  }
  return (negative ? "-" : "") + digits;
}

std::string ShortestDoubleText(double value) {
  // Fixed notation has no exponent, so the buffer must hold the 309 digits of the largest double
  // and the long run of zeros of the smallest.
  char text[400];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (error != std::errc()) return "?";
  return std::string(text, end);
}

// Takes the shortest text when it fits the places, and otherwise rounds: 0.1 + 0.2 reads
// 0.30000000000000004, which at 2 places gives 30.
std::optional<int64_t> ScaledOfDouble(double value, int32_t places) {
  if (!std::isfinite(value) || places < 0 || places > kMaxPlaces) return std::nullopt;
  const std::string shortest = ShortestDoubleText(value);
  // Every decimal of at most 15 significant digits has a double of its own.
  if (PlacesOf(shortest) <= places && SignificantDigits(shortest) <= 15)
    return ParseScaledDecimal(shortest, places);
  // Neighbouring doubles closer than a unit of the last place: the rounding to the places
  // is the one decimal the double is nearest to.
  if (std::fabs(value) * std::pow(10.0, places) >= 0x1p52) return std::nullopt;
  // The bound above leaves at most 16 digits before the point, and at most 18 places follow, so 64
  // bytes are enough.
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", static_cast<int>(places), value);
  return ParseScaledDecimal(text, places);
}

// Stricter than ScaledOfDouble: a double with a short decimal of its own must fit the places as it
// is. At 2 places 1.234 gives none here but 123 there; only longer texts, taken as noise, are
// rounded.
std::optional<int64_t> ScaledOfDoubleWithin(double value, int32_t places) {
  if (!std::isfinite(value) || places < 0 || places > kMaxPlaces) return std::nullopt;
  const std::string shortest = ShortestDoubleText(value);
  if (SignificantDigits(shortest) <= 15) return ParseScaledDecimal(shortest, places);
  return ScaledOfDouble(value, places);
}

std::optional<std::string> DecimalTextOfDouble(double value, int32_t places) {
  if (!std::isfinite(value)) return std::nullopt;
  // Negative zero compares equal to 0 too, so it loses its sign here.
  if (value == 0) return std::string("0");
  places = std::clamp(places, 0, kMaxPlaces);
  std::string text = ShortestDoubleText(value);
  if (PlacesOf(text) > places) {
    char rounded[400];
    std::snprintf(rounded, sizeof rounded, "%.*f", static_cast<int>(places), value);
    text = rounded;
    // Without a point, as at 0 places, the closing zeros belong to the number: "100" must not
    // become "1".
    if (text.find('.') != std::string::npos) {
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
    }
    // Rounding can leave only a sign: -0.001 at 2 places goes from "-0.00" to "-0".
    if (text == "-0") text = "0";
  }
  return text;
}

std::optional<TDecimalShape> DecimalShapeOf(std::string_view text) {
  text = Trimmed(text);
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  const size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  for (const std::string_view part : {whole, fraction})
    for (const char c : part)
      if (c < '0' || c > '9') return std::nullopt;
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // Outer zeros are gone by now: "0012.340" has 2 whole digits and 2 decimals, and "0.00" has none
  // of either.
  return TDecimalShape{static_cast<int32_t>(whole.size()), static_cast<int32_t>(fraction.size())};
}

bool DecimalHeldByDouble(int64_t scaled, int32_t places) {
  if (places < 0 || places > kMaxPlaces) return false;
  const std::string text = ScaledDecimalText(scaled, places);
  double nearest = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), nearest);
  if (error != std::errc()) return false;
  // Goes to the nearest double and back. 9007199254740993 at 0 places fails: its nearest double
  // ends in 2 and gives an empty optional, which equals no number.
  return ScaledOfDouble(nearest, places) == scaled;
}

// Tries the cheap way back first, multiplying by 10000; the 2^62 bound keeps the product within
// the range of the integer cast. Amounts that fail it get the decimal check at 4 places.
bool MoneyHeldExactly(int64_t ten_thousandths) {
  const double amount = static_cast<double>(ten_thousandths) / 10000.0;
  if (!std::isfinite(amount)) return false;
  // Past 2^53 ten-thousandths the count itself has no double of its own, yet the amount's
  // double may still stand for just that decimal (9999999999999.99).
  if (std::fabs(amount) < 0x1p62 / 10000.0 &&
      static_cast<int64_t>(std::nearbyint(amount * 10000.0)) == ten_thousandths)
    return true;
  return ScaledOfDouble(amount, 4) == ten_thousandths;
}

// The 15 digits named here are the limit that ScaledOfDouble and ScaledOfDoubleWithin test, so the
// two must change together.
std::string InexactDecimalMessage(std::string_view value, std::string_view field, int32_t places) {
  return "The value " + std::string(value) + " of the field " + std::string(field) + " (a decimal of " +
         std::to_string(places) + " places) cannot be held exactly: answers carry numbers as doubles, " +
         "exact to 15 significant digits";
}

}  // namespace qel
