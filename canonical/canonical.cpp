#include "canonical/canonical.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/io.h"
#include "canonical/number.h"
#include "crypto/crypto.h"

namespace tve::canonical {

struct LayoutAccess {
  using Layout = jsonValue::Layout;
  using Edit = Layout::Edit;
  using Member = Layout::Member;
  static Layout& of(jsonValue& v) { return v.l_; }
  static const Layout& of(const jsonValue& v) { return v.l_; }
  static void setRoot(jsonValue& v, json::ValueKind k) { v.root_ = k; }
};

namespace {

using Edit = LayoutAccess::Edit;
using Member = LayoutAccess::Member;
using Layout = LayoutAccess::Layout;

// Edit::size of an edit that writes an object's members in another order.
constexpr std::uint32_t reorderMark = 0xFFFFFFFF;
// Offsets are 32 bits.
constexpr std::size_t maxOffset = 0xFFFFFFFE;
constexpr std::string_view tooLarge = "canonical form: its rewritten texts pass 4 GiB";
// An edit this close to the last one, within the same member, is merged into it.
constexpr std::uint32_t mergeGap = 24;

// ---------------------------------------------------------------------------
// The escaper

// What each byte of a decoded text needs: 0 copied as it is, 1 an escape,
// 2 a look at the next two bytes (E2 starts U+2028 and U+2029).
constexpr auto byteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  t[0xE2] = 2;
  return t;
}();

bool isLineSeparator(const char* p, const char* end) {
  return end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
         (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9);
}

#if defined(__SSE2__)
// The bytes of 16 at p that a decoded text may need escaped, as a bit mask.
unsigned escapeMask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const __m128i control = _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1F)), _mm_setzero_si128());
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_or_si128(is('"'), is('\\')), _mm_or_si128(is('<'), is('>'))),
                                   _mm_or_si128(_mm_or_si128(is('&'), is('\xE2')), control));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first byte of [p, end) that may need an escape, or end.
const char* skipUnescaped(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    if (const unsigned mask = escapeMask16(p); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && byteClass[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

// Whether a decoded text is written as it is.
bool writtenAsIs(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    p = skipUnescaped(p, end);
    if (p == end) return true;
    if (byteClass[static_cast<unsigned char>(*p)] == 1 || isLineSeparator(p, end)) return false;
    ++p;
  }
}

// Appends a decoded text (well-formed UTF-8) in quotes with the escapes of
// the canonical form: the one escaper of the program.
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const end = p + s.size();
  out.push_back('"');
  for (;;) {
    const char* run = p;
    p = skipUnescaped(p, end);
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c == 0xE2) {
      if (isLineSeparator(p, end)) {
        out.append(static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
      } else {
        out.push_back(*p++);
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0F]};
        out.append(esc, 6);
      }
    }
    ++p;
  }
  out.push_back('"');
}

// ---------------------------------------------------------------------------
// Reading

// A member's key while its object is open: the decoded key (in the document,
// or in Reader::keyText), its first bytes as a number that orders as they do
// (which settles most comparisons), and the member's range.
struct Key {
  std::uint64_t prefix;
  std::uint32_t off;
  std::uint32_t len;
  std::uint32_t start;
  std::uint32_t end;
  bool inKeyText;
};

// Bytes of k's buffer may be read up to `readable`.
std::uint64_t keyPrefix(const char* k, std::size_t n, const char* readable) {
  if (n == 0) return 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (readable - k >= 8) {
      std::uint64_t v;
      std::memcpy(&v, k, 8);
      v = __builtin_bswap64(v);
      return n >= 8 ? v : v & (~std::uint64_t{0} << (8 * (8 - n)));
    }
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n && i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(k[i])} << (56 - 8 * i);
  return v;
}

bool isWhitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

class Reader {
 public:
  explicit Reader(jsonValue& v, std::string_view doc) : value_(v), v_(LayoutAccess::of(v)), sc_(doc), doc_(doc.data()) {
    v_.doc_ = doc;
    v_.outputBound_ = doc.size();
    // Room for a dense document, taken from the system only as it is used:
    // growing by copies would touch the layout twice.
    v_.edits_.reserve(doc.size() / 16 + 256);
    adviseLargePages(v_.edits_.data(), v_.edits_.capacity() * sizeof(Edit));
    v_.members_.reserve(doc.size() / 16 + 256);
    adviseLargePages(v_.members_.data(), v_.members_.capacity() * sizeof(Member));
    // The arena too: grown by doubling, it was copied and its fresh pages
    // cleared again at every step.
    v_.arena_.reserve(doc.size() / 2 + 256);
    adviseLargePages(v_.arena_.data(), v_.arena_.capacity());
  }

