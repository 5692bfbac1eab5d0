#include "canonical/canonical.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "canonical/number.h"
#include "crypto/crypto.h"
#include "json/scanner.h"

namespace tve::canonical {

// ---------------------------------------------------------------------------
// The tree

jsonValue jsonValue::makeBoolean(bool b) {
  jsonValue v;
  v.kind_ = Kind::Boolean;
  v.boolean_ = b;
  return v;
}

jsonValue jsonValue::makeNumber(double x) {
  jsonValue v;
  v.kind_ = Kind::Number;
  v.number_ = x;
  return v;
}

jsonValue jsonValue::makeText(std::string text) {
  jsonValue v;
  v.text_ = new std::string(std::move(text));
  v.kind_ = Kind::Text;
  return v;
}

jsonValue jsonValue::makeArray(Array elements) {
  jsonValue v;
  v.array_ = new Array(std::move(elements));
  v.kind_ = Kind::Array;
  return v;
}

jsonValue jsonValue::makeObject() { return makeObject(Object{}); }

jsonValue jsonValue::makeObject(Object members) {
  jsonValue v;
  v.object_ = new Object(std::move(members));
  v.kind_ = Kind::Object;
  return v;
}

// Takes other's contents, leaving it null; this holds nothing beforehand.
void jsonValue::take(jsonValue& other) noexcept {
  kind_ = other.kind_;
  // Whichever member is active: the union is eight bytes of plain data.
  static_assert(sizeof(number_) == 8 && sizeof(text_) == 8);
  std::memcpy(static_cast<void*>(&number_), &other.number_, sizeof number_);
  other.kind_ = Kind::Null;
}

jsonValue::jsonValue(jsonValue&& other) noexcept { take(other); }

jsonValue& jsonValue::operator=(jsonValue&& other) noexcept {
  if (this != &other) {
    release();
    take(other);
  }
  return *this;
}

jsonValue::~jsonValue() { release(); }

namespace {

bool hasContent(const jsonValue& v) {
  switch (v.kind()) {
    case jsonValue::Kind::Array: return !v.array().empty();
    case jsonValue::Kind::Object: return !v.object().empty();
    default: return false;
  }
}

// Moves every child of v that is a container with content onto pending, so
// that freeing v itself goes no deeper than its own children.
void detachNested(jsonValue& v, std::vector<jsonValue>& pending) {
  if (v.kind() == jsonValue::Kind::Array) {
    for (jsonValue& e : v.array()) {
      if (hasContent(e)) pending.push_back(std::move(e));
    }
  } else if (v.kind() == jsonValue::Kind::Object) {
    for (jsonValue::Member& m : v.object()) {
      if (hasContent(m.value)) pending.push_back(std::move(m.value));
    }
  }
}

}  // namespace

// A tree 10000 levels deep must not be freed by 10000 nested destructor
// calls: nested containers are taken out onto a work list first.
void jsonValue::release() noexcept {
  switch (kind_) {
    case Kind::Text: delete text_; break;
    case Kind::Array:
    case Kind::Object: {
      std::vector<jsonValue> pending;
      detachNested(*this, pending);
      if (kind_ == Kind::Array) {
        delete array_;
      } else {
        delete object_;
      }
      while (!pending.empty()) {
        jsonValue v = std::move(pending.back());
        pending.pop_back();
        detachNested(v, pending);
      }
      break;
    }
    default: break;
  }
  kind_ = Kind::Null;
}

const jsonValue* jsonValue::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (auto it = object_->rbegin(); it != object_->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

bool jsonValue::erase(std::string_view key) {
  if (kind_ != Kind::Object) return false;
  return std::erase_if(*object_, [&](const Member& m) { return m.key == key; }) > 0;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

bool keyLess(const jsonValue::Member& a, const jsonValue::Member& b) { return a.key < b.key; }

bool strictlyAscending(const jsonValue::Object& members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!(members[i - 1].key < members[i].key)) return false;
  }
  return true;
}

// Puts a finished object's members in key order and keeps, of each key, the
// member that came last in the document.
void settleObject(jsonValue::Object& members) {
  if (strictlyAscending(members)) return;
  std::stable_sort(members.begin(), members.end(), keyLess);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i].key == members[i + 1].key) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

// An array or object being read, with the key of the member whose value is
// being read.
struct OpenContainer {
  jsonValue value;
  bool first = true;
  std::string key;
};

}  // namespace

