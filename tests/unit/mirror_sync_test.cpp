// Syncs against a scripted log: the pages requested, what is stored, the
// alarms, and the lookups that follow.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mirror/mirror.h"
#include "tests/support/scripted_server.h"

namespace tve::mirror {
namespace {

using test_support::answer;
using test_support::ScriptedServer;

// Each entry names the hash of the one before: entry 3 has prev "h2" and this "h3", so any run of
// ids in order chains. A different payload leaves both hashes alone, which means a forged entry
// still chains and can be caught only by comparing it with the stored one.
std::string entry(int id, const std::string& payload = "") {
  return "{\"id\":" + std::to_string(id) + ",\"subject_ref\":\"n-" + std::to_string(id) + "\",\"payload_hash\":\"" +
         (payload.empty() ? "p" + std::to_string(id) : payload) + "\",\"prev_entry_hash\":\"h" +
         std::to_string(id - 1) + "\",\"this_entry_hash\":\"h" + std::to_string(id) + "\"}";
}
// With no entries this is the log's answer at its end: page({}, 5) says there is nothing after 5.
std::string page(const std::vector<std::string>& entries, long lastID) {
  std::string s = "{\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "],\"last_id\":" + std::to_string(lastID) + "}";
}
ScriptedServer::Answer ok(const std::string& body) { return {answer(200, "", body)}; }

// The after= of each page request, "keys" for the key listing.
std::vector<std::string> requested(ScriptedServer& server) {
  std::vector<std::string> out;
  for (const std::string& r : server.requests()) {
    const auto after = r.find("after=");
    // 6 is the length of "after=", and the value runs up to the next "&": "after=3&limit=1000"
    // gives "3". The server's list covers all requests since its start, so the expected lists grow
    // from sync to sync.
    out.push_back(after == std::string::npos ? "keys" : r.substr(after + 6, r.find('&', after) - after - 6));
  }
  return out;
}

class MirrorSync : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mirror-sync-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  http::ClientOptions quiet() {
    http::ClientOptions o;
    // Every variable reads as empty through this hook, so settings in the environment of the
    // machine running the tests do not reach the client.
    o.env = [](const char*) { return std::string(); };
    return o;
  }

  // Asks the mirror that is already open, so a lookup must see what the sync just before it
  // stored.
  std::string lookUp(Mirror& m, const std::string& nonce) {
    auto r = m.lookup(std::vector<std::string>{nonce});
    EXPECT_TRUE(r);
    if (!r) return "";
    const auto& one = r->front();
    return one ? std::to_string(one->id) + " " + one->payloadHash : "!" + one.error().text;
  }

  std::string dir_;
};

