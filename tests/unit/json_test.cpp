// The syntax scanner and the record reader, through the log records.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/scanner.h"
#include "tests/support/log_page.h"
#include "translog/translog.h"

namespace tve::json {
namespace {

// Checks a whole document: one value, nothing after it.
bool wellFormed(std::string_view doc) {
  // The result of skipValue is not looked at here: a failure inside the value stays with the
  // scanner, so finish returns false for it just as it does for text after the value.
  Scanner sc(doc);
  sc.skipValue();
  return sc.finish();
}

// Gives depth levels of open and close around inner. Arrays just repeat the brackets; objects need
// a member name to hold the next level, so nested(3, '{', '}') is {"a":{"a":{}}}.
std::string nested(int depth, char open, char close, std::string_view inner = "") {
  std::string s(static_cast<std::size_t>(depth), open);
  if (open == '{') {
    // The run of braces built above is no use for objects, since "{{" is not JSON, so the text
    // starts over.
    s.clear();
    // The innermost level opens without a member name. An empty inner then leaves a valid {}, and
    // an inner that is given has to consist of whole members.
    for (int i = 0; i < depth; ++i) s += i + 1 < depth ? R"({"a":)" : "{";
    s += inner;
    for (int i = 0; i < depth; ++i) s += '}';
    return s;
  }
  s += inner;
  s.append(static_cast<std::size_t>(depth), close);
  return s;
}

TEST(Scanner, Syntax) {
  struct Case {
    std::string doc;
    bool ok;
  };
  // The last case passes its length because the NUL is part of the document: built from the bare
  // literal, the string would end at the NUL and be the valid document {}.
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n[1, -0, 0.5e+3, 1E-2, \"x\", true, false, null] \n", true},
      {"\"\x7f\xff\"", true},               // DEL and bytes that are not UTF-8 pass the syntax
      {"\"\\u0000\\/\\b\\f\\n\\r\\t\\\"\\\\\"", true},
      {"", false},
      {" ", false},
      {"{} x", false},
      {"{}{}", false},
      {"\f{}", false},                      // form feed is no whitespace
      {"\"a\x01\"", false},
      {"\"a\tb\"", false},
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"\"\\U0041\"", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{1:1}", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"1e", false},
      {"+1", false},
      {"tru", false},
      {"nul", false},
      {"[", false},
      {"\"abc", false},
      {std::string("{}\0", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(wellFormed(c.doc), c.ok) << testing::PrintToString(c.doc);
}

TEST(Scanner, NestingLimit) {
  EXPECT_TRUE(wellFormed(nested(maxDepth, '[', ']')));
  EXPECT_FALSE(wellFormed(nested(maxDepth + 1, '[', ']')));
  EXPECT_TRUE(wellFormed(nested(maxDepth, '{', '}')));
  EXPECT_FALSE(wellFormed(nested(maxDepth + 1, '{', '}')));

  // Offsets count from 0, so the 10000 permitted brackets fill bytes 0 to 9999 and the first one
  // too many is at byte 10000, the offset the message names.
  const std::string tooDeep = nested(maxDepth + 1, '[', ']');
  Scanner sc(tooDeep);
  sc.skipValue();
  EXPECT_EQ(sc.error().text, "json: syntax error at byte 10000: nesting deeper than 10000 levels");
}

TEST(Scanner, ErrorTexts) {
  struct Case {
    std::string doc, error;
  };
  // The byte named is the offending one, not the start of its token or value: in "[1,x]" the x is
  // at offset 3, and in the string with a raw newline the quote is 0, a is 1 and the newline is 2.
  const Case cases[] = {
      {"", "json: syntax error at byte 0: unexpected end of input"},
      {"[1,x]", "json: syntax error at byte 3: unexpected character 'x'"},
      {"{} 1", "json: syntax error at byte 3: text after the value"},
      {"\"a\nb\"", "json: syntax error at byte 2: control character 0x0a in string"},
      {"\xef\xbb\xbf{}", "json: syntax error at byte 0: unexpected byte 0xef"},
  };
  for (const Case& c : cases) {
    Scanner sc(c.doc);
    sc.skipValue();
    // Trailing text, as in "{} 1", comes to light only here. In the other cases skipValue has
    // already failed, and this call must leave that first error in place.
    sc.finish();
    ASSERT_TRUE(sc.failed()) << c.doc;
    EXPECT_EQ(sc.error().text, c.error);
  }
}

TEST(Scanner, StringDecoding) {
  struct Case {
    std::string doc, text;
  };
  // Bytes that form no character become one U+FFFD (ef bf bd) each, not one per sequence: the
  // cut-off e2 82 gives two, f4 90 80 80 gives four. A surrogate pair is joined: d83d and de00
  // make 0x10000 + (0x3d << 10) + 0x200 = U+1F600, or f0 9f 98 80. Some literals are split because
  // a hex escape would swallow a following b or c as another digit.
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\tz")", "a\"\\/\b\f\n\r\tz"},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},                      // unpaired high surrogate
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},      // low first, then a lone high
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},  // the second escape pairs afresh
      {"\"a\xff" "b\xe2\x82" "c\"", "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd" "c"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},           // over-long form
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\"\xe2\x80\xa8 \xf0\x9f\x98\x80\"", "\xe2\x80\xa8 \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    Scanner sc(c.doc);
    std::string out;
    ASSERT_TRUE(sc.readString(out)) << c.doc;
    EXPECT_EQ(out, c.text) << c.doc;
  }
}