Result<jsonValue> decodeValueTree(std::string_view bytes) {
  json::Scanner sc(bytes);
  std::vector<OpenContainer> open;
  std::string_view rawKey;
  for (;;) {
    // A value starts here.
    jsonValue value;
    bool complete = true;
    switch (sc.peek()) {
      case json::ValueKind::Invalid: return fail(sc.error().text);
      case json::ValueKind::Object:
        if (!sc.beginObject()) return fail(sc.error().text);
        open.push_back({jsonValue::makeObject(), true, {}});
        complete = false;
        break;
      case json::ValueKind::Array:
        if (!sc.beginArray()) return fail(sc.error().text);
        open.push_back({jsonValue::makeArray(), true, {}});
        complete = false;
        break;
      case json::ValueKind::String: {
        std::string text;
        if (!sc.readString(text)) return fail(sc.error().text);
        value = jsonValue::makeText(std::move(text));
        break;
      }
      case json::ValueKind::Number: {
        std::string_view text;
        if (!sc.readNumber(text)) return fail(sc.error().text);
        auto x = readNumber(text);
        if (!x) return fail(x.error().text);
        value = jsonValue::makeNumber(*x);
        break;
      }
      case json::ValueKind::True:
      case json::ValueKind::False:
      case json::ValueKind::Null: {
        json::ValueKind k = sc.peek();
        if (!sc.readLiteral()) return fail(sc.error().text);
        if (k != json::ValueKind::Null) value = jsonValue::makeBoolean(k == json::ValueKind::True);
        break;
      }
    }
    // Hand a complete value to its container, close the containers that end
    // here, and stop at the next member or element.
    for (;;) {
      if (complete) {
        if (open.empty()) {
          if (!sc.finish()) return fail(sc.error().text);
          return value;
        }
        OpenContainer& top = open.back();
        if (top.value.kind() == jsonValue::Kind::Array) {
          top.value.array().push_back(std::move(value));
        } else {
          top.value.object().push_back({std::move(top.key), std::move(value)});
        }
      }
      OpenContainer& top = open.back();
      bool more;
      if (top.value.kind() == jsonValue::Kind::Array) {
        more = sc.nextElement(top.first);
      } else {
        more = sc.nextMember(top.first, rawKey);
        if (more) {
          top.key.clear();
          json::decodeText(rawKey, top.key);
        }
      }
      if (sc.failed()) return fail(sc.error().text);
      if (more) break;
      value = std::move(top.value);
      open.pop_back();
      if (value.kind() == jsonValue::Kind::Object) settleObject(value.object());
      complete = true;
    }
  }
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// What each byte needs: 0 copied as it is, 1 an escape, 2 the start of a
// multi-byte sequence (or a byte that starts none).
constexpr auto byteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void appendText(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && byteClass[*p] == 0) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p;
    if (byteClass[c] == 1) {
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
      continue;
    }
    std::size_t n = json::utf8SequenceLength(p, static_cast<std::size_t>(end - p));
    if (n == 0) {
      // Only hand-built texts can hold bytes that are not UTF-8; the output
      // stays well-formed all the same.
      out.append("\xEF\xBF\xBD");
      ++p;
    } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out.push_back('"');
}

// An open array or object: where the writer is in it. Objects whose members
// are not already strictly in key order are written through `order`.
struct Frame {
  explicit Frame(const jsonValue* c) : container(c) {}
  const jsonValue* container;
  std::size_t next = 0;
  std::vector<const jsonValue::Member*> order;
  bool ordered = false;  // members are written through `order`
};

std::vector<const jsonValue::Member*> memberOrder(const jsonValue::Object& members) {
  std::vector<const jsonValue::Member*> order;
  order.reserve(members.size());
  for (const auto& m : members) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
  // Of equal keys the later member is written.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i]->key == order[i + 1]->key) continue;
    order[kept++] = order[i];
  }
  order.resize(kept);
  return order;
}

