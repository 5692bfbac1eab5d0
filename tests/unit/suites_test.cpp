// Public suites whose expectations this program decides by its own rules:
// the implementation-defined (i_) files of the JSON parsing suite, and the
// Ed25519 edge cases of the speccheck suite. (The y_ and n_ files, RFC 8032
// and Wycheproof are in json_test.cpp and crypto_test.cpp.)

#include <gtest/gtest.h>

#include "base/io.h"

#include <filesystem>
#include <set>
#include <string>

#include "canonical/canonical.h"
#include "fuzz/reference_canonical.h"
#include "codec/hex.h"
#include "crypto/crypto.h"
#include "json/scanner.h"

namespace tve {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::filesystem::path& p) { return readWholeFile(p.string()).value(); }

bool wellFormed(std::string_view doc) {
  json::Scanner sc(doc);
  sc.skipValue();
  return sc.finish();
}

// What the program makes of a document: refused by the syntax, accepted by the
// syntax but refused by the canonical reading (a number out of range), or read,
// with these canonical bytes.
enum class Verdict { SyntaxError, OutOfRange, Read };

struct ImplementationDefined {
  const char* file;
  Verdict verdict;
  std::string canonical;  // for Read
  const char* why;
};

const std::string fffd = "\xef\xbf\xbd";

