#pragma once
// The canonical form of evidence: the document read as a generic value tree,
// its top-level "signature" member taken out, written back with no
// whitespace, members in ascending order of their keys' UTF-8 bytes, texts
// escaped by one fixed table and numbers in their shortest round-trip form.
// Signers must produce these bytes exactly, so every rule here is byte-exact.
//
// Trees may be 10000 levels deep and hundreds of megabytes large: reading,
// writing and destroying a tree use explicit stacks, never recursion.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tve::canonical {

// One node of the generic value tree. Move-only; a tree owns its children.
class jsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Number, Text, Array, Object };
  struct Member;
  using Array = std::vector<jsonValue>;
  // Each key at most once in a tree from decodeValueTree, which also leaves
  // the members in ascending key order (the writer orders them regardless).
  using Object = std::vector<Member>;

  jsonValue() noexcept {}  // null
  static jsonValue makeBoolean(bool b);
  static jsonValue makeNumber(double x);
  static jsonValue makeText(std::string text);  // UTF-8
  static jsonValue makeArray(Array elements = {});
  // Two overloads, not a default argument: Member is still incomplete here.
  static jsonValue makeObject();
  static jsonValue makeObject(Object members);

  jsonValue(jsonValue&& other) noexcept;
  jsonValue& operator=(jsonValue&& other) noexcept;
  jsonValue(const jsonValue&) = delete;
  jsonValue& operator=(const jsonValue&) = delete;
  ~jsonValue();

  Kind kind() const { return kind_; }
  bool boolean() const { return boolean_; }
  double number() const { return number_; }
  // For a text, array or object; calling them on another kind is an error.
  const std::string& text() const { return *text_; }
  const Array& array() const { return *array_; }
  Array& array() { return *array_; }
  const Object& object() const { return *object_; }
  Object& object() { return *object_; }

  // In an object: the value of the member whose key is exactly these bytes
  // (the last such member), or nullptr.
  const jsonValue* find(std::string_view key) const;
  // In an object: removes every member whose key is exactly these bytes;
  // whether there was one.
  bool erase(std::string_view key);

 private:
  void take(jsonValue& other) noexcept;
  void release() noexcept;

  Kind kind_ = Kind::Null;
  union {
    bool boolean_;
    double number_ = 0;
    std::string* text_;
    Array* array_;
    Object* object_;
  };
};

struct jsonValue::Member {
  std::string key;  // decoded, UTF-8
  jsonValue value;
};

// Reads one JSON document into a tree. Syntax errors come from the scanner
// ("json: syntax error at byte N: ..."); a number out of range fails the whole
// reading ("json: number 1e400 out of range"). Duplicate keys: the last
// occurrence wins, replacing the earlier value entirely.
Result<jsonValue> decodeValueTree(std::string_view bytes);

// The canonical bytes of a tree. Object members go in ascending order of
// their keys' bytes (unsigned); should a hand-built object hold a key twice,
// the later member is written.
std::string encodeCanonical(const jsonValue& value);

// Removes the member "signature" (exactly those nine bytes) from a root
// object; members of that name deeper down, or spelled in another case, stay.
// Whether one was removed. A root of another kind is left as it is.
bool removeSignature(jsonValue& root);

// The bytes a signer signs: eatBytes read, their top-level "signature" member
// removed, written canonically.
Result<std::string> canonicalWithoutSignature(std::string_view eatBytes);

// Whether sig is a valid Ed25519 signature by pkBytes over the canonical form
// of eatBytes without its top-level "signature" member. False when the
// document cannot be read.
bool verifyCanonical(std::string_view eatBytes, std::string_view pkBytes, std::string_view sig);

}  // namespace tve::canonical
