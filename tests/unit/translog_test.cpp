// The log client's operations where they need no service.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/log_page.h"
#include "translog/translog.h"

namespace tve::translog {
namespace {

// Outcomes of key-id resolution that send no request.
TEST(ResolvePubKey, WithoutRequest) {
  http::Client client(http::ClientOptions{});
  EXPECT_EQ(resolvePubKey(client, "http://127.0.0.1:1", "", "keys.example").text, "no public_key_id available");
  EXPECT_EQ(resolvePubKey(client, "http://h/%zz", "id", "keys.example").text,
            "parse \"http://h/%zz/api/v1/transparency/keys\": invalid URL escape \"%zz\"");
}

// The answer for a key id, given the listing or none: the caller names the
// site that publishes the keys.
TEST(KeyIdError, FromTheListing) {
  const KeyListing listing{.keys = {{"a1"}, {"B2"}}};
  struct Case {
    std::optional<Result<KeyListing>> listing;  // none: no listing was fetched
    std::string id, want;
  };
  const Case cases[] = {
      {listing, "B2", "found fingerprint B2 in log but full pubkey must be fetched from keys.example/keys/B2.pub"},
      {listing, "b2", "pubkey id b2 not in transparency log"},
      {KeyListing{}, "a1", "pubkey id a1 not in transparency log"},
      {fail("http 404"), "a1", "http 404"},
      {fail("http 404"), "", "no public_key_id available"},
      {std::nullopt, "", "no public_key_id available"},
      {std::nullopt, "a1", "pubkey id a1: no key listing was fetched"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyIdError(c.listing ? &*c.listing : nullptr, c.id, "keys.example").text, c.want) << c.id;
  }
}

// The lookup reads every page into one reused entry list: nothing of a longer
// earlier page may show through, and the entry kept decodes like readLogPage.
TEST(ReadLogPageView, ReusedAcrossPages) {
  LogPage page;
  const std::string first =
      R"({"entries":[{"id":1,"kind":"eat","subject_ref":"a"},{"id":2,"kind":"eat","subject_ref":"b"}],"last_id":2})";
  ASSERT_TRUE(readLogPage(first, page));
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.lastId, 2);

  const std::string second = R"({"entries":[{"subject_ref":"n\u00e9\ud800","public_key_id":"k\/1"}]})";
  ASSERT_TRUE(readLogPage(second, page));
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.lastId, 0);
  EXPECT_TRUE(page.entries[0].subjectRef.equals("n\u00e9\xef\xbf\xbd"));
  const LogEntry entry = decodeEntry(page.entries[0]);
  EXPECT_EQ(entry.id, 0);
  EXPECT_EQ(entry.kind, "");
  EXPECT_EQ(entry.subjectRef, "n\u00e9\xef\xbf\xbd");
  EXPECT_EQ(entry.publicKeyId, "k/1");
  EXPECT_EQ(readLogPage(second)->entries[0].subjectRef, entry.subjectRef);

  EXPECT_FALSE(readLogPage(R"({"entries":[{"id":"x"}]})", page));
}

}  // namespace
}  // namespace tve::translog
