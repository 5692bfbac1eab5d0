#pragma once
// Numbers of the canonical form: JSON number text to double and back.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tve::canonical {

// The double nearest to the exact value of a JSON number text (ties to the
// even significand), whatever its number of digits. A value too small for a
// subnormal gives a zero with the sign of the text ("-1e-400" gives -0); a
// magnitude that rounds beyond the largest finite double fails:
// "json: number 1e400 out of range". The text must already be a JSON number
// (the scanner checked it).
Result<double> readNumber(std::string_view text);

// Whether a JSON number text is surely its own canonical text: an integer of
// at most 15 digits, or a decimal in plain form (no exponent) of at most 15
// significant digits, no trailing zero after its point and at most five zeros
// right after "0.". No two such decimals share a nearest double, so each is
// the shortest text of its own; and its exponent lies where the canonical
// form is plain.
[[gnu::always_inline]] inline bool canonicalAsWritten(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = n != 0 && text[0] == '-' ? 1 : 0;
  const std::size_t intStart = i;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
  const std::size_t intLen = i - intStart;
  if (i == n) return intLen <= 15;
  if (text[i] != '.') return false;
  const std::size_t fracStart = ++i;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
  if (i != n || text[n - 1] == '0') return false;
  if (intLen == 1 && text[intStart] == '0') {
    std::size_t zeros = 0;
    while (fracStart + zeros < n && text[fracStart + zeros] == '0') ++zeros;
    return zeros <= 5 && n - fracStart - zeros <= 15;
  }
  return intLen + (n - fracStart) <= 15;
}

// The longest text numberText writes.
inline constexpr std::size_t maxNumberText = 48;

// The canonical text of a JSON number text, as readNumber and then
// appendNumber give it, written to out (room for maxNumberText bytes); its
// length, or readNumber's error. The text must already be a JSON number.
Result<std::size_t> numberText(std::string_view text, char* out);

}  // namespace tve::canonical
