// SHA-256 and Ed25519 against the published vectors (RFC 8032, Wycheproof).

#include <gtest/gtest.h>

#include "base/io.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/hex.h"
#include "crypto/crypto.h"
#include "json/record.h"

namespace tve::crypto {
namespace {

// Takes the value without checking for an error, so the vector files must be present and readable.
std::string readFile(const std::filesystem::path& p) { return readWholeFile(p.string()).value(); }

// Uses EXPECT because ASSERT returns without a value and does not compile in a function that
// returns a string. Bad hex therefore gives an empty string, and the test goes on but is already
// marked as failed.
std::string unhex(std::string_view h) {
  auto bytes = codec::decodeHex(h);
  EXPECT_TRUE(bytes) << h;
  return bytes ? *bytes : std::string();
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps all three bytes; without it the string would end at the NUL and this
  // would hash just "a".
  EXPECT_EQ(sha256Hex(std::string("a\0b", 3)), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  const Sha256 raw = sha256("abc");
  EXPECT_EQ(std::string(raw.begin(), raw.end()), unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// The vector files are read with the program's own record reader.
struct Rfc8032Vector {
  // All but the name hold hex text as it stands in the file; the test decodes them before use.
  std::string name, publicKey, message, signature;
};
struct Rfc8032File {
  std::vector<Rfc8032Vector> vectors;
};
constexpr std::array rfcVectorFields{
    json::textField<&Rfc8032Vector::name>("name", "Name"),
    json::textField<&Rfc8032Vector::publicKey>("public_key", "PublicKey"),
    json::textField<&Rfc8032Vector::message>("message", "Message"),
    json::textField<&Rfc8032Vector::signature>("signature", "Signature"),
};
constexpr json::RecordType<Rfc8032Vector> rfcVectorType{"rfcVector", rfcVectorFields};
// The element type has to be declared before the list that names it, so these tables are built
// from the inside out.
constexpr std::array rfcFileFields{json::listField<&Rfc8032File::vectors>("vectors", "Vectors", rfcVectorType)};
constexpr json::RecordType<Rfc8032File> rfcFileType{"rfcFile", rfcFileFields};

TEST(Ed25519, Rfc8032Vectors) {
  Rfc8032File file;
  auto r = json::readRecord(readFile(std::filesystem::path(TVE_TESTDATA_DIR) / "rfc8032/ed25519_rfc8032_7_1.json"),
                            rfcFileType, &file);
  ASSERT_TRUE(r) << r.error().text;
  // Without the count, an empty list would skip the loop and the test would pass having verified
  // nothing.
  ASSERT_EQ(file.vectors.size(), 5u);
  for (const Rfc8032Vector& v : file.vectors) {
    const std::string pk = unhex(v.publicKey), msg = unhex(v.message), sig = unhex(v.signature);
    EXPECT_TRUE(verifyEd25519(pk, msg, sig)) << v.name;
    // Appending changes the message even when it is empty, where there would be no byte to alter.
    std::string other = msg + "x";
    EXPECT_FALSE(verifyEd25519(pk, other, sig)) << v.name;
    EXPECT_FALSE(verifyEd25519(pk, msg, sig.substr(0, 63))) << v.name;
    // Adds a char, which makes the signature 65 bytes long. Adding the literal "\0" would append
    // nothing and leave the signature valid.
    EXPECT_FALSE(verifyEd25519(pk, msg, sig + '\0')) << v.name;
    EXPECT_FALSE(verifyEd25519(pk.substr(0, 31), msg, sig)) << v.name;
  }
}

struct WycheproofTest {
  std::int64_t tcId = 0;
  // msg and sig are hex text; result is the published verdict as a word.
  std::string msg, sig, result;
};
struct WycheproofGroup {
  std::string publicKeyDer;
  std::vector<WycheproofTest> tests;
};
struct WycheproofFile {
  std::vector<WycheproofGroup> groups;
};
constexpr std::array wpTestFields{
    json::integerField<&WycheproofTest::tcId>("tcId", "TcID"),
    json::textField<&WycheproofTest::msg>("msg", "Msg"),
    json::textField<&WycheproofTest::sig>("sig", "Sig"),
    json::textField<&WycheproofTest::result>("result", "Result"),
};
constexpr json::RecordType<WycheproofTest> wpTestType{"wpTest", wpTestFields};
constexpr std::array wpGroupFields{
    json::textField<&WycheproofGroup::publicKeyDer>("publicKeyDer", "PublicKeyDer"),
    json::listField<&WycheproofGroup::tests>("tests", "Tests", wpTestType),
};
constexpr json::RecordType<WycheproofGroup> wpGroupType{"wpGroup", wpGroupFields};
constexpr std::array wpFileFields{json::listField<&WycheproofFile::groups>("testGroups", "Groups", wpGroupType)};
constexpr json::RecordType<WycheproofFile> wpFileType{"wpFile", wpFileFields};

// Every Wycheproof result holds as published under the acceptance rule
// (cofactorless, S below the group order, no small-order check).
TEST(Ed25519, WycheproofVectors) {
  WycheproofFile file;
  auto r = json::readRecord(readFile(std::filesystem::path(TVE_TESTDATA_DIR) / "wycheproof/ed25519_test.json"),
                            wpFileType, &file);
  ASSERT_TRUE(r) << r.error().text;
  int count = 0;
  for (const WycheproofGroup& g : file.groups) {
    // The raw key is the last 32 bytes of the DER form.
    const std::string der = unhex(g.publicKeyDer);
    // Guards the subtraction below, which would wrap around for a shorter string. It also stops
    // here if the key failed to decode and came back empty.
    ASSERT_GE(der.size(), 32u);
    const std::string pk = der.substr(der.size() - 32);
    for (const WycheproofTest& t : g.tests) {
      ++count;
      // Any third word would otherwise be treated as "invalid" by the comparison below and could
      // pass unnoticed.
      ASSERT_TRUE(t.result == "valid" || t.result == "invalid") << t.tcId;
      // Signatures of the wrong length are not filtered out first; verifyEd25519 itself has to
      // return false for them.
      EXPECT_EQ(verifyEd25519(pk, unhex(t.msg), unhex(t.sig)), t.result == "valid") << "tcId " << t.tcId;
    }
  }
  // Counted across all groups, so a group or test lost in reading the file shows up here.
  EXPECT_EQ(count, 151);
}

}  // namespace
}  // namespace tve::crypto