void encodeInto(const jsonValue& root, std::string& out) {
  std::vector<Frame> open;
  const jsonValue* v = &root;
  for (;;) {
    switch (v->kind()) {
      case jsonValue::Kind::Null: out.append("null"); break;
      case jsonValue::Kind::Boolean: out.append(v->boolean() ? "true" : "false"); break;
      case jsonValue::Kind::Number: appendNumber(out, v->number()); break;
      case jsonValue::Kind::Text: appendText(out, v->text()); break;
      case jsonValue::Kind::Array:
        out.push_back('[');
        open.emplace_back(v);
        break;
      case jsonValue::Kind::Object: {
        out.push_back('{');
        Frame f{v};
        if (!strictlyAscending(v->object())) {
          f.order = memberOrder(v->object());
          f.ordered = true;
        }
        open.push_back(std::move(f));
        break;
      }
    }
    // The next value to write, closing the containers that are done.
    v = nullptr;
    while (v == nullptr && !open.empty()) {
      Frame& top = open.back();
      if (top.container->kind() == jsonValue::Kind::Array) {
        const auto& elements = top.container->array();
        if (top.next < elements.size()) {
          if (top.next > 0) out.push_back(',');
          v = &elements[top.next++];
          continue;
        }
        out.push_back(']');
      } else {
        const auto& members = top.container->object();
        std::size_t count = top.ordered ? top.order.size() : members.size();
        if (top.next < count) {
          if (top.next > 0) out.push_back(',');
          const jsonValue::Member& m = top.ordered ? *top.order[top.next] : members[top.next];
          ++top.next;
          appendText(out, m.key);
          out.push_back(':');
          v = &m.value;
          continue;
        }
        out.push_back('}');
      }
      open.pop_back();
    }
    if (v == nullptr) return;
  }
}

}  // namespace

std::string encodeCanonical(const jsonValue& value) {
  std::string out;
  encodeInto(value, out);
  return out;
}

// ---------------------------------------------------------------------------
// The check

bool removeSignature(jsonValue& root) { return root.erase("signature"); }

// ---------------------------------------------------------------------------
// The canonical form without a value tree. The document is read onto a flat
// tape of items in document order; as each object closes, the indices of its
// members' keys are put in order (the members themselves never move); then
// the canonical bytes are written from the tape into one buffer. Texts stay
// where they are in the document unless decoding changes them, and numbers
// are turned into their canonical text as they are read. The result and the
// errors are those of decodeValueTree, removeSignature and encodeCanonical.

namespace {

enum class ItemKind : std::uint8_t { Null, True, False, Number, Text, Array, Object };

struct Item {
  // Text, Number: where the bytes start (decoded text, canonical number
  // text); Array, Object: the index of the first item after its last one.
  std::uint32_t pos = 0;
  std::uint32_t size = 0;   // Text, Number: the byte count; Object: the members kept
  std::uint32_t order = 0;  // Object: where the indices of its members' keys start in Tape::order
  ItemKind kind = ItemKind::Null;
  bool inArena = false;  // Text, Number: the bytes are in Tape::arena, else in the document
};

// Offsets are 32 bits, and the arena may outgrow the document some fold:
// larger documents take the value tree.
constexpr std::size_t tapeLimit = std::size_t{512} << 20;

// Asks for large pages under a large buffer: a 100 MB document otherwise
// spends a good part of its time in page faults.
void largePages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  if (size < 4 * huge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + size) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// A member's key while its object is open: the key item, and its first
// bytes as a number that orders as they do, which settles most comparisons.
struct Key {
  std::uint64_t prefix;
  std::uint32_t item;
};

// Bytes of k's buffer may be read up to `readable`.
std::uint64_t keyPrefix(std::string_view k, const char* readable) {
  if (k.empty()) return 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (readable - k.data() >= 8) {
      std::uint64_t v;
      std::memcpy(&v, k.data(), 8);
      v = __builtin_bswap64(v);
      return k.size() >= 8 ? v : v & (~std::uint64_t{0} << (8 * (8 - k.size())));
    }
  }
  std::uint64_t v = 0;
  const std::size_t n = k.size() < 8 ? k.size() : 8;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(k[i])} << (56 - 8 * i);
  return v;
}

struct Tape {
  std::string_view doc;
  std::vector<Item> items;
  std::string arena;                 // decoded texts, number texts unlike their source
  std::vector<std::uint32_t> order;  // each object's key items, in key order

