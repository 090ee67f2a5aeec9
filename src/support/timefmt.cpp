/*
 * Converts between RFC 3339 text, Time values and the system clock, without consulting the
 * machine's time zone. parse_rfc3339 consumes its input from left to right, turns the date into a
 * day count and subtracts the zone offset, so a Time holds the UTC instant with the offset beside
 * it. format_rfc3339 adds the offset back and splits the sum into date and time of day. The two
 * calendar helpers undo each other and count in 400-year eras of 146097 days.
 */
#include "support/timefmt.hpp"
#include "support/text.hpp"

#include <cstdint>

namespace support {
namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Go's time-package quoting: printable ASCII as it is (with \" and \\),
// every other byte as \xHH.
std::string time_quote(std::string_view s) {
  constexpr std::string_view hex = kHexLower;
  std::string out = "\"";
  for (const char ch : s) {
    // Works on bytes, not runes: "é" comes out as \xc3\xa9, where quote would keep it. The
    // unsigned value also keeps the index into hex within 0 to 15.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// An index past the end counts as no digit, so getnum needs no length checks of its own.
bool is_digit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Two digits (or, when not fixed, one).
bool getnum(std::string_view& s, bool fixed, int& out) {
  // s advances only on success, so after a failure the caller can still quote the unread text.
  if (!is_digit(s, 0)) return false;
  if (!is_digit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool is_leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in(int month, int year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year)) return 29;
  // month must be 1 to 12; parse_rfc3339 rejects others before it gets here.
  return days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end and January and February in
  // the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4
  // * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates towards zero, so a negative year is shifted first to round down: -1 falls
  // in era -1 with yoe 399. January of year 0000 needs this.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With months numbered from March as 0, (153 * n + 2) / 5 is the number of days before month n:
  // 0, 31, 61, 92 and so on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin from 1970-01-01 to 0000-03-01, where an era starts.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. For the last day of an era, 146096, this gives
  // 145999 / 365 = 399; the plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February, which belong to the next calendar
  // year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

void append_padded(std::string& out, std::int64_t v, int width) {
  // The sign goes before the zeros and does not count towards width: -5 with width 4 gives
  // "-0005".
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

}  // namespace

Time Time::from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  const std::int64_t total = t.time_since_epoch().count();
  std::int64_t secs = total / 1'000'000'000;
  std::int64_t nanos = total % 1'000'000'000;
  // Keeps nanos in 0 to 999999999 for instants before 1970: -1 ns becomes second -1 with nanos
  // 999999999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  Time out;
  out.unix_seconds = secs;
  out.nanos = static_cast<std::int32_t>(nanos);
  return out;
}

std::chrono::system_clock::time_point Time::to_sys() const {
  using namespace std::chrono;
  using tp = system_clock::time_point;
  // Both limits are pulled in by a second, because the clock's range ends within a second and
  // adding nanos there might not fit.
  const auto max_s = duration_cast<seconds>(tp::max().time_since_epoch()).count() - 1;
  const auto min_s = duration_cast<seconds>(tp::min().time_since_epoch()).count() + 1;
  if (unix_seconds >= max_s) return tp::max();
  if (unix_seconds <= min_s) return tp::min();
  return tp(duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

std::expected<Time, std::string> parse_rfc3339(std::string_view text) {
  std::string_view value = text;
  auto cannot = [&](std::string_view layout_elem, std::string_view value_elem) {
    return std::unexpected("parsing time " + time_quote(text) + " as " + time_quote(kLayout) + ": cannot parse " +
                           time_quote(value_elem) + " as " + time_quote(layout_elem));
  };
  auto out_of_range = [&](std::string_view what) {
    return std::unexpected("parsing time " + time_quote(text) + ": " + std::string(what) + " out of range");
  };
  // Consumes c only if it comes next; on failure value is unchanged and serves as the text in the
  // error.
  auto literal = [&](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };

  // Year: four digits.
  if (value.size() < 4) return cannot("2006", value);
  int year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!is_digit(value, i)) return cannot("2006", value);
    year = year * 10 + (value[i] - '0');
  }
  value.remove_prefix(4);
  if (!literal('-')) return cannot("-", value);

  int month = 0;
  {
    const std::string_view hold = value;
    if (!getnum(value, true, month)) return cannot("01", hold);
    if (month <= 0 || month > 12) return out_of_range("month");
  }
  if (!literal('-')) return cannot("-", value);

  int day = 0;
  {
    const std::string_view hold = value;
    if (!getnum(value, true, day)) return cannot("02", hold);
  }
  if (!literal('T')) return cannot("T", value);

  int hour = 0;
  {
    const std::string_view hold = value;
    // The hour alone may have one digit: "T7:05:00Z" is accepted.
    if (!getnum(value, false, hour)) return cannot("15", hold);
    if (hour >= 24) return out_of_range("hour");
  }
  if (!literal(':')) return cannot(":", value);

  int minute = 0;
  {
    const std::string_view hold = value;
    if (!getnum(value, true, minute)) return cannot("04", hold);
    if (minute >= 60) return out_of_range("minute");
  }
  if (!literal(':')) return cannot(":", value);

  int second = 0;
  std::int64_t nanos = 0;
  {
    const std::string_view hold = value;
    if (!getnum(value, true, second)) return cannot("05", hold);
    if (second >= 60) return out_of_range("second");
    // A fraction may follow even though the layout has none; digits after
    // the ninth are ignored.
    if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && is_digit(value, 1)) {
      std::size_t n = 2;
      while (n < value.size() && is_digit(value, n)) ++n;
      int used = 0;
      // Reads at most nine digits and scales shorter fractions up to nanoseconds: ".5" gives 5,
      // then eight more factors of ten make 500000000.
      for (std::size_t i = 1; i < n && used < 9; ++i, ++used) nanos = nanos * 10 + (value[i] - '0');
      for (; used < 9; ++used) nanos *= 10;
      value.remove_prefix(n);
    }
  }

  Time t;
  {
    const std::string_view hold = value;
    if (!value.empty() && value[0] == 'Z') {
      value.remove_prefix(1);
      t.utc_z = true;
      t.offset_seconds = 0;
    } else {
      // The fixed positions are sign 0, hours 1 and 2, colon 3, minutes 4 and 5; the length check
      // makes these reads valid.
      if (value.size() < 6 || value[3] != ':') return cannot("Z07:00", hold);
      std::string_view hh = value.substr(1, 2);
      std::string_view mm = value.substr(4, 2);
      int zh = 0;
      int zm = 0;
      if (!getnum(hh, true, zh) || !getnum(mm, true, zm)) return cannot("Z07:00", hold);
      int sign = 0;
      if (value[0] == '+') {
        sign = 1;
      } else if (value[0] == '-') {
        sign = -1;
      } else {
        return cannot("Z07:00", hold);
      }
      // RFC 3339 (and Go's JSON decoding) allow offsets below 24 hours only.
      if (zh >= 24 || zm >= 60) {
        return std::unexpected("parsing time " + time_quote(text) + ": timezone out of range");
      }
      value.remove_prefix(6);
      t.utc_z = false;
      // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
      t.offset_seconds = sign * (zh * 3600 + zm * 60);
    }
  }
  if (!value.empty()) {
    return std::unexpected("parsing time " + time_quote(text) + ": extra text: " + time_quote(value));
  }
  // Checked after all the syntax, so a malformed time or zone is reported first. 2023-02-29 fails
  // here, 2024-02-29 passes.
  if (day < 1 || day > days_in(month, year)) return out_of_range("day");

  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t local_seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  // The offset is east of UTC, so it is subtracted: 12:00 at +02:00 is 10:00 UTC.
  const std::int64_t utc_seconds = local_seconds - t.offset_seconds;
  t.unix_seconds = utc_seconds;
  t.nanos = static_cast<std::int32_t>(nanos);
  return t;
}

std::string format_rfc3339(const Time& t) {
  const std::int64_t secs = t.unix_seconds;
  const std::int64_t nanos = t.nanos;
  const std::int64_t local = secs + t.offset_seconds;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  // Rounds down to the day for times before 1970: local second -1 becomes day -1 with 86399
  // seconds, 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civil_from_days(days, y, m, d);

  std::string out;
  append_padded(out, y, 4);
  out += '-';
  append_padded(out, m, 2);
  out += '-';
  append_padded(out, d, 2);
  out += 'T';
  append_padded(out, rem / 3600, 2);
  out += ':';
  append_padded(out, rem / 60 % 60, 2);
  out += ':';
  append_padded(out, rem % 60, 2);
  if (nanos != 0) {
    std::string frac;
    // Padding must come before the trailing zeros go: 1000000 ns becomes "001000000" and then
    // "001", whereas unpadded it would end up as "1".
    append_padded(frac, nanos, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // Decided by the offset, not by utc_z, so a time received with "+00:00" prints as "Z".
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    out += t.offset_seconds < 0 ? '-' : '+';
    append_padded(out, off / 3600, 2);
    out += ':';
    append_padded(out, off / 60 % 60, 2);
  }
  return out;
}

}  // namespace support