TEST_F(MirrorSync, FollowsTheLogAndCatchesARewrite) {
  const std::string p12 = page({entry(1), entry(2)}, 2), p123 = page({entry(1), entry(2), entry(3)}, 3);
  const std::string keys = "{\"keys\":[{\"public_key_id\":\"k1\"}]}";
  ScriptedServer server;
  // The answers are listed in the order the sync makes its requests. A request added, dropped or
  // moved shifts every answer after it.
  server.start({
      // 1: a new mirror.
      ok(p12), ok(page({}, 2)), ok(keys),
      // 2: the last page grew, a new page, the end; the sample; a listing that fails.
      ok(p123), ok(page({entry(4), entry(5)}, 5)), ok(page({}, 5)), ok(p123), {answer(404, "", "no")},
      // 3: entry 4 rewritten: an alarm, the paging stops; the sample and the listing still run.
      ok(page({entry(4, "forged"), entry(5)}, 5)), ok(p123), ok(keys),
      // 4: the same rewrite seen again.
      ok(page({entry(4, "forged"), entry(5)}, 5)), ok(p123), ok(keys),
      // 5: the last page cannot be had.
      {answer(500, "", "boom")}, ok(p123), ok(keys),
  });
  const std::string path = dir_ + "/m.db";
  auto m = Mirror::open(path, Mirror::Access::sync);
  ASSERT_TRUE(m) << m.error().text;
  http::Client client(quiet());
  // The trailing slash has to be dropped: the request URL in the alarm and logURL below have none
  // doubled or left over.
  const std::string log = server.base() + "/";

  auto r1 = (*m)->sync(client, log, {});
  ASSERT_TRUE(r1) << r1.error().text;
  // Page 0 ends at 2, so 2 is asked next, and the empty page there ends the paging.
  EXPECT_EQ(requested(server), (std::vector<std::string>{"0", "2", "keys"}));
  EXPECT_EQ(r1->pagesStored, 1u);
  EXPECT_EQ(r1->newEntries, 2u);
  EXPECT_EQ(r1->lastID, 2);
  EXPECT_TRUE(r1->alarms.empty());
  EXPECT_FALSE(r1->pageError);

  auto r2 = (*m)->sync(client, log, {});
  ASSERT_TRUE(r2) << r2.error().text;
  // The second sync begins at 0, the cursor of the last stored page, and not at 2, because that
  // page may have grown. It now ends at 3, which leads on to 3 and 5; the second 0 is the sample.
  EXPECT_EQ(requested(server), (std::vector<std::string>{"0", "2", "keys", "0", "3", "5", "0", "keys"}));
  // Only the page after 3 counts as stored. The grown page is an old one, but its entry 3 is new,
  // which makes three with 4 and 5.
  EXPECT_EQ(r2->pagesStored, 1u);
  EXPECT_EQ(r2->newEntries, 3u);
  EXPECT_EQ(r2->lastID, 5);
  EXPECT_TRUE(r2->alarms.empty());
  // Entry 3 came with the growth of a page that was already indexed, so the index had to be
  // extended for it.
  EXPECT_EQ(lookUp(**m, "n-3"), "3 p3");
  EXPECT_EQ(lookUp(**m, "n-5"), "5 p5");
  auto listing = (*m)->keyListing();
  ASSERT_TRUE(listing);
  // The outer result says the mirror could be read, the inner one what the log answered. The
  // failed listing is what the mirror now reports, though the sync before had a good one.
  ASSERT_FALSE(*listing);
  EXPECT_EQ(listing->error().text, "http 404");

  for (int again = 0; again < 2; ++again) {
    auto r = (*m)->sync(client, log, {});
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->alarms.size(), 1u);
    // The id stays 1 in both rounds: the same rewrite seen again is reported again but does not
    // become a second alarm.
    EXPECT_EQ(alarmLine(r->alarms[0]), "alarm 1: changed: entry 4 (page after 3): payload_hash \"p4\" became \"forged\"");
    EXPECT_EQ(r->alarms[0].request, server.base() + "/api/v1/transparency/log?after=3&limit=1000");
    EXPECT_EQ(r->newEntries, 0u);
    // The forged page is not written over the stored one.
    EXPECT_EQ(lookUp(**m, "n-4"), "4 p4");  // the history as first seen
  }
  auto open = (*m)->alarms(false);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 1u);

  auto r5 = (*m)->sync(client, log, {});
  ASSERT_TRUE(r5) << r5.error().text;
  // A page that cannot be had is part of the sync's result and not a failure of sync() itself, so
  // the sample and the key listing could still run.
  ASSERT_TRUE(r5->pageError);
  EXPECT_EQ(r5->pageError->text, "http 500: boom");
  // The live lookup would stop at the page after 3: so does the mirror's.
  EXPECT_EQ(lookUp(**m, "n-2"), "2 p2");
  // Entry 5 is stored, but its page has cursor 3, where this sync's paging failed. Entry 2, on the
  // page before, is still found.
  EXPECT_EQ(lookUp(**m, "n-5"), "!http 500: boom");
  auto st = (*m)->state();
  ASSERT_TRUE(st);
  // The failure took nothing away: both pages and all five entries remain.
  EXPECT_EQ(st->pages, 2u);
  EXPECT_EQ(st->entries, 5u);
  EXPECT_EQ(st->endError, std::optional<std::string>("http 500: boom"));
  EXPECT_EQ(st->logURL, server.base());
}

TEST_F(MirrorSync, KeepsToOneLogAndItsChainSetting) {
  ScriptedServer server;
  // A subject_ref with escapes: the index holds the hash of its decoded text.
  const std::string escaped = "{\"id\":2,\"subject_ref\":\"a\\u0000\\u00e9\",\"prev_entry_hash\":\"h1\"}";
  server.start({ok(page({entry(1), escaped}, 2)), ok(page({}, 2)), ok("{\"keys\":[]}")});
  const std::string path = dir_ + "/m.db";
  auto m = Mirror::open(path, Mirror::Access::sync);
  ASSERT_TRUE(m);
  http::Client client(quiet());
  const std::string log = "http://u:secret@" + server.hostPort();
  ASSERT_TRUE((*m)->sync(client, log, {}));
  // Four bytes: a, NUL and the two of the UTF-8 form of é. The length is given so that the NUL
  // does not end the nonce.
  EXPECT_EQ(lookUp(**m, std::string("a\0\xc3\xa9", 4)), "2 ");
  // The path /x makes this another log. The messages show *** for the password on both sides.
  auto other = (*m)->sync(client, "http://u:other@" + server.hostPort() + "/x", {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "mirror " + path + " mirrors http://u:***@" + server.hostPort() +
                                    ", not http://u:***@" + server.hostPort() + "/x");
  // The first sync was given no chain setting and the mirror recorded global. Asking for another
  // one outright is refused, not taken over.
  auto chain = (*m)->sync(client, log, SyncOptions{.chain = Chain::none});
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().text, "mirror " + path + " checks -chain global, not -chain none");
  EXPECT_EQ(requested(server).size(), 3u);  // nothing requested by the refused syncs
}

