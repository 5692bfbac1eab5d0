#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tve::codec {

// An instant to the nanosecond together with the UTC offset it was written
// with. The default value is the zero time, 0001-01-01T00:00:00Z.
struct DateTime {
  static constexpr std::int64_t zeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t unixSeconds = zeroUnixSeconds;  // the instant, seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;                       // 0..999999999
  std::int32_t offsetSeconds = 0;               // east of UTC, as written

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Reads an RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM),
// also accepting a one-digit hour, "," before the fraction, offset hours up to
// 24 and offset minutes up to 60. Digits of the fraction after the ninth are
// ignored, not rounded.
Result<DateTime> parseRfc3339(std::string_view text);

namespace detail {

// The two readers behind parseRfc3339, each tested on its own: the common
// shape read in one go (nothing when the text has another shape or a field
// out of range), and the general reader, which reads whatever parseRfc3339
// reads and words its errors. Where both read a text, they read the same.
std::optional<DateTime> parseRfc3339Common(std::string_view text);
Result<DateTime> parseRfc3339General(std::string_view text);

}  // namespace detail

// Writes to the second: "2006-01-02T15:04:05Z07:00" with "Z" for a zero offset;
// the fraction is cut off.
std::string formatRfc3339Seconds(const DateTime& t);

}  // namespace tve::codec
