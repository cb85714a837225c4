/*
 * Converts between UTC instants, system clock time points and RFC 3339 text. An instant is whole
 * Unix seconds plus nanoseconds that count forward, also before 1970. Formatting splits the
 * seconds into a day number and a second of the day, turns the day into a calendar date and writes
 * fixed-width fields. Parsing runs the other way: a cursor reads the fixed shape, ranges are
 * checked, and the zone offset is then taken off.
 */
#include "zelk/common/time_format.hpp"

#include <ratio>
#include <type_traits>

namespace zelk::common {

namespace {

using std::chrono::system_clock;

static_assert(std::is_same_v<system_clock::period, std::nano>,
              "UtcInstant conversions assume a nanosecond system clock");

constexpr std::int64_t kSecondsPerDay = 86'400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z as Unix seconds.
constexpr std::int64_t kMinSeconds = -62'167'219'200;
constexpr std::int64_t kMaxSeconds = 253'402'300'799;

struct Civil {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the era arithmetic of
// H. Hinnant's chrono-compatible algorithms, valid for any year in range of the types).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March here, so the leap day falls at the end and month lengths follow
  // one formula. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

constexpr Civil civil_from_days(std::int64_t z) noexcept {
  z += 719'468;
  // Division truncates toward zero, so negative days are shifted first to round down; doe then
  // always lies in 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year; the return line adds that 1.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(0, 1, 1) * kSecondsPerDay == kMinSeconds);
// The last valid second is the one just before year 10000, which keeps the year at four digits.
static_assert(days_from_civil(10000, 1, 1) * kSecondsPerDay - 1 == kMaxSeconds);

constexpr bool is_leap_year(std::int64_t y) noexcept {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// m must already be 1..12, since it indexes the table directly.
constexpr unsigned last_day_of_month(std::int64_t y, unsigned m) noexcept {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Rounds toward negative infinity. For -1 second and 86400 per day, plain division gives 0, but
// the day must be -1, leaving second 86399 of 1969-12-31, that is 23:59:59.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Fields {
  Civil date;
  unsigned hour, minute, second;
};

Fields fields_of(std::int64_t unix_seconds) noexcept {
  const std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
  const auto sod = static_cast<unsigned>(unix_seconds - days * kSecondsPerDay);
  return {civil_from_days(days), sod / 3600, sod / 60 % 60, sod % 60};
}

// Pads with leading zeros and fills from the right; digits beyond width are dropped. width must
// not exceed the 20 characters of the buffer.
void put_digits(std::string& out, std::uint64_t value, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// Writes "YYYY-MM-DD" date_sep "HH" time_sep "MM" time_sep "SS" for an in-range instant.
void put_date_time(std::string& out, std::int64_t unix_seconds, char date_time_sep,
                   char time_sep) {
  const Fields f = fields_of(unix_seconds);
  put_digits(out, static_cast<std::uint64_t>(f.date.year), 4);
  out.push_back('-');
  put_digits(out, f.date.month, 2);
  out.push_back('-');
  put_digits(out, f.date.day, 2);
  out.push_back(date_time_sep);
  put_digits(out, f.hour, 2);
  out.push_back(time_sep);
  put_digits(out, f.minute, 2);
  out.push_back(time_sep);
  put_digits(out, f.second, 2);
}

// Drops trailing zeros and shrinks the width with them, so leading zeros survive: 5,000,000
// becomes 5 with width 3, written as ".005". Zero must leave early, because the stripping loop
// would never end on it.
void put_shortest_fraction(std::string& out, std::uint32_t nanoseconds) {
  if (nanoseconds == 0) {
    return;
  }
  int width = 9;
  while (nanoseconds % 10 == 0) {
    nanoseconds /= 10;
    --width;
  }
  out.push_back('.');
  put_digits(out, nanoseconds, width);
}

// Minimal cursor for the fixed-shape reader.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;

  // Moves the cursor only when all count characters are digits. pos never passes the end of text,
  // so the subtraction can't wrap.
  bool digits(std::size_t count, unsigned& value) noexcept {
    if (text.size() - pos < count) {
      return false;
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') {
        return false;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos += count;
    return true;
  }

  // Accepts either of two characters; a '\0' for b means there is no alternative.
  bool literal(char a, char b = '\0') noexcept {
    if (pos < text.size() && (text[pos] == a || (b != '\0' && text[pos] == b))) {
      ++pos;
      return true;
    }
    return false;
  }

  [[nodiscard]] bool at_end() const noexcept { return pos == text.size(); }
};

}  // namespace

UtcInstant UtcInstant::from(system_clock::time_point t) noexcept {
  // Split the count by integer division alone: converting whole seconds back to nanoseconds
  // would overflow at the ends of the clock's range.
  const system_clock::rep count = t.time_since_epoch().count();
  std::int64_t seconds = count / 1'000'000'000;
  std::int64_t rest = count % 1'000'000'000;
  // Remainders take the sign of the count, so times before 1970 borrow a second: -1 ns becomes -1
  // s plus 999,999,999 ns.
  if (rest < 0) {
    rest += 1'000'000'000;
    seconds -= 1;
  }
  return {seconds, static_cast<std::uint32_t>(rest)};
}

std::optional<system_clock::time_point> UtcInstant::to_time_point() const noexcept {
  // For negative seconds borrow one second first, so the clock's lowest instant, whose whole
  // seconds alone do not fit in nanoseconds, still converts.
  std::int64_t seconds = unix_seconds;
  std::int64_t rest = nanoseconds;
  // Undoes the borrow made in from(): {-1, 999,999,999} becomes 0 s and -1 ns, which adds up to
  // -1.
  if (seconds < 0 && rest > 0) {
    seconds += 1;
    rest -= 1'000'000'000;
  }
  system_clock::rep total = 0;
  if (__builtin_mul_overflow(seconds, system_clock::rep{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, rest, &total)) {
    return std::nullopt;
  }
  return system_clock::time_point(system_clock::duration(total));
}

std::string_view to_string(Rfc3339Error error) noexcept {
  switch (error) {
    case Rfc3339Error::syntax:
      return "not an RFC 3339 date-time";
    case Rfc3339Error::field_range:
      return "date or time field out of range";
    case Rfc3339Error::leap_second:
      return "second 60 outside a leap second";
  }
  return "invalid date-time";
}

std::expected<std::string, TimeFormatError> format_rfc3339(UtcInstant t) {
  if (t.unix_seconds < kMinSeconds || t.unix_seconds > kMaxSeconds ||
      t.nanoseconds > 999'999'999) {
    return std::unexpected(TimeFormatError::out_of_range);
  }
  std::string out;
  out.reserve(30);
  put_date_time(out, t.unix_seconds, 'T', ':');
  put_shortest_fraction(out, t.nanoseconds);
  out.push_back('Z');
  return out;
}

std::string format_rfc3339(system_clock::time_point t) {
  // Every time_point lies within years 1678 to 2262, so this cannot fail.
  return *format_rfc3339(UtcInstant::from(t));
}

std::expected<std::string, TimeFormatError> format_rfc3339_unix_seconds(std::int64_t seconds) {
  return format_rfc3339(UtcInstant{seconds, 0});
}

// Milliseconds are cut, not rounded, so 999,999,999 ns prints as .999 and never carries into the
// seconds.
std::string format_rfc3339_millis(system_clock::time_point t) {
  const UtcInstant instant = UtcInstant::from(t);
  std::string out;
  out.reserve(24);
  put_date_time(out, instant.unix_seconds, 'T', ':');
  out.push_back('.');
  put_digits(out, instant.nanoseconds / 1'000'000, 3);
  out.push_back('Z');
  return out;
}

// Uses '-' between the time fields, since ':' isn't allowed in file names on some systems. A
// result looks like 2024-01-02_03-04-05, always UTC and without a fraction.
std::string format_file_stamp(system_clock::time_point t) {
  std::string out;
  out.reserve(19);
  put_date_time(out, UtcInstant::from(t).unix_seconds, '_', '-');
  return out;
}

// Errors come in a fixed order: the whole text must have the right shape before any field range is
// judged, and the leap second rule is tested last. T and Z are accepted in either case.
std::expected<UtcInstant, Rfc3339Error> parse_rfc3339(std::string_view text) noexcept {
  Reader r{text};
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') ||
      !r.digits(2, day) || !r.literal('T', 't') || !r.digits(2, hour) || !r.literal(':') ||
      !r.digits(2, minute) || !r.literal(':') || !r.digits(2, second)) {
    return std::unexpected(Rfc3339Error::syntax);
  }
  std::uint32_t nanoseconds = 0;
  if (r.literal('.')) {
    std::size_t count = 0;
    while (r.pos < text.size() && text[r.pos] >= '0' && text[r.pos] <= '9') {
      // Digits past the ninth are still consumed but have no effect, so finer fractions are
      // truncated to nanoseconds.
      if (count < 9) {
        nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[r.pos] - '0');
      }
      ++count;
      ++r.pos;
    }
    if (count == 0) {
      return std::unexpected(Rfc3339Error::syntax);
    }
    // Scales short fractions up to nanoseconds: ".5" reads as 5 with count 1 and becomes
    // 500,000,000.
    for (; count < 9; ++count) {
      nanoseconds *= 10;
    }
  }
  std::int64_t offset_seconds = 0;
  bool offset_in_range = true;
  if (!r.literal('Z', 'z')) {
    const bool negative = r.pos < text.size() && text[r.pos] == '-';
    unsigned offset_hour = 0, offset_minute = 0;
    if (!r.literal('+', '-') || !r.digits(2, offset_hour) || !r.literal(':') ||
        !r.digits(2, offset_minute)) {
      return std::unexpected(Rfc3339Error::syntax);
    }
    // Only noted here, so that trailing text after a bad offset is still reported as a syntax
    // error.
    offset_in_range = offset_hour <= 23 && offset_minute <= 59;
    offset_seconds = (negative ? -1 : 1) * static_cast<std::int64_t>(offset_hour * 3600 +
                                                                       offset_minute * 60);
  }
  if (!r.at_end()) {
    return std::unexpected(Rfc3339Error::syntax);
  }
  // The month tests must come before last_day_of_month, which relies on a valid month.
  if (!offset_in_range || month < 1 || month > 12 || day < 1 ||
      day > last_day_of_month(year, month) || hour > 23 || minute > 59 || second > 60) {
    return std::unexpected(Rfc3339Error::field_range);
  }
  // Second 60 is counted as 59 for now, so the check below sees the minute it belongs to and not
  // the next one.
  const std::int64_t local = days_from_civil(year, month, day) * kSecondsPerDay +
                             hour * 3600 + minute * 60 + (second == 60 ? 59 : second);
  // Local time is ahead of UTC for positive offsets: 12:00+02:00 is 10:00 UTC.
  std::int64_t utc = local - offset_seconds;
  // Second 60 is accepted only at 23:59 UTC on the last day of a month, whatever the local offset
  // shows. 2017-01-01T00:59:60+01:00 passes, as it is 2016-12-31 in UTC. Unix time has no value
  // for it, so the result equals the following midnight, with any fraction kept.
  if (second == 60) {
    const Fields f = fields_of(utc);
    if (f.hour != 23 || f.minute != 59 ||
        f.date.day != last_day_of_month(f.date.year, f.date.month)) {
      return std::unexpected(Rfc3339Error::leap_second);
    }
    utc += 1;
  }
  return UtcInstant{utc, nanoseconds};
}

}  // namespace zelk::common