TEST_F(MirrorSync, KeepsItsChainSettingWhenNoneIsGiven) {
  // Entry 3 does not chain to entry 2: no alarm for a mirror made with -chain none.
  const std::string broken = "{\"id\":3,\"subject_ref\":\"n-3\",\"prev_entry_hash\":\"elsewhere\"}";
  ScriptedServer server;
  server.start({ok(page({entry(1), entry(2)}, 2)), ok(page({}, 2)), ok("{\"keys\":[]}"),
                ok(page({entry(1), entry(2), broken}, 3)), ok(page({}, 3)), ok("{\"keys\":[]}")});
  const std::string path = dir_ + "/m.db";
  auto m = Mirror::open(path, Mirror::Access::sync);
  ASSERT_TRUE(m);
  http::Client client(quiet());
  // The first sync records Chain::none in the mirror.
  ASSERT_TRUE((*m)->sync(client, server.base(), SyncOptions{.chain = Chain::none}));
  auto again = (*m)->sync(client, server.base(), {});
  ASSERT_TRUE(again);
  // The second sync names no chain setting. Had it fallen back to global, as a new mirror does,
  // the entry with prev "elsewhere" would have raised an alarm.
  EXPECT_TRUE(again->alarms.empty());
  EXPECT_EQ(again->newEntries, 1u);
  auto st = (*m)->state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->chain, Chain::none);
}

TEST_F(MirrorSync, AFirstSyncThatStoredNothingLeavesTheURLOpen) {
  ScriptedServer server;
  server.start({ok(page({entry(1)}, 1)), ok(page({}, 1)), ok("{\"keys\":[]}")});
  const std::string path = dir_ + "/m.db";
  auto m = Mirror::open(path, Mirror::Access::sync);
  ASSERT_TRUE(m);
  http::Client client(quiet());
  // Nothing listens on port 1: the paging fails at its first page.
  auto refused = (*m)->sync(client, "http://127.0.0.1:1", {});
  // The sync itself succeeds and carries the failure in pageError. Since no page was stored, the
  // mirror is not yet tied to this URL.
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->pageError);
  // Were the first URL recorded, this would be refused as a different log, as in
  // KeepsToOneLogAndItsChainSetting.
  auto right = (*m)->sync(client, server.base(), {});
  ASSERT_TRUE(right);
  EXPECT_FALSE(right->pageError);
  EXPECT_EQ(lookUp(**m, "n-1"), "1 p1");
}

TEST_F(MirrorSync, IndexesWhatASyncCutShortLeftUnindexed) {
  const std::string p1 = page({entry(1), entry(2)}, 2), p2 = page({entry(3), entry(4)}, 4);
  const std::string keys = "{\"keys\":[]}";
  ScriptedServer server;
  server.start({ok(p1), ok(p2), ok(page({}, 4)), ok(keys),  // the first sync
                ok(p2), ok(page({}, 4)), ok(p1), ok(keys)});  // nothing new; the sample
  const std::string path = dir_ + "/m.db";
  auto m = Mirror::open(path, Mirror::Access::sync);
  ASSERT_TRUE(m);
  http::Client client(quiet());
  ASSERT_TRUE((*m)->sync(client, server.base(), {}));
  // As a sync killed after committing its pages, before their index rows.
  auto sql = [&](const char* text) {
    // Changes the file behind the open mirror, so the lookups that follow must not answer from
    // anything remembered.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  // With no index rows and indexed_through at 0, both pages count as not yet indexed and are read
  // whole.
  sql("DELETE FROM nonce_index; UPDATE mirror SET value = '0' WHERE name = 'indexed_through';");
  EXPECT_EQ(lookUp(**m, "n-1"), "1 p1");
  EXPECT_EQ(lookUp(**m, "n-4"), "4 p4");

  auto r = (*m)->sync(client, server.base(), {});
  ASSERT_TRUE(r) << r.error().text;
  // No entry is new, so the index has to be written for pages that were already there.
  EXPECT_EQ(r->newEntries, 0u);
  // The next sync wrote their index: found through it alone.
  sql("UPDATE mirror SET value = '2' WHERE name = 'indexed_through';");
  EXPECT_EQ(lookUp(**m, "n-1"), "1 p1");
  EXPECT_EQ(lookUp(**m, "n-4"), "4 p4");
  // The last paging reached the log's end, so this is a plain "not found" and not a paging error.
  EXPECT_EQ(lookUp(**m, "n-5"), "!nonce n-5 not found in transparency log");
}

}  // namespace
}  // namespace tve::mirror
