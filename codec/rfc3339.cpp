/*
 * Reads RFC 3339 timestamps into seconds since 1970, nanoseconds and an offset, and writes them
 * back to the second. A fast reader tries the usual shape first and hands whatever it does not
 * take to a general reader, which steps through the text with a cursor and names the first thing
 * wrong. Both share the month lengths, the fraction reader and the conversion to seconds, and they
 * must accept the same ranges, or the result would depend on which one ran.
 */
#include "codec/rfc3339.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"

namespace tve::codec {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date; right for year 0 and
// for negative years (eras of 400 years, floor division).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Division truncates towards zero; taking off 399 first makes it round down, so year -1 falls in
  // era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: the formula reproduces the 31 and 30 day pattern, for example April 1
  // gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // itself, era 4 and day 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The inverse of daysFromCivil, with the same eras and years that begin in March.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365, so that the last day of a cycle stays in its
  // year: day 146096 becomes 145999 and gives year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February; the return adds back the
  // year they were moved by.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1 to 12, as it indexes the table; both readers check the month first.
int daysInMonth(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Rounds down where plain division rounds towards zero: floorDiv(-1, 86400) is -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

using ascii::isDigit;

// The fraction that may stand at text[i]: "." or "," then one digit or more,
// as nanoseconds, digits after the ninth ignored, not rounded; i is moved
// past it. 0, and i where it was, when none stands there. Both readers take
// it from here.
std::int32_t readFraction(std::string_view text, std::size_t& i) {
  if (i + 1 >= text.size() || (text[i] != '.' && text[i] != ',') || !isDigit(text[i + 1])) return 0;
  ++i;
  std::int32_t nanos = 0;
  int count = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    // Nine digits at most keep the value within 32 bits; later ones are still consumed.
    if (count < 9) {
      nanos = nanos * 10 + (text[i] - '0');
      ++count;
    }
  }
  // Scales a short fraction up to nanoseconds: ".5" is 5, then eight zeros, 500000000.
  for (; count < 9; ++count) nanos *= 10;
  return nanos;
}

// A cursor over the text with the small reads the layout needs.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  // The zero byte at the end matches no sign, so callers need no separate end test.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  bool digitAt(std::size_t ahead) const { return pos_ + ahead < text_.size() && isDigit(text_[pos_ + ahead]); }