// Decoding a part at a time (for texts of any length) stops only between
// characters: the parts put together are the whole text decoded, however
// small the parts asked for; each part is at least what was asked and at
// most one character more.
TEST(Scanner, StringDecodingInParts) {
  // These are the raw characters between the quotes, with escapes still in place and no quotes
  // around them, which is the form decodeText and decodeTextPart take.
  const std::string texts[] = {
      R"(a\"\\\/\b\f\n\r\tz)", R"(\u00e9\u00E9x)", R"(\u0000\u001f)", R"(\ud83d\ude00\ud83d\ude00)",
      R"(\ud800x\udc00\ud800)", R"(\ud800\ud800\udc00)", "a\xff" "b\xe2\x82" "c\xc0\xaf",
      "\xed\xa0\x80\xf4\x90\x80\x80", "\xe2\x80\xa8 \xf0\x9f\x98\x80 caf\xc3\xa9", std::string(100, 'p'),
  };
  for (const std::string& raw : texts) {
    std::string whole;
    decodeText(raw, whole);
    for (std::size_t atLeast = 1; atLeast <= 9; ++atLeast) {
      std::string joined;
      for (std::size_t done = 0; done < raw.size();) {
        std::string part;
        const std::size_t used = decodeTextPart(std::string_view(raw).substr(done), part, atLeast);
        // Has to be an ASSERT: with nothing used, the position would stand still and the loop
        // would not end.
        ASSERT_GT(used, 0u) << raw;
        // Before its last character a part holds at most atLeast - 1 bytes, and a character takes
        // up to 4 in UTF-8, hence atLeast + 3.
        EXPECT_LE(part.size(), atLeast + 3) << raw;
        done += used;
        // The last part is exempt from the lower bound, as the text may run out before it has the
        // bytes asked for.
        if (done < raw.size()) {
          EXPECT_GE(part.size(), atLeast) << raw;
        }
        joined += part;
      }
      EXPECT_EQ(joined, whole) << raw << " in parts of " << atLeast;
    }
  }
}

// Skipping a plain run stops at its first quotation mark, backslash, control
// byte or non-ASCII byte, wherever that stands in the wide steps and however
// the text is aligned; plain bytes of every value around it. The build runs
// this once per routine (TVE_FORCE_SCAN): the routine alone from the first
// byte, and behind the 16 bytes checked inline.
TEST(Scanner, SkipPlainStopsAtTheFirstSpecialByte) {
  std::string plainBytes;
  for (int c = 0x20; c < 0x80; ++c) {
    if (c != '"' && c != '\\') plainBytes += static_cast<char>(c);
  }
  const char specials[] = {'"', '\\', '\0', '\x1f', '\x80', '\xff'};
  alignas(64) char buffer[64 + 128];
  for (const std::size_t align : {0, 1, 5, 8, 15, 16, 31}) {
    for (std::size_t length = 0; length <= 100; ++length) {
      char* text = buffer + align;
      for (std::size_t i = 0; i < length; ++i) text[i] = plainBytes[(i + length) % plainBytes.size()];
      const char* end = text + length;
      ASSERT_EQ(detail::skipPlainLong(text, end), end) << "plain, length " << length;
      ASSERT_EQ(detail::skipPlain(text, end), end) << "plain, length " << length;
      for (std::size_t at = 0; at < length; ++at) {
        const char was = text[at];
        for (const char special : specials) {
          text[at] = special;
          const std::string shown = "byte " + std::to_string(static_cast<unsigned char>(special)) + " at " +
                                    std::to_string(at) + " of " + std::to_string(length) + ", aligned +" +
                                    std::to_string(align);
          ASSERT_EQ(detail::skipPlainLong(text, end) - text, static_cast<std::ptrdiff_t>(at)) << shown;
          ASSERT_EQ(detail::skipPlain(text, end) - text, static_cast<std::ptrdiff_t>(at)) << shown;
        }
        text[at] = was;
      }
    }
  }
}