  Result<void> read();

 private:
  struct Open {
    std::uint32_t at;       // where the container starts
    std::uint32_t keys;     // its first key in keys_
    std::uint32_t keyText;  // the size of keyText_ when it opened
    std::uint32_t slot;     // objects: its edit, once it has one
    bool first;
    bool isObject;
    bool hasSlot;
  };

  std::uint32_t pos(const char* p) const { return static_cast<std::uint32_t>(p - doc_); }

  // Every open object gets an edit before the first edit inside it, so that
  // edits stay in document order; one that ends up written in another order
  // turns it into the reordering edit. Objects with no edit inside need none.
  void giveSlots() {
    for (; slotted_ < open_.size(); ++slotted_) {
      Open& o = open_[slotted_];
      if (!o.isObject) continue;
      o.slot = static_cast<std::uint32_t>(v_.edits_.size());
      o.hasSlot = true;
      v_.edits_.push_back({o.at, 0, 0, 0});
    }
    mergeable_ = false;
  }

  void grow() {
    v_.edits_.reserve(2 * v_.edits_.capacity() + 4096);
    adviseLargePages(v_.edits_.data(), v_.edits_.capacity() * sizeof(Edit));
  }

  // Replaces `skip` bytes at `at` by the arena's bytes from `from` to its end.
  bool replace(std::uint32_t at, std::uint32_t skip, std::size_t from) {
    if (v_.arena_.size() > maxOffset) return false;
    const auto size = static_cast<std::uint32_t>(v_.arena_.size() - from);
    if (slotted_ < open_.size()) giveSlots();
    v_.outputBound_ = v_.outputBound_ - skip + size;
    if (mergeable_) {
      // An edit close after the last one joins it, the bytes between them
      // copied into the arena: fewer edits, for a few bytes more.
      Edit& last = v_.edits_.back();
      const std::uint32_t lastEnd = last.at + last.skip;
      if (last.from + last.size == from && at - lastEnd <= mergeGap) {
        const std::uint32_t gap = at - lastEnd;
        if (gap > 0) {
          v_.arena_.insert(from, doc_ + lastEnd, gap);
          if (v_.arena_.size() > maxOffset) return false;
        }
        last.skip = at + skip - last.at;
        last.size += gap + size;
        return true;
      }
    }
    if (v_.edits_.size() == v_.edits_.capacity()) grow();
    v_.edits_.push_back({at, skip, static_cast<std::uint32_t>(from), size});
    mergeable_ = true;
    return true;
  }

  // Passes over punctuation and whitespace up to `to`, leaving the whitespace out.
  void advance(std::uint32_t to) {
    const char* p = doc_ + cur_;
    const char* const end = doc_ + to;
    cur_ = to;
    while (p < end) {
      if (!isWhitespace(*p)) {
        ++p;
        continue;
      }
      const char* q = p + 1;
      while (q < end && isWhitespace(*q)) ++q;
      replace(pos(p), static_cast<std::uint32_t>(q - p), v_.arena_.size());
      p = q;
    }
  }

  // A text (with its quotes, [at, end) in the document) whose bytes between
  // the quotes are `raw`: its canonical bytes are put in the arena unless
  // they are the document's own. With `key`, its decoded bytes are also
  // noted. False when the arena passes its bound.
  bool text(std::string_view raw, bool verbatim, std::uint32_t at, std::uint32_t end, Key* key);

  // A number: its canonical text is put in the arena unless it is the
  // document's own. Fails when it is out of range.
  Result<void> number(std::string_view text);

  // Puts the members of a closed object in order and keeps, of each key, the
  // last; an object not already in order gets its member list.
  void settle(const Open& o, std::uint32_t end);

  bool less(const Key& a, const Key& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return bytes(a) < bytes(b);
  }
  bool same(const Key& a, const Key& b) const { return a.prefix == b.prefix && bytes(a) == bytes(b); }
  std::string_view bytes(const Key& k) const { return {(k.inKeyText ? keyText_.data() : doc_) + k.off, k.len}; }