const ImplementationDefined implementationDefined[] = {
    {"i_number_double_huge_neg_exp.json", Verdict::Read, "[0]", "123.456e-789 underflows to zero"},
    {"i_number_huge_exp.json", Verdict::OutOfRange, "", "0.4e006699... is far beyond the largest double"},
    {"i_number_neg_int_huge_exp.json", Verdict::OutOfRange, "", "-1e+9999 overflows"},
    {"i_number_pos_double_huge_exp.json", Verdict::OutOfRange, "", "1.5e+9999 overflows"},
    {"i_number_real_neg_overflow.json", Verdict::OutOfRange, "", "-123123e100000 overflows"},
    {"i_number_real_pos_overflow.json", Verdict::OutOfRange, "", "123123e100000 overflows"},
    {"i_number_real_underflow.json", Verdict::Read, "[0]", "123e-10000000 underflows to zero"},
    {"i_number_too_big_neg_int.json", Verdict::Read, "[-1.2312312312312312e+29]",
     "an integer beyond 64 bits is just a double"},
    {"i_number_too_big_pos_int.json", Verdict::Read, "[100000000000000000000]", "10^20 is exact and written plain"},
    {"i_number_very_big_negative_int.json", Verdict::Read, "[-2.374623746732769e+47]",
     "48 digits round to the nearest double"},
    {"i_object_key_lone_2nd_surrogate.json", Verdict::Read, "{\"" + fffd + "\":0}",
     "a lone low-surrogate escape in a key reads as U+FFFD"},
    {"i_string_1st_surrogate_but_2nd_missing.json", Verdict::Read, "[\"" + fffd + "\"]",
     "a high surrogate at the end of the string reads as U+FFFD"},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", Verdict::Read, "[\"" + fffd + "\xe1\x88\xb4\"]",
     "a high surrogate before a non-surrogate escape reads as U+FFFD, then U+1234"},
    {"i_string_UTF-16LE_with_BOM.json", Verdict::SyntaxError, "", "byte FF cannot begin a value"},
    {"i_string_UTF-8_invalid_sequence.json", Verdict::Read, "[\"\xe6\x97\xa5\xd1\x88" + fffd + "\"]",
     "two valid characters, then byte FA reads as U+FFFD"},
    {"i_string_UTF8_surrogate_U+D800.json", Verdict::Read, "[\"" + fffd + fffd + fffd + "\"]",
     "an encoded surrogate is no UTF-8: each of its three bytes reads as U+FFFD"},
    {"i_string_incomplete_surrogate_and_escape_valid.json", Verdict::Read, "[\"" + fffd + "\\n\"]",
     "an unpaired high surrogate reads as U+FFFD; the \\n after it stays"},
    {"i_string_incomplete_surrogate_pair.json", Verdict::Read, "[\"" + fffd + "a\"]",
     "\\uDd1e is a lone low surrogate: U+FFFD, then a"},
    {"i_string_incomplete_surrogates_escape_valid.json", Verdict::Read, "[\"" + fffd + fffd + "\\n\"]",
     "two high surrogates, each unpaired: two U+FFFD"},
    {"i_string_invalid_lonely_surrogate.json", Verdict::Read, "[\"" + fffd + "\"]",
     "an unpaired high surrogate reads as U+FFFD"},
    {"i_string_invalid_surrogate.json", Verdict::Read, "[\"" + fffd + "abc\"]",
     "an unpaired high surrogate reads as U+FFFD, abc follows"},
    {"i_string_invalid_utf-8.json", Verdict::Read, "[\"" + fffd + "\"]", "byte FF reads as U+FFFD"},
    {"i_string_inverted_surrogates_U+1D11E.json", Verdict::Read, "[\"" + fffd + fffd + "\"]",
     "low surrogate first: each escape alone, two U+FFFD"},
    {"i_string_iso_latin_1.json", Verdict::Read, "[\"" + fffd + "\"]", "a lone Latin-1 byte E9 reads as U+FFFD"},
    {"i_string_lone_second_surrogate.json", Verdict::Read, "[\"" + fffd + "\"]",
     "a lone low surrogate reads as U+FFFD"},
    {"i_string_lone_utf8_continuation_byte.json", Verdict::Read, "[\"" + fffd + "\"]",
     "a stray continuation byte reads as U+FFFD"},
    {"i_string_not_in_unicode_range.json", Verdict::Read, "[\"" + fffd + fffd + fffd + fffd + "\"]",
     "F4 BF BF BF would be above U+10FFFF: four U+FFFD"},
    {"i_string_overlong_sequence_2_bytes.json", Verdict::Read, "[\"" + fffd + fffd + "\"]",
     "an over-long form: each byte reads as U+FFFD"},
    {"i_string_overlong_sequence_6_bytes.json", Verdict::Read, "[\"" + fffd + fffd + fffd + fffd + fffd + fffd + "\"]",
     "no UTF-8 sequence begins with FC: six U+FFFD"},
    {"i_string_overlong_sequence_6_bytes_null.json", Verdict::Read,
     "[\"" + fffd + fffd + fffd + fffd + fffd + fffd + "\"]", "an over-long NUL: six U+FFFD"},
    {"i_string_truncated-utf-8.json", Verdict::Read, "[\"" + fffd + fffd + "\"]",
     "E0 cut short by FF: two U+FFFD"},
    {"i_string_utf16BE_no_BOM.json", Verdict::SyntaxError, "", "UTF-16: byte 00 cannot begin a value"},
    {"i_string_utf16LE_no_BOM.json", Verdict::SyntaxError, "", "UTF-16: byte 00 after [ is no value"},
    {"i_structure_500_nested_arrays.json", Verdict::Read, std::string(500, '[') + std::string(500, ']'),
     "500 levels are within the limit of 10000"},
    {"i_structure_UTF-8_BOM_empty_object.json", Verdict::SyntaxError, "",
     "a byte-order mark is no whitespace"},
};

TEST(SuiteJson, ImplementationDefinedFiles) {
  const fs::path dir = fs::path(TVE_TESTDATA_DIR) / "jsontestsuite" / "test_parsing";
  std::set<std::string> listed;
  int syntaxAccepted = 0, read = 0;
  for (const ImplementationDefined& c : implementationDefined) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.why);
    listed.insert(c.file);
    const std::string doc = readFile(dir / c.file);
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(wellFormed(doc), c.verdict != Verdict::SyntaxError);
    auto tree = canonical::readEditLayout(doc);
    switch (c.verdict) {
      case Verdict::SyntaxError:
        ASSERT_FALSE(tree);
        EXPECT_TRUE(tree.error().text.starts_with("json: syntax error at byte ")) << tree.error().text;
        break;
      case Verdict::OutOfRange:
        ++syntaxAccepted;
        ASSERT_FALSE(tree);
        EXPECT_TRUE(tree.error().text.ends_with(" out of range")) << tree.error().text;
        break;
      case Verdict::Read:
        ++syntaxAccepted;
        ++read;
        ASSERT_TRUE(tree) << tree.error().text;
        EXPECT_EQ(canonical::encodeCanonical(*tree), c.canonical);
        break;
    }
  }
  EXPECT_EQ(syntaxAccepted, 31);
  EXPECT_EQ(read, 26);

  // Every i_ file of the suite has its row.
  int files = 0;
  for (const auto& f : fs::directory_iterator(dir)) {
    const std::string name = f.path().filename().string();
    if (!name.starts_with("i_")) continue;
    ++files;
    EXPECT_TRUE(listed.contains(name)) << name << " has no row";
  }
  EXPECT_EQ(files, 35);
  EXPECT_EQ(listed.size(), 35u);
}

