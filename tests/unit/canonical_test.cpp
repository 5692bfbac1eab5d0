// The canonical form: reading the edit layout, the canonical writer, the
// removal of the signature member and the signature check over the result.

#include <gtest/gtest.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/mapped_file.h"
#include "canonical/canonical.h"
#include "canonical/number.h"
#include "cmd/common/steps.h"
#include "codec/hex.h"
#include "crypto/crypto.h"
#include "fuzz/properties.h"
#include "fuzz/reference_canonical.h"
#include "json/escape.h"
#include "json/scanner.h"

namespace tve::canonical {
namespace {

namespace fs = std::filesystem;

const fs::path dataDir = TVE_TESTDATA_DIR;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << p;
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(readFile(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The canonical bytes without the signature member, or nothing when the
// reading fails.
std::optional<std::string> canon(std::string_view doc) {
  auto r = fuzz::detail::programCanonical(doc, true);
  if (!r) return std::nullopt;
  return *r;
}

std::string reencode(std::string_view doc) {
  auto tree = readEditLayout(doc);
  EXPECT_TRUE(tree) << (tree ? "" : tree.error().text);
  return tree ? encodeCanonical(*tree) : std::string();
}

TEST(Canonical, WholeDocumentExample) {
  EXPECT_EQ(canon(R"({ "signature": "S", "nonce": "n-1", "b": [1.50, true, null, {}], "a": "x<y", "c": 1e21, "d": 0.0000001 })"),
            R"({"a":"x\u003cy","b":[1.5,true,null,{}],"c":1e+21,"d":1e-7,"nonce":"n-1"})");
}

TEST(Canonical, WholeDocuments) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nothing: the reading fails
  };
  const Case cases[] = {
      // Digits before capitals, capitals before the underscore, lowercase
      // after it, non-ASCII last; the key 10 before the key 9.
      {"{\"nonce\":\"n-1\",\"b\":2,\"a\":1,\"A\":0,\"\xC3\xA9\":3,\"_\":4,\"10\":5,\"9\":6}",
       "{\"10\":5,\"9\":6,\"A\":0,\"_\":4,\"a\":1,\"b\":2,\"nonce\":\"n-1\",\"\xC3\xA9\":3}"},
      // Ordered by the decoded keys, before escaping.
      {R"({"nonce":"n-1","'":1,"&":2,"%":3})", R"({"%":3,"\u0026":2,"'":1,"nonce":"n-1"})"},
      {R"({"nonce":"n-1","s":"a<b>&c"})", R"({"nonce":"n-1","s":"a\u003cb\u003e\u0026c"})"},
      {R"({ "signature" : "S" , "nonce" : "n-1" })", R"({"nonce":"n-1"})"},
      {"\r\n{\t\"signature\"\n:\r\"S\"\t,\n\n\"nonce\"  :\t\"n-1\"\r\n}\n", R"({"nonce":"n-1"})"},
      // Only the top-level member goes.
      {R"({"nonce":"n-1","signature":"S","inner":{"signature":"x"},"list":[{"signature":"y"}]})",
       R"({"inner":{"signature":"x"},"list":[{"signature":"y"}],"nonce":"n-1"})"},
      {R"({"nonce":"n-1","Signature":"S"})", R"({"Signature":"S","nonce":"n-1"})"},
      {R"({"nonce":"n-1","sig\u006eature":"S"})", R"({"nonce":"n-1"})"},
      {R"({"nonce":"n-1","signature":null})", R"({"nonce":"n-1"})"},
      // Keys that differ only in escaping are one key.
      {"{\"nonce\":\"n-1\",\"\xC3\xA9\":1,\"\\u00e9\":2}", "{\"nonce\":\"n-1\",\"\xC3\xA9\":2}"},
      {R"({"nonce":"n-1","signature":"S","signature":"T"})", R"({"nonce":"n-1"})"},
      // Last occurrence wins, no merging.
      {R"({"nonce":"n-1","a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2},"nonce":"n-1"})"},
      {R"({"nonce":"n-1","e":[],"o":{},"t":true,"f":false,"z":null})",
       R"({"e":[],"f":false,"nonce":"n-1","o":{},"t":true,"z":null})"},
      {R"({"nonce":"n-1","s":"\u00e9\/\u007f"})", "{\"nonce\":\"n-1\",\"s\":\"\xC3\xA9/\x7F\"}"},
      // Already canonical escapes.
      {R"({"nonce":"n-1","s":"\u0007\u000b\b\f\n\r\t\u0000"})", R"({"nonce":"n-1","s":"\u0007\u000b\b\f\n\r\t\u0000"})"},
      {R"({"nonce":"n-1","s":"\u2028"})", R"({"nonce":"n-1","s":"\u2028"})"},
      {"{\"nonce\":\"n-1\",\"s\":\"\xE2\x80\xA8\"}", R"({"nonce":"n-1","s":"\u2028"})"},
      {"{\"nonce\":\"n-1\",\"s\":\"\xE2\x80\xA9\\u2029\"}", R"({"nonce":"n-1","s":"\u2029\u2029"})"},
      {R"({"nonce":"n-1","s":"\ud83d\ude00"})", "{\"nonce\":\"n-1\",\"s\":\"\xF0\x9F\x98\x80\"}"},
      // Unpaired surrogate escapes: each alone becomes U+FFFD.
      {R"({"nonce":"n-1","s":"\ud800x","t":"\udc00\ud800"})",
       "{\"nonce\":\"n-1\",\"s\":\"\xEF\xBF\xBDx\",\"t\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {R"({"nonce":"n-1","s":"\ud800\ud800\udc00"})", "{\"nonce\":\"n-1\",\"s\":\"\xEF\xBF\xBD\xF0\x90\x80\x80\"}"},
      // A byte that starts no UTF-8 sequence and a truncated three-byte
      // sequence: one U+FFFD per byte.
      {"{\"nonce\":\"n-1\",\"s\":\"a\xFF" "b\xE2\x82" "c\"}",
       "{\"nonce\":\"n-1\",\"s\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c\"}"},
      // Ordered by UTF-8 bytes: U+FF5A (EF BD 9A) before U+1F600 (F0 9F 98 80).
      {"{\"nonce\":\"n-1\",\"\xF0\x9F\x98\x80\":1,\"\xEF\xBD\x9A\":2}",
       "{\"nonce\":\"n-1\",\"\xEF\xBD\x9A\":2,\"\xF0\x9F\x98\x80\":1}"},
      // A key that is a prefix of another comes first.
      {R"({"nonce":"n-1","ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1,"nonce":"n-1"})"},
      {"{\"nonce\":\"n-1\",\"k\\u0000\":1,\"k\":2}", R"({"k":2,"k\u0000":1,"nonce":"n-1"})"},
      {R"({"nonce":"n-1","x":1e400})", std::nullopt},
      {R"({"nonce":"n-1","deep":[[{"x":-1e400}]]})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(canon(c.in), c.out) << c.in;
}

constexpr std::string_view maxTie =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797758720709633028641669"
    "28879109465555478519404026306574886715058206819089020007083836762738548458177115317644757302700698555713669596228"
    "42914819860834936475292719074168444365510704342711559699508093042880177904174497792";

TEST(Canonical, Numbers) {
  struct Case {
    std::vector<std::string> in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {{"0", "0.0", "0e5", "2e-324", "1e-400"}, "0"},
      {{"-0", "-0.0", "-1e-400"}, "-0"},
      {{"1.50"}, "1.5"},
      {{"100", "1e2", "1E+2", "100.000"}, "100"},
      {{"12.0e-1"}, "1.2"},
      {{"0.1"}, "0.1"},
      {{"0.000001", "1e-6"}, "0.000001"},
      {{"0.00000123"}, "0.00000123"},
      {{"0.0000001", "0.1e-6"}, "1e-7"},
      {{"2.5e-7"}, "2.5e-7"},
      {{"1e-100"}, "1e-100"},
      {{"3e-324", "5e-324"}, "5e-324"},
      {{"1e20"}, "100000000000000000000"},
      {{"999999999999999999999"}, "1e+21"},
      {{"1e21"}, "1e+21"},
      {{"123456789012345678901234"}, "1.2345678901234569e+23"},
      {{"9007199254740993"}, "9007199254740992"},
      {{"12345678901234567890"}, "12345678901234567000"},
      {{"1.7976931348623158e308"}, "1.7976931348623157e+308"},
      {{"1.7976931348623159e308", "1e400", "-1e400"}, std::nullopt},
      // Beyond the table: the overflow threshold and huge exponents.
      {{"-1.7976931348623157e308"}, "-1.7976931348623157e+308"},
      // 2^1024 - 2^970, the first magnitude out of range, and just below it.
      {{std::string(maxTie) + ".0", "-" + std::string(maxTie), "1e99999999999999999999999999", "-0.1e310"}, std::nullopt},
      {{std::string(maxTie.substr(0, maxTie.size() - 1)) + "1.9999"}, "1.7976931348623157e+308"},
      {{"0.0e99999999999999999999", "1e-99999999999999999999999999"}, "0"},
      {{"0." + std::string(400, '0') + "1"}, "0"},
      {{"1" + std::string(400, '0') + "e-400"}, "1"},
      {{"1.25e-5"}, "0.0000125"},
      {{"-123.456e2"}, "-12345.6"},
  };
  for (const Case& c : cases) {
    for (const std::string& in : c.in) {
      std::string doc = R"({"nonce":"n-1","x":)" + in + "}";
      std::optional<std::string> want;
      if (c.out) want = R"({"nonce":"n-1","x":)" + *c.out + "}";
      EXPECT_EQ(canon(doc), want) << in;
    }
  }
}

// The error text of a failed reading, or "ok".
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? std::string("ok") : r.error().text;
}

TEST(Canonical, NumberErrors) {
  EXPECT_EQ(errorOf(readNumber("1e400")), "json: number 1e400 out of range");
  EXPECT_EQ(errorOf(readNumber("-1.7976931348623159e308")), "json: number -1.7976931348623159e308 out of range");
  EXPECT_EQ(errorOf(readNumber(std::string(400, '9'))), "json: number " + std::string(40, '9') + "... out of range");
  EXPECT_EQ(errorOf(readEditLayout(R"({"a":[1,2e999]})")), "json: number 2e999 out of range");
  // Callers tell a number out of range from other failures by the kind.
  EXPECT_TRUE(readNumber("1e400").error().is(Error::Kind::outOfRange));
  EXPECT_TRUE(readEditLayout(R"({"a":[1,2e999]})").error().is(Error::Kind::outOfRange));
  EXPECT_FALSE(readEditLayout(R"({"a":[1,2e9)").error().is(Error::Kind::outOfRange));
  auto zero = readNumber("-1e-400");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0.0);
  EXPECT_TRUE(std::signbit(*zero));
}

