#pragma once
// What must hold for any input to each reader of outside input. The fuzz
// targets (fuzz/target.cpp) run these checks on what libFuzzer makes up; the
// unit tests run them on the seed corpora and on every input that once broke
// one (tests/data/fuzz-regressions/<target>/).
//
// A check returns an empty text when the property holds, else a description
// of what went wrong. Checks never throw on their own account.

#include <algorithm>
#include <charconv>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "canonical/canonical.h"
#include "canonical/number.h"
#include "cmd/common/evidence.h"
#include "cmd/tavrel-verify-eat/options.h"
#include "codec/base64.h"
#include "codec/hex.h"
#include "codec/rfc3339.h"
#include "fuzz/reference_canonical.h"
#include "http/url.h"
#include "json/record.h"
#include "tests/support/log_page.h"
#include "json/scanner.h"
#include "translog/translog.h"

namespace tve::fuzz {

// ---------------------------------------------------------------------------
// Small references, written independently of the code they check.

// Well-formed UTF-8: no stray continuation bytes, no truncated or over-long
// sequences, no encoded surrogates, nothing above U+10FFFF.
inline bool wellFormedUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t more;
    std::uint32_t cp, least;
    if ((b & 0xE0) == 0xC0) {
      more = 1, cp = b & 0x1Fu, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      more = 2, cp = b & 0x0Fu, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      more = 3, cp = b & 0x07u, least = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3Fu);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

// The scanner's verdict on a whole document: empty when it is well-formed,
// else the syntax error's text.
inline std::string syntaxError(std::string_view doc) {
  json::Scanner sc(doc);
  sc.skipValue();
  if (sc.finish()) return {};
  return sc.error().text;
}

// Standard Base64 with padding.
inline std::string referenceEncodeBase64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = 0;
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

// The decoder's rule stated plainly: with every CR and LF taken out, the text
// is whole groups of four symbols, of which only the last may end in "=" or
// "=="; the bits that carry no data are ignored.
inline std::optional<std::string> referenceDecodeBase64(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  if (s.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    std::size_t pad = 0;
    if (i + 4 == s.size() && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = k < 4 - pad ? value(s[i + k]) : 0;
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    for (std::size_t k = 0; k < 3 - pad; ++k) out += static_cast<char>(v >> (16 - 8 * k));
  }
  return out;
}

// A double read by the C library (correctly rounded), or nullopt when its
// magnitude rounds beyond the largest finite double.
inline std::optional<double> libraryReadNumber(std::string_view text) {
  const std::string s(text);
  const double x = std::strtod(s.c_str(), nullptr);
  if (std::isinf(x)) return std::nullopt;
  return x;
}

inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------------------
// JSON documents

namespace detail {

// The program's canonical bytes of a document, its top-level "signature"
// member removed when asked (what the driver's check verifies).
inline Result<std::string> programCanonical(std::string_view doc, bool withoutSignature) {
  if (withoutSignature) return canonical::canonicalWithoutSignature(doc);
  auto v = canonical::readEditLayout(doc);
  if (!v) return std::unexpected(v.error());
  return canonical::encodeCanonical(*v);
}

// The number texts of a well-formed document, in document order.
inline std::vector<std::string_view> numberTexts(std::string_view doc) {
  std::vector<std::string_view> numbers;
  json::Scanner sc(doc);
  std::vector<std::pair<bool, bool>> open;  // per container: is an object, first
  std::string_view key;
  for (;;) {
    switch (sc.peek()) {
      case json::ValueKind::Invalid: return numbers;
      case json::ValueKind::Object: {
        if (!sc.beginObject()) return numbers;
        open.push_back({true, true});
        break;
      }
      case json::ValueKind::Array:
        if (!sc.beginArray()) return numbers;
        open.push_back({false, true});
        break;
      case json::ValueKind::String: {
        std::string_view raw;
        if (!sc.readStringRaw(raw)) return numbers;
        break;
      }
      case json::ValueKind::Number: {
        std::string_view text;
        if (!sc.readNumber(text)) return numbers;
        numbers.push_back(text);
        break;
      }
      default:
        if (!sc.readLiteral()) return numbers;
        break;
    }
    // A value is done (or a container just opened): move on to the next
    // member or element, closing the containers that end here.
    for (;;) {
      if (open.empty()) return numbers;
      auto& [isObject, first] = open.back();
      const bool more = isObject ? sc.nextMember(first, key) : sc.nextElement(first);
      if (sc.failed()) return numbers;
      if (more) break;
      open.pop_back();
    }
  }
}

// Every number of a tree, without recursion.
inline std::vector<double> treeNumbers(const reference::Value& root) {
  std::vector<double> numbers;
  std::vector<const reference::Value*> pending{&root};
  while (!pending.empty()) {
    const reference::Value* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      case reference::Value::Kind::Number: numbers.push_back(v->number()); break;
      case reference::Value::Kind::Array:
        for (const auto& e : v->array()) pending.push_back(&e);
        break;
      case reference::Value::Kind::Object:
        for (const auto& m : v->object()) pending.push_back(&m.value);
        break;
      default: break;
    }
  }
  return numbers;
}

// A record reader's verdict against the scanner's: a document with a syntax
// error fails with exactly that error; a well-formed one never fails with a
// syntax error.
inline std::string agreesWithSyntax(std::string_view doc, const std::string* readError) {
  const std::string syntax = syntaxError(doc);
  if (!syntax.empty()) {
    if (readError == nullptr) return "read succeeded on a document with a syntax error: " + syntax;
    if (*readError != syntax) return "read failed with \"" + *readError + "\" instead of \"" + syntax + "\"";
    return {};
  }
  if (readError != nullptr && readError->starts_with("json: syntax error")) {
    return "read reported a syntax error in a well-formed document: " + *readError;
  }
  return {};
}

inline std::string checkDateTime(const codec::DateTime& t) {
  if (t.nanos < 0 || t.nanos > 999'999'999) return cat("date-time with ", t.nanos, " nanoseconds");
  if (std::abs(t.offsetSeconds) > 25 * 3600) return cat("date-time with an offset of ", t.offsetSeconds, " s");
  return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Records against the reference's value tree. Where a member of a record occurs once in
// its object (no other key equal to it under case folding), the record holds
// what the tree holds for it: the same decoded text, the same integer, the
// same list length. Repeated members, which the tree keeps only the last of,
// are left out of the comparison.

// A decoded member name matches a field's (ASCII) name exactly or under
// simple case folding: ASCII letters, and KELVIN SIGN and LONG S for k and s.
inline bool referenceFoldEquals(std::string_view name, std::string_view field) {
  std::string folded;
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i, 3) == "\xE2\x84\xAA") {
      folded += 'k';
      i += 3;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      folded += 's';
      i += 2;
    } else {
      char c = name[i++];
      folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return folded == field;
}

namespace detail {

using Tree = reference::Value;

// The value of the only member of obj that matches the field, or nullptr.
inline const Tree* soleMember(const Tree& obj, std::string_view field) {
  const Tree* found = nullptr;
  int matches = 0;
  for (const Tree::Member& m : obj.object()) {
    if (referenceFoldEquals(m.key, field)) {
      found = &m.value;
      ++matches;
    }
  }
  return matches == 1 ? found : nullptr;
}

inline std::string sameText(const std::string& got, const Tree& obj, std::string_view field) {
  const Tree* v = soleMember(obj, field);
  if (v != nullptr && v->kind() == Tree::Kind::Text && v->text() != got) {
    return cat("field ", field, " read as other text than the document holds");
  }
  return {};
}

inline std::string sameInteger(std::int64_t got, const Tree& obj, std::string_view field) {
  const Tree* v = soleMember(obj, field);
  // The tree's doubles hold integers exactly up to 2^53.
  if (v != nullptr && v->kind() == Tree::Kind::Number && std::fabs(v->number()) <= 9007199254740992.0 &&
      static_cast<double>(got) != v->number()) {
    return cat("field ", field, " read as ", got, ", other than the document's number");
  }
  return {};
}

// The list member's array in the tree, when it is the sole match and an array.
inline const Tree::Array* soleArray(const Tree& obj, std::string_view field) {
  const Tree* v = soleMember(obj, field);
  return v != nullptr && v->kind() == Tree::Kind::Array ? &v->array() : nullptr;
}

// The tree of a document whose record was read, when the tree can be built
// (it cannot when a skipped member holds a number out of range).
inline std::optional<Tree> treeOf(std::string_view doc) {
  auto tree = reference::decode(doc);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

inline std::string compareEntry(const translog::LogEntry& e, const Tree& obj) {
  const std::pair<const std::string*, std::string_view> texts[] = {
      {&e.kind, "kind"},
      {&e.tenantId, "tenant_id"},
      {&e.subjectRef, "subject_ref"},
      {&e.payloadHash, "payload_hash"},
      {&e.prevEntryHash, "prev_entry_hash"},
      {&e.thisEntryHash, "this_entry_hash"},
      {&e.signature, "signature"},
      {&e.publicKeyId, "public_key_id"},
  };
  for (const auto& [got, field] : texts) {
    if (std::string p = sameText(*got, obj, field); !p.empty()) return p;
  }
  if (std::string p = sameInteger(e.id, obj, "id"); !p.empty()) return p;
  // The date-time is read from the characters as they stand, which the read
  // allows only without escapes: the decoded text is the same.
  const Tree* t = soleMember(obj, "created_at");
  if (t != nullptr && t->kind() == Tree::Kind::Text) {
    auto expected = codec::parseRfc3339(t->text());
    if (!expected || !(*expected == e.createdAt)) return "created_at read as another time than the document's";
  }
  return {};
}

inline std::string comparePage(const translog::DecodedLogPage& page, std::string_view doc) {
  const std::optional<Tree> tree = treeOf(doc);
  if (!tree) return {};
  if (tree->kind() == Tree::Kind::Null) {
    return page.entries.empty() && page.lastId == 0 ? std::string() : "a null page read as not empty";
  }
  if (tree->kind() != Tree::Kind::Object) return "a page read from a document that is not an object";
  if (std::string p = sameInteger(page.lastId, *tree, "last_id"); !p.empty()) return p;
  const Tree::Array* entries = soleArray(*tree, "entries");
  if (entries == nullptr) return {};
  if (entries->size() != page.entries.size()) {
    return cat("entries read as ", page.entries.size(), " entries from an array of ", entries->size());
  }
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const Tree& obj = (*entries)[i];
    // A null element leaves what an earlier list of the same name put there.
    if (obj.kind() == Tree::Kind::Null) continue;
    if (obj.kind() != Tree::Kind::Object) return "an entry read from a value that is not an object";
    if (std::string p = compareEntry(page.entries[i], obj); !p.empty()) return p;
  }
  return {};
}

// A document that arrives `step` bytes at a time.
class Trickle : public json::Arrival {
 public:
  Trickle(std::size_t total, std::size_t step) : total_(total), step_(step) {}
  std::size_t waitBeyond(std::size_t have) override { return std::min(total_, have + step_); }

 private:
  std::size_t total_, step_;
};

// The page read while it arrives, in steps of a size the document chooses,
// must be the page read whole.
inline std::string compareArriving(std::string_view doc, const Result<translog::DecodedLogPage>& whole) {
  const std::size_t step = 1 + doc.size() % 13;
  Trickle more(doc.size(), step);
  translog::LogPage view;
  auto r = translog::readLogPage(doc.data(), 0, &more, view);
  if (!whole || !r) {
    const std::string a = whole ? "read" : whole.error().text, b = r ? "read" : r.error().text;
    return a == b ? std::string() : cat("read whole: ", a, "; read arriving in steps of ", step, ": ", b);
  }
  if (view.lastId != whole->lastId || view.entries.size() != whole->entries.size()) {
    return cat("the page read arriving in steps of ", step, " differs from the page read whole");
  }
  for (std::size_t i = 0; i < view.entries.size(); ++i) {
    const translog::LogEntry e = translog::decodeEntry(view.entries[i]);
    const translog::LogEntry& w = whole->entries[i];
    if (e.id != w.id || e.kind != w.kind || e.tenantId != w.tenantId || e.subjectRef != w.subjectRef ||
        e.payloadHash != w.payloadHash || e.prevEntryHash != w.prevEntryHash || e.thisEntryHash != w.thisEntryHash ||
        e.signature != w.signature || e.publicKeyId != w.publicKeyId || !(e.createdAt == w.createdAt)) {
      return cat("entry ", i, " read arriving in steps of ", step, " differs from the one read whole");
    }
  }
  return {};
}

}  // namespace detail

// The record reader on a log page.
inline std::string checkLogPage(std::string_view doc) {
  auto page = translog::readLogPage(doc);
  if (std::string p = detail::agreesWithSyntax(doc, page ? nullptr : &page.error().text); !p.empty()) return p;
  if (std::string p = detail::compareArriving(doc, page); !p.empty()) return p;
  if (!page) return {};
  for (const translog::LogEntry& e : page->entries) {
    for (const std::string* text : {&e.kind, &e.tenantId, &e.subjectRef, &e.payloadHash, &e.prevEntryHash,
                                    &e.thisEntryHash, &e.signature, &e.publicKeyId}) {
      if (!wellFormedUtf8(*text)) return "an entry's text field is not well-formed UTF-8";
    }
    if (std::string p = detail::checkDateTime(e.createdAt); !p.empty()) return p;
  }
  return detail::comparePage(*page, doc);
}

// The record reader on a key listing.
inline std::string checkKeyListing(std::string_view doc) {
  auto listing = translog::readKeyListing(doc);
  if (std::string p = detail::agreesWithSyntax(doc, listing ? nullptr : &listing.error().text); !p.empty()) return p;
  if (!listing) return {};
  for (const translog::KeyRecord& k : listing->keys) {
    if (!wellFormedUtf8(k.publicKeyId)) return "a key id is not well-formed UTF-8";
  }
  const std::optional<reference::Value> tree = detail::treeOf(doc);
  if (!tree || tree->kind() != reference::Value::Kind::Object) return {};
  const reference::Value::Array* keys = detail::soleArray(*tree, "keys");
  if (keys == nullptr) return {};
  if (keys->size() != listing->keys.size()) return "keys read with another length than the document's array";
  for (std::size_t i = 0; i < keys->size(); ++i) {
    if ((*keys)[i].kind() != reference::Value::Kind::Object) continue;
    if (std::string p = detail::sameText(listing->keys[i].publicKeyId, (*keys)[i], "public_key_id"); !p.empty()) {
      return p;
    }
  }
  return {};
}

// The driver's evidence record (cmd/common/evidence.h) on evidence. Evidence
// that the driver accepts (read, with a nonce) can fail the canonical reading
// only by a number out of range, and its canonical bytes hold no top-level
// "signature" member.
inline std::string checkEvidence(std::string_view doc) {
  auto read = cli::readEatDocument(doc);
  if (std::string p = detail::agreesWithSyntax(doc, read ? nullptr : &read.error().text); !p.empty()) return p;
  if (!read) return {};
  const cli::EvidenceRecord& eat = *read;
  if (!wellFormedUtf8(eat.nonce) || !wellFormedUtf8(eat.signature)) return "evidence text is not well-formed UTF-8";
  if (const std::optional<reference::Value> tree = detail::treeOf(doc);
      tree && tree->kind() == reference::Value::Kind::Object) {
    if (std::string p = detail::sameText(eat.nonce, *tree, "nonce"); !p.empty()) return p;
    if (std::string p = detail::sameText(eat.signature, *tree, "signature"); !p.empty()) return p;
  }
  if (eat.nonce.empty()) return {};
  auto bytes = detail::programCanonical(doc, true);
  if (!bytes) {
    if (!bytes.error().is(Error::Kind::outOfRange)) {
      return "canonical reading of accepted evidence failed: " + bytes.error().text;
    }
    return {};
  }
  auto tree = reference::decode(*bytes);
  if (!tree) return "canonical bytes do not read back: " + tree.error().text;
  if (tree->kind() != reference::Value::Kind::Object) return "canonical evidence is not an object";
  if (tree->find("signature") != nullptr) return "canonical evidence still has its signature member";
  return {};
}

// The value-tree reader and the canonical writer:
// - the reader's verdict equals the scanner's, except that a number out of
//   range fails a well-formed document (and may be met before a later syntax
//   error);
// - every number text reads as the C library reads it, out of range exactly
//   when the library overflows;
// - the writer writes every document the reader takes, as well-formed UTF-8,
//   each number (given by its shortest round-trip text) in a text that reads
//   back to the same bits;
// - its output reads again and is written again to the same bytes.
inline std::string checkValueTree(std::string_view doc) {
  const std::string syntax = syntaxError(doc);
  auto tree = canonical::readEditLayout(doc);
  if (!tree) {
    const std::string& e = tree.error().text;
    if (tree.error().is(Error::Kind::outOfRange)) {
      // Whether the number really is out of range is checked below, number
      // by number, when the syntax allows.
      if (!syntax.empty()) return {};
    } else if (syntax.empty()) {
      return "value tree refused a well-formed document: " + e;
    } else if (e != syntax) {
      return "value tree failed with \"" + e + "\" instead of \"" + syntax + "\"";
    } else {
      return {};
    }
  } else if (!syntax.empty()) {
    return "value tree accepted a document with a syntax error: " + syntax;
  }

  bool anyOutOfRange = false;
  for (std::string_view text : detail::numberTexts(doc)) {
    const std::optional<double> expected = libraryReadNumber(text);
    auto x = canonical::readNumber(text);
    if (!expected) {
      if (x) return cat("number ", text, " read although it overflows");
      anyOutOfRange = true;
    } else if (!x) {
      return cat("number ", text, " refused: ", x.error().text);
    } else if (!sameBits(*x, *expected)) {
      return cat("number ", text, " read wrongly");
    }
  }
  if (!tree) return anyOutOfRange ? std::string() : "out of range reported with no number out of range";
  if (anyOutOfRange) return "value tree accepted a number out of range";

  const std::string once = canonical::encodeCanonical(*tree);
  if (!wellFormedUtf8(once)) return "canonical bytes are not well-formed UTF-8";
  if (auto ref = reference::decode(doc)) {
    for (double x : detail::treeNumbers(*ref)) {
      char shortest[64];
      const auto r = std::to_chars(shortest, shortest + sizeof shortest, x);
      char written[canonical::maxNumberText];
      auto n = canonical::numberText(std::string_view(shortest, static_cast<std::size_t>(r.ptr - shortest)), written);
      if (!n) return "number " + std::string(shortest, r.ptr) + " not written: " + n.error().text;
      const std::string text(written, *n);
      const std::optional<double> back = libraryReadNumber(text);
      if (!back || !sameBits(*back, x)) return "number written as " + text + " does not read back";
    }
  } else {
    return "the reference refused what the program read: " + ref.error().text;
  }
  auto again = canonical::readEditLayout(once);
  if (!again) return "canonical bytes do not read back: " + again.error().text;
  if (canonical::encodeCanonical(*again) != once) return "canonical bytes are not a fixed point";
  return {};
}

// The ways the layout may take with an object or a span, each forced by a
// setting: the defaults; nothing kept that only saves time (every object
// ordered by the writer a member at a time, in runs of one merged, every
// token written anew); keys kept but no lists (objects ordered by the writer
// in one run), and arena bytes now and then, given up in the middle of
// spans; arena bytes for every span and lists for every object, one span for
// all rewritten tokens; keys given up in the middle of objects, runs of three.
inline std::vector<canonical::detail::Tuning> canonicalTunings() {
  using T = canonical::detail::Tuning;
  std::vector<T> t(7);
  t[1].openMembers = 0, t[1].lists = false, t[1].runLength = 1, t[1].spanGap = 0;
  t[1].layoutShare = 0, t[1].layoutSlack = 0;
  t[2].lists = false, t[2].layoutShare = 0.3, t[2].layoutSlack = 0, t[2].arenaRoom = 0;
  t[3].spanGap = 0xFFFFFFFF, t[3].layoutShare = 1e9;
  t[4].openMembers = 3, t[4].openKeyBytes = 16, t[4].runLength = 3, t[4].spanGap = 1;
  // Arrays read in parts, in tiny pieces, one after the other (so that the
  // fuzzer's runs stay many: the threads themselves have tests of their own),
  // and with the least kept.
  t[5].piece = 5;
  t[6] = t[1], t[6].piece = 11;
  return t;
}

// The program against the reference (reference_canonical.h), byte for byte,
// whichever way the layout takes (canonicalTunings):
// - the same verdict, and on failure the same error text;
// - the same canonical bytes, with and without the top-level "signature"
//   member, and the same kind of root;
// - the bytes streamed in blocks are the bytes written whole.
inline std::string checkCanonical(std::string_view doc) {
  auto ref = reference::decode(doc);
  std::string refWith, refWithout;
  bool refRemoved = false;
  if (ref) {
    refWith = reference::encode(*ref);
    refRemoved = reference::removeSignature(*ref);
    refWithout = reference::encode(*ref);
  }
  for (const canonical::detail::Tuning& tuning : canonicalTunings()) {
    const std::string way = cat(" (openMembers ", tuning.openMembers, ", lists ", tuning.lists ? "yes" : "no",
                                ", runLength ", tuning.runLength,
                                ", spanGap ", tuning.spanGap, ", layoutShare x1000 ",
                                static_cast<long long>(tuning.layoutShare * 1000), ", layoutSlack ", tuning.layoutSlack,
                                ", piece ", tuning.piece, ", threads ", tuning.threads, ")");
    auto ours = canonical::detail::readEditLayout(doc, tuning);
    if (!ref) {
      if (ours) return "the program read a document that the reference refused: " + ref.error().text + way;
      if (ours.error().text != ref.error().text) {
        return "the program failed with \"" + ours.error().text + "\", the reference with \"" + ref.error().text + "\"";
      }
      continue;
    }
    if (!ours) return "the program refused a document that the reference read: " + ours.error().text + way;
    const auto kinds = std::array{reference::Value::Kind::Object, reference::Value::Kind::Array, reference::Value::Kind::Text,
                                  reference::Value::Kind::Number, reference::Value::Kind::Boolean,
                                  reference::Value::Kind::Boolean, reference::Value::Kind::Null};
    if (ours->kind() == json::ValueKind::Invalid || kinds[static_cast<std::size_t>(ours->kind())] != ref->kind()) {
      return "the program took the root for another kind" + way;
    }
    if (canonical::encodeCanonical(*ours) != refWith) return "canonical bytes differ from the reference's" + way;
    const bool removed = canonical::removeSignature(*ours);
    if (removed != refRemoved) return "the program and the reference disagree on the signature member" + way;
    const std::string whole = canonical::encodeCanonical(*ours);
    if (whole != refWithout) return "canonical bytes without the signature differ from the reference's" + way;
    std::string streamed;
    const std::size_t block = 64 + doc.size() % 61;
    const bool all = canonical::encodeCanonical(*ours, [&](std::string_view b) {
      if (b.size() > block || (b.size() < block && streamed.size() + b.size() != whole.size())) return false;
      streamed.append(b);
      return true;
    }, block);
    if (!all || streamed != whole) return "the canonical bytes streamed in blocks differ from those written whole" + way;
  }
  return {};
}

// ---------------------------------------------------------------------------
// The option parser, the input split into arguments at NUL bytes.

inline std::vector<std::string> splitArguments(std::string_view data) {
  std::vector<std::string> args;
  if (data.empty()) return args;
  for (;;) {
    const std::size_t nul = data.find('\0');
    args.emplace_back(data.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    data.remove_prefix(nul + 1);
  }
}

// A stop writes the help listing last (status 0: only it; 2: one message line
// before it). On success the positional arguments are the arguments from the
// first one that ended the options: nothing option-like, unless "--" came
// before it.
inline std::string checkOptions(std::string_view data) {
  const std::vector<std::string> args = splitArguments(data);
  constexpr std::string_view program = "prog";
  auto r = cli::parseOptions(program, args);
  const std::string help = cli::helpListing(program);
  if (!r) {
    const std::string& text = r.error().text;
    if (r.error().status == 0) return text == help ? std::string() : "a help request wrote more than the listing";
    if (r.error().status != 2) return cat("option stop with status ", r.error().status);
    if (!text.ends_with(help)) return "an option error without the help listing";
    const std::string_view line(text.data(), text.size() - help.size());
    if (line.empty() || line.back() != '\n') return "an option error without its message line";
    for (std::string_view prefix : {"flag provided but not defined: -", "flag needs an argument: -",
                                    "invalid boolean value ", "bad flag syntax: "}) {
      if (line.starts_with(prefix)) return {};
    }
    return "an option error of no known kind: " + std::string(line);
  }
  const std::vector<std::string>& positional = r->positional;
  if (positional.size() > args.size()) return "more positional arguments than arguments";
  const std::size_t first = args.size() - positional.size();
  for (std::size_t i = 0; i < positional.size(); ++i) {
    if (positional[i] != args[first + i]) return "positional arguments are not the last arguments";
  }
  if (first < args.size() && (first == 0 || args[first - 1] != "--")) {
    const std::string& a = args[first];
    if (a.size() >= 2 && a[0] == '-') return "an option-like argument " + a + " taken as positional";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Codecs

// Base64: the decoder agrees with the plain statement of its rule, bytes
// included; an error names an offset within the text; the reference
// encoding of what it decoded decodes to the same bytes.
inline std::string checkBase64(std::string_view text) {
  auto decoded = codec::decodeBase64(text);
  const std::optional<std::string> expected = referenceDecodeBase64(text);
  if (!decoded) {
    if (expected) return "refused valid Base64: " + decoded.error().text;
    constexpr std::string_view prefix = "illegal base64 data at input byte ";
    const std::string& e = decoded.error().text;
    if (!e.starts_with(prefix)) return "unexpected error text: " + e;
    const std::string offset = e.substr(prefix.size());
    if (offset.empty() || offset.size() > 20 || offset.find_first_not_of("0123456789") != std::string::npos ||
        std::strtoull(offset.c_str(), nullptr, 10) > text.size()) {
      return "error offset outside the text: " + e;
    }
    return {};
  }
  if (!expected) return "accepted text that is not valid Base64";
  if (*decoded != *expected) return "decoded to other bytes than the reference";
  auto again = codec::decodeBase64(referenceEncodeBase64(*decoded));
  if (!again || *again != *decoded) return "the re-encoded bytes do not decode to the same bytes";
  return {};
}

// Hexadecimal: accepted exactly when of even length and all digits; then
// the lowercase encoding gives back the text in lower case; and any bytes
// encoded decode to themselves.
inline std::string checkHex(std::string_view text) {
  auto decoded = codec::decodeHex(text);
  bool valid = text.size() % 2 == 0;
  for (char c : text) {
    valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (decoded.has_value() != valid) return decoded ? "accepted invalid hexadecimal" : "refused valid hexadecimal";
  if (decoded) {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    if (codec::encodeHex(*decoded) != lower) return "the encoding of the decoded bytes differs from the text";
  } else if (decoded.error().text.empty()) {
    return "an error without text";
  }
  auto back = codec::decodeHex(codec::encodeHex(text));
  if (!back || *back != text) return "encoded bytes do not decode to themselves";
  return {};
}

// RFC 3339: the common-shape reader and the general one read a text alike
// where both read it, and parseRfc3339 says what the general reader says.
// What parses is written to the second and reads again as the same
// instant, cut to the second, with the same offset. The one exception is an
// offset of 24:60, which the reader allows and the writer can only write as
// +25:00 (or -25:00), which the reader refuses.
inline std::string checkRfc3339(std::string_view text) {
  auto t = codec::parseRfc3339(text);
  const auto general = codec::detail::parseRfc3339General(text);
  if (const auto common = codec::detail::parseRfc3339Common(text)) {
    if (!general) return "the common-shape reader reads what the general reader refuses: " + general.error().text;
    if (!(*common == *general)) {
      return cat("the common-shape reader reads ", common->unixSeconds, " s ", common->nanos, " ns ",
                 common->offsetSeconds, " s east, the general reader ", general->unixSeconds, " s ", general->nanos,
                 " ns ", general->offsetSeconds, " s east");
    }
  }
  if (t.has_value() != general.has_value() || (t && !(*t == *general)) ||
      (!t && t.error().text != general.error().text)) {
    return "parseRfc3339 and the general reader disagree";
  }
  if (!t) return {};
  if (std::string p = detail::checkDateTime(*t); !p.empty()) return p;
  const std::string written = codec::formatRfc3339Seconds(*t);
  if (std::abs(t->offsetSeconds) >= 25 * 3600) return {};
  auto back = codec::parseRfc3339(written);
  if (!back) return "written " + written + " does not parse: " + back.error().text;
  if (back->unixSeconds != t->unixSeconds || back->nanos != 0 || back->offsetSeconds != t->offsetSeconds) {
    return "written " + written + " reads as another time";
  }
  return {};
}

// URLs: the text of a parsed URL parses again to the same text.
inline std::string checkUrl(std::string_view text) {
  auto url = http::parseUrl(text);
  if (!url) return {};
  const std::string written = url->toString();
  (void)url->redacted();
  auto again = http::parseUrl(written);
  if (!again) return "written " + written + " does not parse: " + again.error().text;
  if (again->toString() != written) return "written " + written + " is written again as " + again->toString();
  return {};
}

// ---------------------------------------------------------------------------

// Every target, by the name of its fuzz executable and corpus folder.
struct Target {
  std::string_view name;
  std::string (*check)(std::string_view);
};
inline constexpr std::array<Target, 10> targets{{
    {"log_page", checkLogPage},
    {"evidence", checkEvidence},
    {"key_listing", checkKeyListing},
    {"value_tree", checkValueTree},
    {"canonical", checkCanonical},
    {"options", checkOptions},
    {"base64", checkBase64},
    {"hex", checkHex},
    {"rfc3339", checkRfc3339},
    {"url", checkUrl},
}};

}  // namespace tve::fuzz
