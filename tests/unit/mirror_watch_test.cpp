// The watch's pure parts (the watch list, events, the waits after failures,
// durations) and what it asks of the mirror: a sync that stops at a commit
// point, the failed answer's Retry-After, a schema-1 file upgraded by a writer.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/duration.h"
#include "mirror/mirror.h"
#include "mirror/sqlite_store.h"
#include "mirror/watch.h"
#include "tests/support/log_page.h"
#include "tests/support/scripted_server.h"

namespace tve::mirror {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(WatchList, Lines) {
  struct Case {
    // A std::string and not a C string, because one case holds a NUL in the middle of its value.
    std::string text;
    std::vector<std::string> items;  // their texts; empty with error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"\n\n  \t\n# nonce x\n   # key y\n", {}, ""},
      {"nonce dev-1\nkey hub-a\ntenant acme\nkind eat\n", {"nonce dev-1", "key hub-a", "tenant acme", "kind eat"}, ""},
      // The value: the rest of the line, inner blanks kept; CRLF, trailing blanks dropped.
      {"nonce  a b\t\r\n\tkey\tk#1 \r\n", {"nonce a b", "key k#1"}, ""},
      {"nonce a\0b\n"s, {"nonce a\0b"s}, ""},  // any byte but a newline
      {"nonce x", {"nonce x"}, ""},           // no newline at the end
      {"nonce a\nnonce\n", {}, "line 2: nonce without a value"},
      {"nonce a\n\n  kind  \n", {}, "line 3: kind without a value"},
      {"nonce a\nNonce b\n", {}, "line 2: unknown item \"Nonce b\": want nonce, key, tenant or kind"},
      {"subject_ref x\n", {}, "line 1: unknown item \"subject_ref x\": want nonce, key, tenant or kind"},
      {"noncex\n", {}, "line 1: unknown item \"noncex\": want nonce, key, tenant or kind"},
      {"# ok\n\x01 x\n", {}, "line 2: unknown item \"\\x01 x\": want nonce, key, tenant or kind"},
  };
  for (const Case& c : cases) {
    auto got = parseWatchList(c.text);
    // An error case has no items to compare, so the loop goes on to the next case.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().text;
    std::vector<std::string> texts;
    // text() builds the line anew with one blank between field and value, which is why "nonce  a
    // b\t\r" comes back as "nonce a b".
    for (const WatchItem& i : *got) texts.push_back(i.text());
    EXPECT_EQ(texts, c.items) << c.text;
  }
}

TEST(WatchList, MatchesAndItemsAdded) {
  const std::string body =
      R"({"entries":[{"id":1,"kind":"eat","tenant_id":"acme","subject_ref":"dev\u002d1","public_key_id":"hub-a"},)"
      R"({"id":2,"kind":"eat","tenant_id":"other","subject_ref":"dev-2","public_key_id":"hub-b"}],"last_id":2})";
  translog::LogPage page;
  ASSERT_TRUE(translog::readLogPage(body, page));
  auto list = parseWatchList("tenant acme\nnonce dev-1\nkey hub-b\nkind ea\n");
  ASSERT_TRUE(list);
  // The first line that matches, by the decoded text, whole.
  const WatchItem* one = firstMatch(*list, page.entries[0]);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->text(), "tenant acme");
  // For entry 2 neither the tenant nor the nonce fits, so the search goes on to the third line.
  const WatchItem* two = firstMatch(*list, page.entries[1]);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->text(), "key hub-b");
  // Only "kind ea" is left, and it does not match the kind "eat": the beginning of a value is not
  // enough.
  EXPECT_EQ(firstMatch(std::span(*list).subspan(3), page.entries[0]), nullptr);
  // The second line alone, to show that it matches entry 1 when the tenant line is not in front of
  // it.
  EXPECT_EQ(firstMatch(std::span(*list).subspan(1, 1), page.entries[0])->text(), "nonce dev-1");

  // dev-1 and acme are already recorded, in another order, and do not count as added. hub-c stands
  // twice in the new list and comes out once, in the place where it first appears.
  auto later = parseWatchList("nonce dev-1\nkey hub-c\ntenant acme\nkey hub-c\nnonce dev-9\n");
  ASSERT_TRUE(later);
  std::vector<std::string> added;
  for (const WatchItem& i : itemsNotIn(*later, recordedItems(*list))) added.push_back(i.text());
  EXPECT_EQ(added, (std::vector<std::string>{"key hub-c", "nonce dev-9"}));
  EXPECT_TRUE(itemsNotIn(*list, recordedItems(*list)).empty());
  // An empty record knows no items, so all four are new.
  EXPECT_EQ(itemsNotIn(*list, "").size(), 4u);
}

