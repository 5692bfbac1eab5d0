/*
 * Exercises the codecs for hex, UTF-8, base64, quoting and RFC 3339 times, from plain values
 * through boundary values to malformed input. The larger tests each walk a local table of rows and
 * compare the result with the one written beside the input. Error texts are compared in full, so
 * their wording and the positions they give are part of what callers can rely on. The tests share
 * no changing state and can run in any order, but the codecs lean on each other here: quote and
 * encodeHex also label failing rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "codec/base64.h"
#include "codec/hex.h"
#include "codec/quote.h"
#include "codec/rfc3339.h"
#include "codec/utf8.h"

namespace tve::codec {
namespace {

using namespace std::string_literals;

// An empty error means success with the given bytes.
struct DecodeCase {
  // A std::string and not a C string, since some rows hold NUL bytes. Those literals need the s
  // suffix: without it the conversion stops at the first NUL and the row silently tests a shorter
  // input.
  std::string input;
  std::string bytes;
  std::string error;
};

// The choice of error depends on the length. In "zzb" the last character is a valid digit, so the
// odd length is reported and the bad z's are not; in "abz" the last character is itself bad and is
// named instead. Characters count here, not bytes: the three bytes of "a\xc3\xa9" end in U+00E9,
// not in a stray 0xA9. U+0001 and U+2028 are named by number alone, without the quoted character.
TEST(Hex, Decode) {
  // The literal that ends in a separate "0" must stay split: a hex escape takes in every hex digit
  // that follows, so \x80 joined to 0 would be read as the single escape \x800.
  const DecodeCase cases[] = {
      {"", "", ""},
      {"00ff7F", "\x00\xff\x7f"s, ""},
      {"DEADbeef", "\xde\xad\xbe\xef", ""},
      {"0g", "", "invalid hex character U+0067 'g'"},
      {"g0zz", "", "invalid hex character U+0067 'g'"},
      {"00 1", "", "invalid hex character U+0020 ' '"},
      {"0x00", "", "invalid hex character U+0078 'x'"},
      // Odd length: the unpaired last character first, then the length.
      {"abc", "", "odd length hex string"},
      {"zzb", "", "odd length hex string"},
      {"abz", "", "invalid hex character U+007A 'z'"},
      {"a\xc3\xa9", "", "invalid hex character U+00E9 '\xc3\xa9'"},
      {"0\xe2\x80\xa8", "", "invalid hex character U+2028"},
      {"ab\xff", "", "invalid hex character U+FFFD '\xef\xbf\xbd'"},
      // Even length: the first bad character, decoded as UTF-8 where it starts.
      {"00\xc3\xa9", "", "invalid hex character U+00E9 '\xc3\xa9'"},
      {"0\xff", "", "invalid hex character U+FFFD '\xef\xbf\xbd'"},
      {"\x01\x00"s, "", "invalid hex character U+0001"},
      {"0\xf0\x9f\x98\x80" "0", "", "invalid hex character U+1F600 '\xf0\x9f\x98\x80'"},
  };
  for (const auto& c : cases) {
    // Inputs hold control bytes and broken UTF-8, so they are quoted to keep the failure output
    // readable.
    SCOPED_TRACE(quote(c.input));
    const auto got = decodeHex(c.input);
    if (c.error.empty()) {
      // ASSERT leaves the test before the dereference below, and the streamed error is evaluated
      // only when the assertion fails, which is when there is an error to read.
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(Hex, EncodeRoundTrip) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string hex = encodeHex(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(decodeHex(hex).value(), all);
}

TEST(Hex, DigitValuesAndByteText) {
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    // The expected value is worked out without the codec: 'F' is 70 - 65 + 10 = 15. The
    // string_view leaves out the literal's terminator, so byte 0 is not found among the digits and
    // expects -1.
    const int want = std::string_view("0123456789").find(static_cast<char>(b)) != std::string_view::npos ? b - '0'
                     : (b >= 'a' && b <= 'f')                                                   ? b - 'a' + 10
                     : (b >= 'A' && b <= 'F')                                                   ? b - 'A' + 10
                                                                                                : -1;
    EXPECT_EQ(hexValue(c), want) << b;
    const std::string text = hexByte(c);
    ASSERT_EQ(text.size(), 2u);
    // The high digit comes first: byte 167 is "a7", and 10 * 16 + 7 gives 167 again.
    EXPECT_EQ(hexValue(static_cast<unsigned char>(text[0])) * 16 + hexValue(static_cast<unsigned char>(text[1])), b);
    EXPECT_EQ(text, encodeHex(std::string(1, static_cast<char>(c))));
  }
  std::string out;
  // The last argument is the width to pad to with zeros. 0x10FFFF has six digits and gets two
  // zeros in front; the second call adds to the same string without clearing it.
  appendHex(out, 0x10FFFF, 8);
  appendHex(out, 0xA, 2);
  EXPECT_EQ(out, "0010ffff0a");
}

// Every well-formed sequence and its neighbours just outside the ranges.
TEST(Utf8, SequenceLengthAndDecode) {
  // Only length marks a row as malformed. A codePoint of 0 cannot do so, because the single byte
  // 0x00 is a well-formed U+0000.
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: not well-formed
    char32_t codePoint;
  };
  // The range allowed for the second byte depends on the first: E0 needs at least A0, ED at most
  // 9F, F0 at least 90 and F4 at most 8F. Rows sit on both sides of each limit. For example, E0 A0
  // 80 carries the bits 0, 0x20 and 0, and 0x20 << 6 is 0x800, the lowest value that needs three
  // bytes.
  const Case cases[] = {
      {"\x00"s, 1, 0},
      {"\x7f", 1, 0x7F},
      {"\x80", 0, 0},
      {"\xc1\xbf", 0, 0},  // overlong
      {"\xc2\x80", 2, 0x80},
      {"\xc2", 0, 0},  // cut short
      {"\xc2\x7f", 0, 0},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\x9f\xbf", 0, 0},  // overlong
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe1\x80\x80", 3, 0x1000},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xed\xa0\x80", 0, 0},  // a surrogate
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbd", 3, 0xFFFD},
      {"\xef\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf3\xbf\xbf\xbf", 4, 0xFFFFF},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(encodeHex(c.bytes));
    EXPECT_EQ(utf8SequenceLength(c.bytes, 0), c.length);
    // A byte after the sequence does not change it.
    EXPECT_EQ(utf8SequenceLength(c.bytes + "A", 0), c.length);
    const Utf8Char ch = decodeUtf8(c.bytes, 0);
    EXPECT_EQ(ch.valid, c.length != 0);
    // A malformed start counts as one byte, so a loop that advances by length always moves on.
    // "\xed\xa0\x80" gives U+FFFD with length 1, not 3, and its other two bytes are then judged on
    // their own.
    EXPECT_EQ(ch.length, c.length != 0 ? c.length : 1);
    EXPECT_EQ(ch.codePoint, c.length != 0 ? c.codePoint : 0xFFFD);
    // Malformed rows have no code point to encode back; theirs is just a filler 0.
    if (c.length != 0) {
      std::string encoded;
      appendUtf8(encoded, c.codePoint);
      EXPECT_EQ(encoded, c.bytes);
    }
  }
  // In this overload the second argument is the number of bytes available, not a position. With
  // none available the answer is 0, although the literal's terminating NUL would by itself be a
  // sequence of length 1.
  EXPECT_EQ(utf8SequenceLength(reinterpret_cast<const unsigned char*>(""), 0), 0u);
}

// Error positions count raw input bytes, line breaks included. When the input ends inside a group
// without padding, the position is the input length less the symbols read in that group: "QUJDQQ"
// gives 6 - 2 = 4, and "QQ\n" gives 3 - 2 = 1. When padding is begun but the input ends before it
// is complete, the position is the input length, so "QQ=" gives 3 and "QQ=\n" gives 4.
TEST(Base64, Decode) {
  // In "QR==" the symbols are 16 and 17, or 010000 010001. The first eight bits are 0x41, 'A', and
  // the remaining 0001 is dropped, so it decodes like "QQ==".
  const DecodeCase cases[] = {
      {"", "", ""},
      {"QQ==", "A", ""},
      {"QUI=", "AB", ""},
      {"QUJD", "ABC", ""},
      {"QUJDRA==", "ABCD", ""},
      {"AB==", "\x00"s, ""},        // unused low bits need not be zero
      {"QR==", "A", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"QU\r\nJD", "ABC", ""},      // line breaks skipped wherever they stand
      {"\nQ\rQ\n=\r\n=\n", "A", ""},
      {"QUJD\n", "ABC", ""},
      {"QQ", "", "illegal base64 data at input byte 0"},
      {"QUJDQQ", "", "illegal base64 data at input byte 4"},
      {"QQ\n", "", "illegal base64 data at input byte 1"},
      {"Q Q==", "", "illegal base64 data at input byte 1"},
      {"QQ==QQ==", "", "illegal base64 data at input byte 4"},
      {"QQ=a", "", "illegal base64 data at input byte 2"},
      {"QQ=", "", "illegal base64 data at input byte 3"},
      {"QQ=\n", "", "illegal base64 data at input byte 4"},
      {"QUI=x", "", "illegal base64 data at input byte 4"},
      {"=QQQ", "", "illegal base64 data at input byte 0"},
      {"Q===", "", "illegal base64 data at input byte 1"},
      {"QQ-_", "", "illegal base64 data at input byte 2"},
      {"QUJD\tQQ==", "", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.input));
    const auto got = decodeBase64(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(Quote, Escapes) {
  const struct {
    std::string input, quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\x01\x7f\t", R"("\x01\x7f\t")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"nul\0!"s, R"("nul\x00!")"},
      {"\xff\xe2\x82", R"("\xff\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},              // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc3\xa9\xe2\x80\xa8", "\"\xc3\xa9\\u2028\""},
      {"\xc2\xa0\xc2\x85\xe2\x80\x8b\xef\xbb\xbf\xe2\x80\xa9", R"("\u00a0\u0085\u200b\ufeff\u2029")"},
      {"\xee\x80\x80", R"("\ue000")"},            // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},    // format character above U+FFFF
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},    // unassigned
      {"\xe2\x80\xa6 \xf0\x9f\x98\x80 \xe4\xb8\xad", "\"\xe2\x80\xa6 \xf0\x9f\x98\x80 \xe4\xb8\xad\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.input), c.quoted);
}

// Takes code points, not bytes. Of the spaces only U+0020 is expected to be printable; U+3000 is
// not, in line with quote escaping U+00A0 above.
TEST(Quote, Printable) {
  EXPECT_TRUE(isPrintable(U' '));
  EXPECT_TRUE(isPrintable(U'~'));
  EXPECT_TRUE(isPrintable(U'\u0301'));  // combining mark
  EXPECT_TRUE(isPrintable(U'\U0001F600'));
  EXPECT_FALSE(isPrintable(U'\u3000'));  // ideographic space
  EXPECT_FALSE(isPrintable(U'\u00AD'));  // soft hyphen
  EXPECT_FALSE(isPrintable(0x10FFFF));
}

// The date-time as its instant, nanoseconds and offset, and how it formats.
struct TimeCase {
  std::string input;
  // Seconds since 1970-01-01T00:00:00Z with the offset already taken out: 15:04:05+07:00 is 25200
  // less than 15:04:05Z, so 1136189045 against 1136214245.
  std::int64_t unixSeconds;
  std::int32_t nanos;
  // Positive east of UTC and negative west of it, so -07:30 is -27000.
  std::int32_t offsetSeconds;
  // Often differs from the input: fractions are dropped, a one-digit hour is padded, and a zero
  // offset of either sign becomes Z.
  std::string formatted;
};

// parseRfc3339, and its general reader alone: the common shapes below are
// read by the common-shape reader first, so the general reader's own steps
// for them would otherwise go untested.
struct TimeReader {
  const char* name;
  Result<DateTime> (*read)(std::string_view);
};
// A reader added here is run through both Parse and Rejects. The common-shape reader does not
// belong in the list, because it declines some valid texts and gives no reason when it does.
const TimeReader timeReaders[] = {
    {"parseRfc3339", parseRfc3339},
    {"general reader", detail::parseRfc3339General},
};

TEST(Rfc3339, Parse) {
  // The offset limits are inclusive: +24:60 is 24 * 3600 + 60 * 60 = 90000 seconds and is written
  // back as +25:00. Fraction digits past the ninth are cut, not rounded. The row
  // 0000-01-01T00:30:00+01:00 has its instant before the start of year 0 in UTC, yet must format
  // with its local date.
  const TimeCase cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05+07:00", 1136189045, 0, 25200, "2006-01-02T15:04:05+07:00"},
      {"2006-01-02T15:04:05-07:30", 1136241245, 0, -27000, "2006-01-02T15:04:05-07:30"},
      {"2006-01-02T15:04:05+00:00", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05-00:00", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2024-02-29T23:59:59.999999999Z", 1709251199, 999999999, 0, "2024-02-29T23:59:59Z"},
      {"2024-02-29T23:59:59.1234567899Z", 1709251199, 123456789, 0, "2024-02-29T23:59:59Z"},
      {"2024-02-29T23:59:59,5Z", 1709251199, 500000000, 0, "2024-02-29T23:59:59Z"},
      {"2024-03-01T1:02:03Z", 1709254923, 0, 0, "2024-03-01T01:02:03Z"},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00Z", DateTime::zeroUnixSeconds, 0, 0, "0001-01-01T00:00:00Z"},
      {"0000-02-29T00:00:00Z", -62162121600, 0, 0, "0000-02-29T00:00:00Z"},
      {"0000-01-01T00:30:00+01:00", -62167221000, 0, 3600, "0000-01-01T00:30:00+01:00"},
      {"2020-01-01T00:00:00+24:60", 1577746800, 0, 90000, "2020-01-01T00:00:00+25:00"},
      {"2020-01-01T00:00:00-24:00", 1577923200, 0, -86400, "2020-01-01T00:00:00-24:00"},
  };
  for (const TimeReader& reader : timeReaders) {
    for (const auto& c : cases) {
      // Each row runs once per reader, so the trace has to name the reader as well as the input.
      SCOPED_TRACE(std::string(reader.name) + ": " + c.input);
      const auto got = reader.read(c.input);
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(got->unixSeconds, c.unixSeconds);
      EXPECT_EQ(got->nanos, c.nanos);
      EXPECT_EQ(got->offsetSeconds, c.offsetSeconds);
      EXPECT_EQ(formatRfc3339Seconds(*got), c.formatted);
    }
  }
}

// The shapes the common-shape reader takes, and some it leaves to the
// general reader; where it reads a text, the general reader reads the same.
TEST(Rfc3339, CommonShapeReadsAsTheGeneralReader) {
  const struct {
    std::string input;
    // False means only that this reader declines the text, not that the text is invalid: a
    // one-digit hour is accepted by the general reader, while an offset of +25:00 is an error
    // there.
    bool common;
  } cases[] = {
      {"2024-05-06T07:08:09Z", true},
      {"2024-05-06T07:08:09.1Z", true},
      {"2024-05-06T07:08:09.12345678Z", true},
      {"2024-05-06T07:08:09.123456789Z", true},
      {"2024-05-06T07:08:09.987654321+02:00", true},
      {"2024-05-06T07:08:09.1234567891234-23:59", true},
      {"2024-05-06T07:08:09,000000001Z", true},
      {"2024-05-06T07:08:09.000000000Z", true},
      {"2024-12-31T23:59:59.999999999+24:60", true},
      {"2024-05-06T7:08:09.123456789Z", false},   // one-digit hour
      {"2024-05-06T07:08:09.Z", false},
      {"2024-05-06t07:08:09Z", false},
      {"2024-02-30T07:08:09Z", false},
      {"2024-05-06T07:08:09.5+25:00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto common = detail::parseRfc3339Common(c.input);
    // Checked before the skip below, so a text that this reader wrongly declines fails the test
    // and is not passed over.
    ASSERT_EQ(common.has_value(), c.common);
    if (!common) continue;
    const auto general = detail::parseRfc3339General(c.input);
    ASSERT_TRUE(general.has_value()) << general.error().text;
    EXPECT_EQ(*common, *general);
  }
}

// Checks run from left to right and the first failure names the reason. The hour takes at most two
// digits, so "150:" reads 15 and then misses the colon. Hour 24 and second 60 are out of range in
// the time itself, though an offset may have 24 hours and 60 minutes. The last row ends in a
// literal backslash and u005a, which must not be taken for the letter Z.
TEST(Rfc3339, Rejects) {
  const struct {
    std::string input, reason;
  } cases[] = {
      {"", "year must be four digits"},
      {"206-01-02T15:04:05Z", "year must be four digits"},
      {"+2006-01-02T15:04:05Z", "year must be four digits"},
      {"2006/01/02T15:04:05Z", "expected \"-\" after the year"},
      {"2006-1-02T15:04:05Z", "month must be two digits"},
      {"2006-13-02T15:04:05Z", "month out of range"},
      {"2006-00-02T15:04:05Z", "month out of range"},
      {"2006-01-00T15:04:05Z", "day out of range"},
      {"2025-02-29T15:04:05Z", "day out of range"},
      {"1900-02-29T15:04:05Z", "day out of range"},
      {"2006-04-31T15:04:05Z", "day out of range"},
      {"2006-01-02t15:04:05Z", "expected \"T\" after the date"},
      {"2006-01-02 15:04:05Z", "expected \"T\" after the date"},
      {"2006-01-02T24:00:00Z", "hour out of range"},
      {"2006-01-02T:04:05Z", "hour must be one or two digits"},
      {"2006-01-02T150:04:05Z", "expected \":\" after the hour"},
      {"2006-01-02T15:4:05Z", "minute must be two digits"},
      {"2006-01-02T15:60:05Z", "minute out of range"},
      {"2006-01-02T15:04Z", "expected \":\" after the minute"},
      {"2006-01-02T15:04:60Z", "second out of range"},
      {"2006-01-02T15:04:5Z", "second must be two digits"},
      {"2006-01-02T15:04:05z", "expected \"Z\" or an offset like +01:00 after the time"},
      {"2006-01-02T15:04:05", "expected \"Z\" or an offset like +01:00 after the time"},
      {"2006-01-02T15:04:05.Z", "expected \"Z\" or an offset like +01:00 after the time"},
      {"2006-01-02T15:04:05+0700", "expected \":\" in the offset"},
      {"2006-01-02T15:04:05+7:00", "offset hours must be two digits"},
      {"2006-01-02T15:04:05+07:0", "offset minutes must be two digits"},
      {"2006-01-02T15:04:05+25:00", "offset hour out of range"},
      {"2006-01-02T15:04:05+01:61", "offset minute out of range"},
      {"2006-01-02T15:04:05Z ", "extra text after the offset"},
      {"2006-01-02T15:04:05+07:00Z", "extra text after the offset"},
      {"2006-01-02T15:04:05\\u005a", "expected \"Z\" or an offset like +01:00 after the time"},
  };
  for (const TimeReader& reader : timeReaders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + ": " + c.input);
      const auto got = reader.read(c.input);
      ASSERT_FALSE(got.has_value());
      // The input stands in the message as it is, without escapes. Passing it through quote would
      // double the backslash in the last row.
      EXPECT_EQ(got.error().text, "parsing time \"" + c.input + "\": " + c.reason);
    }
  }
}

TEST(Rfc3339, FormatsZeroAndFarValues) {
  // A default DateTime is the start of year 1, not the Unix epoch.
  EXPECT_EQ(formatRfc3339Seconds(DateTime{}), "0001-01-01T00:00:00Z");
  // The fraction is cut off, never rounded up.
  EXPECT_EQ(formatRfc3339Seconds(DateTime{59, 999999999, 0}), "1970-01-01T00:00:59Z");
  // Instants before 1970 must round down to the day: -1 is second 86399 of the day before.
  // Division that truncates towards zero would put it on 1970-01-01 with a negative time.
  EXPECT_EQ(formatRfc3339Seconds(DateTime{-1, 0, 0}), "1969-12-31T23:59:59Z");
  // The offset moves the clock time back to the previous day, and its minus sign has to survive
  // although the hour part is 00.
  EXPECT_EQ(formatRfc3339Seconds(DateTime{0, 0, -1800}), "1969-12-31T23:30:00-00:30");
}

}  // namespace
}  // namespace tve::codec