  std::string_view bytes(const Item& it) const {
    return {(it.inArena ? arena.data() : doc.data()) + it.pos, it.size};
  }
  std::string_view bytes(std::uint32_t i) const { return bytes(items[i]); }
  // Where the buffer holding an item's bytes ends: reading up to there is safe.
  const char* bufferEnd(const Item& it) const {
    return it.inArena ? arena.data() + arena.size() : doc.data() + doc.size();
  }
  // The index after the value at i.
  std::uint32_t after(std::uint32_t i) const {
    const Item& it = items[i];
    return it.kind == ItemKind::Array || it.kind == ItemKind::Object ? it.pos : i + 1;
  }

  std::size_t count() const { return items.size(); }
  [[gnu::always_inline]] void push(ItemKind kind, std::size_t pos = 0, std::size_t size = 0, bool inArena = false) {
    if (items.size() == items.capacity()) grow();
    Item& it = items.emplace_back();
    it.kind = kind;
    it.pos = static_cast<std::uint32_t>(pos);
    it.size = static_cast<std::uint32_t>(size);
    it.inArena = inArena;
  }
  [[gnu::noinline]] void grow() {
    items.reserve(2 * items.capacity() + 1024);
    largePages(items.data(), items.capacity() * sizeof(Item));
  }
  void pushDoc(ItemKind kind, std::string_view inDoc) {
    push(kind, static_cast<std::size_t>(inDoc.data() - doc.data()), inDoc.size());
  }
  void pushArena(ItemKind kind, std::size_t start) { push(kind, start, arena.size() - start, true); }

  // The text's bytes: the raw bytes themselves when decoding keeps them.
  std::string_view pushText(std::string_view raw, bool verbatim) {
    if (verbatim) {
      pushDoc(ItemKind::Text, raw);
      return raw;
    }
    const std::size_t start = arena.size();
    json::decodeText(raw, arena);
    pushArena(ItemKind::Text, start);
    return std::string_view(arena).substr(start);
  }

  bool less(const Key& a, const Key& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return bytes(a.item) < bytes(b.item);
  }
  bool same(const Key& a, const Key& b) const { return a.prefix == b.prefix && bytes(a.item) == bytes(b.item); }

  // The keys of a closed object, put in order with the last of equal keys
  // kept, become its order.
  void settle(std::uint32_t object, std::vector<Key>& keys, std::size_t from) {
    const auto first = keys.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = keys.end();
    bool ascending = true;
    for (auto it = first; it != last && it + 1 != last; ++it) {
      if (!less(*it, *(it + 1))) {
        ascending = false;
        break;
      }
    }
    Item& obj = items[object];
    obj.order = static_cast<std::uint32_t>(order.size());
    if (ascending) {
      for (auto it = first; it != last; ++it) order.push_back(it->item);
    } else {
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
      for (auto it = first; it != last; ++it) {
        if (it + 1 != last && same(*it, *(it + 1))) continue;
        order.push_back(it->item);
      }
    }
    obj.size = static_cast<std::uint32_t>(order.size() - obj.order);
  }
};

// Reads the document onto the tape, in the steps of decodeValueTree so that
// the same first failure is reported.
Result<void> readTape(Tape& t) {
  json::Scanner sc(t.doc);
  struct Open {
    std::uint32_t item;
    std::uint32_t keys;  // where its keys start in `keys`
    bool first;
    bool isObject;
  };
  std::vector<Open> open;
  std::vector<Key> keys;  // the keys of the open objects' members
  std::string_view raw;
  bool verbatim = true;
  char number[maxNumberText];
  for (;;) {
    bool complete = true;
    switch (const json::ValueKind kind = sc.peek()) {
      case json::ValueKind::Invalid: return fail(sc.error().text);
      case json::ValueKind::Object:
      case json::ValueKind::Array: {
        const bool isObject = kind == json::ValueKind::Object;
        if (!(isObject ? sc.beginObject() : sc.beginArray())) return fail(sc.error().text);
        open.push_back({static_cast<std::uint32_t>(t.items.size()), static_cast<std::uint32_t>(keys.size()), true, isObject});
        t.push(isObject ? ItemKind::Object : ItemKind::Array);
        complete = false;
        break;
      }
      case json::ValueKind::String:
        if (!sc.readStringRaw(raw, verbatim)) return fail(sc.error().text);
        t.pushText(raw, verbatim);
        break;
      case json::ValueKind::Number: {
        std::string_view text;
        if (!sc.readNumber(text)) return fail(sc.error().text);
        if (canonicalAsWritten(text)) {
          t.pushDoc(ItemKind::Number, text);
          break;
        }
        auto n = numberText(text, number);
        if (!n) return fail(n.error().text);
        if (std::string_view(number, *n) == text) {
          t.pushDoc(ItemKind::Number, text);
        } else {
          const std::size_t start = t.arena.size();
          t.arena.append(number, *n);
          t.pushArena(ItemKind::Number, start);
        }
        break;
      }
      case json::ValueKind::True:
      case json::ValueKind::False:
      case json::ValueKind::Null:
        if (!sc.readLiteral()) return fail(sc.error().text);
        t.push(kind == json::ValueKind::Null ? ItemKind::Null : kind == json::ValueKind::True ? ItemKind::True : ItemKind::False);
        break;
    }
    // Close the containers that end here and stop at the next member or element.
    for (;;) {
      if (complete && open.empty()) {
        if (!sc.finish()) return fail(sc.error().text);
        return {};
      }
      Open& top = open.back();
      bool more;
      if (!top.isObject) {
        more = sc.nextElement(top.first);
      } else {
        more = sc.nextMember(top.first, raw, verbatim);
        if (more) {
          const auto item = static_cast<std::uint32_t>(t.items.size());
          const std::string_view key = t.pushText(raw, verbatim);
          keys.push_back({keyPrefix(key, t.bufferEnd(t.items.back())), item});
        }
      }
      if (sc.failed()) return fail(sc.error().text);
      if (more) break;
      t.items[top.item].pos = static_cast<std::uint32_t>(t.items.size());
      if (top.isObject) t.settle(top.item, keys, top.keys);
      keys.resize(top.keys);
      open.pop_back();
      complete = true;
    }
  }
}