TEST(WatchEvents, EntryAndAlarm) {
  // The fields missing from this entry, such as signature, appear as empty texts in the event, so
  // the event's members do not depend on which ones the log sent.
  const std::string body =
      R"({"entries":[{"id":17,"kind":"eat","tenant_id":"t\n","subject_ref":"dev \"1\"","payload_hash":"p",)"
      R"("public_key_id":"hub-a","created_at":"2024-05-01T12:00:00.5+02:00"}],"last_id":17})";
  translog::LogPage page;
  ASSERT_TRUE(translog::readLogPage(body, page));
  const WatchItem item{WatchField::nonce, "dev \"1\""};
  // The last argument marks an entry found by a back-scan. It sets back_scan in the JSON and adds
  // the word to the line.
  const Delivery d = entryEvent(page.entries[0], item, true);
  EXPECT_EQ(d.event, "entry 17");
  // The JSON carries created_at as the log wrote it, with its half second. The line for people,
  // checked next, drops the fraction but keeps the offset.
  EXPECT_EQ(d.json,
            R"({"event":"entry","match":"nonce dev \"1\"","back_scan":true,"entry":{"id":17,"kind":"eat",)"
            R"("tenant_id":"t\n","subject_ref":"dev \"1\"","payload_hash":"p","prev_entry_hash":"",)"
            R"("this_entry_hash":"","signature":"","public_key_id":"hub-a","created_at":"2024-05-01T12:00:00.5+02:00"}})");
  // Texts quoted: a newline from the log cannot start a line of its own.
  EXPECT_EQ(d.line,
            "entry 17 (nonce \"dev \\\"1\\\"\", back-scan): kind \"eat\", tenant_id \"t\\n\", subject_ref "
            "\"dev \\\"1\\\"\", public_key_id \"hub-a\", created_at 2024-05-01T12:00:00+02:00");

  Alarm a{.id = 3, .check = "vanished", .entryID = 9, .cursor = 6, .stored = "{\"id\":9}", .seen = "",
          .detail = "entry 9 is gone", .detectedAt = "2024-05-02T00:00:00Z", .request = "http://log/x", .clearedAt = "", .clearNote = ""};
  const Delivery ad = alarmEvent(a);
  EXPECT_EQ(ad.event, "alarm 3");
  // alarmJson gives a whole object. substr(1) takes off its opening brace so that its members
  // follow "event" in a single object.
  EXPECT_EQ(ad.json, "{\"event\":\"alarm\"," + alarmJson(a).substr(1));
  EXPECT_EQ(ad.line, alarmLine(a));
  // One entry reads "1 new entry", in the singular.
  EXPECT_EQ(heartbeatEvent(48, 1, "2024-05-02T00:00:00Z").line, "heartbeat: head 48, 1 new entry, 2024-05-02T00:00:00Z");
  EXPECT_EQ(failingEvent("http 503: \x1b[2J", "T").json, R"({"event":"failing","error":"http 503: \u001b[2J","at":"T"})");
  EXPECT_EQ(failingEvent("http 503: \x1b[2J", "T").line, "sync failing: \"http 503: \\x1b[2J\", T");
}

