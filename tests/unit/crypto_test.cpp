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

std::string readFile(const std::filesystem::path& p) { return readWholeFile(p.string()).value(); }

std::string unhex(std::string_view h) {
  auto bytes = codec::decodeHex(h);
  EXPECT_TRUE(bytes) << h;
  return bytes ? *bytes : std::string();
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(std::string("a\0b", 3)), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  const Sha256 raw = sha256("abc");
  EXPECT_EQ(std::string(raw.begin(), raw.end()), unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// The vector files are read with the program's own record reader.
struct rfcVector {
  std::string Name, PublicKey, Message, Signature;
};
struct rfcFile {
  std::vector<rfcVector> Vectors;
};
constexpr std::array rfcVectorFields{
    json::textField<&rfcVector::Name>("name", "Name"),
    json::textField<&rfcVector::PublicKey>("public_key", "PublicKey"),
    json::textField<&rfcVector::Message>("message", "Message"),
    json::textField<&rfcVector::Signature>("signature", "Signature"),
};
constexpr json::RecordType<rfcVector> rfcVectorType{"rfcVector", rfcVectorFields};
constexpr std::array rfcFileFields{json::listField<&rfcFile::Vectors>("vectors", "Vectors", rfcVectorType)};
constexpr json::RecordType<rfcFile> rfcFileType{"rfcFile", rfcFileFields};

TEST(Ed25519, Rfc8032Vectors) {
  rfcFile file;
  auto r = json::readRecord(readFile(std::filesystem::path(TVE_TESTDATA_DIR) / "rfc8032/ed25519_rfc8032_7_1.json"),
                            rfcFileType, &file);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(file.Vectors.size(), 5u);
  for (const rfcVector& v : file.Vectors) {
    const std::string pk = unhex(v.PublicKey), msg = unhex(v.Message), sig = unhex(v.Signature);
    EXPECT_TRUE(verifyEd25519(pk, msg, sig)) << v.Name;
    std::string other = msg + "x";
    EXPECT_FALSE(verifyEd25519(pk, other, sig)) << v.Name;
    EXPECT_FALSE(verifyEd25519(pk, msg, sig.substr(0, 63))) << v.Name;
    EXPECT_FALSE(verifyEd25519(pk, msg, sig + '\0')) << v.Name;
    EXPECT_FALSE(verifyEd25519(pk.substr(0, 31), msg, sig)) << v.Name;
  }
}

struct wpTest {
  std::int64_t TcID = 0;
  std::string Msg, Sig, Result;
};
struct wpGroup {
  std::string PublicKeyDer;
  std::vector<wpTest> Tests;
};
struct wpFile {
  std::vector<wpGroup> Groups;
};
constexpr std::array wpTestFields{
    json::integerField<&wpTest::TcID>("tcId", "TcID"),
    json::textField<&wpTest::Msg>("msg", "Msg"),
    json::textField<&wpTest::Sig>("sig", "Sig"),
    json::textField<&wpTest::Result>("result", "Result"),
};
constexpr json::RecordType<wpTest> wpTestType{"wpTest", wpTestFields};
constexpr std::array wpGroupFields{
    json::textField<&wpGroup::PublicKeyDer>("publicKeyDer", "PublicKeyDer"),
    json::listField<&wpGroup::Tests>("tests", "Tests", wpTestType),
};
constexpr json::RecordType<wpGroup> wpGroupType{"wpGroup", wpGroupFields};
constexpr std::array wpFileFields{json::listField<&wpFile::Groups>("testGroups", "Groups", wpGroupType)};
constexpr json::RecordType<wpFile> wpFileType{"wpFile", wpFileFields};

// Every Wycheproof result holds as published under the acceptance rule
// (cofactorless, S below the group order, no small-order check).
TEST(Ed25519, WycheproofVectors) {
  wpFile file;
  auto r = json::readRecord(readFile(std::filesystem::path(TVE_TESTDATA_DIR) / "wycheproof/ed25519_test.json"),
                            wpFileType, &file);
  ASSERT_TRUE(r) << r.error().text;
  int count = 0;
  for (const wpGroup& g : file.Groups) {
    // The raw key is the last 32 bytes of the DER form.
    const std::string der = unhex(g.PublicKeyDer);
    ASSERT_GE(der.size(), 32u);
    const std::string pk = der.substr(der.size() - 32);
    for (const wpTest& t : g.Tests) {
      ++count;
      ASSERT_TRUE(t.Result == "valid" || t.Result == "invalid") << t.TcID;
      EXPECT_EQ(verifyEd25519(pk, unhex(t.Msg), unhex(t.Sig)), t.Result == "valid") << "tcId " << t.TcID;
    }
  }
  EXPECT_EQ(count, 151);
}

}  // namespace
}  // namespace tve::crypto
