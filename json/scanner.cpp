#include "json/scanner.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

// On x86-64 the widest step is picked at run time: AVX2 where the processor
// has it (see detail::skipPlainRoutine).
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TVE_SKIP_DISPATCH 1
#endif

#include "base/text.h"
#include "codec/hex.h"
#include "codec/utf8.h"

namespace tve::json {

namespace {

constexpr std::uint32_t replacementChar = 0xFFFD;

inline bool readHex4(const char* q, const char* end, std::uint32_t& v) {
  if (end - q < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = codec::hexValue(static_cast<unsigned char>(q[i]));
    if (h < 0) return false;
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return true;
}

// Eight bytes a step in a general register: what every processor has.
const char* skipPlainWords(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    auto zeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t special =
        zeroByte(w ^ (ones * '"')) | zeroByte(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs) | (w & highs);
    if (special != 0) break;
    p += 8;
  }
  return detail::skipPlainBytes(p, end);
}

#if defined(__SSE2__)
// 32 bytes a step as two halves of 16: what every x86-64 processor has.
const char* skipPlainSse2(const char* p, const char* end) {
  while (end - p >= 32) {
    const unsigned mask = detail::specialMask16(p) | detail::specialMask16(p + 16) << 16;
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  if (end - p >= 16) {
    if (const unsigned mask = detail::specialMask16(p); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  return detail::skipPlainBytes(p, end);
}
#endif

#if TVE_SKIP_DISPATCH
// 32 bytes a step.
[[gnu::target("avx2")]] const char* skipPlainAvx2(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  while (end - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i special = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                                            _mm256_cmpgt_epi8(space, v));
    if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(special)); mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  return skipPlainSse2(p, end);
}
#endif

using SkipPlain = const char* (*)(const char*, const char*);

struct Routine {
  std::string_view name;
  SkipPlain skip;
};

// Widest first.
constexpr Routine routines[] = {
#if TVE_SKIP_DISPATCH
    {"avx2", skipPlainAvx2},
#endif
#if defined(__SSE2__)
    {"sse2", skipPlainSse2},
#endif
    {"plain", skipPlainWords},
};

bool processorHas([[maybe_unused]] const Routine& r) {
#if TVE_SKIP_DISPATCH
  if (r.skip == skipPlainAvx2) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
  }
#endif
  return true;
}

// The routine TVE_FORCE_SCAN names, else the widest the processor has.
SkipPlain chooseSkipPlain() {
  const char* forced = std::getenv("TVE_FORCE_SCAN");
  if (forced != nullptr) {
    for (const Routine& r : routines) {
      if (r.name == forced && processorHas(r)) return r.skip;
    }
  }
  for (const Routine& r : routines) {
    if (processorHas(r)) return r.skip;
  }
  return skipPlainWords;
}

const char* skipPlainFirst(const char* p, const char* end);
// Chosen at the first call; threads that make it at once choose alike.
constinit std::atomic<SkipPlain> skipPlainImpl{skipPlainFirst};
const char* skipPlainFirst(const char* p, const char* end) {
  const SkipPlain chosen = chooseSkipPlain();
  skipPlainImpl.store(chosen, std::memory_order_relaxed);
  return chosen(p, end);
}

}  // namespace

const char* detail::skipPlainLong(const char* p, const char* end) {
  return skipPlainImpl.load(std::memory_order_relaxed)(p, end);
}

std::string_view detail::skipPlainRoutine() {
  SkipPlain current = skipPlainImpl.load(std::memory_order_relaxed);
  if (current == skipPlainFirst) {
    current = chooseSkipPlain();
    skipPlainImpl.store(current, std::memory_order_relaxed);
  }
  for (const Routine& r : routines) {
    if (r.skip == current) return r.name;
  }
  return {};
}

std::string_view kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::Object: return "object";
    case ValueKind::Array: return "array";
    case ValueKind::String: return "string";
    case ValueKind::Number: return "number";
    case ValueKind::True:
    case ValueKind::False: return "boolean";
    case ValueKind::Null: return "null";
    case ValueKind::Invalid: break;
  }
  return "invalid value";
}

Error Scanner::error() const {
  return Error{cat("json: syntax error at byte ", errorOffset_, ": ", errorReason_)};
}

bool Scanner::fail(const char* at, std::string reason) {
  if (!failed_) {
    failed_ = true;
    errorOffset_ = static_cast<std::size_t>(at - begin_);
    errorReason_ = std::move(reason);
  }
  p_ = end_;
  return false;
}

