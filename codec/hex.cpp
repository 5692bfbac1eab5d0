#include "codec/hex.h"

#include <utility>

#include "codec/quote.h"
#include "codec/utf8.h"

namespace tve::codec {
namespace {

// "invalid hex character U+0067 'g'": the character is shown only when it
// prints; an invalid UTF-8 byte is named as U+FFFD.
Error invalidCharacter(Utf8Char ch) {
  std::string hex;
  for (char32_t v = ch.codePoint; v != 0; v >>= 4) hex.insert(hex.begin(), upperHexDigits[v & 0xF]);
  while (hex.size() < 4) hex.insert(hex.begin(), '0');
  std::string text = "invalid hex character U+" + hex;
  if (isPrintable(ch.codePoint)) {
    text += " '";
    appendUtf8(text, ch.codePoint);
    text += '\'';
  }
  return Error{std::move(text)};
}

// The character that ends at the end of the text: the longest valid UTF-8
// sequence that finishes on the last byte, else the last byte alone.
Utf8Char lastCharacter(std::string_view text) {
  for (std::size_t len = 2; len <= 4 && len <= text.size(); ++len) {
    const Utf8Char ch = decodeUtf8(text, text.size() - len);
    if (ch.valid && ch.length == len) return ch;
  }
  return decodeUtf8(text, text.size() - 1);
}

}  // namespace

Result<std::string> decodeHex(std::string_view text) {
  if (text.size() % 2 == 1) {
    // The unpaired last character is examined before the length is blamed.
    if (hexValue(static_cast<unsigned char>(text.back())) < 0)
      return std::unexpected(invalidCharacter(lastCharacter(text)));
    return fail("odd length hex string");
  }
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(static_cast<unsigned char>(text[i]));
    if (hi < 0) return std::unexpected(invalidCharacter(decodeUtf8(text, i)));
    const int lo = hexValue(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return std::unexpected(invalidCharacter(decodeUtf8(text, i + 1)));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string encodeHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += lowerHexDigits[b >> 4];
    out += lowerHexDigits[b & 0xF];
  }
  return out;
}

}  // namespace tve::codec
