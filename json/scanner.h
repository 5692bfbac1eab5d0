#pragma once
// The one JSON scanner of the program. It checks RFC 8259 syntax as it goes
// and hands its callers (the record reader, the value-tree reader) decoded
// keys, texts and number texts. Callers pull values one at a time; containers
// are walked with beginObject/nextMember and beginArray/nextElement, and
// skipValue() walks a value of any depth without recursion.
//
// The first syntax error is kept and every later call fails fast, so a caller
// can run on to the end and ask error() once. Nothing read from a document
// whose syntax failed may be used.
//
// The steps taken for every token are defined here so that they inline into
// the readers' loops; plain runs of string bytes are skipped 16 or 32 at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/error.h"
#include "codec/utf8.h"

namespace tve::json {

// Arrays and objects nest at most this deep; one level more is a syntax error.
inline constexpr int maxDepth = 10000;

enum class ValueKind { Object, Array, String, Number, True, False, Null, Invalid };

// What a value of this kind is called in messages ("string", "number", ...).
std::string_view kindName(ValueKind kind);

namespace detail {

// The first byte in [p, end) that ends a plain run inside a string: a
// quotation mark, a backslash, a control byte or a non-ASCII byte; end when
// there is none. skipPlainLong goes in the widest steps the processor has
// (see skipPlainRoutine).
const char* skipPlainLong(const char* p, const char* end);

// The routine that skipPlainLong runs, chosen at its first call: "avx2"
// (32 bytes a step), "sse2" (16) or "plain" (8, in a general register).
// Each is a fast path whose fallback the processors that test it may never
// take, so the environment variable TVE_FORCE_SCAN (avx2, sse2 or plain)
// forces one for the whole process, and the tests run through each. A value
// that names no routine, or one this build or processor lacks, is ignored:
// the widest routine at hand runs, and a test that asked for another sees it
// here. Builds for other processors than x86-64 have "plain" only.
std::string_view skipPlainRoutine();

#if defined(__SSE2__)
// The bytes of 16 that end a plain run, as a bit mask.
inline unsigned specialMask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // As signed bytes, both the control bytes and the non-ASCII bytes are below 0x20.
  const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                       _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// The same a byte at a time, for what is left after the wide steps.
inline const char* skipPlainBytes(const char* p, const char* end) {
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

inline const char* skipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  // Short texts end within the first 16 bytes, checked here without a call
  // (with SSE2, which every x86-64 processor has, whatever routine is forced).
  if (end - p >= 16) {
    if (const unsigned mask = specialMask16(p); mask != 0) return p + __builtin_ctz(mask);
    return skipPlainLong(p + 16, end);
  }
  return skipPlainBytes(p, end);
#else
  return skipPlainLong(p, end);
#endif
}

// The kind of value that starts with each byte; Invalid for the others
// (whitespace among them).
inline constexpr auto valueStart = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(static_cast<std::uint8_t>(ValueKind::Invalid));
  t['"'] = static_cast<std::uint8_t>(ValueKind::String);
  t['{'] = static_cast<std::uint8_t>(ValueKind::Object);
  t['['] = static_cast<std::uint8_t>(ValueKind::Array);
  t['t'] = static_cast<std::uint8_t>(ValueKind::True);
  t['f'] = static_cast<std::uint8_t>(ValueKind::False);
  t['n'] = static_cast<std::uint8_t>(ValueKind::Null);
  t['-'] = static_cast<std::uint8_t>(ValueKind::Number);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(ValueKind::Number);
  return t;
}();

inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint32_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whether n bytes at a and at b are the same. For the short texts of member
// names, overlapping word loads beat a call.
inline bool sameBytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline bool isWhitespace(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\n' || c == '\r' || c == '\t');
}

}  // namespace detail

// A document that is still arriving, for reading it alongside its transfer.
// Its bytes never move, and those that have arrived never change.
class Arrival {
 public:
  // Blocks until more than `have` bytes have arrived, or no more will come;
  // returns the count of bytes arrived (`have` itself: the document ends there).
  virtual std::size_t waitBeyond(std::size_t have) = 0;

 protected:
  ~Arrival() = default;
};

class Scanner {
 public:
  explicit Scanner(std::string_view document) : p_(document.data()), begin_(document.data()), end_(p_ + document.size()) {}
  // A document of which `arrived` bytes at data are there so far; the scanner
  // waits on `more` wherever it needs a byte beyond them, and reads exactly as
  // it would read the whole document (more == nullptr: that is all of it).
  Scanner(const char* data, std::size_t arrived, Arrival* more)
      : p_(data), begin_(data), end_(data + arrived), more_(more) {}

