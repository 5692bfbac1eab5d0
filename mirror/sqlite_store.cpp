/*
 * Keeps a mirror in one SQLite file: the log's pages with their bodies, index rows by bucket,
 * alarms, deliveries, sync records and the pages of shares. openSqliteStore opens the connection,
 * hands it to a SqliteStore and has setUp check the header, create or upgrade the tables for a
 * writer, or make a reader's session read-only. From then on a method takes its statement from
 * prepare's cache, binds its values, steps it through run or step and resets it, while error turns
 * SQLite's codes into messages. Methods that run several statements, such as putPage, open no
 * transaction themselves, so the caller groups them between begin and commit. The schema number
 * found by setUp decides later whether the share tables are read.
 */
#include "mirror/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <cstring>
#include <utility>

#include "base/text.h"

namespace tve::mirror {

namespace {

// "TVLM" in the file's header: the file is a mirror of this program.
constexpr int applicationID = 0x54564C4D;
// 2: the table deliveries (the watch's events); 3: the tables shares and
// share_pages (a first sync split across workers). An older file is read as
// it is and upgraded by the first process that opens it for writing.
constexpr int schemaVersion = 3;

constexpr const char* schemaSQL = R"sql(
CREATE TABLE mirror(name TEXT PRIMARY KEY, value);
CREATE TABLE pages(seq INTEGER PRIMARY KEY, cursor INTEGER NOT NULL, first_id INTEGER, last_id INTEGER,
                   entries INTEGER, body BLOB NOT NULL, fetched_at TEXT);
CREATE TABLE nonce_index(bucket INTEGER, batch INTEGER, refs BLOB, PRIMARY KEY(bucket, batch)) WITHOUT ROWID;
CREATE TABLE alarms(id INTEGER PRIMARY KEY, check_name TEXT, entry_id INTEGER, cursor INTEGER, stored TEXT,
                    seen TEXT, detail TEXT, detected_at TEXT, request TEXT, sync_at TEXT, cleared_at TEXT, note TEXT);
CREATE TABLE syncs(id INTEGER PRIMARY KEY, started_at TEXT, ended_at TEXT, requests INTEGER, pages_stored INTEGER,
                   new_entries INTEGER, outcome TEXT);
PRAGMA application_id = 1414941773;
)sql";

// What schema 2 adds. Only the pending rows are read at each sync: the partial
// index keeps that read small however many events were delivered.
constexpr const char* schema2SQL = R"sql(
CREATE TABLE IF NOT EXISTS deliveries(event TEXT PRIMARY KEY, kind TEXT NOT NULL, entry_id INTEGER,
                                      alarm_id INTEGER, json TEXT NOT NULL, line TEXT NOT NULL, found_at TEXT,
                                      reported_at TEXT, delivered_at TEXT, attempts INTEGER NOT NULL DEFAULT 0,
                                      last_error TEXT);
CREATE INDEX IF NOT EXISTS deliveries_pending ON deliveries(delivered_at) WHERE delivered_at IS NULL;
PRAGMA user_version = 2;
)sql";

// What schema 3 adds. A share's pages are kept apart from the mirror's own:
// their seq is the stitch's to give. A share is known by the request that
// made it: two requests may begin at one cursor (a log shorter than its shares).
// No index keeps the requests unique: the file's lock lets one worker in at a
// time, which looks for its share before it adds one, and an index would cost
// the file a page of 32 KiB for a handful of rows.
constexpr const char* schema3SQL = R"sql(
CREATE TABLE IF NOT EXISTS shares(id INTEGER PRIMARY KEY, request TEXT NOT NULL, first_cursor INTEGER NOT NULL,
                                  end_id INTEGER, done INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS share_pages(share INTEGER NOT NULL, n INTEGER NOT NULL, cursor INTEGER NOT NULL,
                                       first_id INTEGER, last_id INTEGER, entries INTEGER, body BLOB NOT NULL,
                                       fetched_at TEXT, PRIMARY KEY(share, n)) WITHOUT ROWID;
PRAGMA user_version = 3;
)sql";

