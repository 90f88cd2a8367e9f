/*
 * Exercises conversions between calendar parts, a day count held in a double, stamps of date and
 * milliseconds, and system clock times. Day 0 of the double is 1899-12-30, while stamps number
 * that same day 693594. Values go through a conversion and back through its inverse where the pair
 * is meant to agree, and out-of-range input has to raise EConvertError or be refused by the Try
 * form. The last test changes the process-wide TZ setting, so it saves the old value first and
 * puts it back at the end.
 */
#include "recordset/date_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace qel {
namespace {

struct DateCase {
  int32_t year, month, day;
  double value;
};

TEST(DateTime, EncodeDateCountsDaysFrom18991230) {
  const DateCase cases[] = {
      {1899, 12, 30, 0},  {1899, 12, 31, 1},       {1900, 1, 1, 2},
      {1899, 12, 29, -1}, {2000, 1, 1, 36526},     {1970, 1, 1, 25569},
      {1, 1, 1, -693593}, {9999, 12, 31, 2958465}, {2024, 2, 29, 45351},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeDate(c.year, c.month, c.day), c.value) << c.year << "-" << c.month;
    const TDateParts parts = DecodeDateTime(c.value);
    EXPECT_EQ(parts.year, c.year);
    EXPECT_EQ(parts.month, c.month);
    EXPECT_EQ(parts.day, c.day);
  }
}

TEST(DateTime, BadDatesAndTimesAreRefused) {
  TDateTime ignored = 0;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, ignored));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, ignored));
  EXPECT_FALSE(TryEncodeDate(10000, 1, 1, ignored));
  EXPECT_FALSE(TryEncodeDate(2000, 13, 1, ignored));
  try {
    EncodeDate(2000, 2, 30);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Invalid argument to date encode");
  }
  try {
    EncodeTime(24, 0, 0, 0);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Invalid argument to time encode");
  }
}

struct StampCase {
  double value;
  int32_t date;
  int32_t time;
  bool exact;  // the time stamp gives the value back
};

// The whole part picks the day and the size of the fraction counts forward from its midnight, also
// below zero. For -1.25 the day is 693594 - 1 = 693593 and the time is 0.25 * 86400000 = 21600000
// ms, which is 06:00.
TEST(DateTime, TimeStampsOfDateTimes) {
  const StampCase cases[] = {
      {0.0, 693594, 0, true},
      {0.5, 693594, 43200000, true},
      {-1.25, 693593, 21600000, true},  // 1899-12-29 06:00
      {36526.75, 693594 + 36526, 64800000, true},
      {-693593.0, 1, 0, true},
      // Exactly 42187.5 and 126562.5 ms: halves round to even.
      {1.0 / 2048, 693594, 42188, false},
      {3.0 / 2048, 693594, 126562, false},
  };
  for (const auto& c : cases) {
    const TTimeStamp stamp = DateTimeToTimeStamp(c.value);
    EXPECT_EQ(stamp.date, c.date) << c.value;
    EXPECT_EQ(stamp.time, c.time) << c.value;
    // The 1/2048 and 3/2048 rows lose half a millisecond in rounding, so they cannot come back
    // unchanged.
    if (c.exact) {
      EXPECT_DOUBLE_EQ(TimeStampToDateTime(stamp), c.value);
    }
  }
}

TEST(DateTime, MillisecondsSinceDayOne) {
  const TTimeStamp stamp{43200000, 2};
  EXPECT_EQ(TimeStampToMSecs(stamp), 2.0 * 86400000 + 43200000);
  const TTimeStamp back = MSecsToTimeStamp(2.0 * 86400000 + 43200000);
  EXPECT_EQ(back.date, 2);
  EXPECT_EQ(back.time, 43200000);
  // Before 1899-12-30 the fraction counts forward from midnight of a day counted back.
  EXPECT_DOUBLE_EQ(TimeStampToDateTime(back), EncodeDate(1, 1, 2) - 0.5);
}

TEST(DateTime, BadTimeStampsAreRefused) {
  try {
    TimeStampToDateTime(TTimeStamp{-5, 10});
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'-5.10' is not a valid timestamp");
  }
  // Day numbers start at 1 and a time must stay below 86400000, so these two sit just outside the
  // limits.
  EXPECT_THROW(TimeStampToDateTime(TTimeStamp{0, 0}), EConvertError);
  EXPECT_THROW(TimeStampToDateTime(TTimeStamp{86400000, 1}), EConvertError);
  EXPECT_THROW(MSecsToTimeStamp(1e300), EConvertError);
  EXPECT_THROW(MSecsToTimeStamp(std::numeric_limits<double>::quiet_NaN()), EConvertError);
  // -693594 would fall on day 0, and 2958466 is one day past 9999-12-31.
  EXPECT_THROW(DateTimeToTimeStamp(-693594.0), EConvertError);
  EXPECT_THROW(DateTimeToTimeStamp(2958466.0), EConvertError);
}

TEST(DateTime, ChronoCrossing) {
  using namespace std::chrono;
  const TSysMilliseconds epoch{};
  EXPECT_EQ(SysTimeToDateTime(epoch), 25569.0);
  EXPECT_EQ(DateTimeToSysTime(25569.5), epoch + hours(12));
  const TSysMilliseconds before = sys_days(year(1899) / 12 / 29) + hours(6);
  EXPECT_EQ(SysTimeToDateTime(before), -1.25);
  EXPECT_EQ(DateTimeToSysTime(-1.25), before);
}


// The local wall time Now answers, as the C library tells it for this moment, in days.
double LocalNowFromLibrary() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // tm_gmtoff is the number of seconds east of UTC; adding it to the instant makes the conversion
  // yield local wall time.
  return SysTimeToDateTime(now + std::chrono::seconds(local.tm_gmtoff));
}

// Now keeps the zone's offset for the second it read it in; a change of zone shows once
// that second is over.
TEST(DateTime, NowIsTheLocalTimeAndFollowsAChangeOfZone) {
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> previous =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  constexpr double kSecond = 1.0 / 86400;
  const struct {
    const char* zone;
    // A POSIX TZ string gives the hours to add to local time to reach UTC, so "<+05>-5" lies five
    // hours east and is listed as 5.
    double hours_from_utc;
  } zones[] = {{"UTC0", 0}, {"<+05>-5", 5}, {"<-0330>3:30", -3.5}};
  for (const auto& zone : zones) {
    ::setenv("TZ", zone.zone, 1);
    ::tzset();
    // Sleeping longer than a second moves past the second for which the previous offset may still
    // be in use.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const double now = Now();
    EXPECT_NEAR(now, LocalNowFromLibrary(), 2 * kSecond) << zone.zone;
    const double utc = SysTimeToDateTime(
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    EXPECT_NEAR((now - utc) * 24, zone.hours_from_utc, 0.01) << zone.zone;
  }
  if (previous) {
    ::setenv("TZ", previous->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace qel
