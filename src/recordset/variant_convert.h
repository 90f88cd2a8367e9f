// Conversions of Variant values into the numbers, texts, Booleans and dates that recordset
// fields store. Numbers are written and read with "." as the decimal separator whatever
// the process locale says, and nothing here changes any process-wide setting, so a value
// means the same on every machine that reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/variant.h"
#include "recordset/date_time.h"

namespace qel {

// The shortest text with at most 15 significant digits: "0.1", "-2", "1.5E-7", "1E20".
std::string FormatFloat(double value);

// Decimal integer with optional sign and surrounding blanks. Raises EConvertError
// "'<text>' is not a valid integer value".
int32_t ParseInteger(std::string_view text);
// Decimal number with optional sign, fraction and exponent, surrounding blanks allowed.
// Raises EConvertError "'<text>' is not a valid floating point value".
double ParseFloat(std::string_view text);
// "yyyy-mm-dd", "yyyy-mm-dd hh:nn[:ss[.zzz]]" (or with "T"), "hh:nn[:ss[.zzz]]". Raises
// EConvertError "'<text>' is not a valid date and time".
TDateTime ParseDateTime(std::string_view text);

// Empty and null give "". Booleans give "True" or "False", dates "yyyy-mm-dd hh:nn:ss"
// (the date or the time alone when the other part is zero, ".zzz" for milliseconds).
std::string VarToText(const Variant& value);
// Halves of fractional numbers round to even. Raise EConvertError on text that is not a
// number and on numbers outside the 32-bit range.
int32_t VarToInteger(const Variant& value);
double VarToDouble(const Variant& value);
bool VarToBoolean(const Variant& value);
TDateTime VarToDateTime(const Variant& value);

}  // namespace qel