bool Scanner::failUnexpected(const char* at) {
  if (at >= end_) return fail(at, "unexpected end of input");
  auto c = static_cast<unsigned char>(*at);
  if (c > 0x20 && c < 0x7F) return fail(at, cat("unexpected character '", static_cast<char>(c), "'"));
  return fail(at, cat("unexpected byte 0x", codec::hexByte(c)));
}

ValueKind Scanner::peekSlow() {
  if (failed_) return ValueKind::Invalid;
  skipWhitespace();
  if (p_ != end_) {
    const auto kind = static_cast<ValueKind>(detail::valueStart[static_cast<unsigned char>(*p_)]);
    if (kind != ValueKind::Invalid) return kind;
  }
  failUnexpected(p_);
  return ValueKind::Invalid;
}

bool Scanner::separatorSlow(bool& first, char close) {
  if (failed_) return false;
  skipWhitespace();
  if (p_ < end_) return separator(first, close);  // a token stands here now
  if (first) {
    first = false;
    return true;  // the caller reports the missing value
  }
  return failUnexpected(p_);
}

bool Scanner::failTooDeep(const char* at) { return fail(at, cat("nesting deeper than ", maxDepth, " levels")); }

bool Scanner::refillSlow() {
  // A failed scanner stands at the end of what it has, and must stay there.
  if (failed_) return false;
  const auto have = static_cast<std::size_t>(end_ - begin_);
  const std::size_t arrived = more_->waitBeyond(have);
  if (arrived <= have) {
    more_ = nullptr;  // the document ends here
    return false;
  }
  end_ = begin_ + arrived;
  return true;
}

namespace {

// Reads the rest of a string after its opening quote, up to and including the
// closing quote, from p (advanced past it). With out == nullptr the string is
// only checked. *changed (when given) is set at the first escape or byte that
// decoding replaces. On a syntax error returns false with *errAt and *reason set.
// more() moves end on when more of the document has arrived (false: it ends).
// With Partial, decoding also stops (returning true, p between two
// characters) once out holds `stopAt` bytes or more.
template <bool Partial = false, class More>
bool scanString(const char*& p, const char*& end, std::string* out, bool* changed, const char** errAt,
                const char** reason, More more, std::size_t stopAt = 0) {
  auto fail = [&](const char* at, const char* why) {
    *errAt = at;
    *reason = why;
    return false;
  };
  for (;;) {
    const char* run = p;
    if constexpr (Partial) {
      if (out->size() >= stopAt) return true;
      // A plain run is cut where out would pass the mark.
      const std::size_t room = stopAt - out->size();
      p = detail::skipPlain(p, static_cast<std::size_t>(end - p) > room ? p + room : end);
    } else {
      p = detail::skipPlain(p, end);
    }
    if (out != nullptr && p != run) out->append(run, static_cast<std::size_t>(p - run));
    if constexpr (Partial) {
      if (out->size() >= stopAt) return true;
    }
    if (p == end) {
      if (more()) continue;
      return fail(p, "unexpected end of input in string");
    }
    // The longest step below reads 12 bytes: an escaped surrogate pair.
    while (end - p < 12 && more()) {
    }
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c < 0x20) return fail(p, "control character in string");
    if (c >= 0x80) {
      std::size_t n = codec::utf8SequenceLength(reinterpret_cast<const unsigned char*>(p), static_cast<std::size_t>(end - p));
      if (n == 0) {
        // A byte at which no well-formed sequence begins stands for U+FFFD.
        if (out != nullptr) codec::appendUtf8(*out, replacementChar);
        if (changed != nullptr) *changed = true;
        ++p;
      } else {
        if (out != nullptr) out->append(p, n);
        p += n;
      }
      continue;
    }
    // An escape.
    if (changed != nullptr) *changed = true;
    const char* at = p;
    if (end - p < 2) return fail(end, "unexpected end of input in string");
    char e = p[1];
    p += 2;
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail(at, "invalid escape in string");
    }
    if (simple != 0) {
      if (out != nullptr) out->push_back(simple);
      continue;
    }
    std::uint32_t cp;
    if (!readHex4(p, end, cp)) return fail(at, "invalid \\u escape in string");
    p += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate pairs only with a low-surrogate escape right after
      // it; otherwise it alone becomes U+FFFD and what follows is read afresh.
      std::uint32_t lo;
      if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && readHex4(p + 2, end, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
        p += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      } else {
        cp = replacementChar;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = replacementChar;
    }
    if (out != nullptr) codec::appendUtf8(*out, cp);
  }
}

}  // namespace