TEST(Canonical, SyntaxErrorsFailTheReading) {
  for (std::string_view doc : {"", " ", "{", "{\"a\":1,}", "[1] x", "{}{}", "\xEF\xBB\xBF{}", "[01]", "[1.]", "\"\\x\"",
                               "[\"a\x01\"]", "{\"a\" 1}", "[NaN]", "[-]"}) {
    EXPECT_TRUE(errorOf(readEditLayout(doc)).starts_with("json: syntax error at byte ")) << doc;
  }
}

TEST(Canonical, Scalars) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"null", "null"}, {" true ", "true"}, {"false", "false"}, {"\"\"", "\"\""}, {"[]", "[]"}, {"{}", "{}"},
      {"-0", "-0"}, {"[ 1 , [ ] , { } ]", "[1,[],{}]"}, {"\"\\\"\\\\\\/\"", "\"\\\"\\\\/\""},
      {"\"\\u001F\\u0001\\u001b\"", "\"\\u001f\\u0001\\u001b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(reencode(c.in), c.out) << c.in;
}

// A single text, escaped by the same table as in documents.
TEST(Canonical, SingleText) {
  EXPECT_EQ(json::quoteText(""), "\"\"");
  EXPECT_EQ(json::quoteText(std::string("a<b>&\"\\/\x01\n\x7F\0", 12) + "\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xE2\x82\xAC"),
            "\"a\\u003cb\\u003e\\u0026\\\"\\\\/\\u0001\\n\x7F\\u0000\xC3\xA9\\u2028\\u2029\xE2\x82\xAC\"");
}