// The speccheck cases under the acceptance rule: S below the group order, the
// key decoded from its low 255 bits, no small-order check, the cofactorless
// equation with R compared byte for byte and k hashed over the key bytes as
// given. The suite's own expectation for a cofactorless verifier is noted
// where it differs.
struct Speccheck {
  bool accepted;
  bool suiteCofactorless;
  const char* why;
};

const Speccheck speccheck[12] = {
    {true, true, "S = 0, small-order A and R: no small-order check"},
    {true, true, "small-order A: no small-order check"},
    {true, true, "small-order R: no small-order check"},
    {true, true, "mixed-order A and R, the equation holds without the cofactor"},
    {false, false, "holds only with the cofactor: the check is cofactorless"},
    {false, false, "holds only with the cofactor (8h pre-reduced): the check is cofactorless"},
    {false, true, "S above the group order is refused (the suite counts the equation only)"},
    {false, true, "S far above the group order, high bit set, is refused (the suite counts the equation only)"},
    {false, true,
     "R not canonically encoded: the computed point's encoding never equals R's bytes (the suite compares points)"},
    {false, true,
     "R not canonically encoded, hashed as given: still compared byte for byte (the suite compares points)"},
    {false, true,
     "A not canonically encoded (x = 0 with the sign bit set), signed over its reduced form: k is hashed over "
     "the key bytes as given, so the equation fails (the suite reduces the key before hashing)"},
    {true, true, "A not canonically encoded, hashed as given: the decoded point (x = 0) is accepted"},
};

TEST(SuiteEd25519, Speccheck) {
  auto tree = fuzz::reference::decode(readFile(fs::path(TVE_TESTDATA_DIR) / "ed25519-speccheck" / "cases.json"));
  ASSERT_TRUE(tree) << tree.error().text;
  ASSERT_EQ(tree->kind(), fuzz::reference::Value::Kind::Array);
  ASSERT_EQ(tree->array().size(), 12u);
  auto field = [](const fuzz::reference::Value& c, std::string_view name) {
    const fuzz::reference::Value* v = c.find(name);
    EXPECT_TRUE(v != nullptr && v->kind() == fuzz::reference::Value::Kind::Text) << name;
    if (v == nullptr || v->kind() != fuzz::reference::Value::Kind::Text) return std::string();
    auto bytes = codec::decodeHex(v->text());
    EXPECT_TRUE(bytes) << v->text();
    return bytes ? *bytes : std::string();
  };
  std::string row, differing;
  for (std::size_t i = 0; i < 12; ++i) {
    const fuzz::reference::Value& c = tree->array()[i];
    const bool ok = crypto::verifyEd25519(field(c, "pub_key"), field(c, "message"), field(c, "signature"));
    EXPECT_EQ(ok, speccheck[i].accepted) << "case " << i << ": " << speccheck[i].why;
    row += ok ? 'V' : 'X';
    if (speccheck[i].accepted != speccheck[i].suiteCofactorless) differing += std::to_string(i) + ' ';
  }
  EXPECT_EQ(row, "VVVVXXXXXXXV");
  EXPECT_EQ(differing, "6 7 8 9 10 ");
}

}  // namespace
}  // namespace tve
