#pragma once
// Numbers of the canonical form: JSON number text to double and back.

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

// Appends the canonical text of a finite double: the shortest digits that
// read back as x, in plain form for decimal exponents -6 to 20 and in
// exponent form otherwise ("1e+21", "1e-7", "5e-324"); "-0" for negative zero.
// A value that is not finite (never read from a document) is written "null".
void appendNumber(std::string& out, double x);

}  // namespace tve::canonical