TEST(WatchBackoff, DoublesFromOneSecondToEveryWithJitter) {
  Backoff b(5000ms);
  std::vector<long> waits;
  // The argument is the jitter as a share from 0 up to 1, and 0.0 gives the full wait. The waits
  // double from 1000 until 8000 would pass the 5000 given to the constructor, which then holds.
  for (int i = 0; i < 5; ++i) waits.push_back(b.next(0.0).count());
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 5000, 5000}));
  // Each call of next() counts as one failure.
  EXPECT_EQ(b.failures(), 5u);
  // After a reset the next wait starts from 1000 again. A quarter of it is 250; 0.999 of that is
  // 249.75, cut to 249, which leaves 751.
  b.reset();
  // Jitter shortens by up to a quarter, never lengthens.
  EXPECT_EQ(b.next(0.999).count(), 751);
  // The second failure: 2000 less half of its quarter, 250, is 1750.
  EXPECT_EQ(b.next(0.5).count(), 1750);
  // A longer Retry-After replaces the wait; a shorter one does not shorten it.
  EXPECT_EQ(b.next(0.0, 30s).count(), 30000);
  // The fourth failure: 8000 cut to 5000, and one second is shorter than that. The 30 seconds just
  // before were taken in full, so the limit on the doubling does not bind a Retry-After.
  EXPECT_EQ(b.next(0.0, 1s).count(), 5000);
  // A wait of less than a second when -every is.
  Backoff fast(200ms);
  // The first wait is the smaller of one second and the limit, so there is nothing left to double.
  EXPECT_EQ(fast.next(0.0).count(), 200);
  EXPECT_EQ(fast.next(0.0).count(), 200);
  // Years of failures do not overflow the doubling.
  Backoff longRun(60000ms);
  // Without the limit the wait would reach 1000 * 2^200 ms, far more than 64 bits hold.
  for (int i = 0; i < 200; ++i) longRun.next(0.0);
  EXPECT_EQ(longRun.next(0.0).count(), 60000);
}

TEST(WatchBackoff, RetryAfter) {
  // The time is passed in, so the dates below give fixed results: 08:50:07 is 30 seconds after it.
  const std::int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string value;
    std::optional<long> seconds;
  };
  // An answer is held between 0 and 3600: a past date gives 0 and one a day ahead gives 3600
  // instead of 86400. A number too long to be read as one is refused, while 99999 is read and then
  // bounded.
  const std::vector<Case> cases = {
      {"0", 0},
      {"3", 3},
      {"120", 120},
      {"99999", 3600},  // bounded
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0},  // past
      {"Mon, 07 Nov 1994 08:49:37 GMT", 3600},
      {"Thu, 29 Feb 1996 00:00:00 GMT", 3600},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {" 3", std::nullopt},
      {"3s", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // obsolete forms are not read
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parseRetryAfter(c.value, now);
    // No value means the header could not be read. That is not the same as 0, which asks for no
    // wait at all.
    if (!c.seconds) {
      EXPECT_FALSE(got) << c.value;
    } else {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(got->count(), *c.seconds) << c.value;
    }
  }
}

TEST(WatchDuration, GoSyntax) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> nanos;
  };
  // Parts add up, so "1m30s" is 60 + 30 seconds and a unit may come twice, as in "1h1h". A number
  // needs its unit unless it is plain 0, and units are in lower case. The longest accepted value
  // is the largest signed 64-bit count of nanoseconds; one more is refused instead of wrapping
  // round.
  const std::vector<Case> cases = {
      {"0", 0},
      {"60s", 60'000'000'000},
      {"1m30s", 90'000'000'000},
      {"500ms", 500'000'000},
      {"1.5h", 5'400'000'000'000},
      {"2h45m", 9'900'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},
      {"3ns", 3},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"1h1h", 7'200'000'000'000},
      {"2562047h47m16.854775807s", 9'223'372'036'854'775'807},
      {"2562047h47m16.854775808s", std::nullopt},  // out of range
      {"", std::nullopt},
      {"60", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1d", std::nullopt},
      {"1 s", std::nullopt},
      {"1S", std::nullopt},
      {"-", std::nullopt},
      {"1.5.5s", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = codec::parseDuration(c.text);
    if (!c.nanos) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text;
      EXPECT_EQ(got->count(), *c.nanos) << c.text;
    }
  }
  // Bad syntax and a value too large both quote the text, but only the second says why.
  EXPECT_EQ(codec::parseDuration("1x").error().text, "invalid duration \"1x\"");
  EXPECT_EQ(codec::parseDuration("9999999999h").error().text, "invalid duration \"9999999999h\": out of range");
}

// ---- the mirror

class WatchMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mirror-watch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/m.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  http::ClientOptions quiet() {
    http::ClientOptions o;
    o.env = [](const char*) { return std::string(); };
    return o;
  }
  // Opens read-only, so asking about the schema can neither create the file nor upgrade it. Gives
  // -1 when the query returns no row.
  std::int64_t intQuery(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    std::int64_t v = -1;
    if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return v;
  }

  std::string dir_, path_;
};

