#include "pades/time.hpp"

#include <cinttypes>
#include <cstdio>
#include <ostream>

namespace pades::time {

namespace {

// Floor division; C++ division truncates towards zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

UtcTime UtcTime::from_unix(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, 86'400);
  // Not seconds - days * 86400: that product overflows near INT64_MIN.
  std::int64_t secs = seconds % 86'400;
  if (secs < 0) secs += 86'400;  // 0..86399

  // Civil date from a day count, with eras of 400 years (146097 days) starting 0000-03-01,
  // so that the leap day is the last day of each computed year.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;                                // 0..146096
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // 0..399
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // 0..365
  const std::int64_t mp = (5 * doy + 2) / 153;                               // 0..11, from March
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;                       // 1..31
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;                          // 1..12
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);

  UtcTime t;
  t.year = y;
  t.month = static_cast<std::uint32_t>(m);
  t.day = static_cast<std::uint32_t>(d);
  t.hour = static_cast<std::uint32_t>(secs / 3600);
  t.minute = static_cast<std::uint32_t>(secs / 60 % 60);
  t.second = static_cast<std::uint32_t>(secs % 60);
  return t;
}

std::string UtcTime::pdf_date() const {
  // printf's zero padding counts the sign in the width: -5 becomes "-005".
  char buf[64];
  std::snprintf(buf, sizeof buf, "D:%04" PRId64 "%02" PRIu32 "%02" PRIu32 "%02" PRIu32
                "%02" PRIu32 "%02" PRIu32 "+00'00'",
                year, month, day, hour, minute, second);
  return buf;
}

std::string UtcTime::box_text() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02" PRIu32 "-%02" PRIu32 " %02" PRIu32
                ":%02" PRIu32 ":%02" PRIu32 " UTC",
                year, month, day, hour, minute, second);
  return buf;
}

std::ostream& operator<<(std::ostream& os, const UtcTime& t) { return os << t.box_text(); }

}  // namespace pades::time
