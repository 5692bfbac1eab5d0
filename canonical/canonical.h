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
// the canonical bytes differ from the document: spans of tokens that are
// written otherwise (whitespace left out, texts escaped again, numbers
// rewritten), and objects whose members go in another order. Writing copies
// the document range by range through that layout.
//
// The layout is held beside the document and, in the verifier, beside the
// whole output, so it is bounded by the document whatever the document: what
// it must hold (the spans, objects to order) is charged as it is read, and
// what only saves time is taken while everything stays within a share of the
// bytes read so far. Saving time: a span's canonical bytes kept in an arena
// (else its tokens are written anew from the document), and an object's
// member list, each member a range of the document (else the writer finds
// and orders the members itself, a bounded run at a time, merging the runs).
// A text that grows sixfold when escaped so costs its output and no more.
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
#include "base/page_array.h"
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
  // Whether objects written in another order may keep member lists.
  bool lists = true;
  // Rewritten tokens this close together share one span.
  std::uint32_t spanGap = 96;
  // The layout takes what only saves time while it holds at most this share
  // of the document's bytes read so far, plus the slack.
  double layoutShare = 0.9;
  std::size_t layoutSlack = std::size_t{1} << 20;
  // A span starts keeping arena bytes only with this much room left, so that
  // a budget near its end does not take bytes and give them up token by token.
  std::size_t arenaRoom = 4096;
  // Members the writer sorts at once when it orders an object itself.
  std::uint32_t runLength = std::uint32_t{1} << 16;
  // Reading in parts: the document is cut into pieces of `piece` bytes (0:
  // not cut), and an array that stays open over a whole piece is read a
  // stretch of its elements at a time by up to `threads` threads, each
  // stretch into a layout of its own; streamed writing writes them so too.
  // With one thread the stretches are read one after the other.
  unsigned threads = 1;
  std::size_t piece = 0;
};

}  // namespace detail

// A JSON document's canonical form as a layout of edits over the document's
// bytes, which must outlive it. They may change under it (a mapped file
// rewritten meanwhile): the writing still ends and stays within them and
// within its bound, its output then of no account. It is built by readEditLayout, changed by
// removeSignature and written by encodeCanonical.
class EditLayout {
 public:
  // The kind of the root value.
  json::ValueKind kind() const { return root_; }

 private:
  friend struct LayoutAccess;

  // The layout, read and written in canonical.cpp. Every table is in
  // document order.
  struct Layout {
    // Document bytes [at, end) whose tokens are written otherwise: as the
    // arena's bytes from `from` up to the next span's `from`, or when there
    // are none, anew. Spans begin and end between tokens and never overlap.
    struct Span {
      std::uint32_t at;
      std::uint32_t end;
      std::uint32_t from;
    };
    // An object [start, end) whose members the writer orders itself.
    struct Object {
      std::uint32_t start;
      std::uint32_t end;
    };
    // An object [start, end) written by its member list, at `list` in members_.
    struct Listed {
      std::uint32_t start;
      std::uint32_t end;
      std::uint32_t list;
    };
    // A member, [start, end) in the document: its key, colon and value.
    struct Member {
      std::uint32_t start;
      std::uint32_t end;
    };
    // Member lists in members_: a header word, the member count, with
    // wideList set when each member takes two words (its start and end in the
    // document); else each takes one, its start and end as 16-bit offsets from
    // the object's start, for an object shorter than 64 KiB (most are).
    static constexpr std::uint32_t wideList = 0x80000000;
    static constexpr std::uint32_t narrowObject = 0xFFFF;
    // Elements of an array [start, end) read in parts: parts_[first, first +
    // count), one after the other, each with its own tables over its own
    // range of the document.
    struct Region {
      std::uint32_t start;
      std::uint32_t end;
      std::uint32_t first;
      std::uint32_t count;
    };

    std::string_view doc_;
    PageArray<Span> spans_;
    PageArray<char> arena_;
    PageArray<Object> ordered_;  // objects ordered by the writer
    PageArray<Listed> listed_;
    PageArray<std::uint32_t> members_;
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
    // The regions read in parts, in document order, and the parts; a part's
    // range is [partAt_, partEnd_) and its outputBound_ that range's.
    std::vector<Region> regions_;
    std::vector<Layout> parts_;
    std::uint32_t partAt_ = 0;
    std::uint32_t partEnd_ = 0;
    unsigned threads_ = 1;  // the streamed writing's
  };
  Layout l_;
  json::ValueKind root_ = json::ValueKind::Null;
};

// Reads one JSON document (which must outlive the result). Syntax errors
// come from the scanner ("json: syntax error at byte N: ..."); a number out
// of range fails the whole reading ("json: number 1e400 out of range").
// Duplicate keys: the last occurrence wins, replacing the earlier value
// entirely. A document beyond 4 GiB fails too ("canonical form: ...").
Result<EditLayout> readEditLayout(std::string_view bytes);
// A text about to be destroyed cannot be read: the result would outlive it.
Result<EditLayout> readEditLayout(std::string&& bytes) = delete;
inline Result<EditLayout> readEditLayout(const char* bytes) { return readEditLayout(std::string_view(bytes)); }
// The same with up to `threads` threads, the caller's among them: the large
// arrays of a large document are read, and written by the streamed
// encodeCanonical, a stretch of their elements per thread. The same bytes
// and the same errors as with one.
Result<EditLayout> readEditLayout(std::string_view bytes, unsigned threads);
Result<EditLayout> readEditLayout(std::string&& bytes, unsigned threads) = delete;

namespace detail {
// The same with the limits given.
Result<EditLayout> readEditLayout(std::string_view bytes, const Tuning& tuning);
Result<EditLayout> readEditLayout(std::string&& bytes, const Tuning& tuning) = delete;
// How many parts the layout's arrays were read in.
std::size_t partsRead(const EditLayout& layout);
}  // namespace detail

// Removes the member "signature" (exactly those nine bytes, after decoding)
// from a root object; members of that name deeper down, or spelled in
// another case, stay. Whether one was removed. A root of another kind is left
// as it is.
bool removeSignature(EditLayout& root);

// The canonical bytes of a document.
std::string encodeCanonical(const EditLayout& value);

// The same handed to `write` in blocks of `blockSize` bytes (the last one
// shorter), for output that is streamed as it is made. Stops at the first
// block that `write` refuses; whether all were written.
bool encodeCanonical(const EditLayout& value, const std::function<bool(std::string_view)>& write,
                     std::size_t blockSize = std::size_t{1} << 20);

// What a signer signs when not the evidence's own bytes: the canonical form
// of eatBytes without its top-level "signature" member (the checking of the
// signature is the caller's). Fails as readEditLayout does, and with kind
// outOfMemory when the bytes cannot be held; the layout is gone before the
// result is handed back.
Result<std::string> canonicalWithoutSignature(std::string_view eatBytes);

}  // namespace tve::canonical
