// The report's lines, byte for byte.

#include <gtest/gtest.h>

#include "cmd/tavrel-verify-eat/run.h"
#include "codec/rfc3339.h"

namespace tve::cli {
namespace {

TEST(Report, Lines) {
  translog::logEntry e;
  e.ID = 42;
  e.Kind = "eat";
  e.TenantID = "never shown";
  e.SubjectRef = "n-1";
  e.PayloadHash = "AB";
  e.PrevEntryHash = "prev";
  e.ThisEntryHash = "this";
  e.Signature = "never shown";
  e.PublicKeyID = "kid";
  e.CreatedAt = *codec::parseRfc3339("2024-05-06T07:08:09.999+02:00");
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
  translog::logEntry e;
  e.CreatedAt = *codec::parseRfc3339("2024-05-06T07:08:09+00:00");
  auto lines = reportLines(false, e, std::string(64, 'a'), "raw bytes");
  EXPECT_EQ(lines[0], "verify: FAIL\n");
  EXPECT_EQ(lines[1], "  log entry id      : 0\n");
  EXPECT_EQ(lines[10], "  created_at        : 2024-05-06T07:08:09Z\n");
  lines = reportLines(false, translog::logEntry{}, std::string(64, 'a'), "raw bytes");
  EXPECT_EQ(lines[10], "  created_at        : 0001-01-01T00:00:00Z\n");
}

}  // namespace
}  // namespace tve::cli
