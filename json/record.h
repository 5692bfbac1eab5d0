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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/scanner.h"

namespace tve::json {

inline constexpr std::size_t maxListElements = 1'000'000;

// TextRef is a text field kept undecoded (textRef below); in messages it is a
// text like any other.
enum class FieldKind { Text, TextRef, Integer, DateTime, List };

// A text as it stands in the document: its bytes between the quotes, checked
// by the scanner, decoded only when asked. Reading a page this way copies
// nothing per entry; the document must outlive the record.
class textRef {
 public:
  textRef() = default;
  textRef(std::string_view raw, bool verbatim)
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

struct RecordType;

struct Field {
  std::string_view member;  // JSON member name
  std::string_view label;   // the field's name in messages
  FieldKind kind;
  void* (*access)(void* record);  // the field inside a record
  // Lists only: the element record and the list's operations.
  const RecordType* element = nullptr;
  std::size_t (*size)(const void* list) = nullptr;
  void (*resize)(void* list, std::size_t n) = nullptr;
  void* (*at)(void* list, std::size_t i) = nullptr;
};

// Member names within one table are distinct.
struct RecordType {
  std::string_view name;
  std::span<const Field> fields;
};

// Reads document into record, which the caller gives fresh (every field
// empty). On failure only the error may be used.
Result<void> readRecord(std::string_view document, const RecordType& type, void* record);
// The same for a document still arriving (see Scanner; more == nullptr: the
// whole document is there); the result is the same as for the whole document.
Result<void> readRecord(const char* data, std::size_t arrived, Arrival* more, const RecordType& type, void* record);

namespace detail {
template <auto M>
struct MemberOf;
template <class C, class T, T C::* M>
struct MemberOf<M> {
  using Record = C;
  using Type = T;
  static void* access(void* r) { return &(static_cast<C*>(r)->*M); }
};
}  // namespace detail

// Table entries: textField<&logEntry::Kind>("kind", "Kind"), ...
template <auto M>
constexpr Field textField(std::string_view member, std::string_view label) {
  return Field{member, label, FieldKind::Text, &detail::MemberOf<M>::access};
}
template <auto M>
constexpr Field textRefField(std::string_view member, std::string_view label) {
  return Field{member, label, FieldKind::TextRef, &detail::MemberOf<M>::access};
}
template <auto M>
constexpr Field integerField(std::string_view member, std::string_view label) {
  return Field{member, label, FieldKind::Integer, &detail::MemberOf<M>::access};
}
template <auto M>
constexpr Field dateTimeField(std::string_view member, std::string_view label) {
  return Field{member, label, FieldKind::DateTime, &detail::MemberOf<M>::access};
}
template <auto M>
constexpr Field listField(std::string_view member, std::string_view label, const RecordType& element) {
  using List = typename detail::MemberOf<M>::Type;
  return Field{member,
               label,
               FieldKind::List,
               &detail::MemberOf<M>::access,
               &element,
               [](const void* l) { return static_cast<const List*>(l)->size(); },
               [](void* l, std::size_t n) { static_cast<List*>(l)->resize(n); },
               [](void* l, std::size_t i) -> void* { return &(*static_cast<List*>(l))[i]; }};
}

// Whether a decoded member name matches a field's name under simple case
// folding (field names are ASCII).
bool foldEquals(std::string_view name, std::string_view fieldName);

}  // namespace tve::json
