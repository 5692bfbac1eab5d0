#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace tve::codec {

// Decodes hexadecimal text (0-9, a-f, A-F; two digits a byte, high digit first;
// no spaces, separators or prefix) into bytes. An invalid character is named
// by its code point; with an odd length the unpaired last character is
// examined first, then the length is the error.
Result<std::string> decodeHex(std::string_view text);

// Lowercase hexadecimal, high nibble first.
std::string encodeHex(std::string_view bytes);

}  // namespace tve::codec