// The routine that TVE_FORCE_SCAN names is the one that runs, so that the
// build's runs per routine test what they say; unset, the widest runs.
TEST(Scanner, SkipPlainRoutineAsForced) {
  const char* forced = std::getenv("TVE_FORCE_SCAN");
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2");
  if (forced == nullptr) {
    EXPECT_EQ(detail::skipPlainRoutine(), avx2 ? "avx2" : "sse2");
    return;
  }
  if (std::string_view(forced) == "avx2" && !avx2) GTEST_SKIP() << "this processor has no AVX2";
#else
  if (forced == nullptr) forced = "plain";
#endif
  EXPECT_EQ(detail::skipPlainRoutine(), forced);
}

// The public parsing suite: every y_ file accepted, every n_ file rejected.
TEST(Scanner, ParsingSuite) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TVE_TESTDATA_DIR) / "jsontestsuite" / "test_parsing";
  int seen = 0;
  for (const auto& f : fs::directory_iterator(dir)) {
    const std::string name = f.path().filename().string();
    // Files starting with another letter, such as the suite's i_ files, may be either accepted or
    // rejected, so there is nothing to check.
    if (name[0] != 'y' && name[0] != 'n') continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    EXPECT_EQ(wellFormed(buf.str()), name[0] == 'y') << name;
    ++seen;
  }
  // The count shows that the whole suite was there, 95 files to accept and 188 to reject; with an
  // empty directory the loop alone would pass.
  EXPECT_EQ(seen, 95 + 188);
}

// A document that arrives `step` bytes at a time.
class Trickle : public Arrival {
 public:
  Trickle(std::size_t total, std::size_t step) : total_(total), step_(step) {}
  // Answers with the total number of bytes now there, not the number added. With 10 bytes and a
  // step of 3 the answers run 3, 6, 9, 10; from then on the answer equals have, which means that
  // the document has ended.
  std::size_t waitBeyond(std::size_t have) override { return std::min(total_, have + step_); }

 private:
  std::size_t total_, step_;
};

// What a reading came to: "ok" and what it read, or the error.
template <class Read>
std::string outcome(std::string_view doc, std::size_t step, Read read) {
  // A step of 0 stands for the whole document at once, the reading that the others are compared
  // with. It could not go through Trickle, which would then report the end at once.
  if (step == 0) {
    Scanner sc(doc);
    return read(sc);
  }
  Trickle more(doc.size(), step);
  // The scanner starts with a length of 0, so it has to ask for even the first byte. All the bytes
  // are in memory already; only the length it is told of grows.
  Scanner sc(doc.data(), 0, &more);
  return read(sc);
}

std::string skimmed(Scanner& sc) {
  sc.skipValue();
  return sc.finish() ? "ok" : sc.error().text;
}

// Most of the documents are not strings, and for those the error text is the outcome, so it too is
// compared between the whole and the arriving document.
std::string decodedString(Scanner& sc) {
  std::string out;
  return sc.readString(out) && sc.finish() ? "ok " + out : sc.error().text;
}

