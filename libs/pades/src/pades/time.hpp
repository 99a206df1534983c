#pragma once
// UTC calendar time of a signature and its PDF date form.

#include <cstdint>
#include <iosfwd>
#include <string>

namespace pades::time {

// Proleptic Gregorian, astronomical year numbering (year 0 exists, 1 BC), no leap seconds.
struct UtcTime {
  std::int64_t year = 1970;
  std::uint32_t month = 1;   // 1..12
  std::uint32_t day = 1;     // 1..31
  std::uint32_t hour = 0;    // 0..23
  std::uint32_t minute = 0;  // 0..59
  std::uint32_t second = 0;  // 0..59

  // Seconds since 1970-01-01T00:00:00Z; any signed 64-bit value.
  static UtcTime from_unix(std::int64_t seconds);

  // "D:YYYYMMDDHHmmSS+00'00'". Years outside 0..9999 keep all their digits
  // (and a leading "-"), so the text is then longer than four digits allow.
  std::string pdf_date() const;

  // "YYYY-MM-DD HH:MM:SS UTC", the date shown in the signature box; years as in pdf_date.
  std::string box_text() const;

  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// Prints box_text().
std::ostream& operator<<(std::ostream& os, const UtcTime& t);

}  // namespace pades::time
