#pragma once
// The reference for the canonical form: a plain value tree, built, changed
// and written the slow and obvious way, so that the program's compact path
// (canonical/) can be checked against it byte for byte. It shares only the
// scanner (syntax and text decoding) with the program; numbers are read by
// the C library and written by a formatter of its own, and members are put
// in order by a sort over whole keys.
//
// The tree may be 10000 levels deep: reading, writing and freeing it use
// explicit stacks, never recursion.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/utf8.h"
#include "base/error.h"
#include "base/text.h"
#include "json/scanner.h"

namespace tve::fuzz::reference {

// One node of the tree.
struct Value {
  enum class Kind : std::uint8_t { Null, Boolean, Number, Text, Array, Object };
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;  // in document order; a key may repeat

  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  double number_ = 0;
  std::string text_;
  Array elements_;
  Object members_;

  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind() const { return kind_; }
  bool boolean() const { return boolean_; }
  double number() const { return number_; }
  const std::string& text() const { return text_; }
  const Array& array() const { return elements_; }
  const Object& object() const { return members_; }

  // In an object: the value of the last member whose key is exactly these
  // bytes, or nullptr.
  const Value* find(std::string_view key) const;
};

struct Value::Member {
  std::string key;  // decoded
  Value value;
};

// Nested containers are taken out onto a work list before they are freed,
// so that a deep tree is not freed by as many nested destructor calls.
inline Value::~Value() {
  if (elements_.empty() && members_.empty()) return;
  std::vector<Value> pending;
  auto detach = [&pending](Value& v) {
    for (Value& e : v.elements_) {
      if (!e.elements_.empty() || !e.members_.empty()) pending.push_back(std::move(e));
    }
    for (Member& m : v.members_) {
      if (!m.value.elements_.empty() || !m.value.members_.empty()) pending.push_back(std::move(m.value));
    }
  };
  detach(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detach(v);
  }
}

inline const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// A number text (already checked by the scanner) as the C library reads it;
// out of range when the library overflows to infinity.
inline Result<double> readNumber(std::string_view text) {
  const std::string s(text);
  const double x = std::strtod(s.c_str(), nullptr);
  if (std::isinf(x)) return fail(cat("json: number ", text.substr(0, 40), text.size() > 40 ? "..." : "", " out of range"));
  return x;
}

// The canonical text of a finite double: the shortest round-trip digits (as
// the C++ library finds them) laid out plainly for decimal exponents -6 to
// 20, else as d.ddde±x.
inline std::string writeNumber(double x) {
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exponent = std::atoi(sci.c_str() + e + 1);
  std::string out = std::signbit(x) ? "-" : "";
  const int k = static_cast<int>(digits.size());
  if (exponent >= 21 || exponent <= -7) {
    out += digits[0];
    if (k > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  } else if (exponent >= 0) {
    if (k <= exponent + 1) {
      out += digits + std::string(static_cast<std::size_t>(exponent + 1 - k), '0');
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
             digits.substr(static_cast<std::size_t>(exponent + 1));
    }
  } else {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

// Reads one JSON document into a tree; the last of a repeated key is the one
// the writer keeps.
inline Result<Value> decode(std::string_view bytes) {
  json::Scanner sc(bytes);
  struct Open {
    Value value;
    bool first = true;
    std::string key;
  };
  std::vector<Open> open;
  std::string_view rawKey;
  for (;;) {
    Value value;
    bool complete = true;
    switch (const json::ValueKind kind = sc.peek()) {
      case json::ValueKind::Invalid: return fail(sc.error().text);
      case json::ValueKind::Object:
      case json::ValueKind::Array: {
        if (!(kind == json::ValueKind::Object ? sc.beginObject() : sc.beginArray())) return fail(sc.error().text);
        Open o;
        o.value.kind_ = kind == json::ValueKind::Object ? Value::Kind::Object : Value::Kind::Array;
        open.push_back(std::move(o));
        complete = false;
        break;
      }
      case json::ValueKind::String:
        value.kind_ = Value::Kind::Text;
        if (!sc.readString(value.text_)) return fail(sc.error().text);
        break;
      case json::ValueKind::Number: {
        std::string_view text;
        if (!sc.readNumber(text)) return fail(sc.error().text);
        auto x = readNumber(text);
        if (!x) return std::unexpected(x.error());
        value.kind_ = Value::Kind::Number;
        value.number_ = *x;
        break;
      }
      default:
        if (!sc.readLiteral()) return fail(sc.error().text);
        if (kind != json::ValueKind::Null) {
          value.kind_ = Value::Kind::Boolean;
          value.boolean_ = kind == json::ValueKind::True;
        }
        break;
    }
    for (;;) {
      if (complete) {
        if (open.empty()) {
          if (!sc.finish()) return fail(sc.error().text);
          return value;
        }
        Open& top = open.back();
        if (top.value.kind_ == Value::Kind::Array) {
          top.value.elements_.push_back(std::move(value));
        } else {
          top.value.members_.push_back({std::move(top.key), std::move(value)});
        }
      }
      Open& top = open.back();
      bool more;
      if (top.value.kind_ == Value::Kind::Array) {
        more = sc.nextElement(top.first);
      } else {
        more = sc.nextMember(top.first, rawKey);
        if (more) {
          top.key.clear();
          json::decodeText(rawKey, top.key);
        }
      }
      if (sc.failed()) return fail(sc.error().text);
      if (more) break;
      value = std::move(top.value);
      open.pop_back();
      complete = true;
    }
  }
}

// Removes every top-level member named exactly "signature"; whether there
// was one.
inline bool removeSignature(Value& root) {
  if (root.kind_ != Value::Kind::Object) return false;
  return std::erase_if(root.members_, [](const Value::Member& m) { return m.key == "signature"; }) > 0;
}

// A text in quotes, escaped character by character by the table of the
// canonical form.
inline void writeText(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = codec::utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else if (s.substr(i, n) == "\xE2\x80\xA8" || s.substr(i, n) == "\xE2\x80\xA9") {
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += n;
      } else {
        out += s.substr(i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0x0F];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// The canonical bytes of a tree: members sorted by key bytes, of equal keys
// the last.
inline std::string encode(const Value& root) {
  struct Frame {
    const Value* container;
    std::vector<const Value::Member*> order;  // objects: the members to write
    std::size_t next = 0;
  };
  std::string out;
  std::vector<Frame> open;
  const Value* v = &root;
  for (;;) {
    switch (v->kind_) {
      case Value::Kind::Null: out += "null"; break;
      case Value::Kind::Boolean: out += v->boolean_ ? "true" : "false"; break;
      case Value::Kind::Number: out += std::isfinite(v->number_) ? writeNumber(v->number_) : "null"; break;
      case Value::Kind::Text: writeText(out, v->text_); break;
      case Value::Kind::Array:
        out += '[';
        open.push_back({v, {}});
        break;
      case Value::Kind::Object: {
        out += '{';
        Frame f{v, {}};
        for (const Value::Member& m : v->members_) f.order.push_back(&m);
        std::stable_sort(f.order.begin(), f.order.end(), [](const Value::Member* a, const Value::Member* b) {
          return std::lexicographical_compare(a->key.begin(), a->key.end(), b->key.begin(), b->key.end(),
                                              [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
        });
        // Of equal keys the member that came last.
        std::vector<const Value::Member*> kept;
        for (std::size_t i = 0; i < f.order.size(); ++i) {
          if (i + 1 < f.order.size() && f.order[i]->key == f.order[i + 1]->key) continue;
          kept.push_back(f.order[i]);
        }
        f.order = std::move(kept);
        open.push_back(std::move(f));
        break;
      }
    }
    v = nullptr;
    while (v == nullptr && !open.empty()) {
      Frame& top = open.back();
      const bool isArray = top.container->kind_ == Value::Kind::Array;
      const std::size_t count = isArray ? top.container->elements_.size() : top.order.size();
      if (top.next < count) {
        if (top.next > 0) out += ',';
        if (isArray) {
          v = &top.container->elements_[top.next++];
        } else {
          const Value::Member* m = top.order[top.next++];
          writeText(out, m->key);
          out += ':';
          v = &m->value;
        }
        continue;
      }
      out += isArray ? ']' : '}';
      open.pop_back();
    }
    if (v == nullptr) return out;
  }
}

// The bytes a signer signs, by the reference.
inline Result<std::string> canonicalWithoutSignature(std::string_view eatBytes) {
  auto tree = decode(eatBytes);
  if (!tree) return std::unexpected(tree.error());
  removeSignature(*tree);
  return encode(*tree);
}

}  // namespace tve::fuzz::reference