// Owns one prepared statement and finalizes it when destroyed. It can be moved but not copied,
// since two owners would finalize the same handle twice.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  Statement(Statement&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  // Swapping hands the old handle to the source, which finalizes it when it dies. In setUp the
  // source is a temporary holding the new handle, so the target takes that and the temporary takes
  // null.
  Statement& operator=(Statement&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  // Finalizing null does nothing, so a default-made or moved-from Statement needs no check here.
  ~Statement() { sqlite3_finalize(s_); }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// The bytes of column i, whether stored as text or as a blob; NULL and an empty value both give an
// empty view. The view points into SQLite's memory and ends with the next step or reset of the
// statement, so a caller that keeps the bytes must copy them first.
std::string_view columnBytes(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view{};
}
// A copy of the column, which outlives the reset of the statement.
std::string columnText(sqlite3_stmt* s, int i) { return std::string(columnBytes(s, i)); }

// A page's row from parameter `at` on, as the pages and share_pages tables
// both keep it: seq, cursor, first and last id, entries, body, fetch time.
void bindPage(sqlite3_stmt* s, int at, const PageInfo& info, std::string_view body, std::string_view fetchedAt) {
  // With at = 1 the row fills ?1 to ?7 (pages); with at = 2 it fills ?2 to ?8, leaving ?1 for the
  // share's id (share_pages). A change in the order here has to be made in both INSERT texts.
  sqlite3_bind_int64(s, at, info.seq);
  sqlite3_bind_int64(s, at + 1, info.cursor);
  sqlite3_bind_int64(s, at + 2, info.firstID);
  sqlite3_bind_int64(s, at + 3, info.lastID);
  sqlite3_bind_int64(s, at + 4, info.entries);
  // SQLITE_STATIC makes SQLite keep the pointer rather than a copy, which spares copying a whole
  // page body. The caller's buffer must therefore stay unchanged until the statement has run.
  sqlite3_bind_blob64(s, at + 5, body.data(), body.size(), SQLITE_STATIC);
  sqlite3_bind_text64(s, at + 6, fetchedAt.data(), fetchedAt.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// The Store over one connection. It owns the connection and the statements prepared on it, and
// leans on setUp having succeeded before the other methods are called.
class SqliteStore final : public Store {
 public:
  SqliteStore(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
  ~SqliteStore() override {
    // The statements go before the connection: sqlite3_close_v2 would otherwise keep the
    // connection, and its hold on the file, alive until the last statement was finalized.
    statements_.clear();
    sqlite3_close_v2(db_);
  }

  // The error of rc for the operation named by what ("read" or "write").
  Error error(int rc, std::string_view what) const {
    // Extended codes are switched on at opening, and they carry the primary code in their low
    // byte: SQLITE_IOERR_WRITE is 778, and 778 & 0xff = 10, which is SQLITE_IOERR. Without the
    // mask the comparisons below would miss the extended forms.
    int primary = rc & 0xff;
    if (primary == SQLITE_CORRUPT) return Error{cat("mirror ", path_, " is damaged: ", sqlite3_errmsg(db_))};
    if (primary == SQLITE_NOTADB) return Error{cat("mirror ", path_, " is not a mirror of a transparency log")};
    // From here on the errors are of kind storage, unlike the two above, which speak of the file's
    // content. A caller can tell a full disk or a failed write from a damaged mirror by the kind.
    if (primary == SQLITE_FULL) return Error{cat(what, " mirror: No space left on device"), Error::Kind::storage};
    // The system's own reason says more than SQLite's general text for a failed read or write;
    // when no errno was recorded, the last line gives SQLite's message.
    if (primary == SQLITE_IOERR && sqlite3_system_errno(db_) != 0) {
      return Error{cat(what, " mirror: ", std::strerror(sqlite3_system_errno(db_))), Error::Kind::storage};
    }
    return Error{cat(what, " mirror: ", sqlite3_errmsg(db_)), Error::Kind::storage};
  }

  // Runs one or more statements in a row without looking at rows. It stops at the first that
  // fails, and what ran before stays done unless a transaction around it is rolled back.
  Result<void> exec(const char* sql, std::string_view what) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error(rc, what));
    return {};
  }

  // The statement for sql, prepared once.
  Result<sqlite3_stmt*> prepare(const char* sql) {
    // The search compares pointers, not text, so sql must be a string literal or another string
    // that lives as long as the store. The calls in this class pass literals, and the handful of
    // them makes a linear search enough.
    for (auto& [text, st] : statements_) {
      if (text == sql) {
        // A cached statement may still stand on a row or hold old values. Resetting ends that
        // execution and clearing sets the parameters to NULL, so a value left from the last use
        // cannot slip in. It also means that one sql text cannot be in use twice at the same time.
        sqlite3_reset(st.get());
        sqlite3_clear_bindings(st.get());
        return st.get();
      }
    }
    sqlite3_stmt* s = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and reused for long.
    // The length -1 reads sql up to its terminating zero.
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error(rc, "read"));
    // The cache owns the handle and callers merely borrow it: they reset it but must not finalize
    // it. The vector may move its Statements when it grows, but the handles already given out stay
    // the same.
    statements_.emplace_back(sql, Statement(s));
    return s;
  }

  // Steps a statement that returns no row.
  Result<void> run(sqlite3_stmt* s, std::string_view what) {
    // The reset comes straight after the step so that the statement lets go of its locks and of
    // the caller's buffers on failure too. The connection's error message survives the reset, so
    // error can still read it.
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    // SQLITE_ROW counts as success and its row is dropped.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(error(rc, what));
    return {};
  }
  // Steps: true for a row, false at the end.
  Result<bool> step(sqlite3_stmt* s) {
    // After a row the statement stays open and its columns can be read until the caller resets it;
    // left open, it would keep the file's shared lock outside a transaction. After an error it is
    // reset here, so callers return at once.
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3_reset(s);
    return std::unexpected(error(rc, "read"));
  }

  // IMMEDIATE takes the write lock at the start. A competing writer is then waited for here, up to
  // the busy timeout, instead of making the first write fail after the caller has already read
  // state it builds on.
  Result<void> begin() override { return exec("BEGIN IMMEDIATE", "write"); }
  Result<void> commit() override {
    if (auto r = exec("COMMIT", "write"); !r) {
      // A COMMIT that fails, for instance because a reader still holds the file, can leave the
      // transaction open. It is undone so that the next begin does not fail inside it; r already
      // holds its message, which the statements in rollback would otherwise replace.
      rollback();
      return r;
    }
    return {};
  }
  // Opens a transaction so that several reads see one state of the file, to be closed with
  // endRead. Within a write transaction it opens nothing and leaves readOpen_ false, so the
  // matching endRead does not commit the write.
  Result<void> beginRead() override {
    if (!sqlite3_get_autocommit(db_)) return {};  // within a write: that one is the state read
    if (auto r = exec("BEGIN", "read"); !r) return r;
    // Set before the first read, because endRead closes the transaction only when this is true,
    // and the failure path below relies on it.
    readOpen_ = true;
    // The first read takes the file's shared lock for the transaction.
    auto s = prepare("SELECT count(*) FROM mirror");
    if (!s) return std::unexpected(s.error());
    auto row = step(*s);
    sqlite3_reset(*s);
    if (!row) {
      endRead();
      return std::unexpected(row.error());
    }
    return {};
  }
  void endRead() override {
    // Both conditions are needed: readOpen_ tells that the transaction came from beginRead, and
    // the autocommit flag that it is still open and was not already ended by SQLite or a rollback.
    if (readOpen_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    readOpen_ = false;
  }

  void rollback() override {
    // On some errors, such as a full disk, SQLite ends the transaction by itself. The autocommit
    // flag is then set again, and a ROLLBACK would fail for want of a transaction.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // After a failed write (a full disk) SQLite leaves the journal for the next
    // reader to roll back: read once, so that this process does it now.
    sqlite3_exec(db_, "SELECT count(*) FROM mirror", nullptr, nullptr, nullptr);
  }

  // A name without a row and a name whose value is NULL both give nullopt. Text and blobs come
  // back alike, as their bytes.
  Result<std::optional<std::string>> getSetting(std::string_view name) override {
    auto s = prepare("SELECT value FROM mirror WHERE name = ?1");
    if (!s) return std::unexpected(s.error());
    sqlite3_bind_text(*s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    auto row = step(*s);
    if (!row) return std::unexpected(row.error());
    std::optional<std::string> value;
    if (*row && sqlite3_column_type(*s, 0) != SQLITE_NULL) value = columnText(*s, 0);
    sqlite3_reset(*s);
    return value;
  }

  // Replaces the row of the name if there is one. No value stores a row with NULL, which
  // getSetting reads as nullopt, the same as no row; blob chooses the stored type, not the bytes.
  Result<void> setSetting(std::string_view name, std::optional<std::string_view> value, bool blob) override {
    auto s = prepare("INSERT OR REPLACE INTO mirror(name, value) VALUES(?1, ?2)");
    if (!s) return std::unexpected(s.error());
    sqlite3_bind_text(*s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    if (!value) {
      sqlite3_bind_null(*s, 2);
    } else if (blob) {
      sqlite3_bind_blob64(*s, 2, value->data(), value->size(), SQLITE_STATIC);
    } else {
      sqlite3_bind_text64(*s, 2, value->data(), value->size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    return run(*s, "write");
  }

  // Runs a query for at most one page. The sql must select seq, cursor, first_id, last_id and
  // entries in this order, as the columns are read by position; bind is false for a query without
  // a parameter, and arg is then ignored.
  Result<std::optional<PageInfo>> pageQuery(const char* sql, std::int64_t arg, bool bind) {
    auto s = prepare(sql);
    if (!s) return std::unexpected(s.error());
    if (bind) sqlite3_bind_int64(*s, 1, arg);
    auto row = step(*s);
    if (!row) return std::unexpected(row.error());
    std::optional<PageInfo> info;
    if (*row) {
      info = PageInfo{.seq = sqlite3_column_int64(*s, 0),
                      .cursor = sqlite3_column_int64(*s, 1),
                      .firstID = sqlite3_column_int64(*s, 2),
                      .lastID = sqlite3_column_int64(*s, 3),
                      .entries = sqlite3_column_int64(*s, 4)};
    }
    sqlite3_reset(*s);
    return info;
  }
  Result<std::optional<PageInfo>> lastPage() override {
    return pageQuery("SELECT seq, cursor, first_id, last_id, entries FROM pages ORDER BY seq DESC LIMIT 1", 0, false);
  }
  Result<std::optional<PageInfo>> page(std::int64_t seq) override {
    return pageQuery("SELECT seq, cursor, first_id, last_id, entries FROM pages WHERE seq = ?1", seq, true);
  }
  // Unlike page, this steps over gaps: with pages 1, 2 and 5 held, pageFrom(3) gives page 5 where
  // page(3) gives none.
  Result<std::optional<PageInfo>> pageFrom(std::int64_t seq) override {
    return pageQuery("SELECT seq, cursor, first_id, last_id, entries FROM pages WHERE seq >= ?1 ORDER BY seq LIMIT 1",
                     seq, true);
  }

  // For a page the caller knows to exist: a missing row is reported as damage, not as an empty
  // body. The bytes are copied into out before the reset ends the view, and reusing one string for
  // out spares allocations over many pages.
  Result<void> pageBody(std::int64_t seq, std::string& out) override {
    auto s = prepare("SELECT body FROM pages WHERE seq = ?1");
    if (!s) return std::unexpected(s.error());
    sqlite3_bind_int64(*s, 1, seq);
    auto row = step(*s);
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail(cat("mirror ", path_, " is damaged: page ", seq, " is missing"));
    out.assign(columnBytes(*s, 0));
    sqlite3_reset(*s);
    return {};
  }

  // For a page that may be missing: then the result is nullopt and out keeps what it held. Cursor
  // and body come from one row, so they belong together even without a transaction around the
  // call.
  Result<std::optional<std::int64_t>> pageWithBody(std::int64_t seq, std::string& out) override {
    auto s = prepare("SELECT cursor, body FROM pages WHERE seq = ?1");
    if (!s) return std::unexpected(s.error());
    sqlite3_bind_int64(*s, 1, seq);
    auto row = step(*s);
    if (!row) return std::unexpected(row.error());
    std::optional<std::int64_t> cursor;
    if (*row) {
      cursor = sqlite3_column_int64(*s, 0);
      out.assign(columnBytes(*s, 1));
    }
    sqlite3_reset(*s);
    return cursor;
  }

  // The totals kept in the table mirror: nullopt in a mirror written before they were.
  Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> keptTotals() {
    auto pages = getSetting("pages");
    if (!pages) return std::unexpected(pages.error());
    auto entries = getSetting("entries");
    if (!entries) return std::unexpected(entries.error());
    std::uint64_t p = 0, e = 0;
    // If either total is missing or does not begin with a number, both are given up, so that a
    // kept page count is not paired with an entry count from elsewhere. pageTotals then counts the
    // table instead.
    if (!*pages || !*entries || std::from_chars((*pages)->data(), (*pages)->data() + (*pages)->size(), p).ec != std::errc{} ||
        std::from_chars((*entries)->data(), (*entries)->data() + (*entries)->size(), e).ec != std::errc{}) {
      return std::optional<std::pair<std::uint64_t, std::uint64_t>>{};
    }
    return std::optional<std::pair<std::uint64_t, std::uint64_t>>{std::pair{p, e}};
  }
  // The totals of the pages from seq on, counted.
  Result<std::pair<std::uint64_t, std::uint64_t>> countPages(std::int64_t fromSeq) {
    // sum over no rows is NULL, which coalesce turns into 0. An aggregate without GROUP BY returns
    // one row even for an empty table, so the columns are read without testing for a row.
    auto s = prepare("SELECT count(*), coalesce(sum(entries), 0) FROM pages WHERE seq >= ?1");
    if (!s) return std::unexpected(s.error());
    sqlite3_bind_int64(*s, 1, fromSeq);
    auto row = step(*s);
    if (!row) return std::unexpected(row.error());
    std::pair<std::uint64_t, std::uint64_t> totals{static_cast<std::uint64_t>(sqlite3_column_int64(*s, 0)),
                                                   static_cast<std::uint64_t>(sqlite3_column_int64(*s, 1))};
    sqlite3_reset(*s);
    return totals;
  }
  // The totals are kept as decimal text in the settings pages and entries, which keptTotals
  // parses. Two rows are written, so a transaction has to hold them together with the change of
  // pages they describe.
  Result<void> keepTotals(std::pair<std::uint64_t, std::uint64_t> totals) {
    if (auto r = setSetting("pages", std::to_string(totals.first), false); !r) return r;
    return setSetting("entries", std::to_string(totals.second), false);
  }

  Result<void> putPage(const PageInfo& info, std::string_view body, std::string_view fetchedAt) override {
    // Taken before the page is written: in a mirror without kept totals this counts the table, and
    // counting after the INSERT would add the new page twice.
    auto totals = pageTotals();
    if (!totals) return std::unexpected(totals.error());
    auto replaced = page(info.seq);
    if (!replaced) return std::unexpected(replaced.error());
    // A replaced page leaves the page count alone and swaps its entries. From 10 pages and 1000
    // entries, replacing a page of 40 entries by one of 100 gives 10 and 1060; a new page of 100
    // gives 11 and 1100.
    if (*replaced) {
      totals->second -= static_cast<std::uint64_t>((*replaced)->entries);
    } else {
      ++totals->first;
    }
    totals->second += static_cast<std::uint64_t>(info.entries);
    if (auto r = keepTotals(*totals); !r) return r;
    auto s = prepare(
        "INSERT OR REPLACE INTO pages(seq, cursor, first_id, last_id, entries, body, fetched_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!s) return std::unexpected(s.error());
    bindPage(*s, 1, info, body, fetchedAt);
    return run(*s, "write");
  }

  Result<void> deletePagesFrom(std::int64_t seq) override {
    auto totals = pageTotals();
    if (!totals) return std::unexpected(totals.error());
    // Counted before the DELETE, while the rows are still there. With 10 pages and 1000 entries,
    // dropping two pages of 100 and 40 entries keeps 8 and 860. If no page lies at or after seq,
    // nothing is subtracted and the DELETE removes nothing.
    auto dropped = countPages(seq);
    if (!dropped) return std::unexpected(dropped.error());
    if (auto r = keepTotals({totals->first - dropped->first, totals->second - dropped->second}); !r) return r;
    auto s = prepare("DELETE FROM pages WHERE seq >= ?1");
    if (!s) return std::unexpected(s.error());
    sqlite3_bind_int64(*s, 1, seq);
    return run(*s, "write");
  }

  Result<std::pair<std::uint64_t, std::uint64_t>> pageTotals() override {
    auto kept = keptTotals();
    if (!kept) return std::unexpected(kept.error());
    // The kept totals spare a scan of the table. The fallback counts from the smallest 64-bit
    // number, so that no seq is left out.
    if (*kept) return **kept;
    return countPages(std::numeric_limits<std::int64_t>::min());
  }

  // Adds refs as a further row of the bucket and returns its batch number, one above the greatest
  // in use: a bucket with batches 1 to 3 gets 4, an empty one gets 1. Two writers could pick the
  // same number, so the read and the INSERT belong in one write transaction.
  Result<std::int64_t> addIndexRow(std::uint32_t bucket, std::string_view refs) override {
    auto next = prepare("SELECT coalesce(max(batch), 0) + 1 FROM nonce_index WHERE bucket = ?1");
    if (!next) return std::unexpected(next.error());
    sqlite3_bind_int64(*next, 1, bucket);
    auto row = step(*next);
    if (!row) return std::unexpected(row.error());
    const std::int64_t batch = *row ? sqlite3_column_int64(*next, 0) : 1;
    sqlite3_reset(*next);
    auto add = prepare("INSERT INTO nonce_index(bucket, batch, refs) VALUES(?1, ?2, ?3)");
    if (!add) return std::unexpected(add.error());
    sqlite3_bind_int64(*add, 1, bucket);
    sqlite3_bind_int64(*add, 2, batch);
    sqlite3_bind_blob64(*add, 3, refs.data(), refs.size(), SQLITE_STATIC);
    if (auto r = run(*add, "write"); !r) return std::unexpected(r.error());
    return batch;
  }

  // Folds a bucket into the single batch 1, after which addIndexRow goes on with 2. The old rows
  // go first, as batch 1 may be taken and the pair (bucket, batch) is the primary key; without a
  // transaction a failure between the two steps would leave the bucket empty.
  Result<void> replaceIndexRows(std::uint32_t bucket, std::string_view refs) override {
    auto drop = prepare("DELETE FROM nonce_index WHERE bucket = ?1");
    if (!drop) return std::unexpected(drop.error());
    sqlite3_bind_int64(*drop, 1, bucket);
    if (auto r = run(*drop, "write"); !r) return r;
    auto add = prepare("INSERT INTO nonce_index(bucket, batch, refs) VALUES(?1, 1, ?2)");
    if (!add) return std::unexpected(add.error());
    sqlite3_bind_int64(*add, 1, bucket);
    sqlite3_bind_blob64(*add, 2, refs.data(), refs.size(), SQLITE_STATIC);
    return run(*add, "write");
  }

  // Calls onRow with the bucket's rows in the order of their batches. The view given to it lasts
  // for that call, and it must not call indexRows itself: both would share one cached statement,
  // and the inner call would reset the outer one.
  Result<void> indexRows(std::uint32_t bucket, const std::function<void(std::string_view)>& onRow) override {
    auto s = prepare("SELECT refs FROM nonce_index WHERE bucket = ?1 ORDER BY batch");
    if (!s) return std::unexpected(s.error());
    sqlite3_bind_int64(*s, 1, bucket);
    for (;;) {
      auto row = step(*s);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      onRow(columnBytes(*s, 0));
    }
    sqlite3_reset(*s);
    return {};
  }

  // Offers the rows of the whole index to onRow, whose answer decides: nullopt leaves the row as
  // it is, an empty string deletes it, and other bytes replace its refs.
  Result<void> rewriteIndex(
      const std::function<std::optional<std::string>(std::uint32_t, std::string_view)>& onRow) override {
    struct Change {
      std::int64_t bucket, batch;
      std::string refs;
    };
    // Changes are gathered first and applied once the reading has ended, since SQLite leaves open
    // what a SELECT returns next when its table is changed under it. Memory grows with the changed
    // rows, not with the whole index.
    std::vector<Change> changes;
    {
      auto s = prepare("SELECT bucket, batch, refs FROM nonce_index");
      if (!s) return std::unexpected(s.error());
      for (;;) {
        auto row = step(*s);
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto bucket = sqlite3_column_int64(*s, 0);
        if (auto r = onRow(static_cast<std::uint32_t>(bucket), columnBytes(*s, 2))) {
          changes.push_back(Change{bucket, sqlite3_column_int64(*s, 1), std::move(*r)});
        }
      }
      sqlite3_reset(*s);
    }
    for (const Change& c : changes) {
      // Both texts are literals, so prepare caches one statement for each. They share ?1 and ?2,
      // and ?3 exists in the UPDATE alone, hence the condition on its bind below.
      auto s = prepare(c.refs.empty() ? "DELETE FROM nonce_index WHERE bucket = ?1 AND batch = ?2"
                                      : "UPDATE nonce_index SET refs = ?3 WHERE bucket = ?1 AND batch = ?2");
      if (!s) return std::unexpected(s.error());
      sqlite3_bind_int64(*s, 1, c.bucket);
      sqlite3_bind_int64(*s, 2, c.batch);
      if (!c.refs.empty()) sqlite3_bind_blob64(*s, 3, c.refs.data(), c.refs.size(), SQLITE_STATIC);
      if (auto r = run(*s, "write"); !r) return r;
    }
    return {};
  }

  // Binds text without copying it, so it must outlive the run of the statement. nullWhenEmpty is
  // for columns where having no value is stored as NULL.
  static void bindText(sqlite3_stmt* s, int i, std::string_view text, bool nullWhenEmpty) {
    if (nullWhenEmpty && text.empty()) {
      sqlite3_bind_null(s, i);
    } else {
      sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
  }

  // Finds the uncleared alarm with the same check, entry, cursor and two values; detail, request
  // and time are not compared, so the same finding met again by a later request still matches.
  // insertAlarm stores an empty stored or seen as NULL, which equals nothing in SQL, so coalesce
  // turns it back into '' first.
  Result<std::optional<std::int64_t>> findOpenAlarm(const Alarm& a) override {
    auto s = prepare(
        "SELECT id FROM alarms WHERE cleared_at IS NULL AND check_name = ?1 AND entry_id = ?2 AND cursor = ?3 "
        "AND coalesce(stored, '') = ?4 AND coalesce(seen, '') = ?5 ORDER BY id LIMIT 1");
    if (!s) return std::unexpected(s.error());
    bindText(*s, 1, a.check, false);
    sqlite3_bind_int64(*s, 2, a.entryID);
    sqlite3_bind_int64(*s, 3, a.cursor);
    bindText(*s, 4, a.stored, false);
    bindText(*s, 5, a.seen, false);
    auto row = step(*s);
    if (!row) return std::unexpected(row.error());
    std::optional<std::int64_t> id;
    if (*row) id = sqlite3_column_int64(*s, 0);
    sqlite3_reset(*s);
    return id;
  }

  Result<std::int64_t> insertAlarm(const Alarm& a, std::string_view syncAt) override {
    auto s = prepare(
        "INSERT INTO alarms(check_name, entry_id, cursor, stored, seen, detail, detected_at, request, sync_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!s) return std::unexpected(s.error());
    bindText(*s, 1, a.check, false);
    sqlite3_bind_int64(*s, 2, a.entryID);
    sqlite3_bind_int64(*s, 3, a.cursor);
    bindText(*s, 4, a.stored, true);
    bindText(*s, 5, a.seen, true);
    bindText(*s, 6, a.detail, false);
    bindText(*s, 7, a.detectedAt, false);
    bindText(*s, 8, a.request, false);
    bindText(*s, 9, syncAt, false);
    if (auto r = run(*s, "write"); !r) return std::unexpected(r.error());
    // id is an INTEGER PRIMARY KEY and so the same as the rowid; this must be read before another
    // INSERT runs on the connection.
    return sqlite3_last_insert_rowid(db_);
  }

  // Runs a query for alarms whose eleven columns are read by position, so the texts in listAlarms
  // and alarm must keep one order. NULL columns become empty strings, which is how an alarm
  // without clearedAt reads as open.
  Result<std::vector<Alarm>> alarmQuery(const char* sql, std::int64_t arg, bool bind) {
    auto s = prepare(sql);
    if (!s) return std::unexpected(s.error());
    if (bind) sqlite3_bind_int64(*s, 1, arg);
    std::vector<Alarm> out;
    for (;;) {
      auto row = step(*s);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.push_back(Alarm{.id = sqlite3_column_int64(*s, 0),
                          .check = columnText(*s, 1),
                          .entryID = sqlite3_column_int64(*s, 2),
                          .cursor = sqlite3_column_int64(*s, 3),
                          .stored = columnText(*s, 4),
                          .seen = columnText(*s, 5),
                          .detail = columnText(*s, 6),
                          .detectedAt = columnText(*s, 7),
                          .request = columnText(*s, 8),
                          .clearedAt = columnText(*s, 9),
                          .clearNote = columnText(*s, 10)});
    }
    sqlite3_reset(*s);
    return out;
  }
  Result<std::vector<Alarm>> listAlarms(bool includeCleared) override {
    return alarmQuery(includeCleared
                          ? "SELECT id, check_name, entry_id, cursor, stored, seen, detail, detected_at, request, "
                            "cleared_at, note FROM alarms ORDER BY id"
                          : "SELECT id, check_name, entry_id, cursor, stored, seen, detail, detected_at, request, "
                            "cleared_at, note FROM alarms WHERE cleared_at IS NULL ORDER BY id",
                      0, false);
  }
  Result<std::optional<Alarm>> alarm(std::int64_t id) override {
    auto list = alarmQuery(
        "SELECT id, check_name, entry_id, cursor, stored, seen, detail, detected_at, request, cleared_at, note "
        "FROM alarms WHERE id = ?1",
        id, true);
    if (!list) return std::unexpected(list.error());
    if (list->empty()) return std::optional<Alarm>{};
    return std::optional<Alarm>{std::move(list->front())};
  }
  // An id that matches no alarm changes nothing and still succeeds. An alarm already cleared gets
  // the new time and note.
  Result<void> clearAlarm(std::int64_t id, std::string_view at, std::string_view note) override {
    auto s = prepare("UPDATE alarms SET cleared_at = ?2, note = ?3 WHERE id = ?1");
    if (!s) return std::unexpected(s.error());
    sqlite3_bind_int64(*s, 1, id);
    bindText(*s, 2, at, false);
    bindText(*s, 3, note, false);
    return run(*s, "write");
  }
  Result<std::uint64_t> openAlarmCount() override {
    auto s = prepare("SELECT count(*) FROM alarms WHERE cleared_at IS NULL");
    if (!s) return std::unexpected(s.error());
    auto row = step(*s);
    if (!row) return std::unexpected(row.error());
    auto n = static_cast<std::uint64_t>(sqlite3_column_int64(*s, 0));
    sqlite3_reset(*s);
    return n;
  }

  // The event is the primary key, so a second delivery of the same event is ignored and the stored
  // row keeps its state. The result tells the two cases apart: sqlite3_changes is 1 for a new row
  // and 0 for an ignored one.
  Result<bool> addDelivery(const Delivery& d, std::string_view at) override {
    auto s = prepare(
        "INSERT OR IGNORE INTO deliveries(event, kind, entry_id, alarm_id, json, line, found_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!s) return std::unexpected(s.error());
    bindText(*s, 1, d.event, false);
    bindText(*s, 2, d.kind, false);
    sqlite3_bind_int64(*s, 3, d.entryID);
    sqlite3_bind_int64(*s, 4, d.alarmID);
    bindText(*s, 5, d.json, false);
    bindText(*s, 6, d.line, false);
    bindText(*s, 7, at, false);
    if (auto r = run(*s, "write"); !r) return std::unexpected(r.error());
    return sqlite3_changes(db_) > 0;
  }

  // The deliveries without a delivered_at, in the order in which they were added: the key is text,
  // so the table has a separate rowid that grows with each INSERT. The condition is the one of the
  // partial index deliveries_pending, which lets SQLite use it.
  Result<std::vector<Delivery>> pendingDeliveries() override {
    auto s = prepare(
        "SELECT event, kind, entry_id, alarm_id, json, line, reported_at IS NOT NULL, attempts, last_error "
        "FROM deliveries WHERE delivered_at IS NULL ORDER BY rowid");
    if (!s) return std::unexpected(s.error());
    std::vector<Delivery> out;
    for (;;) {
      auto row = step(*s);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.push_back(Delivery{.event = columnText(*s, 0),
                             .kind = columnText(*s, 1),
                             .entryID = sqlite3_column_int64(*s, 2),
                             .alarmID = sqlite3_column_int64(*s, 3),
                             .json = columnText(*s, 4),
                             .line = columnText(*s, 5),
                             .reported = sqlite3_column_int64(*s, 6) != 0,
                             .delivered = false,
                             .attempts = sqlite3_column_int64(*s, 7),
                             .lastError = columnText(*s, 8)});
    }
    sqlite3_reset(*s);
    return out;
  }

  // Writes the state of a delivery back, found by its event. A set flag keeps the first time
  // recorded: reported at T1 and updated at T2 with both flags set, the row has reported_at T1 and
  // delivered_at T2. A flag that is false puts NULL there, as the CASE has no ELSE, so d must
  // carry the state read before.
  Result<void> updateDelivery(const Delivery& d, std::string_view at) override {
    auto s = prepare(
        "UPDATE deliveries SET reported_at = CASE WHEN ?2 THEN coalesce(reported_at, ?5) END, "
        "delivered_at = CASE WHEN ?3 THEN coalesce(delivered_at, ?5) END, attempts = ?4, last_error = ?6 "
        "WHERE event = ?1");
    if (!s) return std::unexpected(s.error());
    bindText(*s, 1, d.event, false);
    sqlite3_bind_int(*s, 2, d.reported ? 1 : 0);
    sqlite3_bind_int(*s, 3, d.delivered ? 1 : 0);
    sqlite3_bind_int64(*s, 4, d.attempts);
    bindText(*s, 5, at, false);
    bindText(*s, 6, d.lastError, true);
    return run(*s, "write");
  }

  Result<std::vector<ShareInfo>> shares() override {
    std::vector<ShareInfo> out;
    if (version_ < 3) return out;  // read as written before shares existed
    auto s = prepare("SELECT id, request, first_cursor, end_id, done FROM shares ORDER BY first_cursor, id");
    if (!s) return std::unexpected(s.error());
    for (;;) {
      auto row = step(*s);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      ShareInfo share{.id = sqlite3_column_int64(*s, 0),
                      .request = std::string(columnBytes(*s, 1)),
                      .firstCursor = sqlite3_column_int64(*s, 2),
                      .end = std::nullopt,
                      .done = sqlite3_column_int64(*s, 4) != 0};
      // The type is tested because sqlite3_column_int64 gives 0 for NULL, which would turn a share
      // without an end into one that ends at id 0.
      if (sqlite3_column_type(*s, 3) != SQLITE_NULL) share.end = sqlite3_column_int64(*s, 3);
      out.push_back(std::move(share));
    }
    sqlite3_reset(*s);
    return out;
  }

  // An id of 0 marks a share not stored yet: it is inserted and its new id returned. Otherwise
  // just end and done are updated, and request and first cursor stay as they were first written.
  // ?3 is the request in one text and the id in the other, so the binds below follow the same
  // test.
  Result<std::int64_t> putShare(const ShareInfo& share) override {
    auto s = prepare(share.id == 0 ? "INSERT INTO shares(end_id, done, request, first_cursor) VALUES(?1, ?2, ?3, ?4)"
                                   : "UPDATE shares SET end_id = ?1, done = ?2 WHERE id = ?3");
    if (!s) return std::unexpected(s.error());
    if (share.end)
      sqlite3_bind_int64(*s, 1, *share.end);
    else
      sqlite3_bind_null(*s, 1);
    sqlite3_bind_int(*s, 2, share.done ? 1 : 0);
    if (share.id == 0) {
      sqlite3_bind_text64(*s, 3, share.request.data(), share.request.size(), SQLITE_STATIC, SQLITE_UTF8);
      sqlite3_bind_int64(*s, 4, share.firstCursor);
    } else {
      sqlite3_bind_int64(*s, 3, share.id);
    }
    if (auto r = run(*s, "write"); !r) return std::unexpected(r.error());
    return share.id == 0 ? sqlite3_last_insert_rowid(db_) : share.id;
  }

  // The page's seq is stored as n, its number within the share, so two shares may both have a page
  // 1. Writing the same n again replaces the page. The share needs the id putShare gave, since the
  // table does not check that the share exists.
  Result<void> putSharePage(const ShareInfo& share, const PageInfo& info, std::string_view body,
                            std::string_view fetchedAt) override {
    auto s = prepare(
        "INSERT OR REPLACE INTO share_pages(share, n, cursor, first_id, last_id, entries, body, fetched_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!s) return std::unexpected(s.error());
    sqlite3_bind_int64(*s, 1, share.id);
    bindPage(*s, 2, info, body, fetchedAt);
    return run(*s, "write");
  }

  // The pages of a share in the order of n, without their bodies, so that listing a long share
  // stays cheap; sharePageBody reads one body at a time. SharePages::add takes the last one's
  // lastID as the share's end, which rests on this order.
  Result<std::vector<PageInfo>> sharePages(const ShareInfo& share) override {
    std::vector<PageInfo> out;
    if (version_ < 3) return out;
    auto s = prepare("SELECT n, cursor, first_id, last_id, entries FROM share_pages WHERE share = ?1 ORDER BY n");
    if (!s) return std::unexpected(s.error());
    sqlite3_bind_int64(*s, 1, share.id);
    for (;;) {
      auto row = step(*s);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.push_back(PageInfo{.seq = sqlite3_column_int64(*s, 0),
                             .cursor = sqlite3_column_int64(*s, 1),
                             .firstID = sqlite3_column_int64(*s, 2),
                             .lastID = sqlite3_column_int64(*s, 3),
                             .entries = sqlite3_column_int64(*s, 4)});
    }
    sqlite3_reset(*s);
    return out;
  }

  // The seq comes from sharePages, so a missing row means that the file has lost a page, and it is
  // reported as damage.
  Result<void> sharePageBody(const ShareInfo& share, std::int64_t seq, std::string& out) override {
    auto s = prepare("SELECT body FROM share_pages WHERE share = ?1 AND n = ?2");
    if (!s) return std::unexpected(s.error());
    sqlite3_bind_int64(*s, 1, share.id);
    sqlite3_bind_int64(*s, 2, seq);
    auto row = step(*s);
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail(cat("mirror ", path_, " is damaged: page ", seq, " of the share after ", share.firstCursor,
                               " is missing"));
    out.assign(columnBytes(*s, 0));
    sqlite3_reset(*s);
    return {};
  }

  Result<void> deleteShares() override {
    if (version_ < 3) return {};
    // Pages go before their shares: if the second DELETE fails outside a transaction, what remains
    // are shares without pages, which SharePages::add passes over, and not pages that belong to no
    // share.
    if (auto r = exec("DELETE FROM share_pages", "write"); !r) return r;
    return exec("DELETE FROM shares", "write");
  }

  Result<void> checkIntegrity() override {
    // quick_check skips the comparison of indexes with their tables that integrity_check makes,
    // which saves time on a large file. The argument 1 stops it at the first problem; a sound file
    // gives the single row "ok".
    auto s = prepare("PRAGMA quick_check(1)");
    if (!s) return std::unexpected(s.error());
    auto row = step(*s);
    if (!row) return std::unexpected(row.error());
    const bool ok = *row && columnBytes(*s, 0) == "ok";
    sqlite3_reset(*s);
    // The check's own findings run to many lines: the file's state is what matters here.
    if (!ok) return fail(cat("mirror ", path_, " is damaged: ", sqlite3_errstr(SQLITE_CORRUPT)));
    return {};
  }

  Result<void> insertSync(const SyncRecord& r) override {
    auto s = prepare(
        "INSERT INTO syncs(started_at, ended_at, requests, pages_stored, new_entries, outcome) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (!s) return std::unexpected(s.error());
    bindText(*s, 1, r.startedAt, false);
    bindText(*s, 2, r.endedAt, false);
    // SQLite's integers are signed 64-bit, hence the casts of the unsigned counts.
    sqlite3_bind_int64(*s, 3, static_cast<std::int64_t>(r.requests));
    sqlite3_bind_int64(*s, 4, static_cast<std::int64_t>(r.pagesStored));
    sqlite3_bind_int64(*s, 5, static_cast<std::int64_t>(r.newEntries));
    bindText(*s, 6, r.outcome, false);
    return run(*s, "write");
  }

  // Checks the file's header and schema; creates the schema in an empty file when writing.
  Result<void> setUp(bool write) {
    // Waits up to 60 seconds for another process's lock before a statement fails as busy. It is
    // set first so that the header reads below wait too.
    sqlite3_busy_timeout(db_, 60000);
    auto notMirror = [&] { return fail(cat("mirror ", path_, " is not a mirror of a transparency log")); };
    // Reading the header: a file that is not SQLite fails here.
    auto intPragma = [&](const char* sql) -> Result<std::int64_t> {
      // These statements run once or twice and so stay out of prepare's cache. st finalizes the
      // handle on every way out, after the result or the error message has been taken.
      Statement st;
      sqlite3_stmt* s = nullptr;
      int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
      st = Statement(s);
      if (rc != SQLITE_OK) return std::unexpected(error(rc, "read"));
      rc = sqlite3_step(s);
      if (rc != SQLITE_ROW) return std::unexpected(error(rc, "read"));
      return sqlite3_column_int64(s, 0);
    };
    auto app = intPragma("PRAGMA application_id");
    if (!app) return std::unexpected(app.error());
    auto version = intPragma("PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    auto objects = intPragma("SELECT count(*) FROM sqlite_schema");
    if (!objects) return std::unexpected(objects.error());
    // A file without an application id, a version and any table is taken as new. One that holds
    // tables but lacks the mirror's id falls through to notMirror, so another program's database
    // is not written to.
    if (*app == 0 && *version == 0 && *objects == 0) {
      if (!write) return notMirror();
      // An empty database: it becomes a mirror, all at once. Its pages are
      // large: a log page's body is read in a few reads, not a hundred.
      if (auto r = exec("PRAGMA page_size = 32768", "write"); !r) return r;
      // SQLite cannot change into or out of WAL mode within a transaction, so this comes before
      // BEGIN. The page size too has to be set before the first table is created, as it is fixed
      // from then on.
      if (auto r = exec("PRAGMA journal_mode = DELETE", "write"); !r) return r;
      if (auto r = exec("BEGIN IMMEDIATE", "write"); !r) return r;
      // Another process may have made it a mirror meanwhile.
      auto again = intPragma("SELECT count(*) FROM sqlite_schema");
      if (!again) {
        rollback();
        return std::unexpected(again.error());
      }
      // Tested again under the write lock: if another process created its tables between the first
      // count and BEGIN, the scripts are skipped and the COMMIT ends an empty transaction.
      if (*again == 0) {
        if (auto r = exec(schemaSQL, "write"); !r) {
          rollback();
          return r;
        }
        if (auto r = exec(schema2SQL, "write"); !r) {
          rollback();
          return r;
        }
        if (auto r = exec(schema3SQL, "write"); !r) {
          rollback();
          return r;
        }
      }
      if (auto r = exec("COMMIT", "write"); !r) {
        rollback();
        return r;
      }
      // Starts over to check the file as it now stands, whoever filled it. It now holds tables, so
      // the branch for an empty file is not taken a second time.
      return setUp(write);
    }
    if (*app != applicationID) return notMirror();
    // Tested before the lower bound and before any upgrade, so that a file with a schema this code
    // does not know is left as it is.
    if (*version > schemaVersion) {
      return fail(cat("mirror ", path_, " was written by a newer version (schema ", *version,
                      "; this program reads schema ", schemaVersion, ")"));
    }
    if (*version < 1) return notMirror();
    if (*version < schemaVersion && write) {
      // Under the sync lock (a writer holds it): no other writer upgrades at once.
      if (auto r = exec("BEGIN IMMEDIATE", "write"); !r) return r;
      // Both scripts run whatever the old version: from 2, the first finds its tables there (IF
      // NOT EXISTS) and sets user_version to 2 again, and the second brings it to 3. user_version
      // is part of the transaction, so a rollback leaves the old number with the old tables.
      if (auto r = exec(schema2SQL, "write"); !r) {
        rollback();
        return r;
      }
      if (auto r = exec(schema3SQL, "write"); !r) {
        rollback();
        return r;
      }
      if (auto r = exec("COMMIT", "write"); !r) {
        rollback();
        return r;
      }
      *version = schemaVersion;
    }
    // A reader keeps the file's own number here: for a schema 2 file that is 2, and shares and
    // sharePages then answer with nothing instead of querying tables that do not exist.
    version_ = *version;
    if (write) {
      if (auto r = exec("PRAGMA journal_mode = DELETE", "write"); !r) return r;
      // synchronous belongs to the connection and is not stored in the file, so each opening for
      // writing sets it again.
      if (auto r = exec("PRAGMA synchronous = FULL", "write"); !r) return r;
    } else {
      // From here on SQLite refuses statements that would change the database, even though the
      // file itself may be open for writing.
      if (auto r = exec("PRAGMA query_only = 1", "read"); !r) return r;
    }
    // A modest page cache: a sync's memory stays small whatever the log's size,
    // yet a commit batch (8 MiB of pages) fits in it.
    if (auto r = exec("PRAGMA cache_size = -16384", "read"); !r) return r;
    // The tables are there and readable: a damaged schema fails here, not later.
    auto settings = intPragma("SELECT count(*) FROM mirror");
    if (!settings) return std::unexpected(settings.error());
    // Reads the last row of pages by its key, so the test costs about the same for a large mirror
    // as for a small one. A mirror without pages gives 0 and passes.
    auto pages = intPragma("SELECT count(*) FROM (SELECT seq FROM pages ORDER BY seq DESC LIMIT 1)");
    if (!pages) return std::unexpected(pages.error());
    return {};
  }

 private:
  std::string path_;
  sqlite3* db_;
  // True while a transaction opened by beginRead is open, false for one opened by begin.
  bool readOpen_ = false;
  std::int64_t version_ = 0;  // the file's schema
  // The cache of prepare, keyed by the address of the sql text. The destructor empties it before
  // closing the connection.
  std::vector<std::pair<const char*, Statement>> statements_;
};

}  // namespace

// Opens the mirror at path. A writer creates a missing file and has setUp fill it; for a reader a
// missing file is an error.
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, bool write) {
  if (!write) {
    struct stat st {};
    // Asked of the system first, so that a missing file or a closed directory is named by its own
    // reason and not by SQLite's general message about opening.
    if (::stat(path.c_str(), &st) != 0) return fail(cat("mirror ", path, ": ", std::strerror(errno)));
  }
  sqlite3* db = nullptr;
  // Even a reader opens the file for writing when it may, so that SQLite can
  // roll back what a sync cut short left behind; the reader itself runs
  // with query_only set.
  int flags = SQLITE_OPEN_READWRITE | (write ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  // SQLITE_OPEN_NOMUTEX drops the connection's own mutex, so the store must not be used by two
  // threads at once.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK && !write) {
    // sqlite3_open_v2 usually gives a handle even when it fails, and that handle has to be closed
    // before the second attempt overwrites db.
    sqlite3_close_v2(db);
    db = nullptr;
    rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite could not allocate it. Otherwise the reason is copied before
    // the close below, which ends the handle and its message.
    std::string reason = db ? sqlite3_errmsg(db) : "out of memory";
    if (db && sqlite3_system_errno(db) != 0) reason = std::strerror(sqlite3_system_errno(db));
    sqlite3_close_v2(db);
    return fail(cat("mirror ", path, ": ", reason));
  }
  sqlite3_extended_result_codes(db, 1);
  // From here the store owns db, so when setUp fails the connection is closed by the store's
  // destructor and not here.
  auto store = std::make_unique<SqliteStore>(path, db);
  if (auto r = store->setUp(write); !r) return std::unexpected(r.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace tve::mirror