// The root's kind, known from the one reading.
TEST(Canonical, RootKind) {
  struct Case {
    std::string_view doc;
    json::ValueKind kind;
  };
  const Case cases[] = {
      {" {}", json::ValueKind::Object}, {"[1]", json::ValueKind::Array}, {"\"s\"", json::ValueKind::String},
      {"-1.5", json::ValueKind::Number}, {"true", json::ValueKind::True}, {"false", json::ValueKind::False},
      {"\tnull\n", json::ValueKind::Null},
  };
  for (const Case& c : cases) {
    auto doc = readEditLayout(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    EXPECT_EQ(doc->kind(), c.kind) << c.doc;
  }
}

// Where the canonical bytes depart from the document next to the edges of
// members that are written in another order: whitespace and rewritten texts
// and numbers on either side of a key, a colon, a value and a comma, in
// objects nested in objects and arrays, and the signature member removed
// wherever it stands.
TEST(Canonical, EditsAtMemberEdges) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"b" : 1.50 , "a" : "\/" })", R"({"a":"/","b":1.5})"},
      {R"({"b":1.50,"a":"\/"})", R"({"a":"/","b":1.5})"},
      {"{\"b\"\n:\n1E2\n,\n\"\\u0061\"\n:\n[ 1.0 , 2 ]\n}", R"({"a":[1,2],"b":100})"},
      {R"({"c":{"z":1.0,"y":{"q":"<","p":"&"}},"b":[{"n":2,"m":1},{}],"a":0.10})",
       R"({"a":0.1,"b":[{"m":1,"n":2},{}],"c":{"y":{"p":"\u0026","q":"\u003c"},"z":1}})"},
      {R"({"a":{"y":1,"x":2}, "signature":"S"})", R"({"a":{"x":2,"y":1}})"},
      {R"({"signature":"S","a":{"y":1.50,"x":2}})", R"({"a":{"x":2,"y":1.5}})"},
      {R"({"a":1,"signature":{"y":1.50,"x":2},"b":2})", R"({"a":1,"b":2})"},
      {R"({"signature":1})", R"({})"},
      {R"(  {  "signature"  :  1  }  )", R"({})"},
      {R"({"a" : {"b" : {"d" : 1 , "c" : 2.0} , "a" : 3} , "\u0020" : 4})", R"({" ":4,"a":{"a":3,"b":{"c":2,"d":1}}})"},
      {R"([ {"b":1,"a":2} , {"d":[1.0],"c":"x"} ])", R"([{"a":2,"b":1},{"c":"x","d":[1]}])"},
      {R"({"k":1,"k":{"b":1,"a":2.50},"j":0})", R"({"j":0,"k":{"a":2.5,"b":1}})"},
      {R"({"k":{"b":1,"a":2.50},"k":1,"j":0})", R"({"j":0,"k":1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canon(c.in), c.out) << c.in;
    EXPECT_EQ(fuzz::checkCanonical(c.in), "") << c.in;
  }
}

// ---------------------------------------------------------------------------
// Public corpora

// Every decimal text that is a JSON number reads as the expected double;
// infinity in the corpus means the reading must fail.
TEST(NumberCorpora, DecimalToDouble) {
  int numbers = 0, outOfRange = 0, zeros = 0;
  for (const auto& entry : fs::directory_iterator(dataDir / "numbers" / "parse-number-fxx")) {
    for (const std::string& line : lines(entry.path())) {
      ASSERT_GT(line.size(), 64u) << line;
      const std::string text = line.substr(64);
      json::Scanner sc(text);
      std::string_view t;
      if (sc.peek() != json::ValueKind::Number || !sc.readNumber(t) || !sc.finish()) continue;
      ++numbers;
      const std::uint64_t want = std::stoull(line.substr(14, 16), nullptr, 16);
      auto got = readNumber(text);
      if (want == 0x7FF0000000000000ULL || want == 0xFFF0000000000000ULL) {
        ++outOfRange;
        EXPECT_FALSE(got) << text;
        EXPECT_FALSE(readEditLayout(text)) << text;
        continue;
      }
      if ((want & 0x7FFFFFFFFFFFFFFFULL) == 0) ++zeros;
      ASSERT_TRUE(got) << text << ": " << got.error().text;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), want) << text;
      EXPECT_TRUE(readEditLayout(text)) << text;
    }
  }
  EXPECT_EQ(numbers, 17592);
  EXPECT_EQ(outOfRange, 264);
  EXPECT_EQ(zeros, 130);
}

// Every double gives the expected shortest text, and the text reads back as
// the same double. The corpus writes negative zero as "0"; the canonical form
// writes "-0", which reads back as negative zero.
TEST(NumberCorpora, DoubleToText) {
  int count = 0, negativeZeros = 0;
  for (const std::string& line : lines(dataDir / "numbers" / "es6testfile10k.txt")) {
    const auto comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    const std::uint64_t bits = std::stoull(line.substr(0, comma), nullptr, 16);
    std::string want = line.substr(comma + 1);
    if (bits == 0x8000000000000000ULL) {
      ++negativeZeros;
      EXPECT_EQ(want, "0");
      want = "-0";
    }
    const double x = std::bit_cast<double>(bits);
    char shortest[64];
    const auto r = std::to_chars(shortest, shortest + sizeof shortest, x);
    char written[maxNumberText];
    auto n = numberText(std::string_view(shortest, static_cast<std::size_t>(r.ptr - shortest)), written);
    ASSERT_TRUE(n) << line;
    const std::string got(written, *n);
    EXPECT_EQ(got, want) << line;
    EXPECT_EQ(fuzz::reference::writeNumber(x), want) << line;
    auto back = readNumber(got);
    ASSERT_TRUE(back) << got;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), bits) << got;
    ++count;
  }
  EXPECT_EQ(count, 10000);
  EXPECT_EQ(negativeZeros, 1);
}