  bool failed() const { return failed_; }
  // Where the scanner stands: the count of bytes consumed (after peek(), where
  // the next value starts).
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  // The first syntax error: "json: syntax error at byte N: reason".
  Error error() const;

  // The kind of the next value, after whitespace; nothing is consumed.
  // Invalid (with the error set) when no value can start here.
  ValueKind peek() {
    // A failed scanner stands at the end, so a byte here means no failure.
    if (p_ < end_) {
      const auto kind = static_cast<ValueKind>(detail::valueStart[static_cast<unsigned char>(*p_)]);
      if (kind != ValueKind::Invalid) return kind;
    }
    return peekSlow();
  }

  // Containers. beginX consumes the opening bracket; nextMember/nextElement
  // return false once the closing bracket is consumed (or on error). `first`
  // belongs to the caller, one per open container, initially true.
  bool beginObject() { return beginContainer(ValueKind::Object); }
  // A member's key comes undecoded (checked); decodeText() decodes it.
  bool nextMember(bool& first, std::string_view& rawKey) {
    bool verbatim;
    return nextMember(first, rawKey, verbatim);
  }
  // Also tells whether decoding would give the raw key unchanged.
  bool nextMember(bool& first, std::string_view& rawKey, bool& verbatim) {
    if (!separator(first, '}')) return false;
    skipWhitespace();
    // After a comma a member must follow: "{"a":1,}" is an error.
    if (p_ >= end_ || *p_ != '"') return failUnexpected(p_);
    const char* start = ++p_;
    bool changed = false;
    if (!scanStringBody(nullptr, &changed)) return false;
    rawKey = std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
    verbatim = !changed;
    skipWhitespace();
    if (p_ >= end_ || *p_ != ':') return failUnexpected(p_);
    ++p_;
    return true;
  }
  // A shortcut for readers that expect members in a known order: when the
  // next member follows at once (no whitespace, no closing brace), its key is
  // written exactly as `name`, and the colon follows at once, consumes up to
  // and including the colon and returns true: nextMember would have given
  // that key. Otherwise consumes nothing and returns false. `name` is ASCII
  // without quotation mark, backslash or control character.
  bool nextMemberNamed(bool& first, std::string_view name) {
    const std::size_t n = name.size();
    const std::size_t lead = first ? 0 : 1;  // the comma
    // A failed scanner stands at the end, where nothing matches.
    if (static_cast<std::size_t>(end_ - p_) < lead + n + 3) return false;
    const char* q = p_ + lead;
    if ((lead != 0 && *p_ != ',') || q[0] != '"' || q[n + 1] != '"' || q[n + 2] != ':' ||
        !detail::sameBytes(q + 1, name.data(), n)) {
      return false;
    }
    p_ = q + n + 3;
    first = false;
    return true;
  }
  bool beginArray() { return beginContainer(ValueKind::Array); }
  bool nextElement(bool& first) {
    if (!separator(first, ']')) return false;
    // A value must follow; peek() by the caller reports what stands there.
    return !failed_;
  }