  // Exactly n digits.
  bool number(std::size_t n, int& value) {
    // The position moves only when all n digits are there; value may be changed even on failure.
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!digitAt(i)) return false;
      value = value * 10 + (text_[pos_ + i] - '0');
    }
    pos_ += n;
    return true;
  }

  bool literal(char c) {
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Has no bounds check, so it is called only after peek() has shown a character.
  void skip() { ++pos_; }

  std::int32_t fraction() { return readFraction(text_, pos_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The offset is subtracted because local time is UTC plus offset: 1970-01-01T01:00:00+01:00 gives
// 3600 - 3600 = 0.
std::int64_t instant(int year, int month, int day, int hour, int minute, int second, std::int32_t offset) {
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second - offset;
}

}  // namespace

// The common shape, "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)" with
// every field in range, read without the general reader's steps. Anything
// else is left to the general reader, which also words the errors.
std::optional<DateTime> detail::parseRfc3339Common(std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  // Twenty bytes is the shortest form, 19 for date and time and one for "Z", so the fixed reads
  // below stay inside the text. The masks assume little-endian words; other machines use the
  // general reader.
  if (std::endian::native != std::endian::little || n < 20) return std::nullopt;
  // "2006-01-" and "15:04:05" (bytes 11 to 18) as words: the digits and the
  // separators checked eight bytes at a time; "02T" between them by hand.
  std::uint64_t date, time;
  std::memcpy(&date, s, 8);
  std::memcpy(&time, s + 11, 8);
  // Digit places are 0xFF in the mask; a byte is a digit when its high half
  // is 3 and adding 6 keeps it so.
  constexpr std::uint64_t highs = 0xF0F0F0F0F0F0F0F0ULL, threes = 0x3030303030303030ULL, sixes = 0x0606060606060606ULL;
  // Adding 6 separates digits from what follows them: '9' (0x39) becomes 0x3F, but ':' (0x3A)
  // becomes 0x40. The earlier tests have fixed each byte's high half or whole value, so the sum
  // carries nothing into the next byte.
  auto digitsAndSeparators = [&](std::uint64_t w, std::uint64_t separators, std::uint64_t digitMask) {
    return (w & ~digitMask) == separators && (w & highs & digitMask) == (threes & digitMask) &&
           ((w + sixes) & highs & digitMask) == (threes & digitMask);
  };
  // Little-endian words: the first byte is the lowest.
  constexpr std::uint64_t dateSeparators = 0x2D00002D00000000ULL;  // "....-..-"
  constexpr std::uint64_t dateDigits = 0x00FFFF00FFFFFFFFULL;
  constexpr std::uint64_t timeSeparators = 0x00003A00003A0000ULL;  // "..:..:.."
  constexpr std::uint64_t timeDigits = 0xFFFF00FFFF00FFFFULL;
  if (!digitsAndSeparators(date, dateSeparators, dateDigits) || !digitsAndSeparators(time, timeSeparators, timeDigits) ||
      !isDigit(s[8]) || !isDigit(s[9]) || s[10] != 'T') {
    return std::nullopt;
  }
  auto two = [&](std::size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
  const int year = two(0) * 100 + two(2);
  const int month = two(5), day = two(8), hour = two(11), minute = two(14), second = two(17);
  // The month is tested before daysInMonth uses it. A leap second, written as 60, is refused here
  // and in the general reader.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t i = 19;
  const std::int32_t nanos = readFraction(text, i);
  std::int32_t offset = 0;
  // The length is compared first, so s[i] is not read when the fraction ran to the end, and
  // nothing may follow the offset.
  if (i + 1 == n && s[i] == 'Z') {
    // UTC
  } else if (i + 6 == n && (s[i] == '+' || s[i] == '-') && isDigit(s[i + 1]) && isDigit(s[i + 2]) && s[i + 3] == ':' &&
             isDigit(s[i + 4]) && isDigit(s[i + 5])) {
    const int offHours = two(i + 1), offMinutes = two(i + 4);
    // 24 hours and 60 minutes are still accepted, the same bounds as in the general reader.
    if (offHours > 24 || offMinutes > 60) return std::nullopt;
    offset = (offHours * 3600 + offMinutes * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  DateTime t;
  t.unixSeconds = instant(year, month, day, hour, minute, second, offset);
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

Result<DateTime> detail::parseRfc3339General(std::string_view text) {
  auto error = [&](std::string_view reason) {
    std::string message = "parsing time \"";
    message.append(text);
    message += "\": ";
    message.append(reason);
    return fail(std::move(message));
  };

  Reader r(text);
  int year, month, day, hour, minute, second;
  if (!r.number(4, year)) return error("year must be four digits");
  if (!r.literal('-')) return error("expected \"-\" after the year");
  if (!r.number(2, month)) return error("month must be two digits");
  if (month < 1 || month > 12) return error("month out of range");
  if (!r.literal('-')) return error("expected \"-\" after the month");
  if (!r.number(2, day)) return error("day must be two digits");
  if (day < 1 || day > daysInMonth(year, month)) return error("day out of range");
  if (!r.literal('T')) return error("expected \"T\" after the date");
  // The hour may be written with one digit.
  if (!r.number(r.digitAt(1) ? 2 : 1, hour)) return error("hour must be one or two digits");
  if (hour > 23) return error("hour out of range");
  if (!r.literal(':')) return error("expected \":\" after the hour");
  if (!r.number(2, minute)) return error("minute must be two digits");
  if (minute > 59) return error("minute out of range");
  if (!r.literal(':')) return error("expected \":\" after the minute");
  if (!r.number(2, second)) return error("second must be two digits");
  if (second > 59) return error("second out of range");

  // A dot without a digit is not consumed, so it fails below as a missing "Z" or offset.
  const std::int32_t nanos = r.fraction();

  std::int32_t offset = 0;
  if (r.literal('Z')) {
    // UTC
  } else if (r.peek() == '+' || r.peek() == '-') {
    // The sign is noted before skip() moves past it.
    const bool west = r.peek() == '-';
    r.skip();
    int offHours, offMinutes;
    if (!r.number(2, offHours)) return error("offset hours must be two digits");
    if (!r.literal(':')) return error("expected \":\" in the offset");
    if (!r.number(2, offMinutes)) return error("offset minutes must be two digits");
    if (offHours > 24) return error("offset hour out of range");
    if (offMinutes > 60) return error("offset minute out of range");
    offset = (offHours * 3600 + offMinutes * 60) * (west ? -1 : 1);
  } else {
    return error("expected \"Z\" or an offset like +01:00 after the time");
  }
  if (!r.atEnd()) return error("extra text after the offset");

  DateTime t;
  t.unixSeconds = instant(year, month, day, hour, minute, second, offset);
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

Result<DateTime> parseRfc3339(std::string_view text) {
  // An empty result here is not yet an error: a one-digit hour, as in "T5:04:05Z", is accepted by
  // the general reader.
  if (auto t = detail::parseRfc3339Common(text)) return *t;
  return detail::parseRfc3339General(text);
}

// Writes the time in its own offset, leaving out the fraction.
std::string formatRfc3339Seconds(const DateTime& t) {
  const std::int64_t local = t.unixSeconds + t.offsetSeconds;
  // Rounding down keeps secs within 0 to 86399 before 1970 too: a local value of -1 is day -1,
  // second 86399, so 1969-12-31 at 23:59:59.
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t secs = local - days * 86400;
  const Civil c = civilFromDays(days);

  std::string out;
  auto put = [&](std::int64_t v, int width) {
    std::string digits = std::to_string(v);
    if (digits.size() < static_cast<std::size_t>(width)) out.append(width - digits.size(), '0');
    out += digits;
  };
  // The sign is written apart, since put() pads on the left and would set zeros before a minus:
  // year -5 becomes "-0005".
  if (c.year < 0) out += '-';
  put(c.year < 0 ? -c.year : c.year, 4);
  out += '-';
  put(c.month, 2);
  out += '-';
  put(c.day, 2);
  out += 'T';
  put(secs / 3600, 2);
  out += ':';
  put(secs / 60 % 60, 2);
  out += ':';
  put(secs % 60, 2);
  // A zero offset is written as "Z", even if it was read as "+00:00".
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    // Split as a magnitude so that the sign appears once: -5400 gives "-01:30".
    const std::int64_t abs = std::llabs(t.offsetSeconds);
    out += t.offsetSeconds < 0 ? '-' : '+';
    put(abs / 3600, 2);
    out += ':';
    put(abs % 3600 / 60, 2);
  }
  return out;
}

}  // namespace tve::codec
