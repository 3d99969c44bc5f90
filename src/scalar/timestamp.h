// Timestamps of the scalar functions: RFC 3339 parsing, a few plain formats, and the UTC
// output form.
//
// Dates are proleptic Gregorian, computed with our own civil-date arithmetic (days since
// 1970-01-01 from year, month and day and back), so no time zone database is involved: every
// instant is taken in UTC after its offset is applied.
//
// Output form (NOW, DATE_TRUNC): "YYYY-MM-DDTHH:MM:SS" in UTC, a fraction only when it is
// not zero, written with 3, 6 or 9 digits (the fewest that hold it exactly), then "+00:00".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json/value.h"

namespace quvelon {

// One instant: whole seconds since the Unix epoch and the nanoseconds within that second.
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;
};

// The broken-down UTC form of an instant.
struct CivilTime {
  int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  unsigned weekday = 4;  // 0 Sunday .. 6 Saturday
};

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept;
CivilTime civil_from_instant(Instant t) noexcept;
Instant instant_from_civil(const CivilTime& c) noexcept;

// An RFC 3339 date-time ("2024-03-31T23:30:00.5-02:00"; separator T, t or a space; offset
// Z, z or +HH:MM / -HH:MM). A leap second (:60) reads as :59. Nothing for any other text.
std::optional<Instant> parse_rfc3339(std::string_view text) noexcept;

// Seconds of a JSON value taken as a timestamp: integers as seconds (saturating), floats
// truncated (NaN gives 0), strings as RFC 3339 or, in UTC, "%Y-%m-%dT%H:%M:%S",
// "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d".
std::optional<int64_t> parse_timestamp_text(const JsonValue& value) noexcept;

// The wall clock in whole seconds since the epoch; 0 before it.
int64_t unix_now_seconds() noexcept;
// The wall clock as an instant.
Instant wall_clock_now() noexcept;

// The output form of an instant.
std::string format_timestamp_utc(Instant t);

}  // namespace quvelon
