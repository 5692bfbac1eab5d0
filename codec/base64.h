#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace tve::codec {

// Standard Base64 (RFC 4648 alphabet with "+" and "/"), "=" padding required
// on the last group, CR and LF skipped wherever they stand, unused low bits of
// the last symbol not required to be zero. Errors read
// "illegal base64 data at input byte N".
Result<std::string> decodeBase64(std::string_view text);

}  // namespace tve::codec