  jsonValue& value_;
  Layout& v_;
  json::Scanner sc_;
  const char* doc_;
  std::uint32_t cur_ = 0;  // the document is accounted for up to here
  bool mergeable_ = false;  // the last edit may grow over what follows it
  std::vector<Open> open_;
  std::size_t slotted_ = 0;  // open_[0, slotted_) have their edits
  std::vector<Key> keys_;    // the keys of the open objects' members
  std::string keyText_;      // decoded keys that differ from the document's bytes
  std::string scratch_;
};

bool Reader::text(std::string_view raw, bool verbatim, std::uint32_t at, std::uint32_t end, Key* key) {
  std::string_view decoded = raw;
  if (!verbatim) {
    if (key != nullptr) {
      const std::size_t start = keyText_.size();
      json::decodeText(raw, keyText_);
      key->off = static_cast<std::uint32_t>(start);
      key->len = static_cast<std::uint32_t>(keyText_.size() - start);
      key->inKeyText = true;
      decoded = std::string_view(keyText_).substr(start);
    } else {
      scratch_.clear();
      json::decodeText(raw, scratch_);
      decoded = scratch_;
    }
  } else if (writtenAsIs(raw)) {
    return true;
  }
  const std::size_t from = v_.arena_.size();
  appendEscaped(v_.arena_, decoded);
  if (!verbatim && std::string_view(v_.arena_).substr(from) == std::string_view(doc_ + at, end - at)) {
    // The escapes written are the canonical ones already.
    v_.arena_.resize(from);
    return true;
  }
  return replace(at, end - at, from);
}

Result<void> Reader::number(std::string_view t) {
  if (canonicalAsWritten(t)) return {};
  char buf[maxNumberText];
  auto n = numberText(t, buf);
  if (!n) return std::unexpected(n.error());
  const std::string_view written(buf, *n);
  if (written == t) return {};
  const std::size_t from = v_.arena_.size();
  v_.arena_.append(written);
  if (!replace(pos(t.data()), static_cast<std::uint32_t>(t.size()), from)) return fail(std::string(tooLarge));
  return {};
}

void Reader::settle(const Open& o, std::uint32_t end) {
  const auto first = keys_.begin() + o.keys;
  const auto last = keys_.end();
  const bool isRoot = open_.empty();
  bool ascending = true;
  for (auto it = first; it != last && it + 1 != last; ++it) {
    if (!less(*it, *(it + 1))) {
      ascending = false;
      break;
    }
  }
  bool signature = false;
  if (isRoot) {
    for (auto it = first; it != last && !signature; ++it) signature = bytes(*it) == "signature";
  }
  if (ascending && !signature) return;
  if (!ascending) {
    // Objects are mostly small: an insertion sort, stable like the rest.
    if (last - first <= 24) {
      for (auto it = first + 1; it != last; ++it) {
        const Key key = *it;
        auto hole = it;
        for (; hole != first && less(key, *(hole - 1)); --hole) *hole = *(hole - 1);
        *hole = key;
      }
    } else {
      std::stable_sort(first, last, [this](const Key& a, const Key& b) { return less(a, b); });
    }
  }
  auto& members = v_.members_;
  const auto list = static_cast<std::uint32_t>(members.size());
  members.push_back({0, 0});
  for (auto it = first; it != last; ++it) {
    if (it + 1 != last && same(*it, *(it + 1))) continue;
    if (isRoot && bytes(*it) == "signature") v_.signature_ = static_cast<std::uint32_t>(members.size());
    members.push_back({it->start, it->end});
  }
  members[list].start = static_cast<std::uint32_t>(members.size() - list - 1);
  if (isRoot) v_.rootList_ = list;
  if (o.hasSlot) {
    v_.edits_[o.slot] = {o.at, end - o.at, list, reorderMark};
  } else {
    // Nothing inside it was edited: its edit follows the last one.
    if (slotted_ < open_.size()) giveSlots();
    if (v_.edits_.size() == v_.edits_.capacity()) grow();
    v_.edits_.push_back({o.at, end - o.at, list, reorderMark});
  }
  mergeable_ = false;
  members[list].end = static_cast<std::uint32_t>(v_.edits_.size());
}

