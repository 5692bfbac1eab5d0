#include "canonical/number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/ascii.h"
#include "base/text.h"

namespace tve::canonical {

namespace {

using ascii::isDigit;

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
  return fail(Error::Kind::outOfRange, cat("json: number ", head, more, " out of range"));
}

namespace {

// Writes the canonical layout of a finite non-zero value given by its
// significant digits d[0..k) (first and last non-zero, k at most 17; the
// buffer holds 32 bytes) and the decimal exponent of the first: plain for
// exponents 0 to 20 and -1 to -6, else d.ddde±x. out has room for
// maxNumberText bytes. Returns the end. Copies are of fixed sizes, cut short
// by where the cursor moves.
char* layout(char* out, bool negative, const char* digits, int k, int exponent) {
  *out = '-';
  out += negative ? 1 : 0;
  auto put = [&](const char* p, int n) {
    std::memcpy(out, p, 16);
    if (n > 16) std::memcpy(out + 16, p + 16, 16);
    out += n;
  };
  auto zeros = [&](int n) {
    std::memset(out, '0', 24);
    out += n;
  };
  if (exponent >= 0 && exponent <= 20) {
    if (k <= exponent + 1) {
      put(digits, k);
      zeros(exponent + 1 - k);
    } else {
      put(digits, exponent + 1);
      *out++ = '.';
      put(digits + exponent + 1, k - exponent - 1);
    }
  } else if (exponent < 0 && exponent >= -6) {
    *out++ = '0';
    *out++ = '.';
    zeros(-exponent - 1);
    put(digits, k);
  } else {
    *out++ = digits[0];
    if (k > 1) {
      *out++ = '.';
      put(digits + 1, k - 1);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    out = std::to_chars(out, out + 8, exponent < 0 ? -exponent : exponent).ptr;
  }
  return out;
}

// The canonical text of x (finite) into out; the end.
char* writeDouble(char* out, double x) {
  if (x == 0) {
    if (std::signbit(x)) *out++ = '-';
    *out++ = '0';
    return out;
  }
  // Shortest round-trip digits in the form d[.ddd]e±XX; the layout is ours.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  char digits[48] = {};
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
  return layout(out, std::signbit(x), digits, k, exponent);
}

// Most number texts need no conversion: a decimal of at most 15 significant
// digits well inside the range of normal doubles is the shortest text of the
// double nearest to it, since no two such decimals share a nearest double.
// Its digits are then laid out directly. False when the text is not of that
// kind.
bool shortNumberText(std::string_view t, char* out, std::size_t& length) {
  const char* p = t.data();
  const char* const end = p + t.size();
  const bool negative = *p == '-';
  p += negative ? 1 : 0;
  const char* const intBegin = p;
  while (p < end && isDigit(*p)) ++p;
  const char* const intEnd = p;
  const char* fracBegin = p;
  const char* fracEnd = p;
  if (p < end && *p == '.') {
    fracBegin = ++p;
    while (p < end && isDigit(*p)) ++p;
    fracEnd = p;
  }
  int exp10 = 0;
  if (p < end) {
    // An exponent.
    ++p;
    bool expNegative = false;
    if (p < end && (*p == '+' || *p == '-')) expNegative = *p++ == '-';
    if (end - p > 4) return false;
    for (; p < end; ++p) exp10 = exp10 * 10 + (*p - '0');
    if (expNegative) exp10 = -exp10;
  } else if (fracBegin == fracEnd && intEnd - intBegin <= 15) {
    // An integer of up to 15 digits is its own canonical text.
    for (std::size_t i = 0; i < t.size(); ++i) out[i] = t[i];
    length = t.size();
    return true;
  }
  // The significant digits run from the first non-zero digit to the last;
  // the integer part has no leading zeros, so it is "0" or starts the run.
  const bool intZero = intEnd - intBegin == 1 && *intBegin == '0';
  const char* first = intBegin;
  int exponent = static_cast<int>(intEnd - intBegin) - 1;
  if (intZero) {
    first = fracBegin;
    while (first < fracEnd && *first == '0') ++first;
    if (first == fracEnd) {
      // Zero, with the sign of the text.
      out[0] = '-';
      out[negative ? 1 : 0] = '0';
      length = negative ? 2 : 1;
      return true;
    }
    exponent = -static_cast<int>(first - fracBegin) - 1;
  }
  exponent += exp10;
  if (exponent < -300 || exponent > 300) return false;
  // Room for what layout reads.
  char digits[48] = {};
  int k = 0;
  auto take = [&](const char* from, const char* to) {
    if (k + (to - from) > 15) {
      // Only trailing zeros may make it longer.
      while (to > from && to[-1] == '0') --to;
      if (k + (to - from) > 15) return false;
    }
    for (; from < to; ++from) digits[k++] = *from;
    return true;
  };
  const char* firstEnd = fracEnd;
  if (!intZero) {
    if (!take(intBegin, intEnd)) return false;
    first = fracBegin;
    if (k < intEnd - intBegin) {
      // Trailing zeros of the integer part were left out: they are
      // significant unless the fraction is all zeros.
      for (const char* q = fracBegin; q < fracEnd; ++q) {
        if (*q != '0') return false;
      }
      firstEnd = first;
    }
  }
  if (!take(first, firstEnd)) return false;
  while (k > 0 && digits[k - 1] == '0') --k;
  if (k > 15) return false;
  length = static_cast<std::size_t>(layout(out, negative, digits, k, exponent) - out);
  return true;
}

}  // namespace

Result<std::size_t> numberText(std::string_view text, char* out) {
  std::size_t length = 0;
  if (shortNumberText(text, out, length)) return length;
  auto x = readNumber(text);
  if (!x) return std::unexpected(x.error());
  return static_cast<std::size_t>(writeDouble(out, *x) - out);
}

}  // namespace tve::canonical
