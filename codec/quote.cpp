#include "codec/quote.h"

#include <algorithm>
#include <iterator>

#include "codec/hex.h"
#include "codec/utf8.h"

namespace tve::codec {
namespace {

struct Range {
  char32_t lo, hi;
};

constexpr Range kNotPrintable[] = {
#include "codec/printable_table.inc"
};

}  // namespace

bool isPrintable(char32_t cp) {
  // First range whose upper end is at or above cp; cp is excluded if it lies inside it.
  auto it = std::lower_bound(std::begin(kNotPrintable), std::end(kNotPrintable), cp,
                             [](const Range& r, char32_t c) { return r.hi < c; });
  return it == std::end(kNotPrintable) || cp < it->lo;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = decodeUtf8(text, i);
    const char32_t cp = ch.codePoint;
    if (!ch.valid) {
      // Each byte that is not part of valid UTF-8 is shown by its value.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x80 && isPrintable(cp)) {
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          out += "\\x";
          appendHex(out, cp, 2);
      }
    } else if (isPrintable(cp)) {
      out.append(text.substr(i, ch.length));
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
    i += ch.length;
  }
  out += '"';
  return out;
}

}  // namespace tve::codec
