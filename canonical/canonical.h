#pragma once
// The canonical form of evidence: the document read as a generic value, its
// top-level "signature" member taken out, written back with no whitespace,
// members in ascending order of their keys' UTF-8 bytes, texts escaped by one
// fixed table and numbers in their shortest round-trip form. Signers must
// produce these bytes exactly, so every rule here is byte-exact.
//
// Most of a document's canonical bytes are its own bytes: a text with nothing
// to decode or escape, a number already in its shortest form, punctuation.
// So the document is read once into a compact layout that records only where
// the canonical bytes differ from the document: whitespace to leave out,
// texts and numbers held in their canonical bytes, and objects whose members
// go in another order (each member a range of the document). Writing copies
// the document range by range through that layout, in large blocks.
//
// Documents may be 10000 levels deep and up to 4 GiB large: reading and
// writing use explicit stacks, never recursion.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/scanner.h"

namespace tve::canonical {

// A JSON document read for its canonical form. It refers to the document's
// bytes, which must outlive it; it is built by decodeValueTree, changed by
// removeSignature and written by encodeCanonical.
class jsonValue {
 public:
  // The kind of the root value.
  json::ValueKind kind() const { return root_; }

 private:
  friend struct LayoutAccess;

  // The layout, read and written in canonical.cpp.
  struct Layout {
    // Where the canonical bytes depart from the document, in document order:
    // `skip` bytes at `at` are replaced by `size` bytes of the arena at `from`
    // (whitespace: none). An object whose members go in another order is one
    // edit over the whole object, with `size` reorderMark and `from` the index
    // of its member list in members_.
    struct Edit {
      std::uint32_t at;
      std::uint32_t skip;
      std::uint32_t from;
      std::uint32_t size;
    };
    // One member of an object written in another order: its key and value,
    // [start, end) in the document. A member list starts with a header:
    // `start` is the member count, `end` the index of the first edit after
    // the object.
    struct Member {
      std::uint32_t start;
      std::uint32_t end;
    };

    std::string_view doc_;
    std::vector<Edit> edits_;
    std::vector<Member> members_;
    std::string arena_;  // canonical bytes of rewritten texts (with their quotes) and numbers
    std::size_t outputBound_ = 0;  // the canonical form is at most this long
    std::uint32_t rootList_ = 0;   // the root object's member list in members_, when written in order of keys
    std::uint32_t signature_ = 0;  // there, the root's "signature" member (0: none)
  };
  Layout l_;
  json::ValueKind root_ = json::ValueKind::Null;
};

// Reads one JSON document (which must outlive the result). Syntax errors
// come from the scanner ("json: syntax error at byte N: ..."); a number out
// of range fails the whole reading ("json: number 1e400 out of range").
// Duplicate keys: the last occurrence wins, replacing the earlier value
// entirely. A document beyond 4 GiB, or whose rewritten texts pass 4 GiB,
// fails too ("canonical form: ...").
Result<jsonValue> decodeValueTree(std::string_view bytes);
// A text about to be destroyed cannot be read: the result would outlive it.
Result<jsonValue> decodeValueTree(std::string&& bytes) = delete;
inline Result<jsonValue> decodeValueTree(const char* bytes) { return decodeValueTree(std::string_view(bytes)); }

// Removes the member "signature" (exactly those nine bytes, after decoding)
// from a root object; members of that name deeper down, or spelled in
// another case, stay. Whether one was removed. A root of another kind is left
// as it is.
bool removeSignature(jsonValue& root);

// The canonical bytes of a document.
std::string encodeCanonical(const jsonValue& value);

// The same handed to `write` in blocks of `blockSize` bytes (the last one
// shorter), for output that is streamed as it is made. Stops at the first
// block that `write` refuses; whether all were written.
bool encodeCanonical(const jsonValue& value, const std::function<bool(std::string_view)>& write,
                     std::size_t blockSize = std::size_t{1} << 20);

// One text (well-formed UTF-8) in quotes, escaped as the canonical form
// escapes texts: for other JSON that should read the same way.
std::string encodeCanonicalText(std::string_view text);

// Whether sig is a valid Ed25519 signature by pkBytes over the canonical form
// of eatBytes without its top-level "signature" member. False when the
// document cannot be read (a number out of range, or not enough memory).
bool verifyCanonical(std::string_view eatBytes, std::string_view pkBytes, std::string_view sig);

}  // namespace tve::canonical
