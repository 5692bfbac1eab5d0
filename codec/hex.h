#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace tve::codec {

// The hexadecimal digits by value, in each case; every hexadecimal text the
// program writes takes its digits from here.
inline constexpr char lowerHexDigits[] = "0123456789abcdef";
inline constexpr char upperHexDigits[] = "0123456789ABCDEF";

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
constexpr int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends value as exactly `digits` lowercase hexadecimal digits, high first.
inline void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += lowerHexDigits[(value >> shift) & 0xF];
}

// A byte as two lowercase hexadecimal digits.
inline std::string hexByte(unsigned char b) { return {lowerHexDigits[b >> 4], lowerHexDigits[b & 0xF]}; }

// Decodes hexadecimal text (0-9, a-f, A-F; two digits a byte, high digit first;
// no spaces, separators or prefix) into bytes. An invalid character is named
// by its code point; with an odd length the unpaired last character is
// examined first, then the length is the error.
Result<std::string> decodeHex(std::string_view text);

// Lowercase hexadecimal, high nibble first.
std::string encodeHex(std::string_view bytes);

}  // namespace tve::codec
