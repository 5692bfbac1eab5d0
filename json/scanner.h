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

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tve::json {

// Arrays and objects nest at most this deep; one level more is a syntax error.
inline constexpr int maxDepth = 10000;

enum class ValueKind { Object, Array, String, Number, True, False, Null, Invalid };

// What a value of this kind is called in messages ("string", "number", ...).
std::string_view kindName(ValueKind kind);

class Scanner {
 public:
  explicit Scanner(std::string_view document) : p_(document.data()), begin_(document.data()), end_(p_ + document.size()) {}

  bool failed() const { return failed_; }
  // The first syntax error: "json: syntax error at byte N: reason".
  Error error() const;

  // The kind of the next value, after whitespace; nothing is consumed.
  // Invalid (with the error set) when no value can start here.
  ValueKind peek();

  // Containers. beginX consumes the opening bracket; nextMember/nextElement
  // return false once the closing bracket is consumed (or on error). `first`
  // belongs to the caller, one per open container, initially true.
  bool beginObject();
  // A member's key comes undecoded (checked); decodeText() decodes it.
  bool nextMember(bool& first, std::string_view& rawKey);
  bool beginArray();
  bool nextElement(bool& first);

  // Scalars. readString decodes escapes and replaces every invalid UTF-8 byte
  // and every unpaired surrogate escape by U+FFFD; readStringRaw checks the
  // string and gives the bytes between the quotes undecoded.
  bool readString(std::string& out);
  bool readStringRaw(std::string_view& raw);
  bool readNumber(std::string_view& text);
  bool readLiteral();  // true, false or null

  // Walks one value of any kind and depth, checking it, keeping nothing.
  bool skipValue();

  // Whitespace, then the end of the document.
  bool finish();

 private:
  bool fail(const char* at, std::string reason);
  bool failUnexpected(const char* at);
  void skipWhitespace();
  bool expectLiteral(std::string_view word);
  bool scanStringBody(std::string* out);
  bool enter(const char* at);
  bool separator(bool& first, char close);

  const char* p_;
  const char* begin_;
  const char* end_;
  int depth_ = 0;
  bool failed_ = false;
  std::size_t errorOffset_ = 0;
  std::string errorReason_;
};

// Decodes the checked bytes of a string (between its quotes) onto out, with
// the same rules as Scanner::readString.
void decodeText(std::string_view raw, std::string& out);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, std::uint32_t codePoint);

// The length of the well-formed UTF-8 sequence at p (at most n bytes
// available), or 0 when none starts there.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t n);

}  // namespace tve::json
