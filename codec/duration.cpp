/*
 * Turns a text such as "1m30s" into a signed count of nanoseconds. The sign is taken off first,
 * then each round of the loop consumes one number with its unit and adds it to an unsigned total,
 * and the sign is applied at the end. Malformed text and values out of range give separate errors,
 * both quoting the whole input.
 */
#include "codec/duration.h"

#include <cstdint>
#include <limits>

#include "base/text.h"
#include "codec/quote.h"

namespace tve::codec {

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
constexpr Unit units[] = {{"ns", 1},
                          {"us", 1000},
                          {"\xC2\xB5s", 1000},  // U+00B5 MICRO SIGN
                          {"\xCE\xBCs", 1000},  // U+03BC GREEK SMALL LETTER MU
                          {"ms", 1000000},
                          {"s", 1000000000},
                          {"m", 60000000000},
                          {"h", 3600000000000}};

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  auto invalid = [&] { return fail(cat("invalid duration ", quote(text))); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass too; any other number needs a unit,
  // even "00".
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();
  // Unsigned sums, checked against the largest magnitude each sign allows.
  const std::uint64_t limit = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + (negative ? 1 : 0);
  auto tooLarge = [&] { return fail(cat("invalid duration ", quote(text), ": out of range")); };
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t whole = 0;
    bool anyDigit = false, overflow = false;
    std::size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      anyDigit = true;
      // Below this bound whole * 10 + 9 still fits. Overflow is only noted here, so that a missing
      // or unknown unit later in the same component is reported first.
      if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
        overflow = true;
      else
        whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    // The fraction's digits: as many as still change the result.
    std::uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && digit(s[i]); ++i) {
        anyDigit = true;
        // The scale stops at 10^18, so at most 18 fraction digits count and frac cannot overflow.
        if (scale <= std::numeric_limits<std::uint64_t>::max() / 100) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    // "1.s" and ".5s" pass, while "." or a bare unit does not.
    if (!anyDigit) return invalid();
    s.remove_prefix(i);
    // The unit runs up to the next digit or dot: "1m30s" gives "m" and leaves "30s".
    std::size_t n = 0;
    while (n < s.size() && !digit(s[n]) && s[n] != '.') ++n;
    if (n == 0) return invalid();  // a number without its unit
    const std::string_view name = s.substr(0, n);
    s.remove_prefix(n);
    const Unit* unit = nullptr;
    for (const Unit& u : units)
      if (u.name == name) unit = &u;
    if (unit == nullptr) return invalid();
    // Dividing the limit avoids a product that wraps: for hours the quotient is 2562047, so
    // "2562048h" stops here.
    if (overflow || whole > limit / unit->nanos) return tooLarge();
    std::uint64_t v = whole * unit->nanos;
    // frac/scale of the unit, rounded down as Go does.
    v += static_cast<std::uint64_t>(static_cast<long double>(frac) * static_cast<long double>(unit->nanos) /
                                    static_cast<long double>(scale));
    // The fraction may have pushed v past the limit, and limit - v must not wrap, hence this order
    // of tests.
    if (v > limit || total > limit - v) return tooLarge();
    total += v;
  }
  // 2^63 has no positive int64 counterpart to negate, so the minimum is returned directly.
  if (negative) return std::chrono::nanoseconds{total == limit ? std::numeric_limits<std::int64_t>::min()
                                                               : -static_cast<std::int64_t>(total)};
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

}  // namespace tve::codec
