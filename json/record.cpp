#include "json/record.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/text.h"
#include "codec/rfc3339.h"
#include "json/scanner.h"

namespace tve::json {

namespace {

// True when the raw key is already its decoded form. Bytes from 0x80 up count as not plain because
// decoding may replace ill-formed ones.
bool plainAscii(std::string_view raw) {
  for (char c : raw) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A JSON number text as a 64-bit integer; false for a fraction, an exponent
// or a value beyond 64 bits.
bool readInteger(std::string_view text, std::int64_t& v) {
  // Up to 18 digits cannot overflow: added up directly.
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  // The largest 18-digit value, 999999999999999999, is below the 64-bit limit of about 9.22e18.
  // Longer texts, and a lone "-", go to from_chars, which reports overflow.
  if (!digits.empty() && digits.size() <= 18) {
    std::int64_t x = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      x = x * 10 + (c - '0');
    }
    v = negative ? -x : x;
    return true;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Checking end rejects a long number with a tail, such as 1234567890123456789.5, where
  // from_chars stops at the dot without an error.
  return ec == std::errc{} && end == text.data() + text.size();
}

std::string_view kindLabel(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
    case FieldKind::EncodedText: return "text";
    case FieldKind::Integer: return "integer";
    case FieldKind::DateTime: return "date-time";
    case FieldKind::List: return "list";
  }
  return "";
}

class RecordReader {
 public:
  explicit RecordReader(const Scanner& sc) : sc_(sc) {}

