// Text forms of UTC instants: RFC 3339 output (shortest fraction, millisecond log form, whole
// seconds from Unix time), a file-name stamp, and a strict RFC 3339 date-time reader.
// All arithmetic is proleptic Gregorian on day counts, so results never depend on the process's
// time zone or on the C library's tables, and years 0000 to 9999 work throughout.
// This module formats and parses only; it does not read clocks (that is the clock interface's job).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::common {

// An instant with nanosecond resolution over the whole range of four-digit years, which a
// system_clock::time_point (64-bit nanoseconds, years 1678 to 2262) cannot hold.
struct UtcInstant {
  std::int64_t unix_seconds = 0;  // seconds since 1970-01-01T00:00:00Z, floor for earlier times
  std::uint32_t nanoseconds = 0;  // 0 to 999'999'999, always added to `unix_seconds`

  static UtcInstant from(std::chrono::system_clock::time_point t) noexcept;
  // Absent when the instant is outside what a system_clock::time_point can hold.
  [[nodiscard]] std::optional<std::chrono::system_clock::time_point> to_time_point() const noexcept;

  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

enum class TimeFormatError {
  out_of_range,  // before 0000-01-01T00:00:00Z or after 9999-12-31T23:59:59.999999999Z
};

enum class Rfc3339Error {
  syntax,        // not the shape date "T" time offset
  field_range,   // month, day (for that month and year), hour, minute, second or offset out of range
  leap_second,   // second 60 somewhere other than 23:59:60 UTC on the last day of a month
};

std::string_view to_string(Rfc3339Error error) noexcept;

// "YYYY-MM-DDTHH:MM:SSZ", with "." and 1 to 9 digits (trailing zeros removed) when the instant has a
// sub-second part: 500 ms past a second gives "...:SS.5Z".
std::string format_rfc3339(std::chrono::system_clock::time_point t);
std::expected<std::string, TimeFormatError> format_rfc3339(UtcInstant t);
// Whole seconds since the Unix epoch, "YYYY-MM-DDTHH:MM:SSZ".
std::expected<std::string, TimeFormatError> format_rfc3339_unix_seconds(std::int64_t seconds);
// Exactly three fraction digits (truncated), "YYYY-MM-DDTHH:MM:SS.mmmZ", for log lines.
std::string format_rfc3339_millis(std::chrono::system_clock::time_point t);
// "YYYY-MM-DD_HH-MM-SS" (UTC), safe in file names on every platform.
std::string format_file_stamp(std::chrono::system_clock::time_point t);

// Reads an RFC 3339 date-time: "YYYY-MM-DD", "T" or "t", "HH:MM:SS", optional "." and one or more
// digits, then "Z", "z" or "+hh:mm"/"-hh:mm". Dates are checked against the month's length in
// that year. Digits beyond nanoseconds are accepted and dropped. Second 60 is accepted only where
// a leap second can occur, at 23:59:60 UTC on the last day of a month (after applying the offset);
// such an instant is the same as the first instant of the next minute.
std::expected<UtcInstant, Rfc3339Error> parse_rfc3339(std::string_view text) noexcept;

}  // namespace zelk::common