// Number texts taken as their own canonical text, without conversion, are
// those the reference writes back unchanged: the check named for each case,
// then every number of both corpora and of the tables above.
TEST(NumberCorpora, TextsTakenAsWritten) {
  struct Case {
    std::string text;
    bool asWritten;
  };
  const Case cases[] = {
      {"0", true}, {"-0", true}, {"123456789012345", true}, {"1234567890123456", false},
      {"0.5", true}, {"-0.5", true}, {"3.14159", true}, {"-320874.97", true}, {"12345678901234.5", true},
      {"0.000001", true}, {"0.00000123", true}, {"0.100000000000001", true},
      {"0.0000001", false}, {"1.50", false}, {"100.000", false}, {"0.0", false}, {"-0.0", false},
      {"123456789012345.6", false}, {"0.1000000000000001", false}, {"1e2", false}, {"1E+2", false},
      {"2.5e-7", false}, {"100000000000000000000", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalAsWritten(c.text), c.asWritten) << c.text;
  }
  std::vector<std::string> texts;
  for (const Case& c : cases) texts.push_back(c.text);
  for (const auto& entry : fs::directory_iterator(dataDir / "numbers" / "parse-number-fxx")) {
    for (const std::string& line : lines(entry.path())) texts.push_back(line.substr(64));
  }
  for (const std::string& line : lines(dataDir / "numbers" / "es6testfile10k.txt")) {
    texts.push_back(line.substr(line.find(',') + 1));
  }
  int taken = 0;
  for (const std::string& text : texts) {
    json::Scanner sc(text);
    std::string_view t;
    if (sc.peek() != json::ValueKind::Number || !sc.readNumber(t) || !sc.finish() || !canonicalAsWritten(t)) continue;
    ++taken;
    const std::optional<double> x = fuzz::libraryReadNumber(t);
    ASSERT_TRUE(x) << t;
    EXPECT_EQ(fuzz::reference::writeNumber(*x), t);
  }
  EXPECT_GT(taken, 5000);
}

TEST(SampleDocuments, CanonicalForm) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dataDir / "jcs" / "input")) {
    const std::string name = entry.path().filename().string();
    const std::string want = readFile(dataDir / "jcs" / "output-canonical" / name);
    EXPECT_EQ(canon(readFile(entry.path())), want) << name;
    ++count;
  }
  EXPECT_EQ(count, 6);
}

// Canonical bytes, read again and written again, are the same bytes: over
// every document of the parsing suite that the reader accepts (all y_ files
// must be among them).
TEST(ParsingSuite, CanonicalFormIsAFixedPoint) {
  int accepted = 0;
  for (const char* folder : {"test_parsing", "test_transform"}) {
    for (const auto& entry : fs::directory_iterator(dataDir / "jsontestsuite" / folder)) {
      const std::string name = entry.path().filename().string();
      const std::string doc = readFile(entry.path());
      auto tree = readEditLayout(doc);
      if (name.starts_with("y_")) {
        EXPECT_TRUE(tree) << name << ": " << tree.error().text;
      } else if (name.starts_with("n_")) {
        EXPECT_FALSE(tree) << name;
      }
      if (!tree) continue;
      ++accepted;
      const std::string once = encodeCanonical(*tree);
      EXPECT_EQ(reencode(once), once) << name;
    }
  }
  EXPECT_GE(accepted, 95);
}

TEST(ParsingSuite, ImplementationDefinedAndTransforms) {
  struct Case {
    std::string file;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"test_parsing/i_number_double_huge_neg_exp.json", "[0]"},
      {"test_parsing/i_number_real_underflow.json", "[0]"},
      {"test_parsing/i_number_huge_exp.json", std::nullopt},
      {"test_parsing/i_number_neg_int_huge_exp.json", std::nullopt},
      {"test_parsing/i_number_pos_double_huge_exp.json", std::nullopt},
      {"test_parsing/i_number_real_neg_overflow.json", std::nullopt},
      {"test_parsing/i_number_real_pos_overflow.json", std::nullopt},
      {"test_parsing/i_number_too_big_neg_int.json", "[-1.2312312312312312e+29]"},
      {"test_parsing/i_number_too_big_pos_int.json", "[100000000000000000000]"},
      {"test_parsing/i_number_very_big_negative_int.json", "[-2.374623746732769e+47]"},
      {"test_parsing/i_string_UTF-16LE_with_BOM.json", std::nullopt},
      {"test_parsing/i_structure_UTF-8_BOM_empty_object.json", std::nullopt},
      {"test_parsing/i_structure_500_nested_arrays.json", std::string(500, '[') + std::string(500, ']')},
      {"test_parsing/i_string_lone_second_surrogate.json", "[\"\xEF\xBF\xBD\"]"},
      {"test_transform/object_same_key_different_values.json", R"({"a":2})"},
      {"test_transform/object_same_key_unclear_values.json", R"({"a":-0})"},
      {"test_transform/number_1.0.json", "[1]"},
      {"test_transform/number_1e-999.json", "[0]"},
      {"test_transform/number_9223372036854775808.json", "[9223372036854776000]"},
      {"test_transform/string_with_escaped_NULL.json", R"(["A\u0000B"])"},
  };
  for (const Case& c : cases) {
    const std::string doc = readFile(dataDir / "jsontestsuite" / c.file);
    auto tree = readEditLayout(doc);
    std::optional<std::string> got;
    if (tree) got = encodeCanonical(*tree);
    EXPECT_EQ(got, c.out) << c.file;
  }
}

