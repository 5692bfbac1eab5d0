/*
 * Quotes a text by running the header's escaper template into a std::string.
 */
#include "json/escape.h"

namespace tve::json {

namespace {
struct StringOut {
  std::string& s;
  void put(const char* p, std::size_t n) { s.append(p, n); }
  void put(char c) { s.push_back(c); }
};
}  // namespace

std::string quoteText(std::string_view text) {
  std::string out;
  // Exact when nothing needs escaping; escapes may reallocate.
  out.reserve(text.size() + 2);
  StringOut o{out};
  o.put('"');
  putEscaped(o, text);
  o.put('"');
  return out;
}

}  // namespace tve::json
