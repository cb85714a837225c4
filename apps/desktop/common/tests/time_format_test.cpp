/*
 * Checks the conversion between instants and RFC 3339 text in both directions. An instant is a
 * count of whole Unix seconds plus nanoseconds that run forward from that second, so a time before
 * 1970 with a fraction has its second rounded down. Formatter and parser give back either a value
 * or an error code, and the tables pin down both the accepted limits and the error chosen for each
 * refusal.
 */
#include "zelk/common/time_format.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zelk::common {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The nanosecond arguments below convert implicitly only where system_clock counts in nanoseconds,
// as it does in libstdc++.
system_clock::time_point at(system_clock::duration since_epoch) {
  return system_clock::time_point(since_epoch);
}

TEST(TimeFormat, UnixSecondsOverTheFourDigitYears) {
  struct Case {
    std::int64_t seconds;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {1'767'323'045, "2026-01-02T03:04:05Z"},
      {-62'167'219'200, "0000-01-01T00:00:00Z"},
      {-62'162'035'201, "0000-02-29T23:59:59Z"},  // year 0 is a leap year
      {253'402'300'799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_unix_seconds(c.seconds), c.text) << c.seconds;
    // And the reader gives the same instant back.
    EXPECT_EQ(parse_rfc3339(c.text), (UtcInstant{c.seconds, 0})) << c.text;
  }
  // One second outside either end of the table lies in year -1 or year 10000, which four digits
  // cannot hold.
  EXPECT_EQ(format_rfc3339_unix_seconds(-62'167'219'201).error(), TimeFormatError::out_of_range);
  EXPECT_EQ(format_rfc3339_unix_seconds(253'402'300'800).error(), TimeFormatError::out_of_range);
  // The extreme values check that the range is tested before any date arithmetic that could
  // overflow.
  EXPECT_FALSE(format_rfc3339_unix_seconds(INT64_MIN).has_value());
  EXPECT_FALSE(format_rfc3339_unix_seconds(INT64_MAX).has_value());
}

TEST(TimeFormat, FractionHasTrailingZerosRemoved) {
  EXPECT_EQ(format_rfc3339(at(0s)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(at(500ms)), "1970-01-01T00:00:00.5Z");
  EXPECT_EQ(format_rfc3339(at(1s + 20ms)), "1970-01-01T00:00:01.02Z");
  EXPECT_EQ(format_rfc3339(at(1us)), "1970-01-01T00:00:00.000001Z");
  EXPECT_EQ(format_rfc3339(at(123'456'789ns)), "1970-01-01T00:00:00.123456789Z");
  // Half a second before the epoch is second -1 plus 500 ms, so the text shows 23:59:59 and .5,
  // not a negative fraction.
  EXPECT_EQ(format_rfc3339(at(-500ms)), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(format_rfc3339(at(-1ns)), "1969-12-31T23:59:59.999999999Z");
  // Given as a UtcInstant because a 64-bit nanosecond time point ends in the year 2262.
  EXPECT_EQ(format_rfc3339(UtcInstant{253'402'300'799, 999'999'999}),
            "9999-12-31T23:59:59.999999999Z");
}

TEST(TimeFormat, MillisecondAndFileNameForms) {
  EXPECT_EQ(format_rfc3339_millis(at(1s + 500ms)), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(format_rfc3339_millis(at(0s)), "1970-01-01T00:00:00.000Z");
  // Digits past the millisecond are cut, not rounded: 123.999999 ms stays .123.
  EXPECT_EQ(format_rfc3339_millis(at(123'999'999ns)), "1970-01-01T00:00:00.123Z");
  // Rounds down to second -1 with 999999999 ns left, hence .999. Cutting toward zero would print
  // the epoch itself.
  EXPECT_EQ(format_rfc3339_millis(at(-1ns)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_file_stamp(at(1'767'323'045s + 999ms)), "2026-01-02_03-04-05");
}

TEST(TimeFormat, DoesNotDependOnTheProcessTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied, because setenv below may change the storage that getenv points into.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  // This zone is 14 hours ahead of UTC, so a slip into local time would print 17:04:05. These are
  // EXPECT and not ASSERT, since an early return would leave the zone changed for later tests.
  EXPECT_EQ(format_rfc3339(at(1'767'323'045s)), "2026-01-02T03:04:05Z");
  EXPECT_EQ(parse_rfc3339("2026-01-02T03:04:05Z"), (UtcInstant{1'767'323'045, 0}));
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Rfc3339, ReadsOffsetsFractionsAndLeapSeconds) {
  struct Case {
    std::string_view text;
    UtcInstant instant;
  };
  // The offset is subtracted to reach UTC: 16:39:57-08:00 is 00:39:57 on the next day, and
  // midnight of 29 February at +23:59 is 00:01 on the 28th. The year limits apply to the written
  // fields, not to the result, so the last two rows give instants one hour outside what the
  // formatter accepts.
  const Case cases[] = {
      {"1985-04-12T23:20:50.52Z", {482'196'050, 520'000'000}},
      {"1996-12-19T16:39:57-08:00", {851'042'397, 0}},
      {"1937-01-01T12:00:27.87+00:20", {-1'041'337'173, 870'000'000}},
      {"1985-04-12t23:20:50.52z", {482'196'050, 520'000'000}},
      {"1970-01-01T00:00:00-00:00", {0, 0}},
      {"1970-01-01T00:00:00.123456789Z", {0, 123'456'789}},
      {"1970-01-01T00:00:00.1234567891Z", {0, 123'456'789}},  // beyond nanoseconds: dropped
      {"1969-12-31T23:59:59.5Z", {-1, 500'000'000}},
      {"2024-02-29T00:00:00Z", {1'709'164'800, 0}},
      {"2000-02-29T00:00:00+23:59", {951'696'060, 0}},
      // Leap seconds: 23:59:60 UTC at the end of a month, read as the next minute's start.
      {"1990-12-31T23:59:60Z", {662'688'000, 0}},
      {"1990-12-31T15:59:60-08:00", {662'688'000, 0}},
      {"1991-01-01T00:59:60+01:00", {662'688'000, 0}},
      {"2016-12-31T23:59:60.5Z", {1'483'228'800, 500'000'000}},
      {"0000-01-01T00:00:00+01:00", {-62'167'222'800, 0}},
      {"9999-12-31T23:59:59-01:00", {253'402'304'399, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = parse_rfc3339(c.text);
    // ASSERT, because the lines below dereference parsed.
    ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
    EXPECT_EQ(parsed->unix_seconds, c.instant.unix_seconds);
    EXPECT_EQ(parsed->nanoseconds, c.instant.nanoseconds);
  }
}

TEST(Rfc3339, RefusesEverythingElse) {
  struct Case {
    std::string_view text;
    Rfc3339Error error;
  };
  // A wrong shape gives syntax, and a well-shaped number that cannot occur gives field_range, such
  // as 29 February 1900, as a century is a leap year only when 400 divides it. Second 60 passes
  // the field check but gives leap_second unless the time in UTC is 23:59 on a month's last day,
  // while second 61 is field_range at any time.
  const Case cases[] = {
      {"", Rfc3339Error::syntax},
      {"1985-04-12", Rfc3339Error::syntax},
      {"1985-04-12 23:20:50Z", Rfc3339Error::syntax},
      {"1985-04-12T23:20:50", Rfc3339Error::syntax},
      {"1985-04-12T23:20Z", Rfc3339Error::syntax},
      {"1985-04-12T23:20:50.Z", Rfc3339Error::syntax},
      {"1985-04-12T23:20:50,5Z", Rfc3339Error::syntax},
      {"1985-04-12T23:20:50+0100", Rfc3339Error::syntax},
      {"1985-04-12T23:20:50+01", Rfc3339Error::syntax},
      {"1985-04-12T23:20:50Z ", Rfc3339Error::syntax},
      {" 1985-04-12T23:20:50Z", Rfc3339Error::syntax},
      {"1985-04-12T23:20:50ZZ", Rfc3339Error::syntax},
      {"85-04-12T23:20:50Z", Rfc3339Error::syntax},
      {"+1985-04-12T23:20:50Z", Rfc3339Error::syntax},
      {"11985-04-12T23:20:50Z", Rfc3339Error::syntax},
      {"1985-4-12T23:20:50Z", Rfc3339Error::syntax},
      {"1985-04-12T3:20:50Z", Rfc3339Error::syntax},
      {"1985-04-12T23:20:5aZ", Rfc3339Error::syntax},
      {"1985-04-12T23:20:50UTC", Rfc3339Error::syntax},
      {"1985-00-12T23:20:50Z", Rfc3339Error::field_range},
      {"1985-13-12T23:20:50Z", Rfc3339Error::field_range},
      {"1985-04-00T23:20:50Z", Rfc3339Error::field_range},
      {"1985-04-31T23:20:50Z", Rfc3339Error::field_range},
      {"2023-02-29T00:00:00Z", Rfc3339Error::field_range},
      {"1900-02-29T00:00:00Z", Rfc3339Error::field_range},
      {"1985-04-12T24:00:00Z", Rfc3339Error::field_range},
      {"1985-04-12T23:60:00Z", Rfc3339Error::field_range},
      {"1985-04-12T23:59:61Z", Rfc3339Error::field_range},
      {"1985-04-12T23:20:50+24:00", Rfc3339Error::field_range},
      {"1985-04-12T23:20:50+00:60", Rfc3339Error::field_range},
      {"1990-12-31T23:58:60Z", Rfc3339Error::leap_second},
      {"1990-12-30T23:59:60Z", Rfc3339Error::leap_second},
      {"1990-12-31T23:59:60+01:00", Rfc3339Error::leap_second},  // 22:59:60 UTC
      {"1985-04-12T12:00:60Z", Rfc3339Error::leap_second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(Rfc3339, InstantConvertsToTimePointWhereOneExists) {
  const UtcInstant instant = *parse_rfc3339("2026-01-02T03:04:05.25Z");
  EXPECT_EQ(instant.to_time_point(), at(1'767'323'045s + 250ms));
  EXPECT_EQ(UtcInstant::from(at(1'767'323'045s + 250ms)), instant);
  EXPECT_EQ(UtcInstant::from(at(-1ns)), (UtcInstant{-1, 999'999'999}));
  // 64-bit nanoseconds reach from about 1677 to 2262, so both of these instants are valid but have
  // no time point.
  EXPECT_FALSE(parse_rfc3339("9999-12-31T23:59:59Z")->to_time_point().has_value());
  EXPECT_FALSE(parse_rfc3339("0001-01-01T00:00:00Z")->to_time_point().has_value());
  // min is second -9223372037 plus 145224192 ns. That second alone, in nanoseconds, is already
  // below the 64-bit range, so the conversion back must not overflow on the way to a result that
  // fits.
  for (auto edge : {system_clock::time_point::max(), system_clock::time_point::min()}) {
    EXPECT_EQ(UtcInstant::from(edge).to_time_point(), edge);
  }
  UtcInstant past_max = UtcInstant::from(system_clock::time_point::max());
  // max ends in 854775807 ns, so one more is still a proper fraction below a full second, yet one
  // tick too far for a time point.
  past_max.nanoseconds += 1;
  EXPECT_FALSE(past_max.to_time_point().has_value());
  // Ordering goes by the instant: the left side is 00:39:57 UTC on the 20th, one second before the
  // right side.
  EXPECT_LT(*parse_rfc3339("1996-12-19T16:39:57-08:00"), *parse_rfc3339("1996-12-20T00:39:58Z"));
}

}  // namespace
}  // namespace zelk::common
