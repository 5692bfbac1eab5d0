// The mirror file: the nonce index, lookups from stored pages, and the files
// that open must refuse.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mirror/mirror.h"
#include "mirror/nonce_index.h"
#include "mirror/sqlite_store.h"
#include "tests/support/log_page.h"

namespace tve::mirror {
namespace {

// A scratch folder per test.
class MirrorFile : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so the template has to be a writable array and not a string
  // constant. path_ is only a name at this point: each test decides how the file comes to be, or
  // leaves it missing.
  void SetUp() override {
    char tmpl[] = "/tmp/mirror-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/m.db";
  }
  // Removes the whole folder, so whatever SQLite leaves beside m.db goes too. After a failed SetUp
  // dir_ is empty and nothing is removed.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaces the file's whole content. The temporary stream is closed at the end of the statement,
  // so the bytes are on the file before the test opens it.
  void writeFile(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }

  // Runs SQL on the file as another program would.
  void sql(const std::string& text) {
    // A connection of its own, so a change made here reaches the mirror only through the file.
    // sqlite3_open also creates a missing file, which the tests that remove path_ first count on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  // If open succeeds, the failed expectation is recorded and the empty text returned makes the
  // caller's comparison fail as well.
  std::string openError(Mirror::Access access) {
    auto m = Mirror::open(path_, access);
    EXPECT_FALSE(m.has_value());
    return m ? std::string() : m.error().text;
  }

  std::string dir_, path_;
};

std::string entry(int id, const std::string& nonce, const std::string& hash = "") {
  return "{\"id\":" + std::to_string(id) + ",\"subject_ref\":\"" + nonce + "\",\"payload_hash\":\"" +
         (hash.empty() ? "p" + std::to_string(id) : hash) + "\"}";
}
// last_id is not worked out from the entries. Callers pass the id of the last one, because
// storePages makes it the cursor of the page after.
std::string page(const std::vector<std::string>& entries, long lastID) {
  std::string s = "{\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "],\"last_id\":" + std::to_string(lastID) + "}";
}

// Stores pages as a sync would (the bodies, then the batch's index rows),
// with the paging's end.
void storePages(Store& store, const std::vector<std::string>& bodies, std::optional<std::string> endError = {},
                std::int64_t endCursor = 0) {
  // A failed ASSERT leaves only this helper. The calling test goes on and fails at its lookups.
  ASSERT_TRUE(store.begin());
  IndexBatch index;
  std::int64_t cursor = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    translog::LogPage view;
    ASSERT_TRUE(translog::readLogPage(bodies[i], view));
    // Pages are numbered from 1, and a page's cursor is the last_id of the one before. For pages
    // ending at 3 and 6: page 1 has cursor 0, page 2 has cursor 3.
    const auto seq = static_cast<std::int64_t>(i + 1);
    // firstID is taken from front(), so each body must hold at least one entry.
    ASSERT_TRUE(store.putPage(PageInfo{.seq = seq,
                                       .cursor = cursor,
                                       .firstID = view.entries.front().id,
                                       .lastID = view.lastId,
                                       .entries = static_cast<std::int64_t>(view.entries.size())},
                              bodies[i], "2026-12-15T21:00:00Z"));
    // The hash is of the decoded text, since a lookup has only the nonce's bytes to hash. An entry
    // indexed by its escaped form would be missed.
    for (const auto& e : view.entries) index.add(nonceHash(e.subjectRef.decoded()), static_cast<std::uint32_t>(seq));
    cursor = view.lastId;
  }
  // The index rows are written inside the transaction that holds the pages, so a reader gets both
  // or neither.
  index.flush([&](std::uint32_t bucket, std::string_view refs) { return bool(store.addIndexRow(bucket, refs)); });
  // Without endError this stores no value, which stands for a paging that reached the log's end.
  ASSERT_TRUE(store.setSetting("end_error", endError));
  ASSERT_TRUE(store.setSetting("end_cursor", std::to_string(endCursor)));
  ASSERT_TRUE(store.setSetting("last_sync_at", "2026-12-15T21:00:00Z"));
  ASSERT_TRUE(store.commit());
}