  // Scalars. readString decodes escapes and replaces every invalid UTF-8 byte
  // and every unpaired surrogate escape by U+FFFD; readStringRaw checks the
  // string and gives the bytes between the quotes undecoded.
  bool readString(std::string& out) {
    if (peek() != ValueKind::String) return failed_ ? false : failUnexpected(p_);
    ++p_;
    return scanStringBody(&out, nullptr);
  }
  bool readStringRaw(std::string_view& raw) {
    bool verbatim;
    return readStringRaw(raw, verbatim);
  }
  // Also tells whether decoding would give the raw bytes unchanged (no
  // escape, no byte that becomes U+FFFD).
  [[gnu::always_inline]] bool readStringRaw(std::string_view& raw, bool& verbatim) {
    if (peek() != ValueKind::String) return failed_ ? false : failUnexpected(p_);
    const char* start = ++p_;
    bool changed = false;
    if (!scanStringBody(nullptr, &changed)) return false;
    raw = std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
    verbatim = !changed;
    return true;
  }
  [[gnu::always_inline]] bool readNumber(std::string_view& text) {
    if (peek() != ValueKind::Number) return failed_ ? false : failUnexpected(p_);
    // Well-formed numbers are read here; anything else is left to
    // readNumberRest, which reads again from the start and words the error.
    const char* start = p_;
    const char* q = p_;
    if (*q == '-') ++q;
    if (q < end_ && *q == '0') {
      ++q;
    } else if (q < end_ && *q >= '1' && *q <= '9') {
      while (++q < end_ && isDigit(*q)) {
      }
    } else {
      return readNumberRest(start, text);
    }
    if (q < end_ && *q == '.') {
      if (++q == end_ || !isDigit(*q)) return readNumberRest(start, text);
      while (++q < end_ && isDigit(*q)) {
      }
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || !isDigit(*q)) return readNumberRest(start, text);
      while (++q < end_ && isDigit(*q)) {
      }
    }
    // A number that runs to the end of what is there may go on beyond it.
    if (q == end_ && more_ != nullptr) return readNumberRest(start, text);
    p_ = q;
    text = std::string_view(start, static_cast<std::size_t>(q - start));
    return true;
  }
  bool readLiteral();  // true, false or null

  // Walks one value of any kind and depth, checking it, keeping nothing.
  bool skipValue();

  // Whitespace, then the end of the document.
  bool finish();

  // Goes on at `offset`, with `depth` containers open there, as if it had
  // read the document up to it: for readers that read a document's parts
  // apart, each from where the part starts. Only a scanner that has not failed.
  void seek(std::size_t offset, int depth) {
    p_ = begin_ + offset;
    depth_ = depth;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  bool fail(const char* at, std::string reason);
  bool failUnexpected(const char* at);
  void skipWhitespace() {
    for (;;) {
      while (p_ < end_ && detail::isWhitespace(*p_)) ++p_;
      if (p_ < end_ || !refill()) return;
    }
  }
  // More bytes of a document still arriving; false at its end (always, for
  // a whole document), and once the syntax has failed.
  bool refill() { return more_ != nullptr && refillSlow(); }
  bool refillSlow();
  // At least n bytes from p_ on, unless the document ends before.
  void await(std::size_t n) {
    while (static_cast<std::size_t>(end_ - p_) < n && refill()) {
    }
  }
  bool expectLiteral(std::string_view word);
  bool readNumberRest(const char* start, std::string_view& text);

  // The rest of a string after its opening quote, up to and including the
  // closing quote; decoded onto out unless it is nullptr. *changed, when
  // given, is set once decoding would alter the bytes.
  bool scanStringBody(std::string* out, bool* changed) {
    const char* q = detail::skipPlain(p_, end_);
    if (q < end_ && *q == '"') {
      if (out != nullptr) out->append(p_, static_cast<std::size_t>(q - p_));
      p_ = q + 1;
      return true;
    }
    return scanStringSlow(q, out, changed);
  }
  // The same from the first byte q that is not plain.
  bool scanStringSlow(const char* q, std::string* out, bool* changed);

  bool beginContainer(ValueKind kind) {
    if (peek() != kind) return failed_ ? false : failUnexpected(p_);
    const char* at = p_++;
    return enter(at);
  }
  bool enter(const char* at) {
    if (++depth_ > maxDepth) return failTooDeep(at);
    return true;
  }
  bool failTooDeep(const char* at);

  // Between the members or elements of an open container: the closing bracket
  // (returns false, container done) or, except before the first, a comma.
  bool separator(bool& first, char close) {
    // A failed scanner stands at the end, so a byte here means no failure.
    if (p_ < end_ && !detail::isWhitespace(*p_)) {
      if (*p_ == close) {
        ++p_;
        --depth_;
        return false;
      }
      if (first) {
        first = false;
        return true;
      }
      if (*p_ == ',') {
        ++p_;
        return true;
      }
      return failUnexpected(p_);
    }
    return separatorSlow(first, close);
  }
  bool separatorSlow(bool& first, char close);
  ValueKind peekSlow();

  const char* p_;
  const char* begin_;
  const char* end_;
  Arrival* more_ = nullptr;
  int depth_ = 0;
  bool failed_ = false;
  std::size_t errorOffset_ = 0;
  std::string errorReason_;
};

// Decodes the checked bytes of a string (between its quotes) onto out, with
// the same rules as Scanner::readString.
void decodeText(std::string_view raw, std::string& out);
// The same a part at a time, for texts too long to decode whole: decodes from
// the start of raw until out has grown by `atLeast` bytes or more (a few
// bytes more at most, or a plain run cut short) or raw ends, stopping only
// between two characters. Returns the count of raw bytes consumed; the rest
// decodes on its own as if it followed. On bytes that were never checked it
// still consumes at least one byte of a raw that is not empty.
std::size_t decodeTextPart(std::string_view raw, std::string& out, std::size_t atLeast);

}  // namespace tve::json
