#include "codec/base64.h"

#include <array>

namespace tve::codec {
namespace {

constexpr std::array<signed char, 256> kDecode = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}();

std::unexpected<Error> illegalAt(std::size_t offset) {
  return fail("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

Result<std::string> decodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (si < src.size()) {
    // One group of four symbols; CR and LF do not count towards the four.
    unsigned char dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return illegalAt(si - j);  // a short last group: padding is required
      }
      const char in = src[si++];
      const signed char v = kDecode[static_cast<unsigned char>(in)];
      if (v >= 0) {
        dbuf[j] = static_cast<unsigned char>(v);
        continue;
      }
      if (isLineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=') return illegalAt(si - 1);
      // Padding: at least two symbols must come before it.
      if (j == 0 || j == 1) return illegalAt(si - 1);
      if (j == 2) {
        // "xx" needs a second "=", line breaks may stand between.
        while (si < src.size() && isLineBreak(src[si])) ++si;
        if (si == src.size()) return illegalAt(src.size());
        if (src[si] != '=') return illegalAt(si - 1);
        ++si;
      }
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si < src.size()) return illegalAt(si);  // nothing but line breaks after the padding
      dlen = j;
      break;
    }
    // The unused low bits of the last symbol are dropped, not checked.
    const unsigned value = unsigned{dbuf[0]} << 18 | unsigned{dbuf[1]} << 12 | unsigned{dbuf[2]} << 6 | dbuf[3];
    const char bytes[3] = {static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(bytes, static_cast<std::size_t>(dlen - 1));
  }
  return out;
}

}  // namespace tve::codec
