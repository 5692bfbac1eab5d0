#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tve::codec {

// One character read from UTF-8 text. An ill-formed sequence (a stray
// continuation byte, a truncated or overlong sequence, an encoded surrogate,
// a value above U+10FFFF) reads as U+FFFD with length 1, so that the caller
// can step over the bad bytes one at a time.
struct Utf8Char {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

// The length of the well-formed UTF-8 sequence at p (at most n bytes
// available), or 0 when none starts there: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF, nothing cut short by the end.
inline std::size_t utf8SequenceLength(const unsigned char* p, std::size_t n) {
  if (n == 0) return 0;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) { return i < n && p[i] >= lo && p[i] <= hi; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

inline std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) {
  return utf8SequenceLength(reinterpret_cast<const unsigned char*>(text.data() + pos), text.size() - pos);
}

inline Utf8Char decodeUtf8(std::string_view text, std::size_t pos) {
  const std::size_t n = utf8SequenceLength(text, pos);
  if (n == 0) return {0xFFFD, 1, false};
  const auto b0 = static_cast<unsigned char>(text[pos]);
  // The lead byte keeps 7, 5, 4 or 3 bits of the value.
  char32_t cp = n == 1 ? b0 : b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  return {cp, n, true};
}

// Appends the UTF-8 encoding of a code point (no checks: callers pass scalar values).
inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tve::codec