  Result<void> read(const detail::Table& type, detail::Opaque* record) {
    switch (sc_.peek()) {
      case ValueKind::Null: sc_.readLiteral(); break;  // every field stays empty
      case ValueKind::Object: readObject(type, record); break;
      case ValueKind::Invalid: break;
      default: mismatch(cat("json: cannot read ", kindName(sc_.peek()), " into ", type.name)); break;
    }
    sc_.finish();
    if (sc_.failed()) return std::unexpected(sc_.error());
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  // A value of the wrong type: remembered if first, skipped, reading goes on.
  void mismatch(std::string text) {
    // The scanner must still stand at the start of the offending value, since the skip consumes
    // it.
    if (!failure_) failure_ = Error{std::move(text)};
    sc_.skipValue();
  }

  void mismatch(const detail::Table& owner, const Field& f, std::string_view what) {
    if (!failure_) failure_ = Error{cat("json: cannot read ", what, " into ", owner.name, ".", f.label, " (", kindLabel(f.kind), ")")};
    sc_.skipValue();
  }

  // Members usually come in the order of the table, so the field after the
  // one matched last is tried first, on the raw bytes: field names are ASCII
  // and distinct, so raw bytes equal to one are exactly the name the full
  // search would find.
  const Field* match(const detail::Table& type, std::string_view rawKey, std::size_t& next) {
    const std::span<const Field> fields = type.fields;
    if (next < fields.size() && fields[next].member.size() == rawKey.size() &&
        detail::sameBytes(fields[next].member.data(), rawKey.data(), rawKey.size())) {
      return &fields[next++];
    }
    const Field* f = search(type, rawKey);
    if (f != nullptr) next = static_cast<std::size_t>(f - fields.data()) + 1;
    return f;
  }

  const Field* search(const detail::Table& type, std::string_view rawKey) {
    std::string_view name = rawKey;
    if (!plainAscii(rawKey)) {
      keyScratch_.clear();
      decodeText(rawKey, keyScratch_);
      name = keyScratch_;
    }
    for (const Field& f : type.fields) {
      if (f.member == name) return &f;
    }
    for (const Field& f : type.fields) {
      if (foldEquals(name, f.member)) return &f;
    }
    return nullptr;
  }

  void readObject(const detail::Table& type, detail::Opaque* record) {
    if (!sc_.beginObject()) return;
    bool first = true;
    std::string_view key;
    std::size_t next = 0;
    const std::span<const Field> fields = type.fields;
    for (;;) {
      const Field* f;
      if (next < fields.size() && !stopped_ && sc_.nextMemberNamed(first, fields[next].member)) {
        f = &fields[next++];
      } else {
        if (!sc_.nextMember(first, key)) break;
        f = stopped_ ? nullptr : match(type, key, next);
      }
      if (f == nullptr) {
        sc_.skipValue();
      } else {
        readField(type, *f, f->access(record));
      }
    }
  }

  void readField(const detail::Table& owner, const Field& f, detail::Opaque* target) {
    ValueKind kind = sc_.peek();
    if (kind == ValueKind::Invalid) return;
    switch (f.kind) {
      case FieldKind::Text:
        if (kind == ValueKind::String) {
          auto* s = detail::restore<std::string>(target);
          s->clear();
          sc_.readString(*s);
        } else if (kind == ValueKind::Null) {
          sc_.readLiteral();
        } else {
          mismatch(owner, f, kindName(kind));
        }
        return;
      case FieldKind::EncodedText:
        if (kind == ValueKind::String) {
          std::string_view raw;
          bool verbatim = true;
          if (sc_.readStringRaw(raw, verbatim)) *detail::restore<EncodedText>(target) = EncodedText(raw, verbatim);
        } else if (kind == ValueKind::Null) {
          sc_.readLiteral();
        } else {
          mismatch(owner, f, kindName(kind));
        }
        return;
      case FieldKind::Integer:
        if (kind == ValueKind::Number) {
          std::string_view text;
          if (!sc_.readNumber(text)) return;
          std::int64_t v = 0;
          // Integers only: 7.0 and 1e3 do not qualify, nor anything beyond 64 bits.
          if (!readInteger(text, v)) {
            if (!failure_) failure_ = Error{cat("json: cannot read number ", text, " into ", owner.name, ".", f.label, " (integer)")};
            return;
          }
          *detail::restore<std::int64_t>(target) = v;
        } else if (kind == ValueKind::Null) {
          sc_.readLiteral();
        } else {
          mismatch(owner, f, kindName(kind));
        }
        return;
      case FieldKind::DateTime: readDateTime(owner, f, kind, target); return;
      case FieldKind::List: readList(owner, f, kind, target); return;
    }
  }

  // A date-time takes the characters between the quotes as they stand; any
  // failure ends the reading (the rest of the document is still checked).
  void readDateTime(const detail::Table& owner, const Field& f, ValueKind kind, detail::Opaque* target) {
    if (kind == ValueKind::Null) {
      sc_.readLiteral();
      return;
    }
    if (kind != ValueKind::String) {
      stop(Error{cat("json: cannot read ", kindName(kind), " into ", owner.name, ".", f.label, " (date-time)")});
      sc_.skipValue();
      return;
    }
    std::string_view raw;
    if (!sc_.readStringRaw(raw)) return;
    auto t = codec::parseRfc3339(raw);
    if (!t) {
      stop(t.error());
      return;
    }
    *detail::restore<codec::DateTime>(target) = *t;
  }

  // Overwrites an earlier type failure, unlike mismatch. Once stopped_ is set no further field is
  // read, so this error stays the final one.
  void stop(Error e) {
    failure_ = std::move(e);
    stopped_ = true;
  }

  void readList(const detail::Table& owner, const Field& f, ValueKind kind, detail::Opaque* list) {
    if (kind == ValueKind::Null) {
      sc_.readLiteral();
      f.resize(list, 0);
      return;
    }
    if (kind != ValueKind::Array) {
      mismatch(owner, f, kindName(kind));
      return;
    }
    if (!sc_.beginArray()) return;
    bool first = true;
    std::size_t n = 0;
    while (sc_.nextElement(first)) {
      if (stopped_) {
        sc_.skipValue();
        continue;
      }
      if (n == maxListElements) {
        stop(Error{cat("json: more than ", maxListElements, " elements in ", owner.name, ".", f.label)});
        sc_.skipValue();
        continue;
      }
      // Grown in steps; the list ends at n once all is read, and on a failure
      // the record is not used.
      if (const std::size_t size = f.size(list); n >= size) f.resize(list, size < 8 ? 8 : 2 * size);
      detail::Opaque* element = f.at(list, n);
      ++n;
      ValueKind ek = sc_.peek();
      if (ek == ValueKind::Object) {
        readObject(*f.element, element);
      } else if (ek == ValueKind::Null) {
        sc_.readLiteral();
      } else if (ek != ValueKind::Invalid) {
        mismatch(cat("json: cannot read ", kindName(ek), " into ", owner.name, ".", f.label, " element (", f.element->name, ")"));
      }
    }
    if (!stopped_ && !sc_.failed()) f.resize(list, n);
  }

  // The scanner keeps its own syntax error, apart from failure_, which holds type, date-time and
  // list length failures.
  Scanner sc_;
  std::optional<Error> failure_;
  bool stopped_ = false;
  // Holds a decoded key during search; the next key that needs decoding overwrites it.
  std::string keyScratch_;
};

}  // namespace

bool foldEquals(std::string_view name, std::string_view fieldName) {
  std::size_t i = 0;
  for (char fc : fieldName) {
    if (i >= name.size()) return false;
    auto c = static_cast<unsigned char>(name[i]);
    char want = ascii::toLower(fc);
    if (c < 0x80) {
      if (ascii::toLower(static_cast<char>(c)) != want) return false;
      ++i;
      continue;
    }
    // The only non-ASCII characters whose simple case folding reaches an
    // ASCII letter: U+212A KELVIN SIGN (E2 84 AA) and U+017F LONG S (C5 BF).
    if (name.substr(i, 3) == "\xE2\x84\xAA" && want == 'k') {
      i += 3;
    } else if (name.substr(i, 2) == "\xC5\xBF" && want == 's') {
      i += 2;
    } else {
      return false;
    }
  }
  return i == name.size();
}

std::string EncodedText::decoded() const {
  if (verbatim()) return std::string(raw());
  std::string out;
  decodeText(raw(), out);
  return out;
}

bool EncodedText::equals(std::string_view s) const {
  if (verbatim()) return raw() == s;
  return decoded() == s;
}

namespace detail {

void fieldOfAnotherRecord() {}

Result<void> readRecord(const char* data, std::size_t arrived, Arrival* more, const Table& type, Opaque* record) {
  return RecordReader(Scanner(data, arrived, more)).read(type, record);
}

}  // namespace detail

}  // namespace tve::json
