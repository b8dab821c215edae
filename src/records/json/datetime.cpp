/*
 * Turns clock readings into UTC date-time text and reads such text back. Both public formatters
 * share one routine and differ only in the suffix they append. The parser walks the text once with
 * a cursor whose steps yield a message on failure and null on success, so they can be chained and
 * the first failure returned. The date and time ranges are checked only after the whole text has
 * matched, and the offset is then subtracted to reach UTC.
 */
#include "records/json/datetime.hpp"

#include <date/date.h>

#include <chrono>

#include <fmt/format.h>

namespace velna {
namespace {

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";

std::string format_datetime(const DateTime& t, std::string_view suffix) {
  using namespace std::chrono;
  // Rounds the day count down, not towards zero, so the second of the day stays within 0 to 86399
  // before 1970 too. For -1 second, -((1 + 86399) / 86400) gives day -1, and the remainder is
  // 86399, or 23:59:59.
  const std::int64_t days_since_epoch =
      t.seconds >= 0 ? t.seconds / 86400 : -((-t.seconds + 86399) / 86400);
  const std::int64_t secs_of_day = t.seconds - days_since_epoch * 86400;
  const date::year_month_day ymd{date::sys_days{date::days{days_since_epoch}}};
  const int year = static_cast<int>(ymd.year());
  std::string out;
  if (year >= 0 && year <= 9999) {
    out = fmt::format("{:04}", year);
  } else {
    // The width of five counts the sign, so year -1 becomes -0001 and year 10000 becomes +10000.
    out = fmt::format("{:+05}", year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), secs_of_day / 3600, secs_of_day / 60 % 60,
                     secs_of_day % 60);
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", t.nanos / 1'000'000);
    } else if (t.nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", t.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", t.nanos);
    }
  }
  out += suffix;
  return out;
}

// A small cursor over the text; each read reports which of the fixed
// messages applies when it fails.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool at_end() const { return i >= s.size(); }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  const char* digits(int count, int& value) {
    value = 0;
    for (int k = 0; k < count; ++k) {
      if (at_end()) return kTooShort;
      if (!digit(s[i])) return kInvalid;
      value = value * 10 + (s[i++] - '0');
    }
    return nullptr;
  }
  const char* literal(char c) {
    if (at_end()) return kTooShort;
    if (s[i] != c) return kInvalid;
    ++i;
    return nullptr;
  }
};

}  // namespace

DateTime utc_now() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates towards zero, so a time before the epoch leaves a negative remainder. At -1
  // ns, secs 0 and rem -1 become -1 and 999999999, which keeps nanos in its range.
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  return DateTime{secs, static_cast<std::uint32_t>(rem)};
}

std::string format_datetime_z(const DateTime& t) { return format_datetime(t, "Z"); }
std::string format_datetime_offset(const DateTime& t) { return format_datetime(t, "+00:00"); }

Result<DateTime> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  int year, month, day, hour, minute, second;
  const char* e = nullptr;
  if ((e = c.digits(4, year)) || (e = c.literal('-')) || (e = c.digits(2, month)) ||
      (e = c.literal('-')) || (e = c.digits(2, day))) {
    return fail(e);
  }
  if (c.at_end()) return fail(kTooShort);
  if (c.s[c.i] != 'T' && c.s[c.i] != 't' && c.s[c.i] != ' ') return fail(kInvalid);
  ++c.i;
  if ((e = c.digits(2, hour)) || (e = c.literal(':')) || (e = c.digits(2, minute)) ||
      (e = c.literal(':')) || (e = c.digits(2, second))) {
    return fail(e);
  }
  std::uint32_t nanos = 0;
  if (!c.at_end() && c.s[c.i] == '.') {
    ++c.i;
    if (c.at_end()) return fail(kTooShort);
    if (!Cursor::digit(c.s[c.i])) return fail(kInvalid);
    int count = 0;
    while (!c.at_end() && Cursor::digit(c.s[c.i])) {
      // Digits past the ninth are consumed but dropped, which truncates the fraction and keeps
      // nanos within 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.s[c.i] - '0');
      ++count;
      ++c.i;
    }
    // Scales a short fraction to nanoseconds: .25 reads as 25, and seven more factors of ten make
    // 250000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  int offset_minutes = 0;
  if (c.at_end()) return fail(kTooShort);
  const char z = c.s[c.i];
  if (z == 'Z' || z == 'z') {
    ++c.i;
  } else if (c.s.size() - c.i >= 3 && (c.s[c.i] | 0x20) == 'u' && (c.s[c.i + 1] | 0x20) == 't' &&
             (c.s[c.i + 2] | 0x20) == 'c') {
    c.i += 3;
  } else if (z == '+' || z == '-') {
    ++c.i;
    int oh, om;
    if ((e = c.digits(2, oh)) || (e = c.literal(':')) || (e = c.digits(2, om))) return fail(e);
    if (oh > 23 || om > 59) return fail(kOutOfRange);
    offset_minutes = (oh * 60 + om) * (z == '-' ? -1 : 1);
  } else {
    return fail(kInvalid);
  }
  if (!c.at_end()) return fail(kTooLong);

  // A second of 60 is refused, so leap seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return fail(kOutOfRange);
  }
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  // Catches days that the month lacks, such as 30 February, which pass the check against 31.
  if (!ymd.ok()) return fail(kOutOfRange);
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  // Local time minus its offset is UTC: 10:00+02:00 has offset_minutes 120, so 7200 seconds come
  // off and 08:00 remains.
  const std::int64_t secs =
      days * 86400 + hour * 3600 + minute * 60 + second - std::int64_t{offset_minutes} * 60;
  return DateTime{secs, nanos};
}

}  // namespace velna