Result<void> Reader::read() {
  if (v_.doc_.size() > maxOffset) return fail("canonical form: the document is larger than 4 GiB");
  std::string_view raw;
  bool verbatim = true;
  bool rootKnown = false;
  for (;;) {
    // A value starts here.
    const json::ValueKind kind = sc_.peek();
    if (kind == json::ValueKind::Invalid) return fail(sc_.error().text);
    const auto at = static_cast<std::uint32_t>(sc_.offset());
    advance(at);
    if (!rootKnown) {
      LayoutAccess::setRoot(value_, kind);
      rootKnown = true;
    }
    bool complete = true;
    switch (kind) {
      case json::ValueKind::Object:
      case json::ValueKind::Array: {
        const bool isObject = kind == json::ValueKind::Object;
        if (!(isObject ? sc_.beginObject() : sc_.beginArray())) return fail(sc_.error().text);
        open_.push_back({at, static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(keyText_.size()), 0,
                         true, isObject, false});
        cur_ = at + 1;
        complete = false;
        break;
      }
      case json::ValueKind::String: {
        if (!sc_.readStringRaw(raw, verbatim)) return fail(sc_.error().text);
        const auto end = static_cast<std::uint32_t>(sc_.offset());
        if (!text(raw, verbatim, at, end, nullptr)) return fail(std::string(tooLarge));
        cur_ = end;
        break;
      }
      case json::ValueKind::Number: {
        std::string_view t;
        if (!sc_.readNumber(t)) return fail(sc_.error().text);
        if (auto ok = number(t); !ok) return ok;
        cur_ = static_cast<std::uint32_t>(sc_.offset());
        break;
      }
      default:
        if (!sc_.readLiteral()) return fail(sc_.error().text);
        cur_ = static_cast<std::uint32_t>(sc_.offset());
        break;
    }
    // Close the containers that end here and stop at the next member or element.
    for (;;) {
      if (complete && open_.empty()) {
        if (!sc_.finish()) return fail(sc_.error().text);
        advance(static_cast<std::uint32_t>(v_.doc_.size()));
        return {};
      }
      Open& top = open_.back();
      bool more;
      if (!top.isObject) {
        more = sc_.nextElement(top.first);
      } else {
        if (complete) {
          // The member's value ends here; nothing after it joins its edits.
          keys_.back().end = cur_;
          mergeable_ = false;
        }
        more = sc_.nextMember(top.first, raw, verbatim);
        if (more) {
          const std::uint32_t keyStart = pos(raw.data()) - 1;
          const std::uint32_t keyEnd = keyStart + static_cast<std::uint32_t>(raw.size()) + 2;
          advance(keyStart);
          mergeable_ = false;
          Key k{0, keyStart + 1, static_cast<std::uint32_t>(raw.size()), keyStart, 0, false};
          if (!text(raw, verbatim, keyStart, keyEnd, &k)) return fail(std::string(tooLarge));
          const char* kb = k.inKeyText ? keyText_.data() + k.off : doc_ + k.off;
          const char* readable = k.inKeyText ? keyText_.data() + keyText_.size() : doc_ + v_.doc_.size();
          k.prefix = keyPrefix(kb, k.len, readable);
          keys_.push_back(k);
          cur_ = keyEnd;
          advance(static_cast<std::uint32_t>(sc_.offset()));  // the colon
        }
      }
      if (sc_.failed()) return fail(sc_.error().text);
      if (more) break;
      const auto end = static_cast<std::uint32_t>(sc_.offset());
      advance(end);  // the closing bracket
      const Open o = top;
      open_.pop_back();
      if (slotted_ > open_.size()) slotted_ = open_.size();
      if (o.isObject) {
        settle(o, end);
        keys_.resize(o.keys);
        keyText_.resize(o.keyText);
      }
      complete = true;
    }
  }
}

// ---------------------------------------------------------------------------
// Writing

// The canonical bytes written into one buffer of the size the layout allows.
class BufferOut {
 public:
  explicit BufferOut(std::size_t bound) {
    // What is not written yet needs no clearing.
    buf_.resize_and_overwrite(bound, [](char*, std::size_t n) { return n; });
    adviseLargePages(buf_.data(), buf_.size());
    p_ = buf_.data();
  }
  void put(const char* s, std::size_t n) {
    std::memcpy(p_, s, n);
    p_ += n;
  }
  void put(char c) { *p_++ = c; }
  std::string take() {
    buf_.resize(static_cast<std::size_t>(p_ - buf_.data()));
    return std::move(buf_);
  }

 private:
  std::string buf_;
  char* p_;
};

