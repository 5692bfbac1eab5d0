#pragma once
// The record reader: one set of rules for every fixed record the program
// reads (the evidence, a log page and its entries, the key listing), driven by
// a table of fields per record.
//
// - A member matches a field by its decoded name, exactly first, else under
//   simple case folding (NONCE and Nonce match "nonce"; U+212A KELVIN SIGN
//   matches k, U+017F LONG S matches s). Other members are skipped.
// - A repeated member is read again over what the earlier one set; a repeated
//   list is read over the earlier list element by element and ends with the
//   later length.
// - null leaves a text, integer or date-time field as it was and empties a
//   list; a null list element leaves that element as it was (empty when new).
// - A value of the wrong type fails the read, but reading runs on to the end
//   and the first such failure is the one reported. A bad date-time ends the
//   reading at once and is reported even over an earlier type failure. A
//   syntax error anywhere in the document is reported over both.
// - A list holds at most maxListElements elements: a document that only has
//   to be a few bytes per element cannot make the program hold hundreds of
//   bytes per element without end. One more ends the reading like a bad
//   date-time: "json: more than 1000000 elements in logPage.Entries".

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codec/rfc3339.h"
#include "json/scanner.h"

namespace tve::json {

inline constexpr std::size_t maxListElements = 1'000'000;

// EncodedText is a text field kept as it stands (the class below); in
// messages it is a text like any other.
enum class FieldKind { Text, EncodedText, Integer, DateTime, List };

// A text as it stands in the document: its bytes between the quotes, checked
// by the scanner, decoded only when asked. Reading a page this way copies
// nothing per entry; the document must outlive the record.
class EncodedText {
 public:
  EncodedText() = default;
  EncodedText(std::string_view raw, bool verbatim)
      : data_(raw.data()), sizeAndFlag_(raw.size() | (verbatim ? 0 : decodeFlag)) {}

  std::string_view raw() const { return {data_, sizeAndFlag_ & ~decodeFlag}; }
  // Whether decoding gives raw() unchanged (no escape, no byte replaced).
  bool verbatim() const { return (sizeAndFlag_ & decodeFlag) == 0; }
  std::string decoded() const;
  // Whether the decoded text equals s byte for byte.
  bool equals(std::string_view s) const;

 private:
  // Sixteen bytes a text: the flag rides in the top bit of the length.
  static constexpr std::size_t decodeFlag = ~(~std::size_t{0} >> 1);
  const char* data_ = nullptr;
  std::size_t sizeAndFlag_ = 0;
};

namespace detail {

// A record, or a field inside one, as the reader's tables hand it around: a
// handle that no pointer turns into by itself, made and undone only by the
// typed entries below.
struct Opaque;
template <class T>
Opaque* erase(T* p) {
  return reinterpret_cast<Opaque*>(p);
}
template <class T>
T* restore(Opaque* p) {
  return reinterpret_cast<T*>(p);
}
template <class T>
const T* restore(const Opaque* p) {
  return reinterpret_cast<const T*>(p);
}

// One address per record type, by which a table knows its fields' record.
template <class C>
inline constexpr char recordTag = 0;

struct Table;

}  // namespace detail

struct Field {
  std::string_view member;  // JSON member name
  std::string_view label;   // the field's name in messages
  FieldKind kind;
  detail::Opaque* (*access)(detail::Opaque* record);  // the field inside a record
  const char* owner;                                 // the record's recordTag
  // Lists only: the element record and the list's operations.
  const detail::Table* element = nullptr;
  std::size_t (*size)(const detail::Opaque* list) = nullptr;
  void (*resize)(detail::Opaque* list, std::size_t n) = nullptr;
  detail::Opaque* (*at)(detail::Opaque* list, std::size_t i) = nullptr;
};

namespace detail {

// A record's table without its C++ type, as the reader walks it. Member
// names within one table are distinct.
struct Table {
  std::string_view name;
  std::span<const Field> fields;
};

// Called only where a table holds a field of another record: no constant
// expression, so such a table does not compile.
void fieldOfAnotherRecord();

}  // namespace detail

// The table of record R: its name in messages and its fields, each a member
// of R (checked as the table is built, at compile time).
template <class R>
class RecordType {
 public:
  consteval RecordType(std::string_view name, std::span<const Field> fields) : table_{name, fields} {
    for (const Field& f : fields) {
      if (f.owner != &detail::recordTag<R>) detail::fieldOfAnotherRecord();
    }
  }
  constexpr const detail::Table& table() const { return table_; }
  constexpr std::string_view name() const { return table_.name; }