bool Scanner::scanStringSlow(const char* q, std::string* out, bool* changed) {
  if (out != nullptr) out->append(p_, static_cast<std::size_t>(q - p_));
  p_ = q;
  const char* at = nullptr;
  const char* reason = nullptr;
  if (scanString(p_, end_, out, changed, &at, &reason, [this] { return refill(); })) return true;
  if (at < end_ && static_cast<unsigned char>(*at) < 0x20) {
    return fail(at, cat("control character 0x", codec::hexByte(static_cast<unsigned char>(*at)), " in string"));
  }
  return fail(at, reason);
}

void decodeText(std::string_view raw, std::string& out) {
  // raw was checked by the scanner, so decoding runs to its end, where the
  // missing closing quote stops it; that stop is not an error here.
  const char* p = raw.data();
  const char* end = raw.data() + raw.size();
  const char* at = nullptr;
  const char* reason = nullptr;
  scanString(p, end, &out, nullptr, &at, &reason, [] { return false; });
}

std::size_t decodeTextPart(std::string_view raw, std::string& out, std::size_t atLeast) {
  const char* p = raw.data();
  const char* end = raw.data() + raw.size();
  const char* at = nullptr;
  const char* reason = nullptr;
  // Bytes the scanner did not check (a mapped file that changed after its
  // reading) may stop the decoding at a byte it cannot take: that byte goes
  // as it is, so that a caller decoding part by part always moves on.
  if (!scanString<true>(p, end, &out, nullptr, &at, &reason, [] { return false; }, out.size() + atLeast) && p < end) {
    out.push_back(*p++);
  }
  return static_cast<std::size_t>(p - raw.data());
}

bool Scanner::readNumberRest(const char* start, std::string_view& text) {
  // A number ends at the first byte that cannot go on with it: wait for that
  // byte (or the end of the document) before reading it.
  const auto numberByte = [](char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
  for (const char* q = start;;) {
    while (q < end_ && numberByte(*q)) ++q;
    if (q < end_ || !refill()) break;
  }
  p_ = start;
  if (*p_ == '-') ++p_;
  if (p_ == end_ || !isDigit(*p_)) return failUnexpected(p_);
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return failUnexpected(p_);
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return failUnexpected(p_);
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool Scanner::expectLiteral(std::string_view word) {
  await(word.size());
  for (char c : word) {
    if (p_ == end_ || *p_ != c) return failUnexpected(p_);
    ++p_;
  }
  return true;
}

bool Scanner::readLiteral() {
  switch (peek()) {
    case ValueKind::True: return expectLiteral("true");
    case ValueKind::False: return expectLiteral("false");
    case ValueKind::Null: return expectLiteral("null");
    default: return failed_ ? false : failUnexpected(p_);
  }
}

bool Scanner::skipValue() {
  // Each open container needs only its "first" flag: a bit stack, no recursion.
  const int base = depth_;
  std::string open;  // the kind of each container opened here: 'o' or 'a'
  std::string_view key;
  for (;;) {
    // Here a value is expected.
    switch (peek()) {
      case ValueKind::Invalid: return false;
      case ValueKind::Object: {
        if (!beginObject()) return false;
        bool first = true;
        if (nextMember(first, key)) {
          open.push_back('o');
          continue;
        }
        if (failed_) return false;
        break;  // "{}"
      }
      case ValueKind::Array: {
        if (!beginArray()) return false;
        bool first = true;
        if (nextElement(first)) {
          open.push_back('a');
          continue;
        }
        if (failed_) return false;
        break;  // "[]"
      }
      case ValueKind::String: {
        ++p_;
        if (!scanStringBody(nullptr, nullptr)) return false;
        break;
      }
      case ValueKind::Number: {
        std::string_view t;
        if (!readNumber(t)) return false;
        break;
      }
      default:
        if (!readLiteral()) return false;
        break;
    }
    // A value is complete: close containers that end here, or move to the
    // next member or element.
    for (;;) {
      if (depth_ == base) return true;
      bool first = false;
      bool more = open.back() == 'o' ? nextMember(first, key) : nextElement(first);
      if (failed_) return false;
      if (more) break;
      open.pop_back();
    }
  }
}

bool Scanner::finish() {
  if (failed_) return false;
  skipWhitespace();
  if (p_ != end_) {
    return fail(p_, "text after the value");
  }
  return true;
}

}  // namespace tve::json
