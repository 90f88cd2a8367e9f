// Dates and times as the system keeps them, and the one place that converts between
// them and std::chrono.
//
// - TDateTime: a double counting days from 1899-12-30, the fraction being the time of
//   day. Before that day the whole part counts back and the fraction still counts
//   forward from midnight (-1.25 is 1899-12-29 06:00).
// - Day number: 0001-01-01 is day 1, so 1899-12-30 is day kDateDelta.
// - TTimeStamp: a day number and the milliseconds of that day.
// - Milliseconds since day 1: day number x 86400000 + milliseconds of the day, held in a
//   double (the date-time field of a recordset row).
// The calendar is the proleptic Gregorian one.
#pragma once

#include <chrono>
#include <cstdint>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EConvertError, Exception);

using TDateTime = double;

inline constexpr int32_t kDateDelta = 693594;
inline constexpr int32_t kMSecsPerDay = 86400000;

struct TTimeStamp {
  int32_t time = 0;  // milliseconds since midnight
  int32_t date = 0;  // day number
};

// Rounds to the millisecond. Raises EConvertError for a value outside the years 1 to 9999
// or not finite.
TTimeStamp DateTimeToTimeStamp(TDateTime value);
// Raises EConvertError "'<time>.<date>' is not a valid timestamp" for a time outside the
// day or a day number below 1.
TDateTime TimeStampToDateTime(const TTimeStamp& stamp);
double TimeStampToMSecs(const TTimeStamp& stamp);
// Raises EConvertError for a count that is not finite or does not fit a timestamp.
TTimeStamp MSecsToTimeStamp(double msecs);

// False for a date that does not exist.
bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TDateTime& result);
// Raises EConvertError "Invalid argument to date encode".
TDateTime EncodeDate(int32_t year, int32_t month, int32_t day);
// Raises EConvertError "Invalid argument to time encode".
TDateTime EncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t millisecond);

struct TDateParts {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t millisecond = 0;
};
// Raises as DateTimeToTimeStamp does.
TDateParts DecodeDateTime(TDateTime value);

using TSysMilliseconds = std::chrono::sys_time<std::chrono::milliseconds>;
TSysMilliseconds DateTimeToSysTime(TDateTime value);
TDateTime SysTimeToDateTime(TSysMilliseconds value);
// The local wall-clock time now, to the millisecond.
TDateTime Now();

}  // namespace qel
