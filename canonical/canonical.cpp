#include "canonical/canonical.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/io.h"
#include "canonical/number.h"
#include "json/escape.h"

namespace tve::canonical {

struct LayoutAccess {
  using Layout = EditLayout::Layout;
  static Layout& of(EditLayout& v) { return v.l_; }
  static const Layout& of(const EditLayout& v) { return v.l_; }
  static void setRoot(EditLayout& v, json::ValueKind k) { v.root_ = k; }
};

namespace {

using Layout = LayoutAccess::Layout;
using Span = Layout::Span;
using Object = Layout::Object;
using Listed = Layout::Listed;
using Member = Layout::Member;

// Offsets are 32 bits.
constexpr std::size_t maxOffset = 0xFFFFFFFE;
// Decoded bytes escaped at a time, for texts of any length.
constexpr std::size_t textPiece = 4096;
// A member list's header in members_, and the bytes of a list's entry in listed_.
constexpr std::size_t listOverhead = sizeof(std::uint32_t) + sizeof(Listed);
// What a span holds, with the one after it that may not join it.
constexpr std::size_t spanCost = 2 * sizeof(Span);
// Objects of at most this many members the writer orders among fixed room,
// keeping where each member ends, and sorts by insertion.
constexpr std::uint32_t smallObject = 64;

bool isWhitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The canonical bytes of a text whose checked bytes between the quotes are
// `raw`, quotes included; `verbatim`: raw decodes to itself. Decoded a piece
// at a time into scratch, so that a text of any length takes little memory.
template <class Out>
void putText(Out& out, std::string_view raw, bool verbatim, std::string& scratch) {
  out.put('"');
  if (verbatim) {
    json::putEscaped(out, raw);
  } else {
    for (std::size_t done = 0; done < raw.size();) {
      scratch.clear();
      done += json::decodeTextPart(raw.substr(done), scratch, textPiece);
      json::putEscaped(out, scratch);
    }
  }
  out.put('"');
}

// Output that only counts, and compares with the bytes it should equal.
struct Measure {
  std::string_view against;
  std::size_t size = 0;
  bool same = true;
  void put(const char* s, std::size_t n) {
    if (same) same = size + n <= against.size() && std::memcmp(against.data() + size, s, n) == 0;
    size += n;
  }
  void put(char c) { put(&c, 1); }
};

// ---------------------------------------------------------------------------
// Keys, compared by their decoded bytes

// A key's checked bytes between its quotes; `plain` when they decode to
// themselves.
struct RawKey {
  std::string_view raw;
  bool plain;
};

// The first eight bytes of d as a number that orders as they do (zeros
// after a short one); bytes may be read up to `readable`.
std::uint64_t prefixOf(std::string_view d, const char* readable) {
  if (readable - d.data() >= 8) {
    std::uint64_t v;
    std::memcpy(&v, d.data(), 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return d.size() >= 8 ? v : v & ~(~std::uint64_t{0} >> (8 * d.size()));
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < d.size() && i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(d[i])} << (56 - 8 * i);
  return v;
}

// The first bytes of a key, decoded, as a number that orders as they do:
// it settles most comparisons. The key lies in a document that ends at
// `readable`.
std::uint64_t keyPrefix(const RawKey& k, const char* readable, std::string& scratch) {
  if (k.plain) return prefixOf(k.raw, readable);
  scratch.clear();
  json::decodeTextPart(k.raw, scratch, 8);
  return prefixOf(scratch, scratch.data() + scratch.size());
}

// <0, 0 or >0 as the decoded a sorts before, with or after the decoded b.
int compareKeys(const RawKey& a, const RawKey& b, std::string& sa, std::string& sb) {
  if (a.plain && b.plain) {
    const std::size_t n = std::min(a.raw.size(), b.raw.size());
    if (const int c = n == 0 ? 0 : std::memcmp(a.raw.data(), b.raw.data(), n); c != 0) return c;
    return a.raw.size() < b.raw.size() ? -1 : a.raw.size() > b.raw.size() ? 1 : 0;
  }
  // A piece of each at a time.
  std::size_t ra = 0, rb = 0;  // raw bytes decoded
  std::size_t pa = 0, pb = 0;  // decoded bytes compared
  sa.clear();
  sb.clear();
  for (;;) {
    if (pa == sa.size() && ra < a.raw.size()) {
      sa.clear();
      pa = 0;
      ra += json::decodeTextPart(a.raw.substr(ra), sa, 64);
    }
    if (pb == sb.size() && rb < b.raw.size()) {
      sb.clear();
      pb = 0;
      rb += json::decodeTextPart(b.raw.substr(rb), sb, 64);
    }
    const bool aDone = pa == sa.size();
    const bool bDone = pb == sb.size();
    if (aDone || bDone) return aDone && bDone ? 0 : aDone ? -1 : 1;
    const std::size_t n = std::min(sa.size() - pa, sb.size() - pb);
    if (const int c = std::memcmp(sa.data() + pa, sb.data() + pb, n); c != 0) return c;
    pa += n;
    pb += n;
  }
}

// Whether a key decodes to "signature".
bool isSignature(const RawKey& k, std::string& scratch) {
  constexpr std::string_view name = "signature";
  if (k.plain) return k.raw == name;
  scratch.clear();
  const std::size_t used = json::decodeTextPart(k.raw, scratch, name.size() + 1);
  return used == k.raw.size() && scratch == name;
}

// ---------------------------------------------------------------------------
// Work in parallel

// Up to n threads running work, fewer (none, maybe) when the system refuses
// them: the work then falls to those there are. They are joined as the
// vector goes.
template <class Work>
std::vector<std::jthread> startThreads(std::size_t n, const Work& work) {
  std::vector<std::jthread> threads;
  try {
    threads.reserve(n);
    for (std::size_t t = 0; t < n; ++t) threads.emplace_back(work);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return threads;
}

// Runs job(i) for every i below n on up to `threads` threads, the caller's
// among them, and returns once all are done; the first exception a job
// throws is thrown here, and the jobs not started by then are not run.
// Threads that cannot be started leave their share to the others.
template <class Job>
void forEach(unsigned threads, std::size_t n, const Job& job) {
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::exception_ptr error;
  auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        job(i);
      } catch (...) {
        const std::lock_guard held(lock);
        if (!error) error = std::current_exception();
        next = n;
      }
    }
  };
  {
    const std::size_t want = std::min<std::size_t>(std::max(threads, 1u), n);
    const auto helpers = startThreads(want > 0 ? want - 1 : 0, run);
    run();
  }
  if (error) std::rethrow_exception(error);
}

// ---------------------------------------------------------------------------
// The document's structure piece by piece, for reading it in parts

// What a piece of the document holds, found without knowing whether a text
// is open where it starts: whether its quotation marks leave the opposite
// open at its end, and how the count of open containers changes over it and
// how far below its start it falls, counting the brackets outside texts
// when it starts outside one ([0]) and when it starts inside one ([1]).
// A backslash escapes the byte after it wherever it stands (outside a text
// it is a syntax error anyway).
struct PieceScan {
  bool flips = false;
  bool escaped = false;  // its first byte follows an odd run of backslashes
  std::int32_t change[2] = {0, 0};
  std::int32_t least[2] = {0, 0};
};

#if defined(__SSE2__)
// The bytes of 16 that a piece's scan looks at, as a bit mask.
inline unsigned structural16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const __m128i m = _mm_or_si128(_mm_or_si128(_mm_or_si128(is('"'), is('\\')), _mm_or_si128(is('['), is(']'))),
                                 _mm_or_si128(is('{'), is('}')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

PieceScan scanPiece(const char* doc, std::size_t from, std::size_t to) {
  PieceScan s;
  // The run of backslashes before it, looked at no further back than its own
  // length, so that all pieces together look at each byte at most twice. A
  // longer run may leave the guess wrong: the cuts made from it then do not
  // read as elements, and the document is read at once.
  std::size_t run = from;
  const std::size_t nearest = from - std::min(from, to - from);
  while (run > nearest && doc[run - 1] == '\\') --run;
  s.escaped = (from - run) % 2 == 1;
  const char* p = doc + from;
  const char* const end = doc + to;
  const char* escaped = s.escaped ? p : nullptr;  // the byte a backslash escapes
  unsigned in = 0;  // a text is open, had none been open at the start
  auto look = [&](const char* q) {
    if (q == escaped) return;
    switch (*q) {
      case '\\': escaped = q + 1; break;
      case '"': in ^= 1; break;
      case '[':
      case '{': ++s.change[in]; break;
      case ']':
      case '}':
        if (--s.change[in] < s.least[in]) s.least[in] = s.change[in];
        break;
      default: break;
    }
  };
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    for (unsigned mask = structural16(p); mask != 0; mask &= mask - 1) look(p + __builtin_ctz(mask));
  }
#endif
  for (; p < end; ++p) look(p);
  s.flips = in != 0;
  return s;
}

// Where a piece starts: inside a text or not, its first byte escaped or
// not, and the containers open there; and the fewest open anywhere in it.
struct PieceStart {
  bool inText;
  bool escaped;
  std::int32_t depth;
  std::int32_t least;
};

// From `from` up to `to`, with the state there given: the first comma
// outside texts with `level` containers open (when `commas`), or the first
// bracket that leaves fewer than `level` open, whichever comes first.
struct Cut {
  enum What { none, comma, close } what = none;
  std::uint32_t at = 0;
};
Cut findCut(const char* doc, std::uint32_t from, std::uint32_t to, const PieceStart& state, int level, bool commas) {
  bool inText = state.inText;
  bool escaped = state.escaped;
  int depth = state.depth;
  for (std::uint32_t i = from; i < to; ++i) {
    const char c = doc[i];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inText = !inText;
    } else if (!inText) {
      switch (c) {
        case '[':
        case '{': ++depth; break;
        case ']':
        case '}':
          if (--depth < level) return {Cut::close, i};
          break;
        case ',':
          if (commas && depth == level) return {Cut::comma, i};
          break;
        default: break;
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Reading

// A member of an open object whose keys are kept: the decoded key (in the
// document, or in Reader::keyText_), its prefix, the member's range and, once
// it ends, the bytes it takes in the output.
struct Key {
  std::uint64_t prefix;
  std::int64_t size;  // while the member is read: the output's shrink at its start
  std::uint32_t off;
  std::uint32_t len;
  std::uint32_t start;
  std::uint32_t end;
  bool inKeyText;
};

// The tables of objects sorted into document order, when the reader left
// them out of it.
void sortByStart(Layout& l) {
  auto byStart = [](const auto& a, const auto& b) { return a.start < b.start; };
  std::sort(l.listed_.begin(), l.listed_.end(), byStart);
  std::sort(l.ordered_.begin(), l.ordered_.end(), byStart);
}

// How a part of an array's elements was read.
struct PartRead {
  bool ok = false;
  std::int64_t shrink = 0;
  std::int64_t held = 0;
  std::uint32_t end = 0;
};

class Reader {
 public:
  // Into `layout`, the kind of the root into *root (none for a part).
  Reader(Layout& layout, EditLayout* root, std::string_view doc, const detail::Tuning& tuning)
      : value_(root), v_(layout), sc_(doc), doc_(doc.data()), tuning_(tuning), slack_(tuning.layoutSlack) {
    v_.doc_ = doc;
    v_.runLength_ = std::max<std::uint32_t>(tuning.runLength, 1);
  }

  Result<void> read();
  // The elements of an array from `at` (a comma when `afterComma`, else
  // where an element starts) up to the comma at `end`, or when `last` up to
  // the array's closing bracket, with `level` containers open in it. Fails
  // (ok false) wherever the document is not so: reading the whole document
  // at once then tells why.
  PartRead readPart(std::uint32_t at, std::uint32_t end, bool last, int level, bool afterComma);
  bool unsorted() const { return unsorted_; }
  // Whether the reading in parts failed, so that the document is to be
  // read again at once.
  bool redo() const { return redo_; }

 private:
  struct Open {
    std::uint32_t at = 0;       // where the container starts
    std::uint32_t keys = 0;     // its first key in keys_
    std::uint32_t keyText = 0;  // the size of keyText_ when it opened
    std::uint32_t prevKey = 0;  // the last member's key: its raw bytes in the document
    std::uint32_t prevLen = 0;
    std::uint64_t prevPrefix = 0;
    bool isObject = false;
    bool first = true;        // the scanner's
    bool hasMember = false;
    bool prevPlain = false;
    std::uint32_t members = 0;
    bool ordered = true;      // its keys so far ascend strictly
    bool kept = true;         // its members are in keys_
    bool signature = false;   // the root: a "signature" member
  };

  std::uint32_t pos(const char* p) const { return static_cast<std::uint32_t>(p - doc_); }

  // Whether `more` bytes of what only saves time fit in the budget.
  bool affords(std::size_t more) const {
    return static_cast<double>(held_) + static_cast<double>(more) <=
           tuning_.layoutShare * static_cast<double>(cur_ - base_) + static_cast<double>(slack_);
  }

  // Values from the value at hand on, up to the end of what is read.
  Result<void> loop(bool betweenValues);

  // The elements of the array on top from `at`, where one starts, read in
  // parts when the array stays open over the whole piece after the one `at`
  // is in: whether they were, the scanner then at the array's closing
  // bracket. A part that fails sets redo_.
  Result<bool> readParts(std::uint32_t at);
  // The pieces' starts, read when first needed.
  void readPieces();
  std::size_t pieceCount() const { return (v_.doc_.size() + tuning_.piece - 1) / tuning_.piece; }
  std::uint32_t pieceStart(std::size_t i) const {
    return static_cast<std::uint32_t>(std::min(i * tuning_.piece, v_.doc_.size()));
  }
  // In a part, between two elements of its array: whether the part ends here.
  bool partEnds();

  // A token [at, end) written as other bytes, in three steps: begin() says
  // whether its canonical bytes (at most `most`) go to the arena, after those
  // of the span it joins; they are appended, then commit() takes `size` of
  // them, or cancel() none when the token turns out to be written as it is.
  bool begin(std::uint32_t at, std::size_t most) {
    PageArray<char>& arena = v_.arena_;
    joins_ = mergeable_ && at - v_.spans_.back().end <= tuning_.spanGap;
    mark_ = arena.size();
    if (joins_) {
      if (!arenaLast_) return false;
      const Span& last = v_.spans_.back();
      const std::uint32_t gap = at - last.end;
      if (affords(gap + most)) {
        arena.append(doc_ + last.end, gap);
        held_ += gap;
        return true;
      }
      // Its bytes go; its tokens are written anew.
      held_ -= static_cast<std::int64_t>(arena.size() - last.from);
      arena.shrink(last.from);
      arenaLast_ = false;
      mark_ = arena.size();
      return false;
    }
    // A span with arena bytes pays for the one after it, which cannot join
    // it. A new one starts only with room to grow: starting each time the
    // budget allows and giving the bytes up at the next token wastes both.
    return affords(spanCost + most + tuning_.arenaRoom);
  }
  void commit(std::uint32_t at, std::uint32_t end, std::size_t size, bool kept) {
    shrink_ += static_cast<std::int64_t>(end - at) - static_cast<std::int64_t>(size);
    if (joins_) {
      v_.spans_.back().end = end;
      if (kept) held_ += static_cast<std::int64_t>(size);
      return;
    }
    v_.spans_.push_back({at, end, static_cast<std::uint32_t>(mark_)});
    held_ += static_cast<std::int64_t>(sizeof(Span) + (kept ? sizeof(Span) + size : 0));
    mergeable_ = true;
    arenaLast_ = kept;
  }
  void cancel() {
    held_ -= static_cast<std::int64_t>(v_.arena_.size() - mark_);
    v_.arena_.shrink(mark_);
  }
  // The same for bytes known beforehand.
  void rewrite(std::uint32_t at, std::uint32_t end, std::string_view canonical) {
    const bool kept = begin(at, canonical.size());
    if (kept) v_.arena_.append(canonical.data(), canonical.size());
    commit(at, end, canonical.size(), kept);
  }

  // Where the writer may cut the document (a member's or an object's edge):
  // a span with arena bytes ends here, since its bytes cannot be cut.
  void edge() {
    if (arenaLast_) mergeable_ = false;
  }

  // Passes over punctuation and whitespace up to `to`, leaving the whitespace out.
  [[gnu::always_inline]] void advance(std::uint32_t to) {
    const char* p = doc_ + cur_;
    const char* const end = doc_ + to;
    cur_ = to;
    for (; p < end; ++p) {
      if (isWhitespace(*p)) return spaces(p, end);
    }
  }
  [[gnu::noinline]] void spaces(const char* p, const char* end) {
    while (p < end) {
      if (!isWhitespace(*p)) {
        ++p;
        continue;
      }
      const char* q = p + 1;
      while (q < end && isWhitespace(*q)) ++q;
      rewrite(pos(p), pos(q), {});
      p = q;
    }
  }

  // A text (with its quotes, [at, end) in the document) whose bytes between
  // the quotes are `raw`.
  void text(std::string_view raw, bool verbatim, std::uint32_t at, std::uint32_t end);

  // A number. Fails when it is out of range.
  Result<void> number(std::string_view text);

  // The next member's key, of the object on top.
  void key(std::string_view raw, bool verbatim);

  // Objects close inner first; the writer meets them in document order. An
  // object goes before the inner ones, which are the last added. When the
  // moves pass a few times the table (deep nests of large objects), the
  // table is sorted once at the end instead.
  template <class T>
  void inDocumentOrder(PageArray<T>& t, const T& o) {
    t.push_back(o);
    if (unsorted_) return;
    const auto at = std::partition_point(t.begin(), t.end() - 1, [&](const T& x) { return x.start < o.start; });
    moved_ += static_cast<std::size_t>(t.end() - 1 - at);
    if (moved_ > 4 * (v_.listed_.size() + v_.ordered_.size()) + 4096) {
      unsorted_ = true;
      return;
    }
    std::rotate(at, t.end() - 1, t.end());
  }

  // Gives up the kept keys of every open object: they are ordered when written.
  void dropKeys() {
    for (Open& o : open_) o.kept = false;
    keys_.clear();
    keyText_.clear();
  }

  // An object closed at `end`: written as it stands, by a member list or
  // ordered by the writer.
  void settle(const Open& o, std::uint32_t end);

  bool less(const Key& a, const Key& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (const int c = bytes(a).compare(bytes(b)); c != 0) return c < 0;
    return a.start < b.start;
  }
  bool same(const Key& a, const Key& b) const { return a.prefix == b.prefix && bytes(a) == bytes(b); }
  std::string_view bytes(const Key& k) const { return {(k.inKeyText ? keyText_.data() : doc_) + k.off, k.len}; }

  EditLayout* value_;
  Layout& v_;
  json::Scanner sc_;
  const char* doc_;
  const detail::Tuning& tuning_;
  bool rootKnown_ = false;
  std::uint32_t cur_ = 0;     // the document is accounted for up to here
  // The budget counts the bytes read from base_ on, with slack_ more.
  std::uint32_t base_ = 0;
  std::size_t slack_;
  // Reading in parts: array elements at or after checkFrom_ may start a
  // region; pieces_ once read.
  std::uint32_t checkFrom_ = std::numeric_limits<std::uint32_t>::max();
  std::vector<PieceStart> pieces_;
  std::size_t walkLeft_ = 0;  // bytes the walks for cuts may still pass over
  bool redo_ = false;
  // A part: where it ends (the last: where the scanner stops), and whether
  // it is its array's last.
  bool inPart_ = false;
  bool lastPart_ = false;
  std::uint32_t partEnd_ = 0;
  std::uint32_t limit_ = 0;
  std::int64_t shrink_ = 0;   // the output is this much shorter than the document so far
  // Bytes the layout holds, and what the writer will hold for it: the four
  // bytes of each member of an object that it may order itself.
  std::int64_t held_ = 0;
  bool mergeable_ = false;    // the last span may grow
  bool arenaLast_ = false;    // the last span's bytes are in the arena
  bool joins_ = false;        // the token in hand joins the last span
  bool unsorted_ = false;     // listed_ or ordered_ is out of document order
  std::size_t moved_ = 0;     // entries moved to keep them in order
  std::size_t mark_ = 0;      // the arena's size before the token in hand
  std::vector<Open> open_;
  std::vector<Key> keys_;     // the kept keys of the open objects' members
  std::string keyText_;       // decoded keys that differ from the document's bytes
  std::string scratch_, scratch2_;
};

void Reader::text(std::string_view raw, bool verbatim, std::uint32_t at, std::uint32_t end) {
  if (verbatim && json::writtenAsIs(raw)) return;
  // Texts with escapes or bytes that decoding replaces may still be written
  // as they are (escapes the canonical form writes too): written and compared
  // with the document as they go, into the arena when it takes them (every
  // byte becomes at most six), else only counted.
  const std::string_view own(doc_ + at, end - at);
  const std::size_t most = verbatim ? own.size() + json::escapeGrowth(raw) : 6 * raw.size() + 2;
  const bool kept = begin(at, most);
  std::size_t size;
  bool same;
  if (kept) {
    struct {
      PageArray<char>& arena;
      Measure m;
      void put(const char* p, std::size_t n) {
        arena.append(p, n);
        m.put(p, n);
      }
      void put(char c) { put(&c, 1); }
    } out{v_.arena_, Measure{own}};
    putText(out, raw, verbatim, scratch_);
    size = out.m.size;
    same = out.m.same && size == own.size();
  } else {
    Measure m{own};
    putText(m, raw, verbatim, scratch_);
    size = m.size;
    same = m.same && size == own.size();
  }
  if (same) {
    cancel();
    return;
  }
  commit(at, end, size, kept);
}

Result<void> Reader::number(std::string_view t) {
  if (canonicalAsWritten(t)) return {};
  char buf[maxNumberText];
  auto n = numberText(t, buf);
  if (!n) return std::unexpected(n.error());
  if (std::string_view(buf, *n) == t) return {};
  rewrite(pos(t.data()), pos(t.data() + t.size()), std::string_view(buf, *n));
  return {};
}

void Reader::key(std::string_view raw, bool verbatim) {
  Open& top = open_.back();
  const std::uint32_t keyStart = pos(raw.data()) - 1;
  const RawKey k{raw, verbatim};
  const std::uint64_t prefix = keyPrefix(k, doc_ + v_.doc_.size(), scratch_);
  if (top.hasMember) {
    // Ascending so far: this key must sort after the last one.
    if (prefix != top.prevPrefix) {
      if (prefix < top.prevPrefix) top.ordered = false;
    } else {
      const RawKey prev{std::string_view(doc_ + top.prevKey, top.prevLen), top.prevPlain};
      if (compareKeys(prev, k, scratch_, scratch2_) >= 0) top.ordered = false;
    }
  }
  top.hasMember = true;
  ++top.members;
  held_ += sizeof(std::uint32_t);
  top.prevKey = keyStart + 1;
  top.prevLen = static_cast<std::uint32_t>(raw.size());
  top.prevPlain = verbatim;
  top.prevPrefix = prefix;
  if (open_.size() == 1 && !top.signature && isSignature(k, scratch_)) top.signature = true;
  if (!top.kept) return;
  // Decoding takes at most three bytes for one (a byte that becomes U+FFFD).
  if (keys_.size() >= tuning_.openMembers || (!verbatim && keyText_.size() + 3 * raw.size() > tuning_.openKeyBytes)) {
    dropKeys();
    return;
  }
  Key key{prefix, shrink_, keyStart + 1, static_cast<std::uint32_t>(raw.size()), keyStart, 0, false};
  if (!verbatim) {
    const std::size_t from = keyText_.size();
    json::decodeText(raw, keyText_);
    key.off = static_cast<std::uint32_t>(from);
    key.len = static_cast<std::uint32_t>(keyText_.size() - from);
    key.inKeyText = true;
  }
  keys_.push_back(key);
}

void Reader::settle(const Open& o, std::uint32_t end) {
  const bool isRoot = open_.empty();
  const bool reordered = !o.ordered || (isRoot && o.signature);
  // What the writer holds for its members: nothing for an object written as
  // it stands, or by a list, or small enough to be ordered among fixed room.
  const auto reserved = static_cast<std::int64_t>(o.members * sizeof(std::uint32_t));
  const bool small = o.members <= std::min(smallObject, v_.runLength_);
  if (!reordered || small) held_ -= reserved;
  if (!reordered) return;
  if (isRoot) v_.rootSignature_ = o.signature;
  auto orderedByWriter = [&] {
    inDocumentOrder(v_.ordered_, Object{o.at, end});
    held_ += static_cast<std::int64_t>(sizeof(Object));
  };
  if (!o.kept) {
    orderedByWriter();
    return;
  }
  const auto first = keys_.begin() + o.keys;
  const auto last = keys_.end();
  // Objects are mostly small: an insertion sort.
  if (last - first <= 24) {
    for (auto it = first + 1; it < last; ++it) {
      const Key key = *it;
      auto hole = it;
      for (; hole != first && less(key, *(hole - 1)); --hole) *hole = *(hole - 1);
      *hole = key;
    }
  } else {
    std::sort(first, last, [this](const Key& a, const Key& b) { return less(a, b); });
  }
  // Of each key the last member stays: the others leave the output, and with
  // each its comma.
  auto kept = first;
  for (auto it = first; it != last; ++it) {
    if (it + 1 != last && same(*it, *(it + 1))) {
      shrink_ += it->size + 1;
      continue;
    }
    *kept++ = *it;
  }
  const auto count = static_cast<std::uint32_t>(kept - first);
  if (isRoot && o.signature) {
    for (auto it = first; it != kept; ++it) {
      if (bytes(*it) == "signature") v_.signatureBytes_ = static_cast<std::size_t>(it->size) + (count > 1 ? 1 : 0);
    }
  }
  // A list takes the place of what the writer would hold.
  const bool wide = end - o.at > Layout::narrowObject;
  const std::size_t listBytes = listOverhead + count * (wide ? 2 : 1) * sizeof(std::uint32_t);
  const std::int64_t more = static_cast<std::int64_t>(listBytes) - (small ? 0 : reserved);
  if (!tuning_.lists || (more > 0 && !affords(static_cast<std::size_t>(more)))) {
    orderedByWriter();
    return;
  }
  if (!small) held_ -= reserved;
  held_ += static_cast<std::int64_t>(listBytes);
  auto& members = v_.members_;
  const auto list = static_cast<std::uint32_t>(members.size());
  members.push_back(count | (wide ? Layout::wideList : 0));
  for (auto it = first; it != kept; ++it) {
    if (isRoot && bytes(*it) == "signature") v_.signature_ = static_cast<std::uint32_t>(members.size());
    if (wide) {
      members.push_back(it->start);
      members.push_back(it->end);
    } else {
      members.push_back((it->start - o.at) | (it->end - o.at) << 16);
    }
  }
  inDocumentOrder(v_.listed_, Listed{o.at, end, list});
  if (isRoot) {
    v_.rootListed_ = true;
    v_.rootList_ = list;
  }
}

Result<void> Reader::read() {
  if (v_.doc_.size() > maxOffset) return fail("canonical form: the document is larger than 4 GiB");
  // Reading in parts needs an array open over a whole piece, between two others.
  if (tuning_.piece != 0 && v_.doc_.size() / tuning_.piece >= 3) {
    checkFrom_ = 0;
    walkLeft_ = 2 * v_.doc_.size();
  }
  return loop(false);
}

void Reader::readPieces() {
  const std::size_t n = pieceCount();
  std::vector<PieceScan> scans(n);
  forEach(tuning_.threads, n, [&](std::size_t i) { scans[i] = scanPiece(doc_, pieceStart(i), pieceStart(i + 1)); });
  pieces_.resize(n);
  bool inText = false;
  std::int32_t depth = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const PieceScan& p = scans[i];
    const int from = inText ? 1 : 0;
    pieces_[i] = {inText, p.escaped, depth, depth + p.least[from]};
    depth += p.change[from];
    inText = inText != p.flips;
  }
}

Result<bool> Reader::readParts(std::uint32_t at) {
  const std::size_t k = at / tuning_.piece;
  const std::size_t n = pieceCount();
  checkFrom_ = pieceStart(k + 1);
  if (k + 2 >= n) return false;
  if (pieces_.empty()) readPieces();
  const int level = static_cast<int>(open_.size());
  // The array must stay open up to the next piece and over all of it.
  if (pieces_[k + 1].depth < level || pieces_[k + 1].least < level) return false;
  if (findCut(doc_, at, pieceStart(k + 1), {false, false, level, level}, level, false).what == Cut::close) return false;
  // Its elements are cut at its first comma in each piece it spans.
  std::vector<std::size_t> spanned;
  for (std::size_t i = k + 1; i < n; ++i) {
    spanned.push_back(i);
    if (pieces_[i].least < level) break;  // it closes in this one
  }
  // A walk may pass over a whole piece that holds no such comma (elements
  // larger than a piece): all walks together pass over the document at most
  // twice, however its arrays nest, and then no more arrays are cut.
  const std::size_t walk = spanned.size() * tuning_.piece;
  if (walk > walkLeft_) {
    checkFrom_ = std::numeric_limits<std::uint32_t>::max();
    return false;
  }
  walkLeft_ -= walk;
  std::vector<Cut> cuts(spanned.size());
  forEach(tuning_.threads, spanned.size(), [&](std::size_t j) {
    const std::size_t i = spanned[j];
    cuts[j] = findCut(doc_, pieceStart(i), pieceStart(i + 1), pieces_[i], level, true);
  });
  std::vector<std::uint32_t> starts{at};
  for (const Cut& c : cuts) {
    if (c.what == Cut::close) break;
    if (c.what == Cut::comma) starts.push_back(c.at);
  }
  if (starts.size() < 2) return false;

  // The threads share what one reader may keep of open objects' keys.
  detail::Tuning partTuning = tuning_;
  partTuning.openMembers /= std::max(tuning_.threads, 1u);
  partTuning.openKeyBytes /= std::max(tuning_.threads, 1u);
  std::vector<Layout> parts(starts.size());
  std::vector<PartRead> done(starts.size());
  forEach(tuning_.threads, starts.size(), [&](std::size_t j) {
    const bool last = j + 1 == starts.size();
    Reader r(parts[j], nullptr, v_.doc_, partTuning);
    done[j] = r.readPart(starts[j], last ? 0 : starts[j + 1], last, level, j > 0);
  });
  for (const PartRead& d : done) {
    if (!d.ok) {
      redo_ = true;
      return fail("canonical form: the parts of an array were not read");
    }
  }
  const auto first = static_cast<std::uint32_t>(v_.parts_.size());
  for (std::size_t j = 0; j < parts.size(); ++j) {
    shrink_ += done[j].shrink;
    held_ += done[j].held;
    v_.parts_.push_back(std::move(parts[j]));
  }
  const std::uint32_t close = done.back().end;
  v_.regions_.push_back({at, close, first, static_cast<std::uint32_t>(parts.size())});
  cur_ = close;
  sc_.seek(close, level);
  mergeable_ = false;
  arenaLast_ = false;
  checkFrom_ = close;
  return true;
}

PartRead Reader::readPart(std::uint32_t at, std::uint32_t end, bool last, int level, bool afterComma) {
  inPart_ = true;
  lastPart_ = last;
  partEnd_ = end;
  rootKnown_ = true;
  base_ = cur_ = at;
  // The parts' budgets add up to the share of their bytes, so that the
  // document's slack stays for what is read around them.
  slack_ = 0;
  v_.rootStart_ = std::numeric_limits<std::uint32_t>::max();
  // A part ends at the comma after it: the scanner sees no further.
  limit_ = last ? static_cast<std::uint32_t>(v_.doc_.size()) : end + 1;
  sc_ = json::Scanner(doc_, limit_, nullptr);
  sc_.seek(at, level);
  Open array;
  array.at = at;
  array.first = false;
  open_.push_back(array);
  PartRead r;
  if (!loop(afterComma)) return r;
  if (unsorted_) sortByStart(v_);
  v_.partAt_ = at;
  v_.partEnd_ = partEnd_;
  v_.outputBound_ = static_cast<std::size_t>(static_cast<std::int64_t>(partEnd_ - at) - shrink_);
  r.ok = true;
  r.shrink = shrink_;
  r.held = held_;
  r.end = partEnd_;
  return r;
}

bool Reader::partEnds() {
  auto q = static_cast<std::uint32_t>(sc_.offset());
  while (q < limit_ && isWhitespace(doc_[q])) ++q;
  if (lastPart_ ? q >= limit_ || doc_[q] != ']' : q != partEnd_) return false;
  advance(q);
  partEnd_ = q;
  return true;
}

Result<void> Reader::loop(bool betweenValues) {
  std::string_view raw;
  bool verbatim = true;
  for (;;) {
    bool complete = true;
    json::ValueKind kind = json::ValueKind::Invalid;
    std::uint32_t at = 0;
    if (betweenValues) {
      // A part that starts at a comma.
      betweenValues = false;
      complete = false;
    } else {
      // A value starts here.
      kind = sc_.peek();
      if (kind == json::ValueKind::Invalid) return fail(sc_.error().text);
      at = static_cast<std::uint32_t>(sc_.offset());
      advance(at);
      if (kind == json::ValueKind::Object) edge();
      if (!rootKnown_) {
        if (value_ != nullptr) LayoutAccess::setRoot(*value_, kind);
        v_.rootStart_ = at;
        rootKnown_ = true;
      }
      if (at >= checkFrom_ && !open_.empty() && !open_.back().isObject) {
        auto parts = readParts(at);
        if (!parts) return std::unexpected(parts.error());
        // Read in parts: the array's closing bracket is next.
        if (*parts) kind = json::ValueKind::Invalid;
      }
    }
    switch (kind) {
      case json::ValueKind::Invalid: break;
      case json::ValueKind::Object:
      case json::ValueKind::Array: {
        const bool isObject = kind == json::ValueKind::Object;
        if (!(isObject ? sc_.beginObject() : sc_.beginArray())) return fail(sc_.error().text);
        Open o;
        o.at = at;
        o.keys = static_cast<std::uint32_t>(keys_.size());
        o.keyText = static_cast<std::uint32_t>(keyText_.size());
        o.isObject = isObject;
        open_.push_back(o);
        cur_ = at + 1;
        complete = false;
        break;
      }
      case json::ValueKind::String: {
        if (!sc_.readStringRaw(raw, verbatim)) return fail(sc_.error().text);
        const auto end = static_cast<std::uint32_t>(sc_.offset());
        text(raw, verbatim, at, end);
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
        if (inPart_) return fail("canonical form: a part went beyond its array");
        if (!sc_.finish()) return fail(sc_.error().text);
        advance(static_cast<std::uint32_t>(v_.doc_.size()));
        v_.outputBound_ = static_cast<std::size_t>(static_cast<std::int64_t>(v_.doc_.size()) - shrink_);
        return {};
      }
      Open& top = open_.back();
      bool more;
      if (!top.isObject) {
        if (inPart_ && open_.size() == 1 && partEnds()) return {};
        more = sc_.nextElement(top.first);
      } else {
        if (complete) {
          // The member's value ends here.
          edge();
          if (top.kept) {
            Key& k = keys_.back();
            k.end = cur_;
            k.size = static_cast<std::int64_t>(cur_ - k.start) - (shrink_ - k.size);
          }
        }
        more = sc_.nextMember(top.first, raw, verbatim);
        if (more) {
          const std::uint32_t keyStart = pos(raw.data()) - 1;
          const std::uint32_t keyEnd = keyStart + static_cast<std::uint32_t>(raw.size()) + 2;
          advance(keyStart);
          edge();
          key(raw, verbatim);
          text(raw, verbatim, keyStart, keyEnd);
          cur_ = keyEnd;
          advance(static_cast<std::uint32_t>(sc_.offset()));  // the colon
        }
      }
      if (sc_.failed()) return fail(sc_.error().text);
      if (more) break;
      const auto end = static_cast<std::uint32_t>(sc_.offset());
      advance(end);  // the closing bracket
      if (top.isObject) edge();
      const Open o = top;
      open_.pop_back();
      if (o.isObject) {
        settle(o, end);
        if (o.kept) {
          keys_.resize(o.keys);
          keyText_.resize(o.keyText);
        }
      }
      complete = true;
    }
  }
}

// ---------------------------------------------------------------------------
// Writing

// Output into room given beforehand, never beyond it, even over bytes that
// changed after the reading.
class BoundedOut {
 public:
  void put(const char* s, std::size_t n) {
    n = std::min(n, static_cast<std::size_t>(end_ - p_));
    std::memcpy(p_, s, n);
    p_ += n;
  }
  void put(char c) {
    if (p_ != end_) *p_++ = c;
  }

 protected:
  void into(char* room, std::size_t n) {
    begin_ = p_ = room;
    end_ = room + n;
  }
  std::size_t written() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  char* begin_ = nullptr;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// The canonical bytes written into one buffer of the size the layout allows.
class BufferOut : public BoundedOut {
 public:
  explicit BufferOut(std::size_t bound) {
    // What is not written yet needs no clearing.
    buf_.resize_and_overwrite(bound, [](char*, std::size_t n) { return n; });
    adviseLargePages(buf_.data(), buf_.size());
    into(buf_.data(), buf_.size());
  }
  std::string take() {
    buf_.resize(written());
    return std::move(buf_);
  }

 private:
  std::string buf_;
};

// The canonical bytes of a part written ahead, in pages of their own (so
// that they go back to the system when let go, whichever thread wrote them),
// never beyond the part's bound.
class PartOut : public BoundedOut {
 public:
  PartOut(PageArray<char>& buf, std::size_t bound) : buf_(buf) {
    buf.reserve(bound);
    into(buf.data(), bound);
  }
  std::string_view bytes() const { return {buf_.data(), written()}; }

 private:
  const PageArray<char>& buf_;
};

// The canonical bytes handed on block by block.
class BlockOut {
 public:
  BlockOut(const std::function<bool(std::string_view)>& write, std::size_t blockSize)
      : write_(write), size_(blockSize < 64 ? 64 : blockSize) {
    buf_.resize_and_overwrite(size_, [](char*, std::size_t n) { return n; });
  }
  void put(const char* s, std::size_t n) {
    if (n < size_ - used_) {
      std::memcpy(buf_.data() + used_, s, n);
      used_ += n;
      return;
    }
    while (n > 0) {
      const std::size_t k = std::min(n, size_ - used_);
      std::memcpy(buf_.data() + used_, s, k);
      used_ += k;
      s += k;
      n -= k;
      if (used_ == size_) flush();
    }
  }
  void put(char c) {
    buf_[used_++] = c;
    if (used_ == size_) flush();
  }
  bool flush() {
    if (ok_ && used_ > 0) ok_ = write_(std::string_view(buf_.data(), used_));
    used_ = 0;
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  const std::function<bool(std::string_view)>& write_;
  std::size_t size_;
  std::string buf_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

// What a byte between tokens starts, and which bytes go on with a number or
// with punctuation and literals.
enum : unsigned char { space, text, number, other, numberRest };
constexpr auto tokenClass = [] {
  std::array<unsigned char, 256> t{};
  t.fill(other);
  t[' '] = t['\n'] = t['\r'] = t['\t'] = space;
  t['"'] = text;
  t['-'] = number;
  for (int c = '0'; c <= '9'; ++c) t[c] = number;
  t['.'] = t['e'] = t['E'] = t['+'] = numberRest;
  return t;
}();

// The first of t[lo, hi) for which pred is false (pred true up to it): a
// search that gallops from lo, since the one sought is mostly near.
template <class T, class Pred>
std::uint32_t firstNot(const T* t, std::uint32_t lo, std::uint32_t hi, Pred pred) {
  std::uint32_t step = 1;
  while (lo < hi && pred(t[lo])) {
    const std::uint32_t probe = hi - lo > step ? lo + step : hi;
    if (probe < hi && pred(t[probe])) {
      lo = probe + 1;
      step *= 2;
      continue;
    }
    return static_cast<std::uint32_t>(std::partition_point(t + lo + 1, t + probe, pred) - t);
  }
  return lo;
}

// Copies the document range by range through its layout: plain bytes as they
// are, a span's bytes from the arena (or, with none kept or only part of the
// span in the range, its tokens written anew), objects in another order
// entered member by member, each member a range of its own.
template <class Out>
class Writer {
 public:
  Writer(const Layout& v, Out& out) : v_(v), out_(out), doc_(v.doc_.data()), size_(static_cast<std::uint32_t>(v.doc_.size())) {}

  // The canonical bytes of the document [at, end), which holds whole tokens
  // and every entry of the layout.
  void write(std::uint32_t at, std::uint32_t end);

 private:
  // The layout's entries within a part of the document, as index ranges.
  struct Scope {
    std::uint32_t spans[2];
    std::uint32_t listed[2];
    std::uint32_t ordered[2];
  };
  // A member as it is sorted: its key's prefix, where it starts and ends,
  // and its key's raw length (the top bit: the key decodes to itself).
  struct Sortable {
    std::uint64_t prefix;
    std::uint32_t start;
    std::uint32_t key;
    std::uint32_t end;
  };
  static constexpr std::size_t insertionSort = 16;
  static constexpr std::uint32_t plainBit = 0x80000000;
  // An object being written, and where the enclosing range goes on after it.
  struct Frame {
    bool listed;
    bool first = true;
    // A listed object: its members members_[next, last), wide or at
    // offsets from base.
    // An ordered one: when small, its members small_[next, last); else its
    // sorted runs in starts_, runs_[runs] on, and with more than one run
    // their heads in heads_ from `heads`, merged.
    std::uint32_t next = 0, last = 0;
    std::uint32_t starts = 0, runs = 0, heads = 0, small = 0;
    bool isSmall = false;
    bool wide = false;
    std::uint32_t base = 0;
    bool merging = false;
    bool hasPending = false;  // merging: a member that a later equal key may replace
    Sortable pending{};
    bool isRoot = false;
    Scope inside;
    std::uint32_t resumeAt, resumeEnd;
    Scope resumeScope;
  };
  // The next member of a run, in the merge.
  struct Head {
    Sortable member;
    std::uint32_t at;   // its place in starts_
    std::uint32_t end;  // the end of its run there
  };

  // Entries of the layout within [from, to).
  Scope narrow(const Scope& s, std::uint32_t from, std::uint32_t to) const;

  // Writes [at, end) up to the first object in another order or region read
  // in parts that starts in it; its index in listed_, ordered_ or regions_
  // (or none).
  enum class Next { none, listed, ordered, region };
  Next writeUntilObject(std::uint32_t& at, std::uint32_t end, Scope& s, std::uint32_t& index);
  // Plain bytes and spans of [at, end), which holds no object in another order.
  void writePlain(std::uint32_t at, std::uint32_t end, Scope& s);
  // Writes the tokens of [at, end) anew.
  void rewrite(std::uint32_t at, std::uint32_t end);
  // A region read in parts, part after part, or with more threads than one
  // each part by a thread into a buffer of its own, handed on in order.
  void writeRegion(const Layout::Region& r);
  // The threaded way; false, with nothing written, when no thread starts.
  bool writeParts(const Layout::Region& r);

  // Opens an object in another order.
  void enterListed(const Listed& o, Frame& f);
  void enterOrdered(const Object& o, Frame& f);
  // The next member's range, or false when the object has no more.
  bool nextMember(Frame& f, std::uint32_t& start, std::uint32_t& end);

  // Lexing the document, which the reader found well-formed. A mapped file
  // may have changed since (base/mapped_file.h): so every step stays within
  // the document and moves on whatever the bytes, and the writing ends; the
  // caller tells the change.
  std::uint32_t skipSpace(std::uint32_t p) const {
    while (p < size_ && isWhitespace(doc_[p])) ++p;
    return p;
  }
  char byteAt(std::uint32_t p) const { return p < size_ ? doc_[p] : '\0'; }
  // p at its opening quote; *plain (when given) cleared unless the text
  // decodes to itself as ASCII.
  std::uint32_t skipString(std::uint32_t p, bool* plain = nullptr) const;
  std::uint32_t skipValue(std::uint32_t p, const Scope& s) const;
  // After an array's opening bracket or a comma: the end of the elements read
  // in parts that start here, if any, else p.
  std::uint32_t pastRegion(std::uint32_t p) const {
    const Layout::Region* r = regionFrom(p);
    return r != nullptr && r->start == skipSpace(p) ? r->end : p;
  }
  // The first region read in parts that starts at p or later, if any.
  const Layout::Region* regionFrom(std::uint32_t p) const {
    const auto& regions = v_.regions_;
    const auto r = std::partition_point(regions.begin(), regions.end(), [&](const Layout::Region& x) { return x.start < p; });
    return r != regions.end() ? &*r : nullptr;
  }
  // The member at start, its end found unless given.
  Sortable sortable(std::uint32_t start, const Scope& s, std::uint32_t end = 0) {
    bool plain = true;
    const std::uint32_t keyEnd = skipString(start, &plain);
    const RawKey k{std::string_view(doc_ + start + 1, keyEnd - start >= 2 ? keyEnd - start - 2 : 0), plain};
    if (end == 0) end = skipValue(skipSpace(skipSpace(keyEnd) + 1), s);
    return {keyPrefix(k, doc_ + size_, scratch_), start, static_cast<std::uint32_t>(k.raw.size()) | (plain ? plainBit : 0),
            end};
  }
  RawKey rawKey(const Sortable& m) const {
    return {std::string_view(doc_ + m.start + 1, m.key & ~plainBit), (m.key & plainBit) != 0};
  }
  // Whether a and b have the same key; and how they sort (by key, then in
  // document order).
  bool sameKey(const Sortable& a, const Sortable& b) {
    if (a.prefix != b.prefix) return false;
    // Plain keys of up to eight bytes are their prefix.
    if ((a.key & b.key & plainBit) != 0 && (a.key & ~plainBit) <= 8 && (b.key & ~plainBit) <= 8) return a.key == b.key;
    return compareKeys(rawKey(a), rawKey(b), sa_, sb_) == 0;
  }
  bool sortsBefore(const Sortable& a, const Sortable& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if ((a.key & b.key & plainBit) != 0 && (a.key & ~plainBit) <= 8 && (b.key & ~plainBit) <= 8) {
      if (a.key != b.key) return a.key < b.key;
    } else if (const int c = compareKeys(rawKey(a), rawKey(b), sa_, sb_); c != 0) {
      return c < 0;
    }
    return a.start < b.start;
  }

  // Sorts the members in sorting_ by key and keeps there the last of each
  // key (and, with dropSignature, none of "signature").
  void sortRun(bool isRoot);
  // The same, then kept as a run in starts_.
  void closeRun(bool isRoot);

  const Layout& v_;
  Out& out_;
  const char* doc_;
  std::uint32_t size_;
  std::vector<Frame> frames_;
  PageArray<std::uint32_t> starts_;    // the members of the ordered objects being written, run by run
  std::vector<std::uint32_t> runs_;    // where each run ends in starts_, after the one where the first starts
  std::vector<Head> heads_;
  std::vector<Member> small_;          // the members of the small ordered objects being written
  std::vector<Sortable> sorting_;      // one run while it is sorted
  std::string scratch_, sa_, sb_;
};

template <class Out>
typename Writer<Out>::Scope Writer<Out>::narrow(const Scope& s, std::uint32_t from, std::uint32_t to) const {
  Scope r;
  const Span* spans = v_.spans_.data();
  r.spans[0] = firstNot(spans, s.spans[0], s.spans[1], [&](const Span& x) { return x.end <= from; });
  r.spans[1] = firstNot(spans, r.spans[0], s.spans[1], [&](const Span& x) { return x.at < to; });
  const Listed* listed = v_.listed_.data();
  r.listed[0] = firstNot(listed, s.listed[0], s.listed[1], [&](const Listed& x) { return x.start < from; });
  r.listed[1] = firstNot(listed, r.listed[0], s.listed[1], [&](const Listed& x) { return x.start < to; });
  const Object* ordered = v_.ordered_.data();
  r.ordered[0] = firstNot(ordered, s.ordered[0], s.ordered[1], [&](const Object& x) { return x.start < from; });
  r.ordered[1] = firstNot(ordered, r.ordered[0], s.ordered[1], [&](const Object& x) { return x.start < to; });
  return r;
}

template <class Out>
typename Writer<Out>::Next Writer<Out>::writeUntilObject(std::uint32_t& at, std::uint32_t end, Scope& s,
                                                         std::uint32_t& index) {
  // Nothing before `at` is needed again in this range.
  const Listed* listed = v_.listed_.data();
  const Object* ordered = v_.ordered_.data();
  s.listed[0] = firstNot(listed, s.listed[0], s.listed[1], [&](const Listed& x) { return x.start < at; });
  s.ordered[0] = firstNot(ordered, s.ordered[0], s.ordered[1], [&](const Object& x) { return x.start < at; });
  std::uint32_t next = end;
  Next kind = Next::none;
  if (s.listed[0] != s.listed[1] && listed[s.listed[0]].start < next) {
    next = listed[s.listed[0]].start;
    kind = Next::listed;
    index = s.listed[0];
  }
  if (s.ordered[0] != s.ordered[1] && ordered[s.ordered[0]].start < next) {
    next = ordered[s.ordered[0]].start;
    kind = Next::ordered;
    index = s.ordered[0];
  }
  // (A region that does not end within the range is one whose bytes changed
  // after the reading: written as they stand.)
  if (const Layout::Region* r = regionFrom(at); r != nullptr && r->start < next && r->end <= end) {
    next = r->start;
    kind = Next::region;
    index = static_cast<std::uint32_t>(r - v_.regions_.data());
  }
  writePlain(at, next, s);
  at = next;
  return kind;
}

template <class Out>
void Writer<Out>::writePlain(std::uint32_t at, std::uint32_t end, Scope& s) {
  const Span* spans = v_.spans_.data();
  const auto count = static_cast<std::uint32_t>(v_.spans_.size());
  std::uint32_t i = firstNot(spans, s.spans[0], s.spans[1], [&](const Span& x) { return x.end <= at; });
  for (; i != s.spans[1] && spans[i].at < end; ++i) {
    const Span& sp = spans[i];
    const std::uint32_t from = std::max(sp.at, at);
    out_.put(doc_ + at, from - at);
    const std::uint32_t to = std::min(sp.end, end);
    const std::uint32_t kept = (i + 1 < count ? spans[i + 1].from : static_cast<std::uint32_t>(v_.arena_.size())) - sp.from;
    if (kept != 0 && from == sp.at && to == sp.end) {
      out_.put(v_.arena_.data() + sp.from, kept);
    } else {
      // No bytes kept (or none to write), or only part of the span.
      rewrite(from, to);
    }
    at = to;
    if (sp.end > end) break;  // it goes on after this range
  }
  s.spans[0] = i;
  out_.put(doc_ + at, end - at);
}

template <class Out>
void Writer<Out>::rewrite(std::uint32_t at, std::uint32_t end) {
  const char* p = doc_ + at;
  const char* const stop = doc_ + end;
  while (p < stop) {
    switch (tokenClass[static_cast<unsigned char>(*p)]) {
      case space: ++p; break;
      case text: {
        bool plain = true;
        const char* e = doc_ + skipString(static_cast<std::uint32_t>(p - doc_), &plain);
        putText(out_, std::string_view(p + 1, e - p >= 2 ? static_cast<std::size_t>(e - p - 2) : 0), plain, scratch_);
        p = e;
        break;
      }
      case number: {
        const char* e = p + 1;
        while (e < stop && tokenClass[static_cast<unsigned char>(*e)] >= number &&
               tokenClass[static_cast<unsigned char>(*e)] != other) {
          ++e;
        }
        const std::string_view t(p, static_cast<std::size_t>(e - p));
        if (canonicalAsWritten(t)) {
          out_.put(t.data(), t.size());
        } else {
          char buf[maxNumberText];
          // The reader has read it: it is in range.
          const auto n = numberText(t, buf);
          out_.put(buf, n ? *n : 0);
        }
        p = e;
        break;
      }
      default: {
        // Punctuation and the literals, up to a token of another kind.
        const char* e = p + 1;
        while (e < stop && tokenClass[static_cast<unsigned char>(*e)] >= other) ++e;
        out_.put(p, static_cast<std::size_t>(e - p));
        p = e;
      }
    }
  }
}

template <class Out>
std::uint32_t Writer<Out>::skipString(std::uint32_t p, bool* plain) const {
  const char* const end = doc_ + size_;
  const char* q = p < size_ ? doc_ + p + 1 : end;
  for (;;) {
    q = json::detail::skipPlain(q, end);
    if (q == end) return size_;  // only where the document changed
    if (*q == '"') return static_cast<std::uint32_t>(q + 1 - doc_);
    if (plain != nullptr) *plain = false;
    q += *q == '\\' && end - q >= 2 ? 2 : 1;
  }
}

template <class Out>
std::uint32_t Writer<Out>::skipValue(std::uint32_t p, const Scope& s) const {
  // An object with a layout of its own ends where the layout says.
  // Either table of this scope, sorted by start, may hold the object at `at`.
  auto endIn = [&](const auto* table, const auto& range, std::uint32_t at, std::uint32_t& end) {
    const auto* first = table + range[0];
    const auto* last = table + range[1];
    const auto* x = std::partition_point(first, last, [&](const auto& e) { return e.start < at; });
    if (x == last || x->start != at) return false;
    end = x->end;
    return true;
  };
  auto known = [&](std::uint32_t at, std::uint32_t& end) {
    return endIn(v_.listed_.data(), s.listed, at, end) || endIn(v_.ordered_.data(), s.ordered, at, end);
  };
  if (p >= size_) return size_;
  const char c = doc_[p];
  if (c == '"') return skipString(p);
  if (c != '{' && c != '[') {
    while (p < size_ && !isWhitespace(doc_[p]) && doc_[p] != ',' && doc_[p] != ']' && doc_[p] != '}') ++p;
    return p;
  }
  int depth = 0;
  for (;;) {
    if (p >= size_) return size_;
    switch (doc_[p]) {
      case '"': p = skipString(p); break;
      case '{': {
        std::uint32_t end;
        if (known(p, end)) {
          p = end;
          if (depth == 0) return p;
          break;
        }
        ++depth;
        ++p;
        break;
      }
      case '[':
        ++depth;
        p = pastRegion(p + 1);
        break;
      case ',': p = pastRegion(p + 1); break;
      case '}':
      case ']':
        ++p;
        if (--depth == 0) return p;
        break;
      default: ++p;
    }
  }
}

template <class Out>
void Writer<Out>::sortRun(bool isRoot) {
  auto before = [this](const Sortable& a, const Sortable& b) { return sortsBefore(a, b); };
  if (sorting_.size() <= insertionSort) {
    for (std::size_t i = 1; i < sorting_.size(); ++i) {
      const Sortable m = sorting_[i];
      std::size_t hole = i;
      for (; hole > 0 && before(m, sorting_[hole - 1]); --hole) sorting_[hole] = sorting_[hole - 1];
      sorting_[hole] = m;
    }
  } else {
    std::sort(sorting_.begin(), sorting_.end(), before);
  }
  const bool dropSignature = isRoot && v_.dropSignature_;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sorting_.size(); ++i) {
    // Of each key the last member stays.
    if (i + 1 < sorting_.size() && sameKey(sorting_[i], sorting_[i + 1])) continue;
    if (dropSignature && isSignature(rawKey(sorting_[i]), scratch_)) continue;
    sorting_[kept++] = sorting_[i];
  }
  sorting_.resize(kept);
}

template <class Out>
void Writer<Out>::closeRun(bool isRoot) {
  sortRun(isRoot);
  if (sorting_.empty()) return;
  for (const Sortable& m : sorting_) starts_.push_back(m.start);
  runs_.push_back(static_cast<std::uint32_t>(starts_.size()));
  sorting_.clear();
}

template <class Out>
void Writer<Out>::enterListed(const Listed& o, Frame& f) {
  const std::uint32_t head = v_.members_[o.list];
  f.listed = true;
  f.wide = (head & Layout::wideList) != 0;
  f.base = o.start;
  f.next = o.list + 1;
  f.last = f.next + (head & ~Layout::wideList) * (f.wide ? 2 : 1);
}

template <class Out>
void Writer<Out>::enterOrdered(const Object& o, Frame& f) {
  f.listed = false;
  f.isRoot = o.start == v_.rootStart_;
  f.starts = static_cast<std::uint32_t>(starts_.size());
  f.runs = static_cast<std::uint32_t>(runs_.size());
  f.heads = static_cast<std::uint32_t>(heads_.size());
  f.small = static_cast<std::uint32_t>(small_.size());
  runs_.push_back(f.starts);
  // The members, a run of them at a time.
  sorting_.clear();
  std::uint32_t p = skipSpace(o.start + 1);
  if (byteAt(p) != '}') {
    for (;;) {
      sorting_.push_back(sortable(p, f.inside));
      p = skipSpace(sorting_.back().end);
      if (sorting_.size() >= v_.runLength_) closeRun(f.isRoot);
      if (byteAt(p) != ',') break;
      p = skipSpace(p + 1);
    }
  }
  if (runs_.size() == f.runs + 1) {
    // One run: sorted where it is, and when small kept with the members' ends.
    sortRun(f.isRoot);
    if (sorting_.size() <= smallObject) {
      for (const Sortable& m : sorting_) small_.push_back({m.start, m.end});
      sorting_.clear();
      f.isSmall = true;
      f.next = f.small;
      f.last = static_cast<std::uint32_t>(small_.size());
      return;
    }
  }
  closeRun(f.isRoot);
  const auto runs = static_cast<std::uint32_t>(runs_.size()) - f.runs - 1;
  if (runs <= 1) {
    f.next = f.starts;
    f.last = static_cast<std::uint32_t>(starts_.size());
    return;
  }
  // Several runs: merged through a heap of their first members.
  for (std::uint32_t r = 0; r < runs; ++r) {
    const std::uint32_t at = runs_[f.runs + r];
    heads_.push_back({sortable(starts_[at], f.inside), at, runs_[f.runs + r + 1]});
  }
  auto greater = [this](const Head& a, const Head& b) { return sortsBefore(b.member, a.member); };
  std::make_heap(heads_.begin() + f.heads, heads_.end(), greater);
  f.merging = true;
}

template <class Out>
bool Writer<Out>::nextMember(Frame& f, std::uint32_t& start, std::uint32_t& end) {
  if (!f.merging) {
    if (f.next == f.last) return false;
    if (f.listed) {
      const std::uint32_t* m = v_.members_.data() + f.next;
      if (f.wide) {
        start = m[0];
        end = m[1];
        ++f.next;
      } else {
        start = f.base + (m[0] & Layout::narrowObject);
        end = f.base + (m[0] >> 16);
      }
    } else if (f.isSmall) {
      start = small_[f.next].start;
      end = small_[f.next].end;
    } else {
      start = starts_[f.next];
      end = sortable(start, f.inside).end;
    }
    ++f.next;
    return true;
  }
  auto greater = [this](const Head& a, const Head& b) { return sortsBefore(b.member, a.member); };
  for (;;) {
    if (heads_.size() == f.heads) {
      if (!f.hasPending) return false;
      f.hasPending = false;
      start = f.pending.start;
      end = f.pending.end;
      return true;
    }
    std::pop_heap(heads_.begin() + f.heads, heads_.end(), greater);
    const Head h = heads_.back();
    heads_.pop_back();
    if (h.at + 1 < h.end) {
      heads_.push_back({sortable(starts_[h.at + 1], f.inside), h.at + 1, h.end});
      std::push_heap(heads_.begin() + f.heads, heads_.end(), greater);
    }
    // Runs come from the document in order, so equal keys leave the heap in
    // the order of the document: the last of them stays.
    const bool replaces = f.hasPending && sameKey(f.pending, h.member);
    const Sortable before = f.pending;
    const bool had = f.hasPending;
    f.pending = h.member;
    f.hasPending = true;
    if (had && !replaces) {
      start = before.start;
      end = before.end;
      return true;
    }
  }
}

template <class Out>
void Writer<Out>::writeRegion(const Layout::Region& r) {
  if constexpr (std::is_same_v<Out, BlockOut>) {
    if (v_.threads_ > 1 && writeParts(r)) return;
  }
  for (std::uint32_t j = r.first; j < r.first + r.count; ++j) {
    const Layout& part = v_.parts_[j];
    Writer<Out>(part, out_).write(part.partAt_, part.partEnd_);
  }
}

template <class Out>
bool Writer<Out>::writeParts(const Layout::Region& r) {
  // Parts are written ahead of the one handed on, into a few buffers in
  // turn, while the parts written ahead take at most `ahead` bytes (the next
  // to hand on is always written, whatever its size).
  constexpr std::size_t ahead = std::size_t{16} << 20;
  const std::uint32_t count = r.count;
  const std::uint32_t slots = std::min(v_.threads_ + 2, count);
  std::vector<PageArray<char>> buffers(slots);
  std::vector<std::string_view> written(slots);
  std::vector<std::uint8_t> ready(count, 0);
  std::mutex lock;
  std::condition_variable changed;
  std::uint32_t handed = 0;  // parts handed on
  std::size_t held = 0;      // the bounds of the parts taken and not handed on
  bool stop = false;
  std::atomic<std::uint32_t> next{0};
  std::exception_ptr error;
  auto work = [&] {
    for (;;) {
      const std::uint32_t j = next.fetch_add(1);
      if (j >= count) return;
      const Layout& part = v_.parts_[r.first + j];
      {
        std::unique_lock locked(lock);
        changed.wait(locked, [&] {
          return stop || (j < handed + slots && (j == handed || held + part.outputBound_ <= ahead));
        });
        if (stop) return;
        held += part.outputBound_;
      }
      // The slot is this part's until it is handed on.
      try {
        PartOut out(buffers[j % slots], part.outputBound_);
        Writer<PartOut>(part, out).write(part.partAt_, part.partEnd_);
        written[j % slots] = out.bytes();
      } catch (...) {
        const std::lock_guard locked(lock);
        if (!error) error = std::current_exception();
        stop = true;
        changed.notify_all();
        return;
      }
      const std::lock_guard locked(lock);
      ready[j] = 1;
      changed.notify_all();
    }
  };
  {
    const auto helpers = startThreads(std::min<std::size_t>(v_.threads_, count), work);
    if (helpers.empty()) return false;
    for (std::uint32_t j = 0; j < count; ++j) {
      std::string_view bytes;
      {
        std::unique_lock locked(lock);
        changed.wait(locked, [&] { return stop || ready[j] != 0; });
        if (ready[j] == 0) break;
        bytes = written[j % slots];
      }
      // The part's buffer is not taken again before it is handed on.
      out_.put(bytes.data(), bytes.size());
      const std::lock_guard locked(lock);
      PageArray<char>& buffer = buffers[j % slots];
      // A buffer that one long part made large is not kept for the next.
      if (buffer.capacity() > ahead / slots) buffer = PageArray<char>();
      held -= v_.parts_[r.first + j].outputBound_;
      ++handed;
      if (!out_.ok()) stop = true;
      changed.notify_all();
    }
    // The helpers that wait for room end too.
    const std::lock_guard locked(lock);
    stop = true;
    changed.notify_all();
  }
  if (error) std::rethrow_exception(error);
  return true;
}

template <class Out>
void Writer<Out>::write(std::uint32_t at, std::uint32_t end) {
  Scope scope{{0, static_cast<std::uint32_t>(v_.spans_.size())},
              {0, static_cast<std::uint32_t>(v_.listed_.size())},
              {0, static_cast<std::uint32_t>(v_.ordered_.size())}};
  for (;;) {
    std::uint32_t index = 0;
    const Next next = writeUntilObject(at, end, scope, index);
    if (next == Next::region) {
      writeRegion(v_.regions_[index]);
      at = v_.regions_[index].end;
      continue;
    }
    if (next != Next::none) {
      // An object in another order starts here.
      Frame f;
      const std::uint32_t objectEnd = next == Next::listed ? v_.listed_[index].end : v_.ordered_[index].end;
      f.inside = narrow(scope, at + 1, objectEnd);
      f.resumeAt = objectEnd;
      f.resumeEnd = end;
      f.resumeScope = scope;
      if (next == Next::listed) {
        enterListed(v_.listed_[index], f);
      } else {
        enterOrdered(v_.ordered_[index], f);
      }
      out_.put('{');
      frames_.push_back(f);
    } else if (frames_.empty()) {
      return;
    }
    // The next member of the innermost object, or its end.
    Frame& f = frames_.back();
    if (nextMember(f, at, end)) {
      if (!f.first) out_.put(',');
      f.first = false;
      scope = f.inside;
      continue;
    }
    out_.put('}');
    // An object ends within the range it is found in, unless its bytes
    // changed after the reading (the range then ends with it).
    end = f.resumeEnd;
    at = std::min(f.resumeAt, end);
    scope = f.resumeScope;
    if (!f.listed) {
      starts_.shrink(f.starts);
      runs_.resize(f.runs);
      heads_.resize(f.heads);
      small_.resize(f.small);
    }
    frames_.pop_back();
  }
}

}  // namespace

namespace detail {

Result<EditLayout> readEditLayout(std::string_view bytes, const Tuning& tuning) {
  EditLayout v;
  Layout& l = LayoutAccess::of(v);
  Reader r(l, &v, bytes, tuning);
  if (auto ok = r.read(); !ok) {
    if (!r.redo()) return std::unexpected(ok.error());
    // A part that did not read as one: the whole document at once says why
    // (or, where the document changed under the reading, reads what it finds).
    Tuning whole = tuning;
    whole.piece = 0;
    return readEditLayout(bytes, whole);
  }
  if (r.unsorted()) sortByStart(l);
  l.threads_ = std::max(tuning.threads, 1u);
  return v;
}

std::size_t partsRead(const EditLayout& layout) { return LayoutAccess::of(layout).parts_.size(); }

}  // namespace detail

Result<EditLayout> readEditLayout(std::string_view bytes) { return detail::readEditLayout(bytes, detail::Tuning{}); }

Result<EditLayout> readEditLayout(std::string_view bytes, unsigned threads) {
  detail::Tuning tuning;
  tuning.threads = std::max(threads, 1u);
  // Pieces of 64 to 512 KiB, eight for each thread; documents below 1 MiB
  // are read at once.
  constexpr std::size_t fewest = std::size_t{1} << 20;
  if (tuning.threads > 1 && bytes.size() >= fewest) {
    tuning.piece = std::clamp<std::size_t>(bytes.size() / (8 * tuning.threads), std::size_t{64} << 10, std::size_t{512} << 10);
  }
  return detail::readEditLayout(bytes, tuning);
}

bool removeSignature(EditLayout& root) {
  Layout& v = LayoutAccess::of(root);
  if (!v.rootSignature_ || v.dropSignature_) return false;
  v.dropSignature_ = true;
  v.outputBound_ -= v.signatureBytes_;
  if (v.rootListed_) {
    const bool wide = (v.members_[v.rootList_] & Layout::wideList) != 0;
    v.members_.erase(v.signature_);
    if (wide) v.members_.erase(v.signature_);
    --v.members_[v.rootList_];
  }
  return true;
}

std::string encodeCanonical(const EditLayout& value) {
  const Layout& v = LayoutAccess::of(value);
  BufferOut out(v.outputBound_);
  Writer<BufferOut>(v, out).write(0, static_cast<std::uint32_t>(v.doc_.size()));
  return out.take();
}

bool encodeCanonical(const EditLayout& value, const std::function<bool(std::string_view)>& write, std::size_t blockSize) {
  const Layout& v = LayoutAccess::of(value);
  BlockOut out(write, blockSize);
  Writer<BlockOut>(v, out).write(0, static_cast<std::uint32_t>(v.doc_.size()));
  return out.flush();
}

Result<std::string> canonicalWithoutSignature(std::string_view eatBytes) {
  try {
    auto doc = readEditLayout(eatBytes);
    if (!doc) return std::unexpected(std::move(doc.error()));
    removeSignature(*doc);
    return encodeCanonical(*doc);
  } catch (const std::bad_alloc&) {
    // A document too large for the memory there is cannot take this route.
    return fail(Error::Kind::outOfMemory, "canonical form: out of memory");
  }
}

}  // namespace tve::canonical
