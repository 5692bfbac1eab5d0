#pragma once
#include <string>
#include <string_view>

namespace tve::codec {

// A text in double quotes, as messages show it: the quotation mark and the
// backslash escaped by a backslash, control characters as backslash escapes
// (\a \b \f \n \r \t \v, else \xNN), bytes that are not UTF-8 as \xNN, and
// other non-printing characters (U+2028, U+00A0, ...) as \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view text);

// True for the characters that quote() keeps as they are: letters, marks,
// numbers, punctuation, symbols and the space U+0020.
bool isPrintable(char32_t codePoint);

}  // namespace tve::codec