std::string pageRead(std::string_view doc, std::size_t step) {
  translog::LogPage page;
  Trickle more(doc.size(), step);
  auto r = step == 0 ? translog::readLogPage(doc, page) : translog::readLogPage(doc.data(), 0, &more, page);
  if (!r) return r.error().text;
  std::string out = "ok " + std::to_string(page.lastId);
  for (const auto& view : page.entries) {
    const translog::LogEntry e = translog::decodeEntry(view);
    out += "|" + std::to_string(e.id) + "," + e.kind + "," + e.subjectRef + "," + e.signature + "," +
           std::to_string(e.createdAt.unixSeconds);
  }
  return out;
}

// A document read while it arrives, in steps of any size, reads exactly as
// the whole document: the same values, the same error at the same byte.
TEST(ScannerArrival, ReadsAsTheWholeDocument) {
  namespace fs = std::filesystem;
  // The documents put numbers, literals, escapes, surrogate pairs and multi-byte characters where
  // a step can end inside them. The two adjacent raw literals that begin with "entries" and "id"
  // join into one document.
  std::vector<std::string> docs = {
      "123456789", "-0.5e+10", "[1.25E-3,0,-7]", "true", "[false,null]", "nul", "[1,2",
      R"("a\"\\\u00e9\ud83d\ude00\ud800x\u12")", "\"\xe2\x82\xac\xff\xf0\x9f\x98\x80\"",
      " \t\n {\"k\" : [ \"v\" , { } ] } \r\n", "{\"a\":1} x", "{\"a\":1,}", "\"abc",
      nested(maxDepth, '[', ']'), nested(maxDepth + 1, '[', ']'),
      R"({"entries":[{"id":7,"kind":"eat","subject_ref":"n\u002d1","signature":"c2ln","created_at":"2024-05-01T12:00:00.5+02:00"},)"
      R"({"id":-9223372036854775808,"kind":"k\ud800","extra":[1,{"x":[null]}]},null,{}],"last_id":12345678901})",
      R"({"entries":[{"id":1.5},{"created_at":"2024-05-01t12:00:00Z"}],"last_id":7})",
      R"({"entries":[{"kind":1}],"last_id":})",
  };
  // Every file of the public parsing suite.
  for (const auto& f : fs::directory_iterator(fs::path(TVE_TESTDATA_DIR) / "jsontestsuite" / "test_parsing")) {
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    docs.push_back(buf.str());
  }
  for (const std::string& doc : docs) {
    // Every document goes through all three readings, whatever it holds: a reading that does not
    // suit it must fail with the same text at every step.
    const std::string whole = outcome(doc, 0, skimmed);
    const std::string wholeString = outcome(doc, 0, decodedString);
    const std::string wholePage = pageRead(doc, 0);
    // A step of 1 stops at every byte, while 64 lets several tokens arrive together; 3 and 7 fall
    // out of line with escapes of six characters.
    for (std::size_t step : {1, 2, 3, 7, 64}) {
      // Cut to 80 bytes, since the nested documents are 20000 bytes and longer.
      const std::string shown = testing::PrintToString(doc.substr(0, 80)) + " step " + std::to_string(step);
      EXPECT_EQ(outcome(doc, step, skimmed), whole) << shown;
      EXPECT_EQ(outcome(doc, step, decodedString), wholeString) << shown;
      EXPECT_EQ(pageRead(doc, step), wholePage) << shown;
    }
  }
}

TEST(FoldEquals, SimpleCaseFolding) {
  EXPECT_TRUE(foldEquals("NONCE", "nonce"));
  EXPECT_TRUE(foldEquals("Nonce", "nonce"));
  // Equal names may differ in byte length: the Kelvin sign takes three bytes, so six bytes match
  // the four of "kind". Comparing sizes first would break this.
  EXPECT_TRUE(foldEquals("\xe2\x84\xaaind", "kind"));        // KELVIN SIGN
  EXPECT_TRUE(foldEquals("\xc5\xbfignature", "signature"));  // LONG S
  EXPECT_FALSE(foldEquals("\xe2\x84\xaaind", "sind"));
  EXPECT_FALSE(foldEquals("nonc", "nonce"));
  EXPECT_FALSE(foldEquals("nonces", "nonce"));
  EXPECT_FALSE(foldEquals("n\xc3\xb6nce", "nonce"));
  EXPECT_FALSE(foldEquals("\xc4\xb0" "d", "id"));  // İ has no simple folding to i
}