// ---------------------------------------------------------------------------
// The program against the reference (fuzz/reference_canonical.h): the same
// verdict and the same bytes on every document at hand.

TEST(AgainstReference, ParsingSuiteSamplesAndNumbers) {
  int count = 0;
  for (const char* folder : {"jsontestsuite/test_parsing", "jsontestsuite/test_transform", "jcs/input"}) {
    for (const auto& entry : fs::directory_iterator(dataDir / folder)) {
      EXPECT_EQ(fuzz::checkCanonical(readFile(entry.path())), "") << entry.path().filename().string();
      ++count;
    }
  }
  EXPECT_GT(count, 300);
  // Every number of the number corpus, as an element and as a member value.
  for (const auto& entry : fs::directory_iterator(dataDir / "numbers" / "parse-number-fxx")) {
    for (const std::string& line : lines(entry.path())) {
      const std::string text = line.substr(64);
      EXPECT_EQ(fuzz::checkCanonical("[" + text + "]"), "") << text;
      EXPECT_EQ(fuzz::checkCanonical("{\"b\":" + text + ",\"a\" : " + text + " }"), "") << text;
    }
  }
}

// The seed corpora of every fuzz target that reads JSON.
TEST(AgainstReference, FuzzCorpora) {
  const fs::path dir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" / "corpus";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no seed corpora at " << dir;
  int count = 0;
  for (const char* target : {"canonical", "value_tree", "evidence", "log_page", "key_listing"}) {
    for (const auto& entry : fs::directory_iterator(dir / target)) {
      EXPECT_EQ(fuzz::checkCanonical(readFile(entry.path())), "") << target << "/" << entry.path().filename().string();
      ++count;
    }
  }
  EXPECT_GT(count, 30);
}

// Random documents: whitespace or none between tokens, keys out of order and
// repeated (spelled with and without escapes), the signature member at any
// level, texts that need escapes or hold bytes that become U+FFFD, numbers
// of every form, now and then one out of range.
class RandomDocument {
 public:
  explicit RandomDocument(unsigned seed) : rng_(seed) {}

  std::string make() {
    out_.clear();
    spaced_ = pick(3) == 0;
    value(0);
    gap();
    return out_;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  template <std::size_t N>
  std::string_view pickOf(const std::array<std::string_view, N>& from) {
    return from[pick(N)];
  }
  void gap() {
    if (!spaced_ || pick(2) == 0) return;
    static constexpr std::array<std::string_view, 5> ws{" ", "\n", "  ", "\r\n\t", "\t"};
    out_ += pickOf(ws);
  }
  void text() {
    static constexpr std::array<std::string_view, 20> parts{
        "plain", "caf\xC3\xA9", "\\u00e9", "<", ">", "&", "\\/", "\\\"", "\\\\", "\\n", "\\u001f", "\\u001F",
        "\\u2028", "\xE2\x80\xA9", "\xFF", "\xE2\x82", "\\ud83d\\ude00", "\\ud800", "\xF0\x9F\x98\x80",
        "a rather longer run of plain text to pass sixteen bytes"};
    out_ += '"';
    for (std::size_t n = pick(4); n > 0; --n) out_ += pickOf(parts);
    out_ += '"';
  }
  void key() {
    static constexpr std::array<std::string_view, 12> keys{
        "\"a\"", "\"b\"", "\"\\u0061\"", "\"signature\"", "\"sig\\u006eature\"", "\"Signature\"",
        "\"\"", "\"ab\"", "\"\xC3\xA9\"", "\"\\u00e9\"", "\"<\"", "\"a\\u0000\""};
    out_ += pickOf(keys);
  }
  void number() {
    static constexpr std::array<std::string_view, 24> numbers{
        "0", "-0", "1", "-17", "1.50", "100.000", "1E2", "1e21", "1e-7", "0.000001", "12.0e-1", "3.14159",
        "123456789012345", "1234567890123456", "9007199254740993", "12345678901234567890", "0.1e-6", "2e-324",
        "-1e-400", "5e-324", "1.7976931348623157e308", "6.02214076e23", "1e400", "0.30000000000000004"};
    const std::string_view n = pickOf(numbers);
    // Out of range only now and then, so that most documents are read.
    out_ += n == "1e400" && pick(8) != 0 ? "2" : n;
  }
  void value(int depth) {
    gap();
    const std::size_t kind = depth >= 6 ? 3 + pick(4) : pick(7);
    switch (kind) {
      case 0:
      case 1: {
        out_ += '{';
        const std::size_t n = pick(6);
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) out_ += ',';
          gap();
          key();
          gap();
          out_ += ':';
          value(depth + 1);
          gap();
        }
        if (n == 0) gap();
        out_ += '}';
        break;
      }
      case 2: {
        out_ += '[';
        const std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) out_ += ',';
          value(depth + 1);
          gap();
        }
        out_ += ']';
        break;
      }
      case 3: text(); break;
      case 4:
      case 5: number(); break;
      default: {
        static constexpr std::array<std::string_view, 3> literals{"true", "false", "null"};
        out_ += pickOf(literals);
      }
    }
  }

  std::mt19937 rng_;
  std::string out_;
  bool spaced_ = false;
};

TEST(AgainstReference, RandomDocuments) {
  RandomDocument make(14);
  int read = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string doc = make.make();
    EXPECT_EQ(fuzz::checkCanonical(doc), "") << doc;
    read += readEditLayout(doc).has_value() ? 1 : 0;
  }
  EXPECT_GT(read, 15000);  // most are read; some hold a number out of range
}

// ---------------------------------------------------------------------------
// Depth and size

std::string nestedObjects(int depth, std::string_view before, std::string_view after, std::string_view inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) {
    s += '{';
    s += before;
    s += "\"a\":";
  }
  s += inner;
  for (int i = 0; i < depth; ++i) {
    s += after;
    s += '}';
  }
  return s;
}

