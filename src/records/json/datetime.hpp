#pragma once
// UTC date-times and their RFC 3339 text.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velna {

// A point in time in UTC: whole seconds since the Unix epoch and nanoseconds.
struct DateTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 .. 999'999'999
  auto operator<=>(const DateTime&) const = default;
};

DateTime utc_now();

// "2026-12-14T08:57:21.250Z": the text of members typed date-time.
std::string format_datetime_z(const DateTime& t);
// "2026-12-14T08:57:21.250+00:00": the text of string members filled from the clock.
std::string format_datetime_offset(const DateTime& t);

// Reads RFC 3339 text (any offset, converted to UTC). The error texts are the
// fixed messages of a failed date-time parse, such as "premature end of input".
Result<DateTime> parse_rfc3339(std::string_view text);

}  // namespace velna
