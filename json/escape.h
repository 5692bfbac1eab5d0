#pragma once
// The one JSON text escaper of the program: the escapes of the canonical
// form, which every JSON text the programs write uses too (the batch's and
// the mirror's -json lines), so that a text reads the same way everywhere.
//
// A decoded text (well-formed UTF-8, whole characters) is written as it is,
// except: '"' and '\' and \b \t \n \f \r as their two-character escapes, the
// other control characters and < > & as \u00XX (lower-case digits), U+2028
// and U+2029 as \u2028 and \u2029.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/hex.h"

namespace tve::json {

namespace detail {

// What each byte of a decoded text needs: 0 copied as it is, 1 an escape,
// 2 a look at the next two bytes (E2 starts U+2028 and U+2029).
inline constexpr auto escapeClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  t[0xE2] = 2;
  return t;
}();

inline bool isLineSeparator(const char* p, const char* end) {
  return end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
         (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9);
}

#if defined(__SSE2__)
// The bytes of 16 at p that a decoded text may need escaped, as a bit mask.
inline unsigned escapeMask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const __m128i control = _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1F)), _mm_setzero_si128());
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_or_si128(is('"'), is('\\')), _mm_or_si128(is('<'), is('>'))),
                                   _mm_or_si128(_mm_or_si128(is('&'), is('\xE2')), control));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first byte of [p, end) that may need an escape, or end.
inline const char* skipUnescaped(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    if (const unsigned mask = escapeMask16(p); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && escapeClass[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

}  // namespace detail

// Whether a decoded text is written as it is.
inline bool writtenAsIs(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    p = detail::skipUnescaped(p, end);
    if (p == end) return true;
    if (detail::escapeClass[static_cast<unsigned char>(*p)] == 1 || detail::isLineSeparator(p, end)) return false;
    ++p;
  }
}

// The bytes that escaping adds to a decoded text.
inline std::size_t escapeGrowth(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  std::size_t grown = 0;
  for (;;) {
    p = detail::skipUnescaped(p, end);
    if (p == end) return grown;
    const auto c = static_cast<unsigned char>(*p);
    if (c == 0xE2) {
      if (detail::isLineSeparator(p, end)) {
        grown += 3;
        p += 3;
      } else {
        ++p;
      }
      continue;
    }
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r': grown += 1; break;
      default: grown += 5;
    }
    ++p;
  }
}

// Writes a decoded text escaped, without quotes. Out has
// put(const char*, size_t) and put(char): the canonical writer streams
// through its own outputs.
template <class Out>
void putEscaped(Out& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    const char* run = p;
    p = detail::skipUnescaped(p, end);
    if (p != run) out.put(run, static_cast<std::size_t>(p - run));
    if (p == end) return;
    const auto c = static_cast<unsigned char>(*p);
    if (c == 0xE2) {
      if (detail::isLineSeparator(p, end)) {
        out.put(static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
      } else {
        out.put(*p++);
      }
      continue;
    }
    switch (c) {
      case '"': out.put("\\\"", 2); break;
      case '\\': out.put("\\\\", 2); break;
      case '\b': out.put("\\b", 2); break;
      case '\t': out.put("\\t", 2); break;
      case '\n': out.put("\\n", 2); break;
      case '\f': out.put("\\f", 2); break;
      case '\r': out.put("\\r", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', codec::lowerHexDigits[c >> 4], codec::lowerHexDigits[c & 0x0F]};
        out.put(esc, 6);
      }
    }
    ++p;
  }
}

// One decoded text (well-formed UTF-8) in quotes, escaped: a JSON string
// that reads back to the text.
std::string quoteText(std::string_view text);

}  // namespace tve::json
