/*
 * Converts between day-count doubles, day-and-millisecond stamps, millisecond counts and
 * std::chrono times. TTimeStamp is the hub: DecodeDateTime and DateTimeToSysTime start with
 * DateTimeToTimeStamp and so share its range check and rounding, while Now goes through
 * SysTimeToDateTime, which ends in TimeStampToDateTime. The encoders compute the double directly
 * from checked parts. Input that cannot be represented raises EConvertError, except in
 * TryEncodeDate, which answers false. The only state kept between calls is the per-thread UTC
 * offset in Now.
 */
#include "recordset/date_time.h"

#include <cmath>
#include <ctime>
#include <string>

namespace qel {

namespace {

// Day number of 1970-01-01, the epoch of std::chrono's system clock.
constexpr int32_t kUnixDayNumber = 719163;
// TDateTime of 0001-01-01 and of the day after 9999-12-31.
constexpr double kFirstDate = 1.0 - kDateDelta;
constexpr double kPastLastDate = 2958466.0;

std::chrono::sys_days DayNumberToSysDays(int32_t day_number) {
  return std::chrono::sys_days(std::chrono::days(int64_t{day_number} - kUnixDayNumber));
}

}  // namespace

// The lower bound lies one day below kFirstDate because fractions of negative values count
// forward: -693593.5 is noon of day 1, and only -693594 is day 0.
TTimeStamp DateTimeToTimeStamp(TDateTime value) {
  if (!std::isfinite(value) || value <= kFirstDate - 1.0 || value >= kPastLastDate) {
    throw EConvertError("Invalid date-time value");
  }
  // Halves round to even, as the system rounds.
  const auto msecs = static_cast<int64_t>(std::nearbyint(value * kMSecsPerDay));
  TTimeStamp stamp;
  // Both the division and llabs work towards zero, which undoes the backward count of negative
  // values: -1.25 is -108000000 ms, giving day 693594 - 1 and 21600000 ms, 06:00. Rounding came
  // before this split, so 0.9999999999 carries into the next day with time 0.
  stamp.date = static_cast<int32_t>(kDateDelta + msecs / kMSecsPerDay);
  stamp.time = static_cast<int32_t>(std::llabs(msecs) % kMSecsPerDay);
  return stamp;
}

TDateTime TimeStampToDateTime(const TTimeStamp& stamp) {
  if (stamp.time < 0 || stamp.time >= kMSecsPerDay || stamp.date <= 0) {
    throw EConvertError("'" + std::to_string(stamp.time) + "." + std::to_string(stamp.date) +
                        "' is not a valid timestamp");
  }
  const double date = static_cast<double>(stamp.date) - kDateDelta;
  const double time = static_cast<double>(stamp.time) / kMSecsPerDay;
  // Before day kDateDelta the time is subtracted, the mirror of DateTimeToTimeStamp: day 693593 at
  // 06:00 gives -1 - 0.25 = -1.25.
  return date < 0 ? date - time : date + time;
}

double TimeStampToMSecs(const TTimeStamp& stamp) {
  // The cast must come before the product, since 32-bit arithmetic would overflow from day 25 on.
  return static_cast<double>(stamp.date) * kMSecsPerDay + stamp.time;
}

TTimeStamp MSecsToTimeStamp(double msecs) {
  // Keeps the day number within 32 bits, so that the cast below is defined.
  constexpr double kLimit = 2147483647.0 * kMSecsPerDay;
  if (!std::isfinite(msecs) || std::fabs(msecs) >= kLimit) {
    throw EConvertError("Invalid date-time value");
  }
  const double days = std::trunc(msecs / kMSecsPerDay);
  TTimeStamp stamp;
  stamp.date = static_cast<int32_t>(days);
  // A fraction of a millisecond is dropped, not rounded: 90000000.7 gives day 1 and 3600000 ms. A
  // negative count gives a negative or zero part, which TimeStampToDateTime refuses.
  stamp.time = static_cast<int32_t>(std::trunc(msecs - days * kMSecsPerDay));
  return stamp;
}

bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TDateTime& result) {
  // Checked before the chrono types are built, as they hold only small numbers; ok() then catches
  // dates such as 30 February. The result stays untouched on failure.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return false;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  // Moves from the 1970 epoch to the 1899 one: 1970-01-01 gives 0 + 719163 - 693594 = 25569.
  result = static_cast<double>(days + kUnixDayNumber - kDateDelta);
  return true;
}

TDateTime EncodeDate(int32_t year, int32_t month, int32_t day) {
  TDateTime result = 0;
  if (!TryEncodeDate(year, month, day, result)) {
    throw EConvertError("Invalid argument to date encode");
  }
  return result;
}

TDateTime EncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999) {
    throw EConvertError("Invalid argument to time encode");
  }
  // At most 86399999, so it fits 32 bits and the result stays below 1.
  const int32_t msecs = ((hour * 60 + minute) * 60 + second) * 1000 + millisecond;
  return static_cast<double>(msecs) / kMSecsPerDay;
}

TDateParts DecodeDateTime(TDateTime value) {
  const TTimeStamp stamp = DateTimeToTimeStamp(value);
  const std::chrono::year_month_day date{DayNumberToSysDays(stamp.date)};
  TDateParts parts;
  parts.year = static_cast<int32_t>(date.year());
  parts.month = static_cast<int32_t>(static_cast<unsigned>(date.month()));
  parts.day = static_cast<int32_t>(static_cast<unsigned>(date.day()));
  parts.hour = stamp.time / 3600000;
  parts.minute = stamp.time / 60000 % 60;
  parts.second = stamp.time / 1000 % 60;
  parts.millisecond = stamp.time % 1000;
  return parts;
}

TSysMilliseconds DateTimeToSysTime(TDateTime value) {
  const TTimeStamp stamp = DateTimeToTimeStamp(value);
  return TSysMilliseconds(DayNumberToSysDays(stamp.date)) + std::chrono::milliseconds(stamp.time);
}

TDateTime SysTimeToDateTime(TSysMilliseconds value) {
  const auto days = std::chrono::floor<std::chrono::days>(value);
  TTimeStamp stamp;
  // floor, unlike a truncating cast, keeps the rest of the day non-negative before 1970: -1 ms
  // becomes day -1 with 86399999 ms.
  stamp.date = static_cast<int32_t>(days.time_since_epoch().count() + kUnixDayNumber);
  stamp.time = static_cast<int32_t>((value - days).count());
  return TimeStampToDateTime(stamp);
}

TDateTime Now() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const std::time_t seconds = system_clock::to_time_t(now);
  // The offset from UTC is kept per thread for the second it was read in: the time-zone
  // conversion takes a process-wide lock, and request threads read the time on every
  // call.
  thread_local std::time_t cached_second = -1;
  thread_local long cached_offset = 0;
  if (seconds != cached_second) {
    std::tm local{};
    ::localtime_r(&seconds, &local);
    cached_offset = local.tm_gmtoff;
    cached_second = seconds;
  }
  // The shifted time point is no longer UTC; its calendar fields read as local time, which is what
  // a TDateTime holds here.
  return SysTimeToDateTime(now + std::chrono::seconds(cached_offset));
}

}  // namespace qel
