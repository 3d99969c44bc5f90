/*
 * Converts between timestamp text, Unix seconds with nanoseconds, and UTC calendar fields. Parsing
 * checks the text into a CivilTime, turns that into an Instant and subtracts the written offset;
 * formatting goes the other way through civil_from_instant. The two day-count routines are
 * inverses of each other and use no system time zone data. Leap seconds are not represented, so a
 * day is 86400 seconds throughout.
 */
#include "scalar/timestamp.h"

#include <chrono>
#include <cstdio>
#include <cmath>
#include <limits>

namespace quvelon {

namespace {

bool is_leap(int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) noexcept {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, as it indexes the table; read_date tests the month before calling.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, unsigned& out) noexcept {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD" at the start of `s`, checked.
bool read_date(std::string_view s, CivilTime& c) noexcept {
  unsigned y, m, d;
  // The length test comes before s[4] and s[7] are read. Text after the tenth character is ignored
  // here and left to the caller.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, m) ||
      s[7] != '-' || !digits(s, 8, 2, d))
    return false;
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
  c.year = y;
  c.month = m;
  c.day = d;
  return true;
}

// "HH:MM" or "HH:MM:SS" at `pos`; `with_seconds` says which. Returns the end.
bool read_time(std::string_view s, size_t pos, bool with_seconds, CivilTime& c) noexcept {
  unsigned h, mi, se = 0;
  if (!digits(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' ||
      !digits(s, pos + 3, 2, mi))
    return false;
  if (with_seconds && (pos + 5 >= s.size() || s[pos + 5] != ':' || !digits(s, pos + 6, 2, se)))
    return false;
  if (h > 23 || mi > 59 || se > 60) return false;
  c.hour = h;
  c.minute = mi;
  // A leap second has no place in Unix time, so 60 is accepted but stored as 59.
  c.second = se == 60 ? 59 : se;
  return true;
}

}  // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
  // Counts years from March, which puts the leap day at the end of the year; January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399. One era is 400 years or
  // 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 era is 4 and doe is
  // 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

CivilTime civil_from_instant(Instant t) noexcept {
  int64_t days = t.seconds / 86400;
  int64_t rem = t.seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 second becomes day -1
  // and second 86399, which is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilTime c;
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  c.nanos = t.nanos;
  c.weekday = static_cast<unsigned>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. For day 0 doy is 306, so mp is 10, the day is 1 and the
  // month is January; the year then gains one because January belongs to the next civil year.
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  return c;
}

Instant instant_from_civil(const CivilTime& c) noexcept {
  int64_t days = days_from_civil(c.year, c.month, c.day);
  return {days * 86400 + c.hour * 3600 + c.minute * 60 + c.second, c.nanos};
}

std::optional<Instant> parse_rfc3339(std::string_view s) noexcept {
  CivilTime c;
  if (!read_date(s, c) || s.size() < 11) return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!read_time(s, 11, true, c)) return std::nullopt;
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    unsigned scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is
      // 0, and further digits are consumed without effect.
      nanos += static_cast<uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  c.nanos = nanos;
  // A zone is required; text without one is refused here, though parse_timestamp_text accepts some
  // such forms.
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (s[pos] == '-' ? -1 : 1) * static_cast<int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Instant t = instant_from_civil(c);
  // UTC is local time minus the offset: 12:00:00+02:00 becomes 10:00:00.
  t.seconds -= offset;
  return t;
}

std::optional<int64_t> parse_timestamp_text(const JsonValue& v) noexcept {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  switch (v.kind()) {
    case json::Kind::U64:
      return v.as_u64() > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(v.as_u64());
    case json::Kind::I64:
      return v.as_i64();
    case json::Kind::F64: {
      double d = v.as_f64();
      if (std::isnan(d)) return 0;
      // 2^63 is exactly representable: anything at or above saturates.
      if (d >= 9223372036854775808.0) return kMax;
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      // The range tests above must come first, because casting a double outside the i64 range is
      // undefined. A fraction is cut toward zero.
      return static_cast<int64_t>(d);
    }
    case json::Kind::String: {
      std::string_view s = v.as_string();
      // The full form is tried first and its fraction dropped. The forms below have no zone and
      // are read as UTC; their exact lengths rule out trailing text.
      if (auto t = parse_rfc3339(s)) return t->seconds;
      CivilTime c;
      if (!read_date(s, c)) return std::nullopt;
      if (s.size() == 10) return instant_from_civil(c).seconds;
      if (s.size() == 19 && s[10] == 'T' && read_time(s, 11, true, c))
        return instant_from_civil(c).seconds;
      if (s.size() == 16 && s[10] == 'T' && read_time(s, 11, false, c))
        return instant_from_civil(c).seconds;
      if (s.size() == 19 && s[10] == ' ' && read_time(s, 11, true, c))
        return instant_from_civil(c).seconds;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

Instant wall_clock_now() noexcept {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t r = ns % 1000000000;
  // Keeps the nanoseconds non-negative when the clock stands before 1970.
  if (r < 0) {
    r += 1000000000;
    --s;
  }
  return {s, static_cast<uint32_t>(r)};
}

int64_t unix_now_seconds() noexcept {
  Instant t = wall_clock_now();
  // A clock set before 1970 counts as 0.
  return t.seconds < 0 ? 0 : t.seconds;
}

std::string format_timestamp_utc(Instant t) {
  CivilTime c = civil_from_instant(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u",
                        static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute,
                        c.second);
  std::string out(buf, static_cast<size_t>(n));
  // Writes 3, 6 or 9 digits, the shortest that loses nothing: 500000000 gives ".500" and 1500
  // gives ".000001500". Zero writes no fraction.
  if (c.nanos != 0) {
    if (c.nanos % 1000000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03u", c.nanos / 1000000);
    else if (c.nanos % 1000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06u", c.nanos / 1000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09u", c.nanos);
    out.append(buf, static_cast<size_t>(n));
  }
  out += "+00:00";
  return out;
}

}  // namespace quvelon
