#include "canonical/canonical.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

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

Result<std::string> canonicalWithoutSignature(std::string_view eatBytes) {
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