// The output: one buffer written through a cursor. Writers ask for room
// first and then write at the cursor freely, up to 16 bytes past what they
// keep, for whole-block copies.
class Output {
 public:
  static constexpr std::size_t slack = 48;

  explicit Output(std::size_t hint) : p_(buf_.data()), end_(p_) { grow(hint); }
  // Room for n more bytes (and the slack) at the cursor.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n + slack) grow(n + slack);
    return p_;
  }
  char*& cursor() { return p_; }
  void put(char c) {
    room(1);
    *p_++ = c;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    p_ += s.size();
  }
  std::string take() {
    buf_.resize(static_cast<std::size_t>(p_ - buf_.data()));
    return std::move(buf_);
  }

 private:
  void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(p_ - buf_.data());
    const std::size_t size = std::max(buf_.size() * 2, used + n);
    // What is not written yet needs no clearing.
    buf_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    largePages(buf_.data(), buf_.size());
    p_ = buf_.data() + used;
    end_ = buf_.data() + buf_.size();
  }
  std::string buf_;
  char* p_;
  char* end_;
};

#if defined(__SSE2__)
// The bytes of 16 at p that the writer must look at, as a bit mask: one that
// is escaped, or E2, which starts U+2028 and U+2029. Other bytes of a decoded
// text, which is UTF-8, are copied as they are.
unsigned escapeMask16(__m128i v) {
  auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const __m128i control = _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1F)), _mm_setzero_si128());
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_or_si128(is('"'), is('\\')), _mm_or_si128(is('<'), is('>'))),
                                   _mm_or_si128(_mm_or_si128(is('&'), is('\xE2')), control));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// Writes s in quotes with the escapes of the canonical form; bytes of its
// buffer may be read up to `readable`.
void writeText(Output& out, std::string_view s, const char* readable) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const end = p + s.size();
  char* w = out.room(s.size() + 2);
  *w++ = '"';
  for (;;) {
    // Copy up to the next byte to look at.
#if defined(__SSE2__)
    unsigned mask = 0;
    while (p < end && readable - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      const auto n = end - p < 16 ? static_cast<unsigned>(end - p) : 16u;
      mask = escapeMask16(v) & (n == 16 ? 0xFFFFu : (1u << n) - 1);
      if (mask != 0) break;
      p += n;
      w += n;
    }
    if (mask != 0) {
      const int k = __builtin_ctz(mask);
      p += k;
      w += k;
    } else
#endif
    {
      for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (byteClass[c] == 1 || c == 0xE2) break;
        *w++ = static_cast<char>(c);
      }
    }
    if (p == end) break;
    // The room asked for covers the rest as it stands; an escape needs more.
    out.cursor() = w;
    w = out.room(static_cast<std::size_t>(end - p) + 8);
    const auto c = static_cast<unsigned char>(*p);
    if (c == 0xE2) {
      if (end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
          (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
        std::memcpy(w, static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
        w += 6;
        p += 3;
      } else {
        *w++ = *p++;
      }
      continue;
    }
    *w++ = '\\';
    switch (c) {
      case '"': *w++ = '"'; break;
      case '\\': *w++ = '\\'; break;
      case '\b': *w++ = 'b'; break;
      case '\t': *w++ = 't'; break;
      case '\n': *w++ = 'n'; break;
      case '\f': *w++ = 'f'; break;
      case '\r': *w++ = 'r'; break;
      default: {
        const char esc[5] = {'u', '0', '0', hex[c >> 4], hex[c & 0x0F]};
        std::memcpy(w, esc, 5);
        w += 5;
      }
    }
    ++p;
  }
  *w++ = '"';
  out.cursor() = w;
}

