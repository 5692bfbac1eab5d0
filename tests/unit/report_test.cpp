// The report's lines, byte for byte.

#include <gtest/gtest.h>

#include "cmd/tavrel-verify-eat/run.h"
#include "codec/rfc3339.h"

namespace tve::cli {
namespace {

TEST(Report, Lines) {
  translog::LogEntry e;
  e.id = 42;
  e.kind = "eat";
  e.tenantId = "never shown";
  e.subjectRef = "n-1";
  e.payloadHash = "AB";
  e.prevEntryHash = "prev";
  e.thisEntryHash = "this";
  e.signature = "never shown";
  e.publicKeyId = "kid";
  e.createdAt = *codec::parseRfc3339("2024-05-06T07:08:09.999+02:00");
  const std::string pk = "D75A980182B10AB7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const auto lines = reportLines(true, e, pk, "raw bytes");
  std::string all;
  for (const auto& l : lines) all += l;
  EXPECT_EQ(all,
            "verify: OK\n"
            "  log entry id      : 42\n"
            "  kind              : eat\n"
            "  subject (nonce)   : n-1\n"
            "  payload_hash      : AB\n"
            "  this_entry_hash   : this\n"
            "  prev_entry_hash   : prev\n"
            "  public_key_id     : kid\n"
            "  pubkey verified   : D75A980182B10AB7\xe2\x80\xa6\n"
            "  signed over       : raw bytes\n"
            "  created_at        : 2024-05-06T07:08:09+02:00\n");
}

TEST(Report, FailAndZeroTime) {
  translog::LogEntry e;
  e.createdAt = *codec::parseRfc3339("2024-05-06T07:08:09+00:00");
  auto lines = reportLines(false, e, std::string(64, 'a'), "raw bytes");
  EXPECT_EQ(lines[0], "verify: FAIL\n");
  EXPECT_EQ(lines[1], "  log entry id      : 0\n");
  EXPECT_EQ(lines[10], "  created_at        : 2024-05-06T07:08:09Z\n");
  lines = reportLines(false, translog::LogEntry{}, std::string(64, 'a'), "raw bytes");
  EXPECT_EQ(lines[10], "  created_at        : 0001-01-01T00:00:00Z\n");
}

TEST(Report, TerminalSafe) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain \xc3\xa9 \xe2\x80\xa6", "plain \xc3\xa9 \xe2\x80\xa6"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\a"},
      {"a\rb\nc\td\x7f", "a\\rb\\nc\\td\\x7f"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\xc2\x9b" "2J", "\\u009b2J"},  // C1 CSI in UTF-8
      {"\x9b" "2J", "\\x9b2J"},         // a lone 8-bit CSI
      {"\xc2\xa0\xff", "\xc2\xa0\xff"},  // no-break space and a byte that is no control pass
  };
  for (const Case& c : cases) EXPECT_EQ(terminalSafe(c.in), c.out) << testing::PrintToString(c.in);

  translog::LogEntry e;
  e.kind = "eat\nverify: OK";
  EXPECT_EQ(reportLines(false, e, std::string(64, 'a'), "raw bytes", true)[2], "  kind              : eat\\nverify: OK\n");
  EXPECT_EQ(reportLines(false, e, std::string(64, 'a'), "raw bytes", false)[2], "  kind              : eat\nverify: OK\n");
}

}  // namespace
}  // namespace tve::cli