 private:
  detail::Table table_;
};

namespace detail {
Result<void> readRecord(const char* data, std::size_t arrived, Arrival* more, const Table& type, Opaque* record);
}  // namespace detail

// Reads document into record, which the caller gives fresh (every field
// empty). On failure only the error may be used.
template <class R>
Result<void> readRecord(std::string_view document, const RecordType<R>& type, R* record) {
  return detail::readRecord(document.data(), document.size(), nullptr, type.table(), detail::erase(record));
}
// The same for a document still arriving (see Scanner; more == nullptr: the
// whole document is there); the result is the same as for the whole document.
template <class R>
Result<void> readRecord(const char* data, std::size_t arrived, Arrival* more, const RecordType<R>& type, R* record) {
  return detail::readRecord(data, arrived, more, type.table(), detail::erase(record));
}

namespace detail {
template <auto M>
struct MemberOf;
template <class C, class T, T C::* M>
struct MemberOf<M> {
  using Record = C;
  using Type = T;
  static Opaque* access(Opaque* r) { return erase(&(restore<C>(r)->*M)); }
  static constexpr const char* owner = &recordTag<C>;
};

template <auto M, class T>
constexpr Field plainField(std::string_view member, std::string_view label, FieldKind kind) {
  static_assert(std::is_same_v<typename MemberOf<M>::Type, T>, "the member's type does not fit the field's kind");
  return Field{member, label, kind, &MemberOf<M>::access, MemberOf<M>::owner};
}
}  // namespace detail

// Table entries: textField<&LogEntry::kind>("kind", "Kind"), ...
template <auto M>
constexpr Field textField(std::string_view member, std::string_view label) {
  return detail::plainField<M, std::string>(member, label, FieldKind::Text);
}
template <auto M>
constexpr Field encodedTextField(std::string_view member, std::string_view label) {
  return detail::plainField<M, EncodedText>(member, label, FieldKind::EncodedText);
}
template <auto M>
constexpr Field integerField(std::string_view member, std::string_view label) {
  return detail::plainField<M, std::int64_t>(member, label, FieldKind::Integer);
}
template <auto M>
constexpr Field dateTimeField(std::string_view member, std::string_view label) {
  return detail::plainField<M, codec::DateTime>(member, label, FieldKind::DateTime);
}
template <auto M, class E>
constexpr Field listField(std::string_view member, std::string_view label, const RecordType<E>& element) {
  using List = typename detail::MemberOf<M>::Type;
  static_assert(std::is_same_v<typename List::value_type, E>, "the list's elements are not the element record");
  return Field{member,
               label,
               FieldKind::List,
               &detail::MemberOf<M>::access,
               detail::MemberOf<M>::owner,
               &element.table(),
               [](const detail::Opaque* l) { return detail::restore<List>(l)->size(); },
               [](detail::Opaque* l, std::size_t n) { detail::restore<List>(l)->resize(n); },
               [](detail::Opaque* l, std::size_t i) { return detail::erase(&(*detail::restore<List>(l))[i]); }};
}

// Whether a decoded member name matches a field's name under simple case
// folding (field names are ASCII).
bool foldEquals(std::string_view name, std::string_view fieldName);

}  // namespace tve::json
