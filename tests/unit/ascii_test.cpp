#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace tve::ascii {
namespace {

// Every byte against the C locale's classes, which these must equal for
// ASCII and never claim beyond it.
TEST(Ascii, ClassesOfEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool inAscii = b < 0x80;
    EXPECT_EQ(isDigit(c), inAscii && b >= '0' && b <= '9') << b;
    EXPECT_EQ(isAlpha(c), inAscii && ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'))) << b;
    EXPECT_EQ(isAlnum(c), isAlpha(c) || isDigit(c)) << b;
    EXPECT_EQ(isSpace(c), b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r') << b;
    EXPECT_EQ(toLower(c), b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c) << b;
  }
}

TEST(Ascii, Texts) {
  EXPECT_EQ(toLower(std::string("HTTPS://Ex\xC3\x89" "ample\0A", 16)), std::string("https://ex\xC3\x89" "ample\0a", 16));
  EXPECT_TRUE(equalsIgnoreCase("Content-Encoding", "content-ENCODING"));
  EXPECT_FALSE(equalsIgnoreCase("gzip", "gzip "));
  EXPECT_FALSE(equalsIgnoreCase("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
  EXPECT_EQ(trim(" \t\v\f\r\n a b \n"), "a b");
  EXPECT_EQ(trim(" \t \x0B "), "");
  EXPECT_EQ(trim("\xA0x\xA0"), "\xA0x\xA0");  // no-break space is not ASCII
  EXPECT_EQ(trim("--x-y--", [](char c) { return c == '-'; }), "x-y");
}

}  // namespace
}  // namespace tve::ascii