// nonce -> the entry's id, or "!" and the error.
std::map<std::string, std::string> lookUp(const std::string& path, const std::vector<std::string>& nonces) {
  // Opens the file anew for reading, so the tests see what was committed and nothing a writer
  // still holds in memory. A nonce given twice has one key here, and the later result replaces the
  // earlier.
  std::map<std::string, std::string> out;
  auto m = Mirror::open(path, Mirror::Access::read);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text);
  if (!m) return out;
  auto results = (*m)->lookup(nonces);
  EXPECT_TRUE(results.has_value());
  if (!results) return out;
  for (std::size_t i = 0; i < nonces.size(); ++i) {
    // Results come back one per nonce, in the order asked. A nonce that is not found is an error
    // in its own slot and does not fail the whole lookup.
    const auto& r = (*results)[i];
    // The payload hash follows the id, so entries sharing a nonce can be told apart by either: "2
    // first" against "3 second".
    out[nonces[i]] = r ? std::to_string(r->id) + " " + r->payloadHash : "!" + r.error().text;
  }
  return out;
}

TEST(MirrorNonceIndex, RefsRoundTrip) {
  std::string refs;
  appendRef(refs, 0xdeadbeef, 1);
  appendRef(refs, 7, 0xfffffffe);
  appendRef(refs, 0xdeadbeef, 300);
  // A ref takes 8 bytes, four of tag and then four of page number, so three refs take 24.
  EXPECT_EQ(refs.size(), 24u);
  EXPECT_EQ(refs.substr(0, 8), std::string("\xef\xbe\xad\xde\x01\x00\x00\x00", 8));  // little-endian
  std::vector<std::uint32_t> seqs;
  // matchingSeqs adds to the vector it is given and does not empty it, hence the clear() before
  // the next call.
  matchingSeqs(refs, 0xdeadbeef, seqs);
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 300}));
  seqs.clear();
  matchingSeqs(refs, 7, seqs);
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{0xfffffffe}));
  // Keeps the refs to pages below 300: page 1 stays, 300 itself goes. 0xfffffffe goes as well
  // because page numbers are unsigned; read as signed it would be -2 and would stay.
  EXPECT_EQ(refsBefore(refs, 300), refs.substr(0, 8));
}

TEST(MirrorNonceIndex, HashIsStable) {
  // Stored in every mirror: a change here makes existing mirrors miss entries.
  // The values come from an independent computation of FNV-1a 64 and the mix.
  EXPECT_EQ(nonceHash("n-1"), 0x7cfa35c181e49618ull);
  EXPECT_EQ(nonceHash(""), 0xefd01f60ba992926ull);
  // Bucket and tag come from opposite ends of the hash: here 7cf is its first three hex digits and
  // 81e49618 its last eight. The tag therefore still tells apart nonces that share a bucket.
  EXPECT_EQ(indexBucket(0x7cfa35c181e49618ull), 0x7cfu);
  EXPECT_EQ(indexTag(0x7cfa35c181e49618ull), 0x81e49618u);
  EXPECT_NE(nonceHash("n-1"), nonceHash("n-2"));
  // The lengths are given because the texts hold a NUL. A hash that stopped there would see "a"
  // both times and give equal values.
  EXPECT_NE(nonceHash(std::string("a\0b", 3)), nonceHash(std::string("a\0c", 3)));
}

// "dup" stands twice on page 1 and once on page 2, so the order within a page and the order across
// pages are both put to the test.
TEST_F(MirrorFile, LookupTakesTheFirstInPagingOrder) {
  {
    // The block closes the writer's store before the lookup opens the file.
    auto store = openSqliteStore(path_, true);
    ASSERT_TRUE(store) << store.error().text;
    storePages(**store, {page({entry(1, "a"), entry(2, "dup", "first"), entry(3, "dup", "second")}, 3),
                         page({entry(4, "dup", "third"), entry(5, "b\\u0000c"), entry(6, "e\\u0301")}, 6)});
  }
  auto found = lookUp(path_, {"dup", "a", std::string("b\0c", 3), "e\xcc\x81", "missing", "dup"});
  EXPECT_EQ(found["dup"], "2 first");
  EXPECT_EQ(found["a"], "1 p1");
  EXPECT_EQ(found[std::string("b\0c", 3)], "5 p5");
  EXPECT_EQ(found["e\xcc\x81"], "6 p6");
  EXPECT_EQ(found["missing"], "!nonce missing not found in transparency log");
}

