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
// the canonical bytes differ from the document: spans whose tokens are
// written anew (whitespace left out, texts escaped again, numbers rewritten),
// and objects whose members go in another order. Writing copies the document
// range by range through that layout and rewrites the spans' tokens as it
// goes; nothing rewritten is held, so a text that grows sixfold when escaped
// costs no memory beyond its output.
//
// An object written in another order keeps a list of its members (each a
// range of the document) when the list is small beside the object; otherwise
// (objects of many tiny members, or too many members to keep while reading)
// the writer finds and orders its members itself, sorting a bounded run at a
// time and merging the runs. Beside the document the layout so stays below
// its size, whatever the document; the writer adds one output block, or the
// output itself when it is written whole.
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

namespace detail {

// How the layout trades memory for speed. The defaults serve the programs;
// tests set each limit to its ends so that every way of writing an object is
// taken on the same documents.
struct Tuning {
  // Members of the open objects whose keys the reader keeps to put them in
  // order (and the bytes of their decoded keys, for keys with escapes). An
  // object that outgrows them is ordered by the writer.
  std::size_t openMembers = std::size_t{1} << 16;
  std::size_t openKeyBytes = std::size_t{1} << 20;
  // A member list is kept when its bytes are at most this share of the
  // object's own bytes (those not in objects with layouts of their own).
  double listShare = 0.5;
  // Rewritten tokens this close together share one span.
  std::uint32_t spanGap = 64;
  // Members the writer sorts at once when it orders an object itself.
  std::uint32_t runLength = std::uint32_t{1} << 16;
};

}  // namespace detail

// A JSON document read for its canonical form. It refers to the document's
// bytes, which must outlive it; it is built by decodeValueTree, changed by
// removeSignature and written by encodeCanonical.
class jsonValue {
 public:
  // The kind of the root value.
  json::ValueKind kind() const { return root_; }

 private:
  friend struct LayoutAccess;

  // The layout, read and written in canonical.cpp. Every table is in
  // document order.
  struct Layout {
    // Document bytes [at, end) whose tokens are written anew. Spans begin and
    // end between tokens and never overlap.
    struct Span {
      std::uint32_t at;
      std::uint32_t end;
    };
    // An object [start, end) whose members the writer orders itself.
    struct Object {
      std::uint32_t start;
      std::uint32_t end;
    };
    // An object [start, end) written by its member list in members_.
    struct Listed {
      std::uint32_t start;
      std::uint32_t end;
      std::uint32_t list;
    };
    // A member, [start, end) in the document: its key, colon and value. A
    // member list starts with a header whose `start` is the member count.
    struct Member {
      std::uint32_t start;
      std::uint32_t end;
    };

    std::string_view doc_;
    std::vector<Span> spans_;
    std::vector<Object> ordered_;  // objects ordered by the writer
    std::vector<Listed> listed_;
    std::vector<Member> members_;
    std::size_t outputBound_ = 0;  // the canonical form is at most this long
    std::uint32_t runLength_ = 1;
    std::uint32_t rootStart_ = 0;  // where the root value starts
    // The root object's "signature" member: whether there is one, whether it
    // is left out, and the bytes it takes in the output (0: not known).
    bool rootSignature_ = false;
    bool dropSignature_ = false;
    std::size_t signatureBytes_ = 0;
    // When the root object has a member list: the list, and there its
    // signature member (0: none).
    bool rootListed_ = false;
    std::uint32_t rootList_ = 0;
    std::uint32_t signature_ = 0;
  };
  Layout l_;
  json::ValueKind root_ = json::ValueKind::Null;
};

// Reads one JSON document (which must outlive the result). Syntax errors
// come from the scanner ("json: syntax error at byte N: ..."); a number out
// of range fails the whole reading ("json: number 1e400 out of range").
// Duplicate keys: the last occurrence wins, replacing the earlier value
// entirely. A document beyond 4 GiB fails too ("canonical form: ...").
Result<jsonValue> decodeValueTree(std::string_view bytes);
// A text about to be destroyed cannot be read: the result would outlive it.
Result<jsonValue> decodeValueTree(std::string&& bytes) = delete;
inline Result<jsonValue> decodeValueTree(const char* bytes) { return decodeValueTree(std::string_view(bytes)); }

namespace detail {
// The same with the limits given.
Result<jsonValue> decodeValueTree(std::string_view bytes, const Tuning& tuning);
Result<jsonValue> decodeValueTree(std::string&& bytes, const Tuning& tuning) = delete;
}  // namespace detail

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