// The canonical bytes handed on block by block.
class BlockOut {
 public:
  BlockOut(const std::function<bool(std::string_view)>& write, std::size_t blockSize)
      : write_(write), size_(blockSize < 64 ? 64 : blockSize) {
    buf_.resize_and_overwrite(size_, [](char*, std::size_t n) { return n; });
  }
  void put(const char* s, std::size_t n) {
    while (n > 0) {
      const std::size_t k = std::min(n, size_ - used_);
      std::memcpy(buf_.data() + used_, s, k);
      used_ += k;
      s += k;
      n -= k;
      if (used_ == size_) flush();
    }
  }
  void put(char c) { put(&c, 1); }
  bool flush() {
    if (ok_ && used_ > 0) ok_ = write_(std::string_view(buf_.data(), used_));
    used_ = 0;
    return ok_;
  }

 private:
  const std::function<bool(std::string_view)>& write_;
  std::size_t size_;
  std::string buf_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

// Copies the document range by range through its edits; an object written in
// another order is entered member by member, each member a range of its own.
template <class Out>
void writeLayout(const jsonValue& value, Out& out) {
  const Layout& v = LayoutAccess::of(value);
  const char* const doc = v.doc_.data();
  const Edit* const edits = v.edits_.data();
  const std::size_t n = v.edits_.size();
  const Member* const members = v.members_.data();
  const char* const arena = v.arena_.data();
  struct Frame {
    std::uint32_t next, first, last;  // members still to write
    std::uint32_t inner;  // the object's first edit inside it
    std::uint32_t resumeAt, resumeEnd, resumeEdit;  // where the enclosing range goes on
  };
  std::vector<Frame> open;
  std::size_t at = 0;
  std::size_t end = v.doc_.size();
  std::size_t e = 0;
  for (;;) {
    bool entered = false;
    while (e < n && edits[e].at < end) {
      const Edit& d = edits[e];
      out.put(doc + at, d.at - at);
      if (d.size == reorderMark) {
        const Member& list = members[d.from];
        out.put('{');
        open.push_back({d.from + 1, d.from + 1, d.from + 1 + list.start, static_cast<std::uint32_t>(e + 1),
                        d.at + d.skip, static_cast<std::uint32_t>(end), list.end});
        entered = true;
        break;
      }
      out.put(arena + d.from, d.size);
      at = d.at + d.skip;
      ++e;
    }
    if (!entered) {
      out.put(doc + at, end - at);
      if (open.empty()) return;
    }
    Frame& f = open.back();
    if (f.next < f.last) {
      if (f.next != f.first) out.put(',');
      const Member& m = members[f.next++];
      at = m.start;
      end = m.end;
      // Its first edit, among the object's own (in document order).
      e = static_cast<std::size_t>(
          std::partition_point(edits + f.inner, edits + f.resumeEdit, [&](const Edit& d) { return d.at < at; }) - edits);
      continue;
    }
    out.put('}');
    at = f.resumeAt;
    end = f.resumeEnd;
    e = f.resumeEdit;
    open.pop_back();
  }
}

}  // namespace

Result<jsonValue> decodeValueTree(std::string_view bytes) {
  jsonValue v;
  Reader r(v, bytes);
  if (auto ok = r.read(); !ok) return std::unexpected(ok.error());
  return v;
}

bool removeSignature(jsonValue& root) {
  Layout& v = LayoutAccess::of(root);
  if (v.signature_ == 0) return false;
  v.members_.erase(v.members_.begin() + v.signature_);
  --v.members_[v.rootList_].start;
  v.signature_ = 0;
  return true;
}

std::string encodeCanonical(const jsonValue& value) {
  BufferOut out(LayoutAccess::of(value).outputBound_);
  writeLayout(value, out);
  return out.take();
}

bool encodeCanonical(const jsonValue& value, const std::function<bool(std::string_view)>& write, std::size_t blockSize) {
  BlockOut out(write, blockSize);
  writeLayout(value, out);
  return out.flush();
}

std::string encodeCanonicalText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendEscaped(out, text);
  return out;
}

bool verifyCanonical(std::string_view eatBytes, std::string_view pkBytes, std::string_view sig) {
  // No signature of another length verifies, whatever the message.
  if (sig.size() != 64) return false;
  try {
    std::string canonicalBytes;
    {
      auto doc = decodeValueTree(eatBytes);
      if (!doc) return false;
      removeSignature(*doc);
      canonicalBytes = encodeCanonical(*doc);
      // The layout goes before the check.
    }
    return crypto::verifyEd25519(pkBytes, canonicalBytes, sig);
  } catch (const std::bad_alloc&) {
    // A document too large for the memory there is cannot take this route.
    return false;
  }
}

}  // namespace tve::canonical
