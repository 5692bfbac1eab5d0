// The fuzz targets' properties (fuzz/properties.h), replayed without the
// fuzzer: on every input that once broke one of them
// (tests/data/fuzz-regressions/<target>/), and on the seed corpora.

#include <gtest/gtest.h>

#include "base/io.h"

#include <filesystem>
#include <string>

#include "fuzz/properties.h"

namespace tve::fuzz {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::filesystem::path& p) { return readWholeFile(p.string()).value(); }

// Runs each target's check on every file of dir/<target>/; how many ran.
int replay(const fs::path& dir) {
  int count = 0;
  for (const Target& t : targets) {
    const fs::path folder = dir / t.name;
    if (!fs::is_directory(folder)) continue;
    for (const auto& f : fs::directory_iterator(folder)) {
      ++count;
      EXPECT_EQ(t.check(readFile(f.path())), "") << t.name << ": " << f.path().filename().string();
    }
  }
  return count;
}

TEST(FuzzRegressions, EveryKeptInputHolds) {
  const fs::path dir = fs::path(TVE_TESTDATA_DIR) / "fuzz-regressions";
  EXPECT_GT(replay(dir), 0);
  // Every folder belongs to a target.
  for (const auto& f : fs::directory_iterator(dir)) {
    const std::string name = f.path().filename().string();
    bool known = false;
    for (const Target& t : targets) known = known || t.name == name;
    EXPECT_TRUE(known) << "no fuzz target named " << name;
  }
}

// The seed corpora lie beside this source file's folder, in fuzz/corpus/.
TEST(FuzzRegressions, SeedCorporaHold) {
  const fs::path dir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" / "corpus";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no seed corpora at " << dir;
  EXPECT_GT(replay(dir), 0);
}

// The properties catch what they are meant to: a few hand-made breaches of
// the references they rely on.
TEST(FuzzProperties, References) {
  EXPECT_TRUE(wellFormedUtf8("a\xc3\xa9\xf0\x9f\x98\x80"));
  for (std::string_view bad : {"\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xff"}) {
    EXPECT_FALSE(wellFormedUtf8(bad)) << testing::PrintToString(std::string(bad));
  }
  EXPECT_EQ(referenceEncodeBase64("abcd"), "YWJjZA==");
  EXPECT_EQ(referenceDecodeBase64("YWJj\r\nZA=\n="), "abcd");
  EXPECT_EQ(referenceDecodeBase64("YR=="), "a");  // unused bits ignored
  EXPECT_EQ(referenceDecodeBase64("YQ==YQ=="), std::nullopt);
  EXPECT_EQ(referenceDecodeBase64("YQ="), std::nullopt);
  EXPECT_EQ(splitArguments(""), std::vector<std::string>{});
  EXPECT_EQ(splitArguments(std::string_view("-v\0\0x", 5)), (std::vector<std::string>{"-v", "", "x"}));
  EXPECT_EQ(libraryReadNumber("1e400"), std::nullopt);
  EXPECT_EQ(libraryReadNumber("-1e-400"), -0.0);
  EXPECT_TRUE(referenceFoldEquals("\xe2\x84\xaaIND", "kind"));
  EXPECT_FALSE(referenceFoldEquals("kinds", "kind"));
}

// A record that differs from its document is caught; a repeated member is
// left out of the comparison.
TEST(FuzzProperties, RecordAgainstTree) {
  translog::DecodedLogPage page;
  page.entries.resize(1);
  page.entries[0].kind = "x";
  page.lastId = 3;
  EXPECT_EQ(detail::comparePage(page, R"({"entries":[{"kind":"x"}],"last_id":3})"), "");
  EXPECT_NE(detail::comparePage(page, R"({"entries":[{"kind":"y"}],"last_id":3})"), "");
  EXPECT_NE(detail::comparePage(page, R"({"entries":[{"kind":"x"}],"last_id":4})"), "");
  EXPECT_NE(detail::comparePage(page, R"({"entries":[{"kind":"x"},{}],"last_id":3})"), "");
  EXPECT_EQ(detail::comparePage(page, R"({"entries":[{"kind":"y","KIND":"x"}],"last_id":3})"), "");
}

}  // namespace
}  // namespace tve::fuzz