// A table knows its record's C++ type: a record of another type is refused
// at compile time, and a list's element table must be that of its elements.
struct shelf {
  std::string Label;
};
struct book {
  std::string Title;
  std::int64_t Pages = 0;
};
struct library {
  std::vector<book> Books;
};
constexpr std::array shelfFields{textField<&shelf::Label>("label", "Label")};
constexpr RecordType<shelf> shelfType{"shelf", shelfFields};
constexpr std::array bookFields{textField<&book::Title>("title", "Title"), integerField<&book::Pages>("pages", "Pages")};
constexpr RecordType<book> bookType{"book", bookFields};
constexpr std::array libraryFields{listField<&library::Books>("books", "Books", bookType)};
constexpr RecordType<library> libraryType{"library", libraryFields};

template <class Type, class Record>
concept ReadsInto = requires(std::string_view doc, const Type& type, Record* record) { readRecord(doc, type, record); };
static_assert(ReadsInto<RecordType<library>, library>);
static_assert(!ReadsInto<RecordType<library>, book>);
static_assert(!ReadsInto<RecordType<library>, shelf>);
static_assert(!ReadsInto<RecordType<library>, void>);

TEST(RecordReader, TypedTables) {
  library lib;
  auto r = readRecord(R"({"books":[{"title":"a","pages":3},{"TITLE":"b"}],"label":"x"})", libraryType, &lib);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(lib.Books.size(), 2u);
  EXPECT_EQ(lib.Books[0].Title, "a");
  EXPECT_EQ(lib.Books[0].Pages, 3);
  EXPECT_EQ(lib.Books[1].Title, "b");
  shelf sh;
  ASSERT_TRUE(readRecord(R"({"label":"x","books":[]})", shelfType, &sh));
  EXPECT_EQ(sh.Label, "x");
  EXPECT_EQ(readRecord(R"({"books":[{"pages":"many"}]})", libraryType, &lib).error().text,
            "json: cannot read string into book.Pages (integer)");
}

}  // namespace
}  // namespace tve::json

namespace tve::translog {
namespace {

TEST(RecordReader, Page) {
  auto page = readLogPage(R"({"entries":[{"id":7,"kind":"eat","tenant_id":"t","subject_ref":"n-1",
    "payload_hash":"p","prev_entry_hash":"a","this_entry_hash":"b","signature":"s","public_key_id":"k",
    "created_at":"2024-05-06T07:08:09.123+02:00","extra":{"deep":[1,{"x":null}]}}],"last_id":-3,"other":[]})");
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->entries.size(), 1u);
  const LogEntry& e = page->entries[0];
  EXPECT_EQ(e.id, 7);
  EXPECT_EQ(e.kind, "eat");
  EXPECT_EQ(e.tenantId, "t");
  EXPECT_EQ(e.subjectRef, "n-1");
  EXPECT_EQ(e.payloadHash, "p");
  EXPECT_EQ(e.prevEntryHash, "a");
  EXPECT_EQ(e.thisEntryHash, "b");
  EXPECT_EQ(e.signature, "s");
  EXPECT_EQ(e.publicKeyId, "k");
  EXPECT_EQ(e.createdAt.offsetSeconds, 7200);
  EXPECT_EQ(e.createdAt.nanos, 123000000);
  EXPECT_EQ(page->lastId, -3);
}

TEST(RecordReader, NamesAndRepetition) {
  // Exact match first, else case folding; a later member replaces an earlier one.
  auto page = readLogPage(R"({"Entries":[{"Subject_Ref":"a","subject_ref":"b","ID":1,"id":2,"\u212aind":"k"}],
    "LAST_ID":5,"last_id":null})");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->entries[0].subjectRef, "b");
  EXPECT_EQ(page->entries[0].id, 2);
  EXPECT_EQ(page->entries[0].kind, "k");
  EXPECT_EQ(page->lastId, 5);  // null leaves it as it was

  // A repeated list is read over the earlier one element by element and ends
  // with the later length.
  page = readLogPage(R"({"entries":[{"id":1,"kind":"x"},{"id":2}],"entries":[{"id":3}]})");
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].id, 3);
  EXPECT_EQ(page->entries[0].kind, "x");

  page = readLogPage(R"({"entries":[{"id":1}],"entries":null})");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->entries.empty());

  page = readLogPage(R"({"entries":[null,{"id":4}]})");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[0].id, 0);
  EXPECT_EQ(page->entries[1].id, 4);

  page = readLogPage("null");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->entries.empty());
}