std::string writeTape(const Tape& t, bool withoutSignature) {
  Output out(t.doc.size() + 64);
  struct Frame {
    std::uint32_t item;
    std::uint32_t next;  // Array: the next element's item; Object: the next member in its order
    bool wrote = false;  // a member or element is written
  };
  std::vector<Frame> open;
  std::uint32_t i = 0;
  for (;;) {
    const Item& it = t.items[i];
    switch (it.kind) {
      case ItemKind::Null: out.put("null"); break;
      case ItemKind::True: out.put("true"); break;
      case ItemKind::False: out.put("false"); break;
      case ItemKind::Number: {
        // At most maxNumberText bytes: copied whole where the buffer allows.
        char* w = out.room(maxNumberText);
        const std::string_view b = t.bytes(it);
        if (t.bufferEnd(it) - b.data() >= static_cast<std::ptrdiff_t>(maxNumberText)) {
          std::memcpy(w, b.data(), maxNumberText);
        } else {
          std::memcpy(w, b.data(), b.size());
        }
        out.cursor() = w + b.size();
        break;
      }
      case ItemKind::Text: writeText(out, t.bytes(it), t.bufferEnd(it)); break;
      case ItemKind::Array:
        out.put('[');
        open.push_back({i, i + 1});
        break;
      case ItemKind::Object:
        out.put('{');
        open.push_back({i, 0});
        break;
    }
    // The next value to write, closing the containers that are done.
    for (;;) {
      if (open.empty()) return out.take();
      Frame& f = open.back();
      const Item& c = t.items[f.item];
      if (c.kind == ItemKind::Array) {
        if (f.next < c.pos) {
          if (f.wrote) out.put(',');
          f.wrote = true;
          i = f.next;
          f.next = t.after(i);
          break;
        }
        out.put(']');
      } else {
        bool found = false;
        while (f.next < c.size) {
          const std::uint32_t key = t.order[c.order + f.next++];
          // Only the root's own "signature" member goes.
          if (withoutSignature && f.item == 0 && t.bytes(key) == "signature") continue;
          if (f.wrote) out.put(',');
          f.wrote = true;
          const Item& k = t.items[key];
          writeText(out, t.bytes(k), t.bufferEnd(k));
          out.put(':');
          i = key + 1;
          found = true;
          break;
        }
        if (found) break;
        out.put('}');
      }
      open.pop_back();
    }
  }
}

}  // namespace

Result<std::string> canonicalWithoutSignature(std::string_view eatBytes) {
  if (eatBytes.size() < tapeLimit) {
    Tape t;
    t.doc = eatBytes;
    t.items.reserve(eatBytes.size() / 8 + 16);
    largePages(t.items.data(), t.items.capacity() * sizeof(Item));
    if (auto r = readTape(t); !r) return std::unexpected(r.error());
    return writeTape(t, true);
  }
  auto tree = decodeValueTree(eatBytes);
  if (!tree) return fail(tree.error().text);
  removeSignature(*tree);
  std::string out;
  // The canonical form is rarely longer than the document.
  out.reserve(eatBytes.size());
  encodeInto(*tree, out);
  return out;
}

bool verifyCanonical(std::string_view eatBytes, std::string_view pkBytes, std::string_view sig) {
  auto canonicalBytes = canonicalWithoutSignature(eatBytes);
  if (!canonicalBytes) return false;
  return crypto::verifyEd25519(pkBytes, *canonicalBytes, sig);
}

}  // namespace tve::canonical