TEST(Canonical, DeepestDocuments) {
  const int depth = json::maxDepth;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(reencode(arrays), arrays);
  EXPECT_FALSE(readEditLayout(std::string_view("[" + arrays + "]")));

  // 10000 objects; the last holds an empty object, so 10000 levels in all.
  const std::string objects = nestedObjects(depth - 1, "", "", "{}");
  EXPECT_EQ(reencode(objects), objects);
  EXPECT_FALSE(readEditLayout(std::string_view(nestedObjects(depth, "", "", "{}"))));

  // Members out of order at every level, and a signature member at each:
  // only the top one goes.
  const std::string unordered = nestedObjects(depth, R"("z":1, "signature":"s", )", "", "null");
  std::string want = nestedObjects(depth, "", R"(,"signature":"s","z":1)", "null");
  const std::string_view topEnd = R"(,"signature":"s","z":1})";
  want.replace(want.size() - topEnd.size(), topEnd.size(), R"(,"z":1})");
  EXPECT_EQ(canon(unordered), want);

  // Arrays and objects in turn, with a hand-built tree of the same depth.
  std::string mixed;
  for (int i = 0; i < depth / 2; ++i) mixed += R"([{"k":)";
  mixed += "0";
  for (int i = 0; i < depth / 2; ++i) mixed += "}]";
  EXPECT_EQ(reencode(mixed), mixed);

  // Objects out of order at every level, each with an edit inside, and with
  // whitespace: every level is written in another order.
  std::string spaced, spacedWant;
  for (int i = 0; i < depth; ++i) spaced += R"({ "z" : 1.0 , "a" : )";
  spaced += "2.50";
  for (int i = 0; i < depth; ++i) spaced += " }";
  for (int i = 0; i < depth; ++i) spacedWant += R"({"a":)";
  spacedWant += "2.5";
  for (int i = 0; i < depth; ++i) spacedWant += R"(,"z":1})";
  EXPECT_EQ(reencode(spaced), spacedWant);
}

TEST(Canonical, LargeDocument) {
  // About 50 MB in, with whitespace and members out of order; the expected
  // canonical bytes are built alongside.
  std::string in = "{ \"signature\" : \"S\", \"items\" : [\n";
  std::string want = R"({"items":[)";
  for (int i = 0; in.size() < 50'000'000; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) {
      in += ",\n";
      want += ',';
    }
    in += "  { \"z\" : null, \"vals\" : [ 1.50, -0.0, 1e21, " + n + "e-3 ], \"name\" : \"item <" + n +
          ">\", \"id\" : " + n + " }";
    const std::string milli = fuzz::reference::writeNumber(i / 1000.0);
    want += R"({"id":)" + n + R"(,"name":"item \u003c)" + n + R"(\u003e","vals":[1.5,-0,1e+21,)" + milli +
            R"(],"z":null})";
  }
  in += "\n], \"nonce\" : \"n-1\" }\n";
  want += R"(],"nonce":"n-1"})";
  auto got = fuzz::detail::programCanonical(in, true);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->size(), want.size());
  EXPECT_TRUE(*got == want);
  // Read and written by several threads, as the signers' tool does.
  auto layout = readEditLayout(in, 4);
  ASSERT_TRUE(layout) << layout.error().text;
  EXPECT_GT(detail::partsRead(*layout), 8u);
  removeSignature(*layout);
  std::string streamed;
  EXPECT_TRUE(encodeCanonical(*layout, [&](std::string_view b) {
    streamed.append(b);
    return true;
  }));
  EXPECT_TRUE(streamed == want);
}

// Arrays read a stretch of elements at a time, cut at commas found by
// counting brackets outside texts: texts full of brackets, commas, escaped
// quotation marks and backslashes across the cuts, arrays within arrays and
// beside small ones, and errors within a part, which must read as the whole
// document's. Every piece size and thread count gives the bytes and errors
// of the document read at once.
TEST(Canonical, ArraysReadInParts) {
  auto repeat = [](std::string_view head, std::string_view unit, int n, std::string_view tail) {
    std::string d(head);
    for (int i = 0; i < n; ++i) d += (i ? "," : "") + std::string(unit);
    return d + std::string(tail);
  };
  const std::string tricky = R"({"k":"x,]}\"[{","z":[1,[2,{"q":"\\\\","b":"\\"}]],"a":"\\\"]"})";
  struct Case {
    std::string doc;
    bool parts;  // whether its arrays are read in parts at the smallest pieces
  };
  const std::vector<Case> cases = {
      {repeat("[", " 1.50 ", 60, "]"), true},
      {repeat(R"({"signature":"S","a":[1,2],"b":[)", tricky, 12, R"(],"c":[]})"), true},
      {repeat("[[", "1,2e3", 20, "],[") + repeat("", "4", 40, "]]"), true},
      {repeat(R"({"x":[)", R"({"b":0,"a":1,"b":2})", 20, R"(]})"), true},
      {repeat(R"({"x":{"y":[)", R"("\u00e9\ud83d\ude00<")", 20, R"(]}})"), true},
      {repeat("[", R"("\\")", 40, "]"), true},
      // Runs of backslashes longer than a piece: guessed wrong at times.
      {repeat("[", R"("\\\\\\\\\\\\\\\\\"\\\\\\\\[")", 20, "]"), true},
      // Errors in a part.
      {repeat("[", "1", 40, ",1 2]"), false},
      {repeat("[", "1", 40, ",]"), false},
      {repeat("[", "1", 20, ",1e400,") + repeat("", "2", 20, "]"), false},
      {repeat("[", "\"a\"", 40, ",\"open]"), false},
      {repeat("[", "1", 40, ""), false},
      {repeat("[", "{}", 30, "]]"), false},
      {repeat("[", "1", 20, "," + std::string(json::maxDepth, '[') + std::string(json::maxDepth, ']') + "]"), false},
  };
  for (const Case& c : cases) {
    auto whole = canonical::detail::readEditLayout(c.doc, detail::Tuning{});
    std::string want, wantWithout;
    if (whole) {
      want = encodeCanonical(*whole);
      removeSignature(*whole);
      wantWithout = encodeCanonical(*whole);
    }
    bool inParts = false;
    for (const std::size_t piece : {3, 4, 7, 16, 64}) {
      for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(c.doc.substr(0, 60) + " / piece " + std::to_string(piece) + ", threads " + std::to_string(threads));
        detail::Tuning tuning;
        tuning.piece = piece;
        tuning.threads = threads;
        auto got = canonical::detail::readEditLayout(c.doc, tuning);
        ASSERT_EQ(got.has_value(), whole.has_value());
        if (!whole) {
          EXPECT_EQ(got.error().text, whole.error().text);
          continue;
        }
        inParts = inParts || detail::partsRead(*got) > 0;
        EXPECT_EQ(encodeCanonical(*got), want);
        removeSignature(*got);
        EXPECT_EQ(encodeCanonical(*got), wantWithout);
        std::string streamed;
        EXPECT_TRUE(encodeCanonical(*got, [&](std::string_view b) {
          streamed.append(b);
          return true;
        }, 64));
        EXPECT_EQ(streamed, wantWithout);
        // Output refused at its second block: the writing stops there.
        int blocks = 0;
        EXPECT_EQ(encodeCanonical(*got, [&](std::string_view) { return ++blocks < 2; }, 64), wantWithout.size() <= 64);
        EXPECT_EQ(blocks, wantWithout.size() <= 64 ? 1 : 2);
      }
    }
    EXPECT_EQ(inParts, c.parts) << c.doc.substr(0, 60);
  }
}

