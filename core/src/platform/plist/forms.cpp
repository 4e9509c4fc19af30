/*
 * Converts scalar property-list values to and from their text forms: integers, reals, dates,
 * base64 data, and blank trimming. Dates are handled as whole days plus seconds in Unix time.
 * days_from_civil and civil_from_days turn day counts into calendar dates and back, and
 * unix_seconds_2001 moves between the Unix epoch and the 2001 epoch that Date stores. Parsers
 * return nothing on any malformed or out-of-range input, and formatters refuse values that have no
 * text form.
 */
#include "platform/plist/forms.hpp"

#include "runtime/runtime.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace lanternquill::platform::plist::forms {
namespace {

// Seconds from 1970-01-01 to 2001-01-01. It is added to a Date's seconds to reach Unix time and
// subtracted on the way back.
constexpr std::int64_t unix_seconds_2001 = 978307200;
constexpr std::int64_t seconds_per_day = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year, so January and
  // February belong to the previous year here.
  y -= m <= 2 ? 1 : 0;
  // Floor division into 400-year eras of 146097 days. For negative years, subtracting 399 makes
  // the integer division round down instead of toward zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // The same floor division as in days_from_civil, so days before an era's start fall in the
  // previous era with a non-negative day of era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 were counted in the year that began the previous March, so they move forward
  // into the next calendar year.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12, because days[month - 1] has no bounds check; parse_date checks the
  // month before calling. Example: 2000 is divisible by 400, so February gives 29, while 1900
  // gives 28.
  return month == 2 && leap(year) ? 29 : days[month - 1];
}

// `count` decimal digits at `text[pos]`.
std::optional<unsigned> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // The caller must keep pos + count within text. Any non-digit gives nothing, and with at most
  // four digits the value stays far below the unsigned limit.
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Blanks are space, tab, line feed and carriage return only. An all-blank text yields an empty
// view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<Integer> parse_integer(std::string_view text) {
  bool negative = false;
  // One leading sign is accepted. "+" or "-" alone leaves an empty text, which fails below.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses the digit before magnitude * 10 + digit could wrap past 2^64-1. For example,
    // "18446744073709551616" fails on its last digit.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + digit;
  }
  // Non-negative values go through the unsigned constructor, so the whole range up to 2^64-1 is
  // kept.
  if (!negative) {
    return Integer(magnitude);
  }
  // A negative magnitude may reach 2^63, the size of the lowest int64. "-0" gives magnitude 0,
  // whose negation is 0, an Integer that is not negative.
  constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
  if (magnitude > min_magnitude) {
    return std::nullopt;
  }
  // Two's complement negation in unsigned arithmetic, so that -2^63 does not overflow.
  return Integer(static_cast<std::int64_t>(~magnitude + 1));
}

std::string format_real(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+infinity" : "-infinity";
  }
  char buffer[64];
  // Without a precision argument, to_chars writes the shortest text that reads back as the same
  // double, and 64 bytes hold any such text.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return {buffer, end};
}

std::optional<double> parse_real(std::string_view text) {
  // from_chars accepts no leading '+', so one is removed here, while "+-1" and "++1" keep it and
  // fail. "+infinity" becomes "infinity", which from_chars reads, as it does "nan" and
  // "-infinity".
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters and out-of-range values both fail. For example, "1e400" gives
  // result_out_of_range.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> format_date(Date date) {
  // Outside these bounds the year has more than four digits; checked before any conversion.
  constexpr double lowest = -62167219200.0 - static_cast<double>(unix_seconds_2001);
  constexpr double highest = 253402300800.0 - static_cast<double>(unix_seconds_2001);
  if (!std::isfinite(date.seconds) || std::floor(date.seconds) != date.seconds ||
      date.seconds < lowest || date.seconds >= highest) {
    return std::nullopt;
  }
  // The range check above keeps the whole seconds small enough for this cast to be exact.
  const auto unix_seconds = static_cast<std::int64_t>(date.seconds) + unix_seconds_2001;
  // Integer division truncates toward zero, so a time before 1970 leaves a negative remainder, and
  // the branch below shifts one day back. Example: Unix -1 gives days 0 and rest -1, then days -1
  // and rest 86399, which formats as 1969-12-31T23:59:59Z.
  std::int64_t days = unix_seconds / seconds_per_day;
  std::int64_t rest = unix_seconds % seconds_per_day;
  if (rest < 0) {
    rest += seconds_per_day;
    --days;
  }
  const Civil civil = civil_from_days(days);
  char buffer[96];  // room for every value the types can hold, so nothing is ever cut
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<long long>(civil.year), civil.month, civil.day,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return std::string(buffer);
}

std::optional<Date> parse_date(std::string_view text) {
  // 2001-01-01T00:00:00Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  // The separator checks above fix the length at 20, so every index read here lies within the
  // text.
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  // The day is checked against the parsed year's leap rule, so 2001-02-29 fails and 2000-02-29
  // passes. A seconds field of 60 fails.
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
      *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  // Example: 2001-01-01T00:00:00Z gives 11323 days, which is 978307200 Unix seconds, and so a Date
  // of 0.
  const std::int64_t unix_seconds = days_from_civil(*year, *month, *day) * seconds_per_day +
                                    *hour * 3600 + *minute * 60 + *second;
  return Date{static_cast<double>(unix_seconds - unix_seconds_2001)};
}

std::string format_data(const Data& data) { return base64::encode(data); }

std::optional<Data> parse_data(std::string_view text) {
  // Blanks are dropped before decoding, so base64 split over indented lines reads as one run.
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (!blank(c)) {
      compact.push_back(c);
    }
  }
  return base64::decode(compact);
}

}  // namespace lanternquill::platform::plist::forms
