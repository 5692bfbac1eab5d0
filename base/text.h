#pragma once
// Building message texts. The standard library of the compiler we build with
// has no std::format, and messages only ever join texts and integers.

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace tve {

namespace detail {
inline void appendPiece(std::string& s, std::string_view v) { s.append(v); }
inline void appendPiece(std::string& s, char c) { s.push_back(c); }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void appendPiece(std::string& s, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}
}  // namespace detail

// cat("http ", 404, ": ", body): the pieces joined, integers in decimal.
template <class... Pieces>
std::string cat(const Pieces&... pieces) {
  std::string s;
  (detail::appendPiece(s, pieces), ...);
  return s;
}

}  // namespace tve