TEST_F(MirrorFile, LookupSurvivesSharedBucketsAndFalseMatches) {
  // Two nonces in one bucket.
  std::string a = "n-0", b;
  // The partner is searched for instead of written down, so the test holds whatever the number of
  // buckets.
  for (int i = 1; b.empty(); ++i) {
    std::string n = "n-" + std::to_string(i);
    if (indexBucket(nonceHash(n)) == indexBucket(nonceHash(a))) b = n;
  }
  {
    auto store = openSqliteStore(path_, true);
    ASSERT_TRUE(store);
    // b is on page 1 and a on page 2, with their refs in one bucket. Only the tag says which page
    // belongs to which nonce.
    storePages(**store, {page({entry(1, b)}, 1), page({entry(2, "x"), entry(3, a)}, 3)});
    // A false match: the index claims "ghost" is on page 1, which does not hold it.
    std::string refs;
    const std::uint64_t g = nonceHash("ghost");
    appendRef(refs, indexTag(g), 1);
    ASSERT_TRUE((*store)->begin());
    // A further row for the bucket, written in a transaction of its own. Rows already in that
    // bucket have to stay as they are.
    ASSERT_TRUE((*store)->addIndexRow(indexBucket(g), refs));
    ASSERT_TRUE((*store)->commit());
  }
  auto found = lookUp(path_, {a, b, "ghost"});
  EXPECT_EQ(found[a], "3 p3");
  EXPECT_EQ(found[b], "1 p1");
  // An index hit only names a page to read; the page's entries decide. A false hit therefore ends
  // in the same error as no hit at all.
  EXPECT_EQ(found["ghost"], "!nonce ghost not found in transparency log");
}

TEST_F(MirrorFile, ABucketsRowsAreJoinedOnceTooMany) {
  // A write of the index per sync, for many syncs: a bucket's rows stay few,
  // and every ref stays, in order.
  auto store = openSqliteStore(path_, true);
  ASSERT_TRUE(store);
  const std::uint32_t bucket = 7, tag = 0xabcdef01;
  // One row per write would end at three times the limit plus five, so the row count below can
  // hold only if rows were joined on the way.
  const std::uint32_t writes = 3 * maxIndexRowsPerBucket + 5;
  ASSERT_TRUE((*store)->begin());
  for (std::uint32_t seq = 1; seq <= writes; ++seq) {
    std::string refs;
    // Two neighbouring tags in every write: joining has to keep both refs of each page.
    appendRef(refs, tag, seq);
    appendRef(refs, tag + 1, seq);
    // This goes through the free function addIndexRefs and not the store's own addIndexRow, which
    // the other tests use to put down a row directly.
    ASSERT_TRUE(addIndexRefs(**store, bucket, refs));
  }
  ASSERT_TRUE((*store)->commit());
  std::int64_t rows = 0;
  std::vector<std::uint32_t> seqs, others;
  // The vectors gather over all rows of the bucket, so they show the order of refs across rows as
  // well as within one.
  ASSERT_TRUE((*store)->indexRows(bucket, [&](std::string_view refs) {
    ++rows;
    matchingSeqs(refs, tag, seqs);
    matchingSeqs(refs, tag + 1, others);
  }));
  EXPECT_LE(rows, maxIndexRowsPerBucket);
  // The full run from 1 to writes. Comparing against it catches a ref that was lost, doubled or
  // moved when rows were joined.
  std::vector<std::uint32_t> want(writes);
  for (std::uint32_t i = 0; i < writes; ++i) want[i] = i + 1;
  EXPECT_EQ(seqs, want);
  EXPECT_EQ(others, want);
}

TEST_F(MirrorFile, LookupStopsWhereThePagingFailed) {
  // The last sync's request of the page after 2 failed: entries on and after
  // that page are not what the live lookup would reach.
  {
    auto store = openSqliteStore(path_, true);
    ASSERT_TRUE(store);
    // Page 2 is stored and indexed, but its cursor is 2, the very point where the paging failed.
    // That alone puts "c" out of reach, while page 1 still answers.
    storePages(**store, {page({entry(1, "a"), entry(2, "b")}, 2), page({entry(3, "c")}, 3)},
               "Get \"http://log.example/api/v1/transparency/log?after=2&limit=1000\": timeout", 2);
  }
  auto found = lookUp(path_, {"a", "c", "zz"});
  EXPECT_EQ(found["a"], "1 p1");
  EXPECT_EQ(found["c"], "!Get \"http://log.example/api/v1/transparency/log?after=2&limit=1000\": timeout");
  // "zz" is on no page, yet it gets the paging's error and not "not found": the log's end was not
  // reached, so its absence cannot be claimed.
  EXPECT_EQ(found["zz"], found["c"]);
}

