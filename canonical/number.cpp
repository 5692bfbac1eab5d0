#include "canonical/number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "base/text.h"

namespace tve::canonical {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal exponent of the first significant digit of a JSON number text
// (123 gives 2, 0.05 gives -2, 1.5e-3 gives -3), or false when every digit is
// zero. Huge exponents saturate; only the sign of the result matters.
bool leadingExponent(std::string_view t, long long& lead) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  const std::size_t intStart = i;
  while (i < n && isDigit(t[i])) ++i;
  bool significant = false;
  // The grammar allows no leading zeros: the integer part is "0" or starts
  // with a significant digit.
  if (!(i - intStart == 1 && t[intStart] == '0')) {
    lead = static_cast<long long>(i - intStart) - 1;
    significant = true;
  }
  if (i < n && t[i] == '.') {
    ++i;
    const std::size_t fracStart = i;
    while (i < n && isDigit(t[i])) {
      if (!significant && t[i] != '0') {
        lead = -static_cast<long long>(i - fracStart) - 1;
        significant = true;
      }
      ++i;
    }
  }
  if (!significant) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    long long e = 0;
    constexpr long long cap = 1'000'000'000'000'000LL;
    for (; i < n && isDigit(t[i]); ++i) {
      if (e < cap) e = e * 10 + (t[i] - '0');
    }
    lead += negative ? -e : e;
  }
  return true;
}

}  // namespace

Result<double> readNumber(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  double value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc() && ptr == last) return value;
  constexpr std::size_t shown = 40;
  std::string_view head = text.substr(0, shown);
  std::string_view more = text.size() > shown ? "..." : "";
  if (ec != std::errc::result_out_of_range || ptr != last) return fail(cat("json: invalid number ", head, more));
  // Out of range is reported for underflow and overflow alike, with the value
  // left untouched; the text tells which. Underflow gives a zero that keeps
  // the sign of the text.
  long long lead = 0;
  if (!leadingExponent(text, lead) || lead < 0) return text.front() == '-' ? -0.0 : 0.0;
  return fail(cat("json: number ", head, more, " out of range"));
}

void appendNumber(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out.append("null");
    return;
  }
  if (std::signbit(x)) out.push_back('-');
  if (x == 0) {
    out.push_back('0');
    return;
  }
  // Shortest round-trip digits in the form d[.ddd]e±XX; the layout is ours.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  char digits[32];
  int k = 0;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  while (k > 1 && digits[k - 1] == '0') --k;
  int exponent = 0;
  bool expNegative = false;
  if (p < r.ptr) ++p;  // 'e'
  if (p < r.ptr && (*p == '+' || *p == '-')) expNegative = *p++ == '-';
  for (; p < r.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  if (expNegative) exponent = -exponent;

  if (exponent >= 0 && exponent <= 20) {
    if (k <= exponent + 1) {
      out.append(digits, static_cast<std::size_t>(k));
      out.append(static_cast<std::size_t>(exponent + 1 - k), '0');
    } else {
      out.append(digits, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits + exponent + 1, static_cast<std::size_t>(k - exponent - 1));
    }
  } else if (exponent < 0 && exponent >= -6) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    char expBuf[8];
    auto e = std::to_chars(expBuf, expBuf + sizeof expBuf, exponent < 0 ? -exponent : exponent);
    out.append(expBuf, e.ptr);
  }
}

}  // namespace tve::canonical