// The ids chain as the log's would, so pages built from them raise no chain alarm under the
// default setting.
std::string entry(int id) {
  return "{\"id\":" + std::to_string(id) + ",\"subject_ref\":\"n-" + std::to_string(id) + "\",\"prev_entry_hash\":\"h" +
         std::to_string(id - 1) + "\",\"this_entry_hash\":\"h" + std::to_string(id) + "\"}";
}
// last_id is the page's only id, so the next request asks for the entry right after it and 40
// entries make 40 pages.
std::string onePage(int first) {
  return "{\"entries\":[" + entry(first) + "],\"last_id\":" + std::to_string(first) + "}";
}

TEST_F(WatchMirror, AStopEndsTheSyncAtACommitPointAndTheNextGoesOn) {
  using test_support::answer;
  using test_support::ScriptedServer;
  std::vector<ScriptedServer::Answer> script;
  // 40 pages of one entry: the stop is seen after the 16th, when it commits.
  for (int i = 1; i <= 16; ++i) script.push_back({answer(200, "", onePage(i))});
  // The next sync: the last stored page again, the rest, the end, the sample, the keys.
  script.push_back({answer(200, "", onePage(16))});
  // The second sync has to fetch page 16 again before these, as it starts from the last stored
  // page to see whether it grew.
  for (int i = 17; i <= 40; ++i) script.push_back({answer(200, "", onePage(i))});
  script.push_back({answer(200, "", "{\"entries\":[],\"last_id\":40}")});
  // The sample asks for two stored pages, and the answers must repeat what was stored or they
  // would count as a rewrite.
  script.push_back({answer(200, "", onePage(1))});
  script.push_back({answer(200, "", onePage(2))});
  script.push_back({answer(200, "", "{\"keys\":[]}")});
  ScriptedServer server;
  server.start(std::move(script));
  auto m = Mirror::open(path_, Mirror::Access::sync);
  ASSERT_TRUE(m) << m.error().text;
  http::Client client(quiet());
  // The stop is set before the sync even starts, and still 16 pages are fetched: the flag is
  // looked at only when a batch is committed.
  std::atomic<bool> stop{true};
  SyncOptions opts;
  opts.stop = &stop;
  auto r1 = (*m)->sync(client, server.base(), opts);
  ASSERT_TRUE(r1) << r1.error().text;
  // Being stopped is not an error. The result says so in stopped and leaves pageError empty.
  EXPECT_TRUE(r1->stopped);
  EXPECT_FALSE(r1->pageError);
  EXPECT_EQ(r1->requests, 16u);  // no sample, no key listing
  EXPECT_EQ(r1->lastID, 16);
  // Asked before the second sync runs, so the entry must be found from what the stopped one left
  // in the file.
  auto found = (*m)->lookup(std::vector<std::string>{"n-16"});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->front()) << "the pages before the stop are committed and indexed";
  // opts holds a pointer to the flag, so clearing it here is enough to let the same options run
  // through. The flag has to outlive the syncs that use it.
  stop = false;
  auto r2 = (*m)->sync(client, server.base(), opts);
  ASSERT_TRUE(r2) << r2.error().text;
  EXPECT_FALSE(r2->stopped);
  EXPECT_FALSE(r2->pageError);
  // Entries 17 to 40. Page 16, read again, adds none.
  EXPECT_EQ(r2->newEntries, 24u);
  EXPECT_EQ(r2->lastID, 40);
  auto st = (*m)->state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pages, 40u);
}