TEST_F(MirrorFile, LookupReadsThePagesNotIndexedYet) {
  // A sync writes the index of many pages at once: the pages it committed
  // before (a sync under way, or one cut short) are read whole.
  {
    auto store = openSqliteStore(path_, true);
    ASSERT_TRUE(store);
    storePages(**store, {page({entry(1, "a"), entry(2, "dup", "first")}, 2)});
    ASSERT_TRUE((*store)->begin());
    // Stored without index rows, unlike the page from storePages. Its entries can be found only by
    // reading the page itself.
    ASSERT_TRUE((*store)->putPage(PageInfo{.seq = 2, .cursor = 2, .firstID = 3, .lastID = 4, .entries = 2},
                                  page({entry(3, "b\\u0000c"), entry(4, "dup", "second")}, 4), "t"));
    // "c" stands twice on one unindexed page, so reading a page whole must also keep the first
    // entry.
    ASSERT_TRUE((*store)->putPage(PageInfo{.seq = 3, .cursor = 4, .firstID = 5, .lastID = 6, .entries = 2},
                                  page({entry(5, "c"), entry(6, "c", "again")}, 6), "t"));
    // Pages up to this number are looked up through the index, and those after it are read. With
    // 1, pages 2 and 3 are read.
    ASSERT_TRUE((*store)->setSetting("indexed_through", "1"));
    ASSERT_TRUE((*store)->commit());
  }
  auto found = lookUp(path_, {"a", std::string("b\0c", 3), "c", "dup", "missing", "c"});
  EXPECT_EQ(found["a"], "1 p1");
  EXPECT_EQ(found[std::string("b\0c", 3)], "3 p3");
  EXPECT_EQ(found["c"], "5 p5");
  // "dup" is on the indexed page 1 and on the unindexed page 2. The indexed hit comes earlier in
  // the paging, so the page read later must not replace it.
  EXPECT_EQ(found["dup"], "2 first");
  EXPECT_EQ(found["missing"], "!nonce missing not found in transparency log");
}

TEST_F(MirrorFile, CountsAreKeptBesideThePages) {
  // state() reads them from the table mirror, where sqlite3 users read them
  // too: every change of the pages keeps them.
  auto store = openSqliteStore(path_, true);
  ASSERT_TRUE(store);
  // Gives "pages entries" as one text, with "-" for a setting that is absent or could not be read.
  // A setting is a result holding an optional value, hence the two dereferences.
  auto counts = [&] {
    auto pages = (*store)->getSetting("pages");
    auto entries = (*store)->getSetting("entries");
    return (pages && *pages ? **pages : "-") + " " + (entries && *entries ? **entries : "-");
  };
  storePages(**store, {page({entry(1, "a"), entry(2, "b")}, 2), page({entry(3, "c")}, 3)});
  EXPECT_EQ(counts(), "2 3");
  ASSERT_TRUE((*store)->begin());
  // The page with seq 2 exists already, so this replaces it. The pages stay at 2 and the entries
  // go from 3 to 3 - 1 + 3 = 5; adding without taking off the old page's count would give 6.
  ASSERT_TRUE((*store)->putPage(PageInfo{.seq = 2, .cursor = 2, .firstID = 3, .lastID = 5, .entries = 3},
                                page({entry(3, "c"), entry(4, "d"), entry(5, "e")}, 5), "t"));  // grown
  ASSERT_TRUE((*store)->commit());
  EXPECT_EQ(counts(), "2 5");
  ASSERT_TRUE((*store)->begin());
  // Deletes page 2 and any after it. Its three entries leave the count: 5 - 3 = 2.
  ASSERT_TRUE((*store)->deletePagesFrom(2));
  ASSERT_TRUE((*store)->commit());
  EXPECT_EQ(counts(), "1 2");
  // Had this been committed, the counts would read "2 3".
  ASSERT_TRUE((*store)->begin());
  ASSERT_TRUE((*store)->putPage(PageInfo{.seq = 2, .cursor = 2, .firstID = 3, .lastID = 3, .entries = 1},
                                page({entry(3, "c")}, 3), "t"));
  (*store)->rollback();
  EXPECT_EQ(counts(), "1 2");  // rolled back with the page
}