TEST(RecordReader, Failures) {
  struct Case {
    std::string doc, error;
  };
  // Where several things are wrong, the cases fix which is reported. The number
  // 9223372036854775808 is one more than a signed 64-bit integer holds; 7.0 and 1e3 are refused
  // for their form, though their values are whole.
  const Case cases[] = {
      {"", "json: syntax error at byte 0: unexpected end of input"},
      {R"({"entries":[]} x)", "json: syntax error at byte 15: text after the value"},
      {"[]", "json: cannot read array into logPage"},
      {R"({"last_id":7.0})", "json: cannot read number 7.0 into logPage.LastID (integer)"},
      {R"({"last_id":1e3})", "json: cannot read number 1e3 into logPage.LastID (integer)"},
      {R"({"last_id":9223372036854775808})",
       "json: cannot read number 9223372036854775808 into logPage.LastID (integer)"},
      {R"({"last_id":"1"})", "json: cannot read string into logPage.LastID (integer)"},
      {R"({"entries":{}})", "json: cannot read object into logPage.Entries (list)"},
      {R"({"entries":["x"]})", "json: cannot read string into logPage.Entries element (logEntry)"},
      {R"({"entries":[{"kind":1}]})", "json: cannot read number into logEntry.Kind (text)"},
      // The first type failure is reported, and reading runs on: a syntax error later wins.
      {R"({"entries":[{"kind":1,"id":"x"}]})", "json: cannot read number into logEntry.Kind (text)"},
      {R"({"entries":[{"kind":1}],"last_id":})", "json: syntax error at byte 34: unexpected character '}'"},
      // A bad date-time ends the reading, over an earlier type failure.
      {R"({"entries":[{"kind":1},{"created_at":"2024-01-01t00:00:00Z"},{"kind":2}]})",
       "parsing time \"2024-01-01t00:00:00Z\": expected \"T\" after the date"},
      {R"({"entries":[{"created_at":5}]})", "json: cannot read number into logEntry.CreatedAt (date-time)"},
  };
  for (const Case& c : cases) {
    auto page = readLogPage(c.doc);
    ASSERT_FALSE(page) << c.doc;
    EXPECT_EQ(page.error().text, c.error) << c.doc;
  }
}

// A list's length is bounded; one element more ends the reading like a bad
// date-time (over an earlier type failure; a later syntax error still wins).
TEST(RecordReader, ListLength) {
  const auto entries = [](std::size_t n) {
    std::string list;
    list.reserve(3 * n);
    for (std::size_t i = 0; i < n; ++i) list += i == 0 ? "{}" : ",{}";
    return list;
  };
  const std::string full = entries(json::maxListElements);
  const std::string over = entries(json::maxListElements + 1);
  auto page = readLogPage(R"({"entries":[)" + full + "]}");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->entries.size(), json::maxListElements);
  // Repeated, the list is bounded the same way.
  page = readLogPage(R"({"entries":[)" + full + R"(],"entries":[)" + full + "]}");
  ASSERT_TRUE(page) << page.error().text;

  const std::string tooLong = "json: more than 1000000 elements in logPage.Entries";
  page = readLogPage(R"({"last_id":"x","entries":[)" + over + "]}");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text, tooLong);
  page = readLogPage(R"({"entries":[)" + over + R"(],"entries":[{"created_at":"x"}]})");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text, tooLong);
  page = readLogPage(R"({"entries":[)" + over + "],}");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text.substr(0, 24), "json: syntax error at by");
}

TEST(RecordReader, CreatedAtTakesRawCharacters) {
  auto page = readLogPage(R"({"entries":[{"created_at":"2024-01-01T00:00:00\u005a"}]})");
  ASSERT_FALSE(page);
  page = readLogPage(R"({"entries":[{"created_at":"2024-01-01T00:00:00Z"},{"created_at":null}]})");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->entries[0].createdAt.unixSeconds, 1704067200);
  EXPECT_EQ(page->entries[1].createdAt, codec::DateTime{});
}

}  // namespace
}  // namespace tve::translog