TEST_F(WatchMirror, AFailedPagesAnswerAndItsRetryAfter) {
  using test_support::answer;
  using test_support::ScriptedServer;
  ScriptedServer server;
  // Two answers per sync: the first page, which fails, and then the key listing, which is
  // requested all the same. With no page stored there is nothing to sample.
  server.start({{answer(503, "Retry-After: 7\r\n", "busy")},
                {answer(200, "", "{\"keys\":[]}")},
                {answer(500, "", "boom")},
                {answer(200, "", "{\"keys\":[]}")}});
  auto m = Mirror::open(path_, Mirror::Access::sync);
  ASSERT_TRUE(m);
  http::Client client(quiet());
  auto r = (*m)->sync(client, server.base(), {});
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(r->pageError);
  EXPECT_EQ(r->pageError->text, "http 503: busy");
  EXPECT_EQ(r->failedStatus, 503);
  // The header's text as the server sent it. Reading it as a number or a date is left to
  // parseRetryAfter.
  EXPECT_EQ(r->retryAfter, "7");
  // The key listing's answer, after it, does not overwrite them; a later answer without one clears them.
  r = (*m)->sync(client, server.base(), {});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->failedStatus, 500);
  EXPECT_EQ(r->retryAfter, "");
}

TEST_F(WatchMirror, ASchemaOneFileIsReadAsItIsAndUpgradedByAWriter) {
  // The sync lock stays with the process: one writer's open in this test.
  ASSERT_TRUE(openSqliteStore(path_, true));
  EXPECT_EQ(intQuery("PRAGMA user_version"), 3);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // Takes the file back to schema 1 by dropping the deliveries table with its index and lowering
    // the number. The share tables stay, so the upgrade must also get past tables that exist
    // already.
    ASSERT_EQ(sqlite3_exec(db, "DROP INDEX deliveries_pending; DROP TABLE deliveries; PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {
    auto m = Mirror::open(path_, Mirror::Access::read);
    ASSERT_TRUE(m) << m.error().text;
    // State and alarms have to be readable without a deliveries table.
    EXPECT_TRUE((*m)->state());
    EXPECT_TRUE((*m)->alarms(true));
  }
  // Reading left both the number and the tables as they were.
  EXPECT_EQ(intQuery("PRAGMA user_version"), 1);
  EXPECT_EQ(intQuery("SELECT count(*) FROM sqlite_schema WHERE name = 'deliveries'"), 0);
  auto m = Mirror::open(path_, Mirror::Access::modify);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(intQuery("PRAGMA user_version"), 3);
  // The deliveries work on the upgraded file: an event is recorded once.
  Delivery d{.event = "entry 5", .kind = "entry", .entryID = 5, .json = "{}", .line = "entry 5", .lastError = ""};
  // Records the event, the last entry looked at and the watch list in one call.
  ASSERT_TRUE((*m)->recordWatch(std::span(&d, 1), 5, "nonce x\n"));
  // The same event again, known by its name "entry 5": no second row is made. The two nullopts
  // mean "leave as it is", which the last checks of this test confirm.
  ASSERT_TRUE((*m)->recordWatch(std::span(&d, 1), std::nullopt, std::nullopt));
  auto pending = (*m)->pendingDeliveries();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_FALSE(pending->front().reported);
  // Both flags are set on the copy in pending. Nothing changes in the file until updateDelivery
  // writes them.
  pending->front().reported = pending->front().delivered = true;
  ASSERT_TRUE((*m)->updateDelivery(pending->front()));
  EXPECT_TRUE((*m)->pendingDeliveries()->empty());
  // The row of a delivered event has to stay in the file, or recording the event once more would
  // make it pending again.
  ASSERT_TRUE((*m)->recordWatch(std::span(&d, 1), std::nullopt, std::nullopt));
  EXPECT_TRUE((*m)->pendingDeliveries()->empty()) << "a delivered event is never pending again";
  auto st = (*m)->watchState();
  ASSERT_TRUE(st);
  // 5 and the item list come from the first recordWatch; the two later calls passed no values and
  // did not erase them.
  EXPECT_EQ(st->through, std::optional<std::int64_t>(5));
  EXPECT_EQ(st->items, std::optional<std::string>("nonce x\n"));
}

}  // namespace
}  // namespace tve::mirror