// Member lists of objects up to 64 KiB long keep their members as 16-bit
// offsets from the object's start, longer ones as whole offsets: objects of
// every length around the edge, their last member's end on it, within an
// array and as the root with a signature member.
TEST(Canonical, MemberListsAtTheEdgeOfShortOffsets) {
  for (std::size_t length = 65530; length <= 65540; ++length) {
    const std::string head = R"({"z":")", tail = R"(","signature":0,"a":[1.0]})";
    const std::string object = head + std::string(length - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(object.size(), length);
    for (const std::string& doc : {"[" + object + "," + object + "]", object, R"({"k":)" + object + "}"}) {
      SCOPED_TRACE(length);
      EXPECT_EQ(fuzz::checkCanonical(doc), "");
    }
  }
}

// A mapped file may change after its reading (base/mapped_file.h): the
// writing must still end, within the document (the sanitizers' builds see
// every byte read) and within the bound the reading set for the whole
// output; what it writes then is of no account. Each document
// is read whichever way the layout takes, then its bytes are replaced by each
// filling and written both ways.
TEST(Canonical, BytesChangedAfterTheReadingStillEnd) {
  const std::vector<std::string> docs = {
      R"({ "z" : [1.50, "a\u0041", {"y":1,"b":2e3}], "b" : {"k":"v","a":"x<y"}, "a" : "\ud83d\ude00" })",
      R"({"b":0,"a":0,"b":1,"c":"\n","a":[[[{}]]],"signature":"S"})",
      R"(  [ {"q":1E-3,"b":null,"a":"é"}, 100.000, "tab\t", {"d":{"z":0,"y":-0}} ]  )",
  };
  const std::vector<std::pair<std::string_view, std::function<char(std::size_t)>>> fillings = {
      {"zeros", [](std::size_t) { return '\0'; }},
      {"quotes", [](std::size_t) { return '"'; }},
      {"backslashes", [](std::size_t) { return '\\'; }},
      {"spaces", [](std::size_t) { return ' '; }},
      {"opening braces", [](std::size_t) { return '{'; }},
      {"zero digits", [](std::size_t) { return '0'; }},
      {"number bytes", [](std::size_t i) { return "1e+-.5E"[i % 7]; }},
      {"a member over and over", [](std::size_t i) { return "\"a\":1,"[i % 6]; }},
      {"control bytes and escapes", [](std::size_t i) { return "\\\x01u\"\x7f\xff"[i % 7]; }},
  };
  for (const std::string& doc : docs) {
    for (const canonical::detail::Tuning& tuning : fuzz::canonicalTunings()) {
      for (const auto& [name, byte] : fillings) {
        SCOPED_TRACE(doc + " / " + std::string(name));
        std::string bytes = doc;
        auto layout = canonical::detail::readEditLayout(bytes, tuning);
        ASSERT_TRUE(layout) << layout.error().text;
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = byte(i);
        // Every byte becomes at most six.
        EXPECT_LE(encodeCanonical(*layout).size(), 6 * bytes.size());
        std::size_t streamed = 0;
        EXPECT_TRUE(encodeCanonical(*layout, [&](std::string_view b) {
          streamed += b.size();
          return true;
        }, 64));
        EXPECT_LE(streamed, 6 * bytes.size());
      }
    }
  }
}

// The signers' tool's way through a mapped file, with the file cut short
// after the reading and again before it: the writing ends over the zeros that
// stand in for what is gone, and the mapping tells the change.
TEST(Canonical, AFileCutShortUnderItsMapping) {
  const fs::path dir = fs::temp_directory_path() / ("canonical_map_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "eat.json").string();
  std::string doc = "{ \"signature\": \"S\", \"items\": [";
  for (int i = 0; doc.size() < 200000; ++i) doc += std::string(i ? ", " : "") + R"({"z": 1.50, "id": )" + std::to_string(i) + R"(, "t": "<\u0041>"})";
  doc += "], \"nonce\": \"n\" }";
  for (const bool afterReading : {true, false}) {
    SCOPED_TRACE(afterReading);
    std::ofstream(path, std::ios::binary) << doc;
    auto file = mapWholeFile(path);
    ASSERT_TRUE(file && file->mapped());
    if (!afterReading) {
      ASSERT_EQ(::truncate(path.c_str(), 100000), 0);
    }
    auto layout = readEditLayout(file->bytes());
    EXPECT_EQ(layout.has_value(), afterReading);
    if (afterReading) {
      ASSERT_EQ(::truncate(path.c_str(), 5000), 0);
      removeSignature(*layout);
      EXPECT_TRUE(encodeCanonical(*layout, [](std::string_view) { return true; }));
    }
    EXPECT_EQ(file->unchanged().error().text, "read " + path + ": the file changed while it was read");
  }
  fs::remove_all(dir);
}

// The same with the bytes changing at random places of random documents, a
// few at a time.
TEST(Canonical, BytesChangedAtRandomStillEnd) {
  RandomDocument make(11);
  std::mt19937 rng(12);
  const std::string alphabet = "{}[]\":,\\ 0123456789.eE+-utrfnlsa\x01\x80\xff";
  const auto tunings = fuzz::canonicalTunings();
  for (int round = 0; round < 400; ++round) {
    const std::string made = make.make();
    const std::uint32_t seed = rng();
    for (std::size_t t = 0; t < tunings.size(); ++t) {
      std::string doc = made;
      auto layout = canonical::detail::readEditLayout(doc, tunings[t]);
      if (!layout || doc.empty()) continue;
      std::mt19937 change(seed);
      for (int k = 0; k < 1 + round % 8; ++k) doc[change() % doc.size()] = alphabet[change() % alphabet.size()];
      EXPECT_LE(encodeCanonical(*layout).size(), 6 * doc.size()) << round << " " << t;
      EXPECT_TRUE(encodeCanonical(*layout, [](std::string_view) { return true; }, 64)) << round << " " << t;
    }
  }
}

// ---------------------------------------------------------------------------
// The signature check

// RFC 8032 section 7.1, TEST 1.
constexpr std::string_view seedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view publicKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string unhex(std::string_view h) {
  auto bytes = codec::decodeHex(h);
  EXPECT_TRUE(bytes) << h;
  return bytes ? *bytes : std::string();
}

std::string sign(std::string_view message) {
  const std::string seed = unhex(seedHex);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  bool ok = key != nullptr && ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  EXPECT_TRUE(ok);
  EXPECT_EQ(len, 64u);
  return sig;
}

// What signers sign: the canonical form without the top-level signature
// member, as one step that the driver's check takes.
TEST(Canonical, WithoutSignature) {
  const auto bytes = canonicalWithoutSignature(R"({ "signature": "S", "nonce": "n-1", "Signature": [1.0, {"signature":2}] })");
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(*bytes, R"({"Signature":[1,{"signature":2}],"nonce":"n-1"})");
  EXPECT_TRUE(canonicalWithoutSignature(R"({"nonce":"n-1","x":1e400})").error().is(Error::Kind::outOfRange));
  EXPECT_EQ(canonicalWithoutSignature(R"({"nonce")").error().text, errorOf(readEditLayout(R"({"nonce")")));
}

// Whether the driver's check verifies sig over the canonical form (and not
// over the raw bytes).
bool verifyCanonical(std::string_view eatBytes, std::string_view pkBytes, std::string_view sig) {
  const cli::Verdict v = cli::check(cli::Evidence{std::string(eatBytes), {}, {}}, pkBytes, sig);
  return v.ok() && v.signedOver == "canonical-minus-sig";
}

TEST(VerifyCanonical, SignatureOverCanonicalBytes) {
  const std::string pk = unhex(publicKeyHex);
  // The signing helper reproduces the published signature of the empty message.
  EXPECT_EQ(sign(""), unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));

  const std::string doc =
      R"({ "signature": "S", "nonce": "n-1", "b": [1.50, true, null, {}], "a": "x<y", "c": 1e21, "d": 0.0000001 })";
  const std::string sig = sign(R"({"a":"x\u003cy","b":[1.5,true,null,{}],"c":1e+21,"d":1e-7,"nonce":"n-1"})");
  EXPECT_FALSE(crypto::verifyEd25519(pk, doc, sig));  // not over the raw bytes
  EXPECT_TRUE(verifyCanonical(doc, pk, sig));

  std::string tampered = doc;
  tampered.replace(tampered.find("1.50"), 4, "1.51");
  EXPECT_FALSE(verifyCanonical(tampered, pk, sig));
  EXPECT_FALSE(verifyCanonical(doc, pk, sig.substr(0, 63)));
  EXPECT_FALSE(verifyCanonical(doc, pk, sig + "x"));
  std::string otherKey = pk;
  otherKey[0] ^= 1;
  EXPECT_FALSE(verifyCanonical(doc, otherKey, sig));

  // The signature may travel inside the document it signs.
  const std::string body = R"({"nonce":"n-2","v":[1,2,3]})";
  const std::string own = sign(body);
  const std::string withOwn = R"({"v":[1.0,2,3],"signature":")" + codec::encodeHex(own) + R"(","nonce":"n-2"})";
  EXPECT_TRUE(verifyCanonical(withOwn, pk, own));
}

TEST(VerifyCanonical, CapitalSignatureMemberStays) {
  const std::string pk = unhex(publicKeyHex);
  const std::string doc = R"({"nonce":"n-1","Signature":"S"})";
  EXPECT_FALSE(verifyCanonical(doc, pk, sign(R"({"nonce":"n-1"})")));
  EXPECT_TRUE(verifyCanonical(doc, pk, sign(R"({"Signature":"S","nonce":"n-1"})")));
}

TEST(VerifyCanonical, OutOfRangeNumberClosesTheCanonicalRoute) {
  const std::string pk = unhex(publicKeyHex);
  const std::string doc = R"({"nonce":"n-1","x":1e400})";
  const std::string sig = sign(doc);
  EXPECT_TRUE(crypto::verifyEd25519(pk, doc, sig));  // the raw check still holds
  EXPECT_FALSE(verifyCanonical(doc, pk, sig));
  EXPECT_FALSE(verifyCanonical(doc, pk, sign(R"({"nonce":"n-1"})")));
}

}  // namespace
}  // namespace tve::canonical