TEST_F(MirrorFile, CountsOfAMirrorWithoutThemAreCounted) {
  {
    auto store = openSqliteStore(path_, true);
    ASSERT_TRUE(store);
    storePages(**store, {page({entry(1, "a"), entry(2, "b")}, 2), page({entry(3, "c")}, 3)});
  }
  // Leaves a mirror whose pages are there but whose two counts are not.
  sql("DELETE FROM mirror WHERE name IN ('pages', 'entries');");
  auto m = Mirror::open(path_, Mirror::Access::sync);
  ASSERT_TRUE(m);
  auto st = (*m)->state();
  ASSERT_TRUE(st);
  // With the settings gone the numbers can come only from the stored pages: two of them, with 2 +
  // 1 entries.
  EXPECT_EQ(st->pages, 2u);
  EXPECT_EQ(st->entries, 3u);
}

TEST_F(MirrorFile, OpenRefusesWhatIsNotAMirror) {
  const std::string notMirror = "mirror " + path_ + " is not a mirror of a transparency log";
  // A missing file gives the system's own message, and a reader does not create it.
  EXPECT_EQ(openError(Mirror::Access::read), "mirror " + path_ + ": No such file or directory");

  writeFile("");  // empty: a sync makes it a mirror, a reader refuses it
  EXPECT_EQ(openError(Mirror::Access::read), notMirror);
  // The refused open wrote nothing: the file is still empty.
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);

  // No SQLite database at all. A writer refuses it too, and the size checked below shows that it
  // did not start a mirror over it.
  writeFile(std::string(4096, 'x'));
  EXPECT_EQ(openError(Mirror::Access::read), notMirror);
  EXPECT_EQ(openError(Mirror::Access::sync), notMirror);
  EXPECT_EQ(std::filesystem::file_size(path_), 4096u);

  // The file of x's has to go first, since sql() could not run on it.
  std::filesystem::remove(path_);
  // application_id is the field in SQLite's file header by which a program marks its files.
  // Another value there means the file belongs to someone else.
  sql("CREATE TABLE t(x); PRAGMA application_id = 7;");
  EXPECT_EQ(openError(Mirror::Access::sync), notMirror);
  std::filesystem::remove(path_);
  // Here application_id keeps its default of 0, as in a new database, so the foreign table has to
  // be reason enough to refuse.
  sql("CREATE TABLE t(x);");  // a database of another program
  EXPECT_EQ(openError(Mirror::Access::sync), notMirror);
}

TEST_F(MirrorFile, OpenRefusesANewerSchema) {
  // The mirror is a temporary, closed at the end of the statement, before sql() changes the file.
  ASSERT_TRUE(Mirror::open(path_, Mirror::Access::sync));
  // Only the number changes while the tables stay as this program made them. The refusal rests on
  // user_version alone.
  sql("PRAGMA user_version = 4;");
  const std::string newer =
      "mirror " + path_ + " was written by a newer version (schema 4; this program reads schema 3)";
  EXPECT_EQ(openError(Mirror::Access::read), newer);
}

TEST_F(MirrorFile, ASchemaTwoFileIsReadAsItIsAndUpgradedByAWriter) {
  {
    auto store = openSqliteStore(path_, true);
    ASSERT_TRUE(store);
    storePages(**store, {page({entry(1, "n-1")}, 1)});
  }
  // Takes the file back to schema 2 by dropping the two share tables and lowering the number.
  sql("DROP TABLE share_pages; DROP TABLE shares; PRAGMA user_version = 2;");
  // Asks the file through a connection of its own, so opening a store is not needed to learn the
  // version.
  const auto version = [&] {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
    sqlite3_step(s);
    const int v = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return v;
  };
  {
    // Read as written before shares existed: none, and the mirror complete.
    auto m = Mirror::open(path_, Mirror::Access::read);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_TRUE((*m)->requireComplete());
    // Opened without write access, so nothing is upgraded. With the tables absent, shares() gives
    // an empty list and deleteShares() succeeds with nothing to do.
    auto store = openSqliteStore(path_, false);
    ASSERT_TRUE(store);
    auto shares = (*store)->shares();
    ASSERT_TRUE(shares);
    EXPECT_TRUE(shares->empty());
    EXPECT_TRUE((*store)->deleteShares());
  }
  // Neither of the two readers above changed the file.
  EXPECT_EQ(version(), 2);
  auto store = openSqliteStore(path_, true);
  ASSERT_TRUE(store);
  // Opening for writing is enough to upgrade; no page has to be stored first.
  EXPECT_EQ(version(), 3);
  ASSERT_TRUE((*store)->begin());
  ShareInfo share{.request = "-range 4:", .firstCursor = 4, .end = std::nullopt, .done = false};
  auto id = (*store)->putShare(share);
  ASSERT_TRUE(id);
  // putShare gives the id, and it must be copied into share before the calls below, which use
  // share to say whose page is meant.
  share.id = *id;
  // A share numbers its pages from 1 on its own. This page has seq 1 although its cursor is 4.
  ASSERT_TRUE((*store)->putSharePage(share, PageInfo{.seq = 1, .cursor = 4, .firstID = 5, .lastID = 5, .entries = 1},
                                     page({entry(5, "n-5")}, 5), "2026-12-15T21:00:00Z"));
  ASSERT_TRUE((*store)->commit());
  auto shares = (*store)->shares();
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ(shares->front().id, share.id);
  EXPECT_EQ(shares->front().request, "-range 4:");
  EXPECT_EQ(shares->front().firstCursor, 4);
  EXPECT_FALSE(shares->front().end);
  std::string body;
  ASSERT_TRUE((*store)->sharePageBody(share, 1, body));
  EXPECT_EQ(body, page({entry(5, "n-5")}, 5));
}

