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
// at most 15 digits.
inline bool canonicalAsWritten(std::string_view text) {
  std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() - i > 15) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The longest text numberText writes.
inline constexpr std::size_t maxNumberText = 48;

// The canonical text of a JSON number text, as readNumber and then
// appendNumber give it, written to out (room for maxNumberText bytes); its
// length, or readNumber's error. The text must already be a JSON number.
Result<std::size_t> numberText(std::string_view text, char* out);

}  // namespace tve::canonical
