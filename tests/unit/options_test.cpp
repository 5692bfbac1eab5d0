#include "cmd/tavrel-verify-eat/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/build_config.h"

namespace tve::cli {
namespace {

const std::string kDefaultLog = build::defaultLogURL;

struct Parsed {
  std::string logURL;
  std::string pubkeyHex;
  std::string pubkeyID;
  bool verbose;
  std::vector<std::string> positional;
};

TEST(Options, Parses) {
  const std::string& D = kDefaultLog;
  const struct {
    std::vector<std::string> args;
    Parsed want;
  } cases[] = {
      {{}, {D, "", "", false, {}}},
      {{"e.json"}, {D, "", "", false, {"e.json"}}},
      {{"-log", "U", "e.json"}, {"U", "", "", false, {"e.json"}}},
      {{"--log", "U", "e.json"}, {"U", "", "", false, {"e.json"}}},
      {{"-log=U", "e.json"}, {"U", "", "", false, {"e.json"}}},
      {{"--log=U", "e.json"}, {"U", "", "", false, {"e.json"}}},
      {{"-log=a=b"}, {"a=b", "", "", false, {}}},
      {{"-log="}, {"", "", "", false, {}}},
      {{"-log", "-v"}, {"-v", "", "", false, {}}},
      {{"-log", "a", "-log", "b"}, {"b", "", "", false, {}}},
      {{"-pubkey", "AB", "-pubkey-id", "k1", "x"}, {D, "AB", "k1", false, {"x"}}},
      {{"-v"}, {D, "", "", true, {}}},
      {{"-v=T"}, {D, "", "", true, {}}},
      {{"-v=true", "-v=0"}, {D, "", "", false, {}}},
      {{"--v=FALSE"}, {D, "", "", false, {}}},
      {{"-v", "false", "e.json"}, {D, "", "", true, {"false", "e.json"}}},
      {{"e.json", "-log", "U"}, {D, "", "", false, {"e.json", "-log", "U"}}},
      {{"--", "-v"}, {D, "", "", false, {"-v"}}},
      {{"-v", "--", "--"}, {D, "", "", true, {"--"}}},
      {{"-", "-v"}, {D, "", "", false, {"-", "-v"}}},
      {{"", "-v"}, {D, "", "", false, {"", "-v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto got = parseOptions("prog", c.args);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->logURL, c.want.logURL);
    EXPECT_EQ(got->pubkeyHex, c.want.pubkeyHex);
    EXPECT_EQ(got->pubkeyID, c.want.pubkeyID);
    EXPECT_EQ(got->verbose, c.want.verbose);
    EXPECT_EQ(got->positional, c.want.positional);
  }
}

TEST(Options, Stops) {
  const std::string help = helpListing("./bin/prog");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string line;  // empty for a help request
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=1", "e.json"}, 0, ""},
      {{"-v", "-h", "-bogus"}, 0, ""},
      {{"-lo", "U"}, 2, "flag provided but not defined: -lo"},
      {{"--lo=x"}, 2, "flag provided but not defined: -lo"},
      {{"-V"}, 2, "flag provided but not defined: -V"},
      {{"-pub", "x"}, 2, "flag provided but not defined: -pub"},
      {{"---log", "U"}, 2, "bad flag syntax: ---log"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
      {{"-log"}, 2, "flag needs an argument: -log"},
      {{"-log", "a", "--pubkey-id"}, 2, "flag needs an argument: -pubkey-id"},
      {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-v="}, 2, "invalid boolean value \"\" for -v: parse error"},
      {{"-v=yes\n"}, 2, "invalid boolean value \"yes\\n\" for -v: parse error"},
      {{"-bogus", "-h"}, 2, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto got = parseOptions("./bin/prog", c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().text, c.line.empty() ? help : c.line + "\n" + help);
  }
}

TEST(Options, HelpListing) {
  const std::string want =
      "Usage of ./tavrel-verify-eat:\n"
      "  -log string\n"
      "    \tTransparency log base URL (default \"" + kDefaultLog + "\")\n"
      "  -pubkey string\n"
      "    \tHub Ed25519 public key (hex, 32 bytes)\n"
      "  -pubkey-id string\n"
      "    \tPublic key id (16-char fingerprint, fetched from /transparency/keys)\n"
      "  -v\tPrint intermediate state\n";
  EXPECT_EQ(helpListing("./tavrel-verify-eat"), want);
}

}  // namespace
}  // namespace tve::cli