TEST_F(MirrorFile, OpenReportsADamagedFile) {
  {
    auto store = openSqliteStore(path_, true);
    ASSERT_TRUE(store);
    std::vector<std::string> bodies;
    for (int p = 0; p < 20; ++p) {
      std::vector<std::string> entries;
      // Page p holds the ids p * 50 + 1 to p * 50 + 50, so the last one, p = 19, runs from 951 to
      // 1000. A thousand entries make the file large enough that half of it is lost data and not
      // just the header.
      for (int i = 1; i <= 50; ++i) entries.push_back(entry(p * 50 + i, "n-" + std::to_string(p * 50 + i)));
      bodies.push_back(page(entries, (p + 1) * 50));
    }
    storePages(**store, bodies);
  }
  // Cut the file in half: its header still says it is a mirror.
  std::filesystem::resize_file(path_, std::filesystem::file_size(path_) / 2);
  auto m = Mirror::open(path_, Mirror::Access::read);
  // Starts as a success. Which step meets the damage depends on what the cut took away, so open,
  // state and lookup are tried in turn and the first error is kept. If all three pass, the ASSERT
  // below fails.
  Result<void> outcome;
  if (!m) {
    outcome = std::unexpected(m.error());
  } else if (auto st = (*m)->state(); !st) {
    outcome = std::unexpected(st.error());
  } else if (auto r = (*m)->lookup(std::vector<std::string>{"n-999"}); !r) {
    // This is the error of the whole lookup. A nonce merely not found would sit inside the results
    // and would not count as a report of damage.
    outcome = std::unexpected(r.error());
  }
  ASSERT_FALSE(outcome);
  // rfind with position 0 is a test for the beginning. The text after the colon depends on where
  // the damage was met, so it is left out.
  EXPECT_EQ(outcome.error().text.rfind("mirror " + path_ + " is damaged: ", 0), 0u) << outcome.error().text;
}

TEST_F(MirrorFile, OneSyncAtATime) {
  // first has to stay open to the end of the test, because it is what holds the lock.
  auto first = Mirror::open(path_, Mirror::Access::sync);
  ASSERT_TRUE(first);
  // Both handles are in this one process, so the lock has to work between two opens of the same
  // process too. Access::modify asks for the same lock as a sync.
  EXPECT_EQ(openError(Mirror::Access::sync), "mirror " + path_ + " is being synced by another process");
  EXPECT_EQ(openError(Mirror::Access::modify), "mirror " + path_ + " is being synced by another process");
  // Readers take no lock.
  EXPECT_TRUE(Mirror::open(path_, Mirror::Access::read));
}

TEST_F(MirrorFile, ClearingNeedsANoteAndAnOpenAlarm) {
  auto m = Mirror::open(path_, Mirror::Access::sync);
  ASSERT_TRUE(m);
  const std::vector<std::int64_t> ids{1};
  // The mirror is new and has no alarm 1 either. The note is checked first, so its error is the
  // one returned.
  EXPECT_EQ((*m)->clearAlarms(ids, "", false).error().text, "clearing alarms needs a note");
  EXPECT_EQ((*m)->clearAlarms(ids, "seen", false).error().text, "mirror " + path_ + " holds no alarm 1");
}

}  // namespace
}  // namespace tve::mirror
