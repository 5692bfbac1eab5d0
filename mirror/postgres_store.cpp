#include "mirror/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "codec/hex.h"
#include "http/url.h"

namespace tve::mirror {

// ---- the URI as shown --------------------------------------------------------

bool isPostgresURI(std::string_view db) { return db.starts_with("postgres://") || db.starts_with("postgresql://"); }

namespace {

// The value spans [begin, end) of the password= parameters of a URI's query
// (libpq decodes the keys too, so "pass%77ord" counts).
std::vector<std::pair<std::size_t, std::size_t>> queryPasswords(std::string_view uri) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t q = uri.find('?');
  if (q == std::string_view::npos) return spans;
  for (std::size_t start = q + 1; start <= uri.size();) {
    std::size_t end = uri.find('&', start);
    if (end == std::string_view::npos) end = uri.size();
    std::string_view param = uri.substr(start, end - start);
    if (std::size_t eq = param.find('='); eq != std::string_view::npos) {
      std::string key;
      std::string_view raw = param.substr(0, eq);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
          if (auto byte = codec::decodeHex(raw.substr(i + 1, 2))) {
            key += *byte;
            i += 2;
            continue;
          }
        }
        key += raw[i];
      }
      if (key == "password") spans.emplace_back(start + eq + 1, end);
    }
    start = end + 1;
  }
  return spans;
}

}  // namespace

std::string shownPostgresURI(std::string_view uri) {
  const std::string shown = http::redactPassword(uri);
  auto spans = queryPasswords(shown);
  std::string out;
  std::size_t at = 0;
  for (auto [begin, end] : spans) {
    out.append(shown, at, begin - at);
    out += "***";
    at = end;
  }
  out.append(shown, at);
  return out;
}

namespace {

// "TVLM", as in a SQLite mirror's header.
constexpr std::int64_t applicationID = 0x54564C4D;
// The SQLite file's numbering: 3 holds the shares of a split first sync.
constexpr std::int64_t schemaVersion = 3;

// The SQLite store's tables, in PostgreSQL's types, and a table that records
// what the schema is (SQLite keeps that in its file header). Texts that come
// from outside (a log's JSON, error texts, an operator's note) are BYTEA: a
// TEXT column refuses a NUL and bytes that are not in the database's encoding,
// and the mirror must keep whatever a hostile log sent.
constexpr const char* schemaSQL = R"sql(
CREATE TABLE mirror_schema(application BIGINT NOT NULL, version BIGINT NOT NULL);
CREATE TABLE mirror(name TEXT PRIMARY KEY, value BYTEA);
CREATE TABLE pages(seq BIGINT PRIMARY KEY, cursor BIGINT NOT NULL, first_id BIGINT, last_id BIGINT,
                   entries BIGINT, body BYTEA NOT NULL, fetched_at TEXT);
ALTER TABLE pages ALTER COLUMN body SET STORAGE EXTERNAL;
CREATE TABLE nonce_index(bucket BIGINT, batch BIGINT, refs BYTEA, PRIMARY KEY(bucket, batch));
CREATE TABLE alarms(id BIGINT PRIMARY KEY, check_name TEXT, entry_id BIGINT, cursor BIGINT, stored BYTEA,
                    seen BYTEA, detail BYTEA, detected_at TEXT, request BYTEA, sync_at TEXT, cleared_at TEXT,
                    note BYTEA);
CREATE TABLE syncs(id BIGINT PRIMARY KEY, started_at TEXT, ended_at TEXT, requests BIGINT, pages_stored BIGINT,
                   new_entries BIGINT, outcome BYTEA);
CREATE TABLE deliveries(event TEXT PRIMARY KEY, seq BIGINT GENERATED ALWAYS AS IDENTITY, kind TEXT NOT NULL,
                        entry_id BIGINT, alarm_id BIGINT, json BYTEA NOT NULL, line BYTEA NOT NULL, found_at TEXT,
                        reported_at TEXT, delivered_at TEXT, attempts BIGINT NOT NULL DEFAULT 0, last_error BYTEA);
CREATE INDEX deliveries_pending ON deliveries(seq) WHERE delivered_at IS NULL;
CREATE TABLE shares(id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, request TEXT NOT NULL UNIQUE,
                    first_cursor BIGINT NOT NULL, end_id BIGINT, done BOOLEAN NOT NULL);
CREATE TABLE share_pages(share BIGINT NOT NULL, n BIGINT NOT NULL, cursor BIGINT NOT NULL, first_id BIGINT,
                         last_id BIGINT, entries BIGINT, body BYTEA NOT NULL, fetched_at TEXT, PRIMARY KEY(share, n));
ALTER TABLE share_pages ALTER COLUMN body SET STORAGE EXTERNAL;
)sql";

constexpr const char* tableNames[] = {"mirror_schema", "mirror", "pages", "nonce_index", "alarms",
                                      "syncs", "deliveries", "shares", "share_pages"};

constexpr Oid int8Type = 20, byteaType = 17, textType = 25, boolType = 16;

// One parameter, in binary format.
struct Param {
  Oid type;
  std::string bytes;
  bool null = false;
};
Param int8(std::int64_t v) {
  std::string b(8, '\0');
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) b[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
  return Param{int8Type, std::move(b)};
}
Param bytea(std::string_view v) { return Param{byteaType, std::string(v)}; }
Param text(std::string_view v) { return Param{textType, std::string(v)}; }
Param boolean(bool v) { return Param{boolType, std::string(1, v ? '\1' : '\0')}; }
Param nullOr(Param p, bool null) {
  p.null = null;
  return p;
}

// A column of a binary result.
std::string_view bytesAt(const PGresult* r, int row, int col) {
  return {PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col))};
}
std::int64_t intAt(const PGresult* r, int row, int col) {
  std::string_view b = bytesAt(r, row, col);
  std::uint64_t u = 0;
  for (unsigned char c : b) u = (u << 8) | c;
  // int4 and int2 results are sign-extended from their width.
  if (!b.empty() && b.size() < 8 && (static_cast<unsigned char>(b[0]) & 0x80)) u |= ~std::uint64_t{0} << (8 * b.size());
  return static_cast<std::int64_t>(u);
}
bool nullAt(const PGresult* r, int row, int col) { return PQgetisnull(r, row, col) != 0; }

std::string firstLine(const char* message) {
  std::string_view m = message ? message : "";
  m = m.substr(0, m.find('\n'));
  return std::string(m);
}

using OnResult = std::function<void(const PGresult*)>;

// A statement sent whose answer is not read yet.
struct Pending {
  const char* what;  // "read" or "write", for its error
  OnResult onResult;
  const char* prepares = nullptr;  // the SQL that this message prepares, if it does
};

class PostgresStore final : public Store {
 public:
  PostgresStore(std::string shown, PGconn* conn) : path_(std::move(shown)), conn_(conn) {}
  ~PostgresStore() override {
    // The server drops a session's locks only once its backend has ended,
    // which is after this process may have gone: a sync started right after
    // this one would find the mirror still locked. Let go of them first.
    if (PQstatus(conn_) == CONNECTION_OK && flush()) {
      if (PGresult* r = PQexec(conn_, "SELECT pg_advisory_unlock_all()")) PQclear(r);
    }
    PQfinish(conn_);
  }

  Error error(const PGresult* r, std::string_view what) const {
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (state && std::strcmp(state, "53100") == 0) {
      return Error{cat(what, " mirror: No space left on device"), Error::Kind::storage};
    }
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string message = primary ? std::string(primary) : firstLine(r ? PQresultErrorMessage(r) : nullptr);
    if (message.empty()) message = firstLine(PQerrorMessage(conn_));
    // data_corrupted, index_corrupted: the server found its own pages damaged.
    if (state && (std::strcmp(state, "XX001") == 0 || std::strcmp(state, "XX002") == 0)) {
      return Error{cat("mirror ", path_, " is damaged: ", message)};
    }
    return Error{cat(what, " mirror: ", message), Error::Kind::storage};
  }
  Error connectionError(std::string_view what) const {
    return Error{cat(what, " mirror: ", firstLine(PQerrorMessage(conn_))), Error::Kind::storage};
  }

  // Sends sql at once, in pipeline mode: the server works on it while this
  // process goes on (fetching the next page); its answer is read at the next
  // flush(). Prepared once per connection unless prepare is false.
  Result<void> queue(const char* sql, const char* what, std::vector<Param> params, OnResult onResult = {},
                     bool prepare = true) {
    if (!piped_) {
      if (PQenterPipelineMode(conn_) != 1) return std::unexpected(connectionError(what));
      piped_ = true;
    }
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& p : params) {
      types.push_back(p.type);
      values.push_back(p.null ? nullptr : p.bytes.data());
      lengths.push_back(static_cast<int>(p.bytes.size()));
      formats.push_back(1);
    }
    const int n = static_cast<int>(params.size());
    int sent = 0;
    if (prepare) {
      auto found = prepared_.find(sql);
      if (found == prepared_.end()) {
        std::string name = cat("s", ++statements_);
        if (PQsendPrepare(conn_, name.c_str(), sql, n, types.data()) != 1) return std::unexpected(connectionError(what));
        pending_.push_back(Pending{what, {}, sql});
        found = prepared_.emplace(sql, std::move(name)).first;
      }
      sent = PQsendQueryPrepared(conn_, found->second.c_str(), n, values.data(), lengths.data(), formats.data(), 1);
    } else {
      sent = PQsendQueryParams(conn_, sql, n, types.data(), values.data(), lengths.data(), formats.data(), 1);
    }
    if (sent != 1) return std::unexpected(connectionError(what));
    pending_.push_back(Pending{what, std::move(onResult)});
    return {};
  }

  // Ends the pipeline and reads the answers: the first error, and the result
  // handlers of the statements before it.
  Result<void> flush() {
    if (!piped_) return {};
    std::vector<Pending> pending = std::move(pending_);
    pending_.clear();
    const char* what = pending.empty() ? "read" : pending.front().what;
    std::optional<Error> first;
    if (PQpipelineSync(conn_) != 1) first = connectionError(what);
    for (Pending& p : pending) {
      PGresult* r = PQgetResult(conn_);
      if (!r) {
        if (!first) first = connectionError(p.what);
        break;
      }
      const ExecStatusType status = PQresultStatus(r);
      const bool ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
      if (ok && !first && p.onResult) p.onResult(r);
      if (!ok && status != PGRES_PIPELINE_ABORTED && !first) first = error(r, p.what);
      // A statement never prepared (the pipeline failed before it) is prepared again next time.
      if (!ok && p.prepares) prepared_.erase(p.prepares);
      PQclear(r);
      // Each statement's results end with a null; a lost connection ends them all.
      for (int i = 0; i < 4; ++i) {
        PGresult* extra = PQgetResult(conn_);
        if (!extra) break;
        PQclear(extra);
      }
    }
    if (PQstatus(conn_) == CONNECTION_OK) {
      for (int i = 0; i < 4; ++i) {  // the pipeline's end
        PGresult* r = PQgetResult(conn_);
        if (!r) continue;
        const bool end = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        PQclear(r);
        if (end) break;
      }
      PQexitPipelineMode(conn_);
    } else if (!first) {
      first = connectionError(what);
    }
    piped_ = false;
    if (first) return std::unexpected(std::move(*first));
    return {};
  }

  // Queues and sends at once (what was queued before goes first).
  Result<void> run(const char* sql, const char* what, std::vector<Param> params, OnResult onResult = {}) {
    if (auto r = queue(sql, what, std::move(params), std::move(onResult)); !r) return r;
    return flush();
  }

  // A plain statement, outside any pipeline (several statements at once).
  Result<void> exec(const char* sql, std::string_view what) {
    if (auto r = flush(); !r) return r;
    PGresult* r = PQexec(conn_, sql);
    const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    Error e = ok ? Error{} : r ? error(r, what) : connectionError(what);
    PQclear(r);
    if (!ok) return std::unexpected(std::move(e));
    return {};
  }

  // ---- transactions

  Result<void> begin() override {
    writing_ = true;
    return queue("BEGIN", "write", {}, {}, false);
  }
  Result<void> commit() override {
    auto done = [&]() -> Result<void> {
      // The totals depend on the answers to the pages written.
      if (auto r = flush(); !r) return r;
      if (totalsDirty_) {
        if (auto r = queue("INSERT INTO mirror(name, value) VALUES('pages', $1), ('entries', $2) "
                           "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                           "write", {bytea(std::to_string(totals_->first)), bytea(std::to_string(totals_->second))});
            !r)
          return r;
      }
      // A COMMIT of a failed transaction answers ROLLBACK, without an error.
      bool rolledBack = false;
      if (auto r = queue("COMMIT", "write", {},
                         [&](const PGresult* res) {
                           rolledBack = std::strcmp(PQcmdStatus(const_cast<PGresult*>(res)), "ROLLBACK") == 0;
                         },
                         false);
          !r)
        return r;
      if (auto r = flush(); !r) return r;
      if (rolledBack) return fail(Error::Kind::storage, "write mirror: the transaction was rolled back");
      return {};
    }();
    if (!done) {
      rollback();
      return done;
    }
    totalsDirty_ = false;
    writing_ = false;
    return {};
  }
  void rollback() override {
    (void)flush();
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      if (PGresult* r = PQexec(conn_, "ROLLBACK")) PQclear(r);
    }
    // What this process knew of the tables may hold what was just dropped.
    totals_.reset();
    totalsDirty_ = false;
    batches_.reset();
    writing_ = false;
    readOpen_ = false;
  }
  Result<void> beginRead() override {
    if (writing_) return {};  // within a write: that one is the state read
    readOpen_ = true;
    return queue("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", "read", {}, {}, false);
  }
  void endRead() override {
    if (!readOpen_) return;
    readOpen_ = false;
    if (queue("COMMIT", "read", {}, {}, false)) (void)flush();
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) rollback();
  }

  // ---- settings

  Result<std::optional<std::string>> getSetting(std::string_view name) override {
    if (totals_ && (name == "pages" || name == "entries")) {
      if (auto r = flush(); !r) return std::unexpected(r.error());
      return std::optional<std::string>{std::to_string(name == "pages" ? totals_->first : totals_->second)};
    }
    std::optional<std::string> value;
    if (auto r = run("SELECT value FROM mirror WHERE name = $1", "read", {text(name)},
                     [&](const PGresult* res) {
                       if (PQntuples(res) > 0 && !nullAt(res, 0, 0)) value = std::string(bytesAt(res, 0, 0));
                     });
        !r)
      return std::unexpected(r.error());
    return value;
  }
  Result<void> setSetting(std::string_view name, std::optional<std::string_view> value, bool) override {
    return queue("INSERT INTO mirror(name, value) VALUES($1, $2) ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                 "write", {text(name), nullOr(bytea(value.value_or("")), !value)});
  }

  // ---- pages

  Result<std::optional<PageInfo>> pageQuery(const char* sql, std::vector<Param> params) {
    std::optional<PageInfo> info;
    if (auto r = run(sql, "read", std::move(params),
                     [&](const PGresult* res) {
                       if (PQntuples(res) == 0) return;
                       info = PageInfo{.seq = intAt(res, 0, 0),
                                       .cursor = intAt(res, 0, 1),
                                       .firstID = intAt(res, 0, 2),
                                       .lastID = intAt(res, 0, 3),
                                       .entries = intAt(res, 0, 4)};
                     });
        !r)
      return std::unexpected(r.error());
    return info;
  }
  Result<std::optional<PageInfo>> lastPage() override {
    return pageQuery("SELECT seq, cursor, first_id, last_id, entries FROM pages ORDER BY seq DESC LIMIT 1", {});
  }
  Result<std::optional<PageInfo>> page(std::int64_t seq) override {
    return pageQuery("SELECT seq, cursor, first_id, last_id, entries FROM pages WHERE seq = $1", {int8(seq)});
  }
  Result<std::optional<PageInfo>> pageFrom(std::int64_t seq) override {
    return pageQuery("SELECT seq, cursor, first_id, last_id, entries FROM pages WHERE seq >= $1 ORDER BY seq LIMIT 1",
                     {int8(seq)});
  }

  Result<void> pageBody(std::int64_t seq, std::string& out) override {
    auto cursor = pageWithBody(seq, out);
    if (!cursor) return std::unexpected(cursor.error());
    if (!*cursor) return fail(cat("mirror ", path_, " is damaged: page ", seq, " is missing"));
    return {};
  }
  Result<std::optional<std::int64_t>> pageWithBody(std::int64_t seq, std::string& out) override {
    std::optional<std::int64_t> cursor;
    if (auto r = run("SELECT cursor, body FROM pages WHERE seq = $1", "read", {int8(seq)},
                     [&](const PGresult* res) {
                       if (PQntuples(res) == 0) return;
                       cursor = intAt(res, 0, 0);
                       out.assign(bytesAt(res, 0, 1));
                     });
        !r)
      return std::unexpected(r.error());
    return cursor;
  }

  // The totals, read once a write and then kept here: the sync's writes
  // change them without asking the server.
  Result<void> loadTotals() {
    if (totals_) return {};
    std::optional<std::string> pages, entries;
    if (auto r = run("SELECT name, value FROM mirror WHERE name IN ('pages', 'entries')", "read", {},
                     [&](const PGresult* res) {
                       for (int i = 0; i < PQntuples(res); ++i) {
                         if (nullAt(res, i, 1)) continue;
                         (bytesAt(res, i, 0) == "pages" ? pages : entries) = std::string(bytesAt(res, i, 1));
                       }
                     });
        !r)
      return r;
    std::uint64_t p = 0, e = 0;
    if (pages && entries && std::from_chars(pages->data(), pages->data() + pages->size(), p).ec == std::errc{} &&
        std::from_chars(entries->data(), entries->data() + entries->size(), e).ec == std::errc{}) {
      totals_ = std::pair{p, e};
      return {};
    }
    // A mirror written before the totals were kept: counted.
    if (auto r = run("SELECT count(*), coalesce(sum(entries), 0)::bigint FROM pages", "read", {},
                     [&](const PGresult* res) {
                       totals_ = std::pair{static_cast<std::uint64_t>(intAt(res, 0, 0)),
                                           static_cast<std::uint64_t>(intAt(res, 0, 1))};
                     });
        !r)
      return r;
    return {};
  }

  Result<void> putPage(const PageInfo& info, std::string_view body, std::string_view fetchedAt) override {
    if (auto r = loadTotals(); !r) return r;
    totalsDirty_ = true;
    const auto added = static_cast<std::uint64_t>(info.entries);
    // One statement: the page written, and the entries of the page it replaced.
    return queue(
        "WITH old AS (SELECT entries FROM pages WHERE seq = $1), "
        "put AS (INSERT INTO pages(seq, cursor, first_id, last_id, entries, body, fetched_at) "
        "VALUES($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (seq) DO UPDATE SET cursor = excluded.cursor, "
        "first_id = excluded.first_id, last_id = excluded.last_id, entries = excluded.entries, "
        "body = excluded.body, fetched_at = excluded.fetched_at) "
        "SELECT entries FROM old",
        "write",
        {int8(info.seq), int8(info.cursor), int8(info.firstID), int8(info.lastID), int8(info.entries), bytea(body),
         text(fetchedAt)},
        [this, added](const PGresult* res) {
          if (PQntuples(res) > 0) {
            totals_->second -= static_cast<std::uint64_t>(intAt(res, 0, 0));
          } else {
            ++totals_->first;
          }
          totals_->second += added;
        });
  }

  Result<void> deletePagesFrom(std::int64_t seq) override {
    if (auto r = loadTotals(); !r) return r;
    totalsDirty_ = true;
    return queue(
        "WITH gone AS (DELETE FROM pages WHERE seq >= $1 RETURNING entries) "
        "SELECT count(*), coalesce(sum(entries), 0)::bigint FROM gone",
        "write", {int8(seq)}, [this](const PGresult* res) {
          totals_->first -= static_cast<std::uint64_t>(intAt(res, 0, 0));
          totals_->second -= static_cast<std::uint64_t>(intAt(res, 0, 1));
        });
  }

  Result<std::pair<std::uint64_t, std::uint64_t>> pageTotals() override {
    const bool keep = writing_;
    if (auto r = flush(); !r) return std::unexpected(r.error());
    if (auto r = loadTotals(); !r) return std::unexpected(r.error());
    auto totals = *totals_;
    // A reader reads them afresh each time: a sync may have written since.
    if (!keep) totals_.reset();
    return totals;
  }

  // ---- the nonce index

  // The last batch of each bucket, read once a write: an index flush adds a
  // row to thousands of buckets, sent together rather than asked one by one.
  Result<void> loadBatches() {
    if (batches_) return {};
    std::unordered_map<std::uint32_t, std::int64_t> batches;
    if (auto r = run("SELECT bucket, max(batch) FROM nonce_index GROUP BY bucket", "read", {},
                     [&](const PGresult* res) {
                       for (int i = 0; i < PQntuples(res); ++i)
                         batches[static_cast<std::uint32_t>(intAt(res, i, 0))] = intAt(res, i, 1);
                     });
        !r)
      return r;
    batches_ = std::move(batches);
    return {};
  }

  Result<std::int64_t> addIndexRow(std::uint32_t bucket, std::string_view refs) override {
    if (auto r = loadBatches(); !r) return std::unexpected(r.error());
    const std::int64_t batch = ++(*batches_)[bucket];
    if (auto r = queue("INSERT INTO nonce_index(bucket, batch, refs) VALUES($1, $2, $3)", "write",
                       {int8(bucket), int8(batch), bytea(refs)});
        !r)
      return std::unexpected(r.error());
    return batch;
  }

  Result<void> replaceIndexRows(std::uint32_t bucket, std::string_view refs) override {
    if (auto r = queue("DELETE FROM nonce_index WHERE bucket = $1", "write", {int8(bucket)}); !r) return r;
    if (auto r = queue("INSERT INTO nonce_index(bucket, batch, refs) VALUES($1, 1, $2)", "write",
                       {int8(bucket), bytea(refs)});
        !r)
      return r;
    if (batches_) (*batches_)[bucket] = 1;
    return {};
  }

  Result<void> indexRows(std::uint32_t bucket, const std::function<void(std::string_view)>& onRow) override {
    return run("SELECT refs FROM nonce_index WHERE bucket = $1 ORDER BY batch", "read", {int8(bucket)},
               [&](const PGresult* res) {
                 for (int i = 0; i < PQntuples(res); ++i) onRow(bytesAt(res, i, 0));
               });
  }

  Result<void> rewriteIndex(
      const std::function<std::optional<std::string>(std::uint32_t, std::string_view)>& onRow) override {
    struct Change {
      std::int64_t bucket, batch;
      std::string refs;
    };
    std::vector<Change> changes;
    if (auto r = run("SELECT bucket, batch, refs FROM nonce_index", "read", {},
                     [&](const PGresult* res) {
                       for (int i = 0; i < PQntuples(res); ++i) {
                         const std::int64_t bucket = intAt(res, i, 0);
                         if (auto refs = onRow(static_cast<std::uint32_t>(bucket), bytesAt(res, i, 2)))
                           changes.push_back(Change{bucket, intAt(res, i, 1), std::move(*refs)});
                       }
                     });
        !r)
      return r;
    for (const Change& c : changes) {
      auto r = c.refs.empty() ? queue("DELETE FROM nonce_index WHERE bucket = $1 AND batch = $2", "write",
                                      {int8(c.bucket), int8(c.batch)})
                              : queue("UPDATE nonce_index SET refs = $3 WHERE bucket = $1 AND batch = $2", "write",
                                      {int8(c.bucket), int8(c.batch), bytea(c.refs)});
      if (!r) return r;
    }
    // A dropped row may have been a bucket's last.
    batches_.reset();
    return {};
  }

  // ---- alarms

  Result<std::optional<std::int64_t>> findOpenAlarm(const Alarm& a) override {
    std::optional<std::int64_t> id;
    if (auto r = run("SELECT id FROM alarms WHERE cleared_at IS NULL AND check_name = $1 AND entry_id = $2 "
                     "AND cursor = $3 AND coalesce(stored, '') = $4 AND coalesce(seen, '') = $5 ORDER BY id LIMIT 1",
                     "read", {text(a.check), int8(a.entryID), int8(a.cursor), bytea(a.stored), bytea(a.seen)},
                     [&](const PGresult* res) {
                       if (PQntuples(res) > 0) id = intAt(res, 0, 0);
                     });
        !r)
      return std::unexpected(r.error());
    return id;
  }

  Result<std::int64_t> insertAlarm(const Alarm& a, std::string_view syncAt) override {
    // Numbered as SQLite numbers its rows (one more than the highest), so that
    // a rolled-back sync leaves no gap as a sequence would. Share workers
    // raise alarms at once: the table's lock, to their commits, gives each
    // its own number (readers are not held up).
    if (auto r = queue("LOCK TABLE alarms IN SHARE ROW EXCLUSIVE MODE", "write", {}, {}, false); !r)
      return std::unexpected(r.error());
    std::int64_t id = 0;
    if (auto r = run("INSERT INTO alarms(id, check_name, entry_id, cursor, stored, seen, detail, detected_at, "
                     "request, sync_at) SELECT coalesce(max(id), 0) + 1, $1, $2, $3, $4, $5, $6, $7, $8, $9 "
                     "FROM alarms RETURNING id",
                     "write",
                     {text(a.check), int8(a.entryID), int8(a.cursor), nullOr(bytea(a.stored), a.stored.empty()),
                      nullOr(bytea(a.seen), a.seen.empty()), bytea(a.detail), text(a.detectedAt), bytea(a.request),
                      text(syncAt)},
                     [&](const PGresult* res) { id = intAt(res, 0, 0); });
        !r)
      return std::unexpected(r.error());
    return id;
  }

  Result<std::vector<Alarm>> alarmQuery(const char* sql, std::vector<Param> params) {
    std::vector<Alarm> out;
    if (auto r = run(sql, "read", std::move(params),
                     [&](const PGresult* res) {
                       for (int i = 0; i < PQntuples(res); ++i) {
                         auto t = [&](int col) { return std::string(bytesAt(res, i, col)); };
                         out.push_back(Alarm{.id = intAt(res, i, 0),
                                             .check = t(1),
                                             .entryID = intAt(res, i, 2),
                                             .cursor = intAt(res, i, 3),
                                             .stored = t(4),
                                             .seen = t(5),
                                             .detail = t(6),
                                             .detectedAt = t(7),
                                             .request = t(8),
                                             .clearedAt = t(9),
                                             .clearNote = t(10)});
                       }
                     });
        !r)
      return std::unexpected(r.error());
    return out;
  }
  Result<std::vector<Alarm>> listAlarms(bool includeCleared) override {
    return alarmQuery(includeCleared
                          ? "SELECT id, check_name, entry_id, cursor, stored, seen, detail, detected_at, request, "
                            "cleared_at, note FROM alarms ORDER BY id"
                          : "SELECT id, check_name, entry_id, cursor, stored, seen, detail, detected_at, request, "
                            "cleared_at, note FROM alarms WHERE cleared_at IS NULL ORDER BY id",
                      {});
  }
  Result<std::optional<Alarm>> alarm(std::int64_t id) override {
    auto list = alarmQuery(
        "SELECT id, check_name, entry_id, cursor, stored, seen, detail, detected_at, request, cleared_at, note "
        "FROM alarms WHERE id = $1",
        {int8(id)});
    if (!list) return std::unexpected(list.error());
    if (list->empty()) return std::optional<Alarm>{};
    return std::optional<Alarm>{std::move(list->front())};
  }
  Result<void> clearAlarm(std::int64_t id, std::string_view at, std::string_view note) override {
    return queue("UPDATE alarms SET cleared_at = $2, note = $3 WHERE id = $1", "write",
                 {int8(id), text(at), bytea(note)});
  }
  Result<std::uint64_t> openAlarmCount() override {
    std::uint64_t n = 0;
    if (auto r = run("SELECT count(*) FROM alarms WHERE cleared_at IS NULL", "read", {},
                     [&](const PGresult* res) { n = static_cast<std::uint64_t>(intAt(res, 0, 0)); });
        !r)
      return std::unexpected(r.error());
    return n;
  }

  Result<void> insertSync(const SyncRecord& s) override {
    return queue("INSERT INTO syncs(id, started_at, ended_at, requests, pages_stored, new_entries, outcome) "
                 "SELECT coalesce(max(id), 0) + 1, $1, $2, $3, $4, $5, $6 FROM syncs",
                 "write",
                 {text(s.startedAt), text(s.endedAt), int8(static_cast<std::int64_t>(s.requests)),
                  int8(static_cast<std::int64_t>(s.pagesStored)), int8(static_cast<std::int64_t>(s.newEntries)),
                  bytea(s.outcome)});
  }

  // ---- the watch's deliveries

  Result<bool> addDelivery(const Delivery& d, std::string_view at) override {
    bool added = false;
    if (auto r = run("INSERT INTO deliveries(event, kind, entry_id, alarm_id, json, line, found_at) "
                     "VALUES($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (event) DO NOTHING",
                     "write",
                     {text(d.event), text(d.kind), int8(d.entryID), int8(d.alarmID), bytea(d.json), bytea(d.line),
                      text(at)},
                     [&](const PGresult* res) { added = std::strcmp(PQcmdTuples(const_cast<PGresult*>(res)), "0") != 0; });
        !r)
      return std::unexpected(r.error());
    return added;
  }

  Result<std::vector<Delivery>> pendingDeliveries() override {
    std::vector<Delivery> out;
    if (auto r = run("SELECT event, kind, entry_id, alarm_id, json, line, reported_at IS NOT NULL, attempts, "
                     "last_error FROM deliveries WHERE delivered_at IS NULL ORDER BY seq",
                     "read", {},
                     [&](const PGresult* res) {
                       for (int i = 0; i < PQntuples(res); ++i) {
                         auto t = [&](int col) { return std::string(bytesAt(res, i, col)); };
                         out.push_back(Delivery{.event = t(0),
                                                .kind = t(1),
                                                .entryID = intAt(res, i, 2),
                                                .alarmID = intAt(res, i, 3),
                                                .json = t(4),
                                                .line = t(5),
                                                .reported = intAt(res, i, 6) != 0,
                                                .delivered = false,
                                                .attempts = intAt(res, i, 7),
                                                .lastError = t(8)});
                       }
                     });
        !r)
      return std::unexpected(r.error());
    return out;
  }

  Result<void> updateDelivery(const Delivery& d, std::string_view at) override {
    return run("UPDATE deliveries SET reported_at = CASE WHEN $2 THEN coalesce(reported_at, $5) END, "
               "delivered_at = CASE WHEN $3 THEN coalesce(delivered_at, $5) END, attempts = $4, last_error = $6 "
               "WHERE event = $1",
               "write",
               {text(d.event), boolean(d.reported), boolean(d.delivered), int8(d.attempts), text(at),
                nullOr(bytea(d.lastError), d.lastError.empty())});
  }

  // ---- shares

  Result<std::vector<ShareInfo>> shares() override {
    std::vector<ShareInfo> out;
    if (auto r = run("SELECT id, request, first_cursor, end_id, done FROM shares ORDER BY first_cursor, id", "read", {},
                     [&](const PGresult* res) {
                       for (int i = 0; i < PQntuples(res); ++i) {
                         ShareInfo share{.id = intAt(res, i, 0),
                                         .request = std::string(bytesAt(res, i, 1)),
                                         .firstCursor = intAt(res, i, 2),
                                         .end = std::nullopt,
                                         .done = intAt(res, i, 4) != 0};
                         if (!nullAt(res, i, 3)) share.end = intAt(res, i, 3);
                         out.push_back(std::move(share));
                       }
                     });
        !r)
      return std::unexpected(r.error());
    return out;
  }

  Result<std::int64_t> putShare(const ShareInfo& share) override {
    const Param end = nullOr(int8(share.end.value_or(0)), !share.end);
    if (share.id != 0) {
      if (auto r = queue("UPDATE shares SET end_id = $1, done = $2 WHERE id = $3", "write",
                         {end, boolean(share.done), int8(share.id)});
          !r)
        return std::unexpected(r.error());
      return share.id;
    }
    std::int64_t id = 0;
    if (auto r = run("INSERT INTO shares(end_id, done, request, first_cursor) VALUES($1, $2, $3, $4) RETURNING id",
                     "write", {end, boolean(share.done), text(share.request), int8(share.firstCursor)},
                     [&](const PGresult* res) { id = intAt(res, 0, 0); });
        !r)
      return std::unexpected(r.error());
    return id;
  }

  Result<void> putSharePage(const ShareInfo& share, const PageInfo& info, std::string_view body,
                            std::string_view fetchedAt) override {
    return queue(
        "INSERT INTO share_pages(share, n, cursor, first_id, last_id, entries, body, fetched_at) "
        "VALUES($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (share, n) DO UPDATE SET cursor = excluded.cursor, "
        "first_id = excluded.first_id, last_id = excluded.last_id, entries = excluded.entries, "
        "body = excluded.body, fetched_at = excluded.fetched_at",
        "write",
        {int8(share.id), int8(info.seq), int8(info.cursor), int8(info.firstID), int8(info.lastID),
         int8(info.entries), bytea(body), text(fetchedAt)});
  }

  Result<std::vector<PageInfo>> sharePages(const ShareInfo& share) override {
    std::vector<PageInfo> out;
    if (auto r = run("SELECT n, cursor, first_id, last_id, entries FROM share_pages WHERE share = $1 ORDER BY n",
                     "read", {int8(share.id)},
                     [&](const PGresult* res) {
                       for (int i = 0; i < PQntuples(res); ++i) {
                         out.push_back(PageInfo{.seq = intAt(res, i, 0),
                                                .cursor = intAt(res, i, 1),
                                                .firstID = intAt(res, i, 2),
                                                .lastID = intAt(res, i, 3),
                                                .entries = intAt(res, i, 4)});
                       }
                     });
        !r)
      return std::unexpected(r.error());
    return out;
  }

  Result<void> sharePageBody(const ShareInfo& share, std::int64_t seq, std::string& out) override {
    bool found = false;
    if (auto r = run("SELECT body FROM share_pages WHERE share = $1 AND n = $2", "read", {int8(share.id), int8(seq)},
                     [&](const PGresult* res) {
                       if (PQntuples(res) == 0) return;
                       found = true;
                       out.assign(bytesAt(res, 0, 0));
                     });
        !r)
      return r;
    if (!found) {
      return fail(
          cat("mirror ", path_, " is damaged: page ", seq, " of the share after ", share.firstCursor, " is missing"));
    }
    return {};
  }

  Result<void> deleteShares() override {
    if (auto r = queue("DELETE FROM share_pages", "write", {}); !r) return r;
    return queue("DELETE FROM shares", "write", {});
  }

  // Keyed by the schema and the request, in the advisory locks' space of two
  // keys, apart from the sync lock's. Two requests whose texts hash alike
  // would wait for each other: harmless, and as rare as such a hash.
  Result<void> lockShare(std::string_view request) override {
    bool locked = false;
    if (auto r = run("SELECT pg_try_advisory_lock($1::integer, hashtext($2))", "write",
                     {int8(static_cast<std::int32_t>(static_cast<std::uint32_t>(schemaOID_))), text(request)},
                     [&](const PGresult* res) { locked = intAt(res, 0, 0) != 0; });
        !r)
      return r;
    if (!locked) {
      return fail(Error::Kind::busy, cat("mirror ", path_, ": the share of ", request, " is being synced by another process"));
    }
    return {};
  }

  void releaseSyncLock() override {
    if (!syncLocked_) return;
    // What this session kept of the pages' totals and the index holds only while nobody else writes.
    totals_.reset();
    batches_.reset();
    // Should the server not answer, the lock goes with the connection at the end.
    if (run(syncShared_ ? "SELECT pg_advisory_unlock_shared($1)" : "SELECT pg_advisory_unlock($1)", "write",
            {int8(lockKey())}))
      syncLocked_ = false;
  }

  // ---- checks

  // The server checks its own pages as it reads them: what is left to check
  // is that every table is there and can be read whole.
  Result<void> checkIntegrity() override {
    if (auto r = requireTables(); !r) return r;
    // Every table read whole, in one round trip.
    std::string sql;
    for (const char* table : tableNames) sql += cat(sql.empty() ? "SELECT" : ",", " (SELECT count(*) FROM ", table, ")");
    return exec(sql.c_str(), "read");
  }

  // The mirror's tables in the current schema (of the names it uses).
  Result<std::vector<std::string>> tables() {
    std::vector<std::string> found;
    if (auto r = run("SELECT relname::text FROM pg_class WHERE relnamespace = $1::bigint::oid "
                     "AND relkind IN ('r', 'p') AND relname = ANY('{mirror_schema,mirror,pages,nonce_index,alarms,"
                     "syncs,deliveries,shares,share_pages}')",
                     "read", {int8(schemaOID_)},
                     [&](const PGresult* res) {
                       for (int i = 0; i < PQntuples(res); ++i) found.emplace_back(bytesAt(res, i, 0));
                     });
        !r)
      return std::unexpected(r.error());
    return found;
  }
  Result<void> requireTables() {
    auto found = tables();
    if (!found) return std::unexpected(found.error());
    return requireTables(*found);
  }
  // The same, of the tables already found.
  Result<void> requireTables(const std::vector<std::string>& found) {
    for (const char* table : tableNames) {
      if (std::find(found.begin(), found.end(), table) == found.end())
        return fail(cat("mirror ", path_, " is damaged: the table ", table, " is missing"));
    }
    return {};
  }

  // The lock's key: the schema's, so that each mirror of a database has its own.
  std::int64_t lockKey() const { return (applicationID << 32) | schemaOID_; }
  // The key that the creation of the tables takes: share workers hold the
  // sync lock shared, and one of them waiting for it alone to create would
  // wait for the others, which wait for it.
  std::int64_t createKey() const { return ((applicationID + 1) << 32) | schemaOID_; }

  Result<void> setUp(const PostgresOpen& how) {
    auto notMirror = [&] { return fail(cat("mirror ", path_, " is not a mirror of a transparency log")); };
    // Notices (an IF NOT EXISTS met) are the server's chatter, not the program's output.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    std::optional<std::int64_t> oid;
    if (auto r = run("SELECT oid::bigint FROM pg_namespace WHERE nspname = current_schema()", "read", {},
                     [&](const PGresult* res) {
                       if (PQntuples(res) > 0) oid = intAt(res, 0, 0);
                     });
        !r)
      return r;
    if (!oid) {
      if (!how.create) return notMirror();
      return fail(Error::Kind::storage, "write mirror: no schema has been selected to create in");
    }
    schemaOID_ = *oid;
    if (how.lock) {
      bool locked = false;
      const char* sql = how.shared ? (how.waitForLock ? "SELECT true FROM (SELECT pg_advisory_lock_shared($1)) AS l"
                                                      : "SELECT pg_try_advisory_lock_shared($1)")
                                   : (how.waitForLock ? "SELECT true FROM (SELECT pg_advisory_lock($1)) AS l"
                                                      : "SELECT pg_try_advisory_lock($1)");
      if (auto r = run(sql, "write", {int8(lockKey())}, [&](const PGresult* res) { locked = intAt(res, 0, 0) != 0; });
          !r)
        return r;
      if (!locked) return fail(Error::Kind::busy, cat("mirror ", path_, " is being synced by another process"));
      syncLocked_ = true;
      syncShared_ = how.shared;
    }
    auto found = tables();
    if (!found) return std::unexpected(found.error());
    bool createdSince = false;  // the tables were made (here or elsewhere) after `found`
    if (found->empty()) {
      if (!how.create) return notMirror();
      // All at once, and once: another process creating it meanwhile waits
      // on the transaction's lock and then finds the tables.
      auto create = [&]() -> Result<void> {
        if (auto r = exec("BEGIN", "write"); !r) return r;
        const std::string lock = cat("SELECT pg_advisory_xact_lock(", createKey(), ")");
        if (auto r = exec(lock.c_str(), "write"); !r) return r;
        auto again = tables();
        if (!again) return std::unexpected(again.error());
        createdSince = true;
        if (again->empty()) {
          if (auto r = exec(schemaSQL, "write"); !r) return r;
          if (auto r = run("INSERT INTO mirror_schema VALUES($1, $2)", "write", {int8(applicationID), int8(schemaVersion)});
              !r)
            return r;
        }
        return exec("COMMIT", "write");
      }();
      if (!create) {
        rollback();
        return create;
      }
    } else if (std::find(found->begin(), found->end(), "mirror_schema") == found->end()) {
      return notMirror();
    }
    std::optional<std::pair<std::int64_t, std::int64_t>> schema;
    int rows = 0;
    if (auto r = run("SELECT application, version FROM mirror_schema", "read", {},
                     [&](const PGresult* res) {
                       rows = PQntuples(res);
                       if (rows == 1 && !nullAt(res, 0, 0) && !nullAt(res, 0, 1))
                         schema = std::pair{intAt(res, 0, 0), intAt(res, 0, 1)};
                     });
        !r)
      return r;
    if (!schema || schema->first != applicationID) return notMirror();
    if (schema->second > schemaVersion) {
      return fail(cat("mirror ", path_, " was written by a newer version (schema ", schema->second,
                      "; this program reads schema ", schemaVersion, ")"));
    }
    if (schema->second < 1) return notMirror();
    if (auto r = createdSince ? requireTables() : requireTables(*found); !r) return r;
    if (!how.write) {
      // A reader never writes, whatever its role may do.
      if (auto r = exec("SET default_transaction_read_only = on", "read"); !r) return r;
    }
    // The tables can be read: a missing grant fails here, not later.
    if (auto r = run("SELECT count(*) FROM mirror", "read", {}); !r) return r;
    return run("SELECT seq FROM pages ORDER BY seq DESC LIMIT 1", "read", {});
  }

 private:
  std::string path_;
  PGconn* conn_;
  std::unordered_map<const char*, std::string> prepared_;
  unsigned statements_ = 0;
  bool piped_ = false;
  std::vector<Pending> pending_;
  bool writing_ = false, readOpen_ = false;
  bool syncLocked_ = false;  // the session holds the mirror's sync lock
  bool syncShared_ = false;  // with the other share workers
  std::int64_t schemaOID_ = 0;
  // Kept during writes (only a lock holder writes, so nobody else changes them).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> totals_;
  bool totalsDirty_ = false;
  std::optional<std::unordered_map<std::uint32_t, std::int64_t>> batches_;
};

// The spans of a URI that hold a password: the password= parameters', and
// the user info's from its ":" to the last "@", as libpq reads it (a "/" or
// "?" in the password included; too wide at worst, never too narrow).
std::vector<std::pair<std::size_t, std::size_t>> passwordSpans(std::string_view uri) {
  auto spans = queryPasswords(uri);
  if (std::size_t from = uri.find("://"); from != std::string_view::npos) {
    const std::size_t at = uri.rfind('@'), colon = uri.find(':', from + 3);
    if (at != std::string_view::npos && colon < at) spans.emplace_back(colon + 1, at);
  }
  return spans;
}

// libpq's message with no piece of a password: each password as written, and
// each quoted piece of the URI (a token libpq could not read) that overlaps
// one, as "***".
std::string withoutPasswords(std::string message, std::string_view uri) {
  const auto spans = passwordSpans(uri);
  for (auto [begin, end] : spans) {
    if (end <= begin) continue;
    const std::string p(uri.substr(begin, end - begin));
    for (std::size_t at = message.find(p); at != std::string::npos; at = message.find(p, at + 3))
      message.replace(at, p.size(), "***");
  }
  auto secret = [&](std::string_view piece) {
    for (std::size_t at = uri.find(piece); !piece.empty() && at != std::string_view::npos; at = uri.find(piece, at + 1)) {
      for (auto [begin, end] : spans)
        if (at < end && at + piece.size() > begin) return true;
    }
    return false;
  };
  for (std::size_t open = message.find('"'); open != std::string::npos;) {
    const std::size_t close = message.find('"', open + 1);
    if (close == std::string::npos) break;
    std::size_t next = close + 1;
    if (secret(std::string_view(message).substr(open + 1, close - open - 1))) {
      message.replace(open + 1, close - open - 1, "***");
      next = open + 5;
    }
    open = message.find('"', next);
  }
  return message;
}

}  // namespace

Result<std::unique_ptr<Store>> openPostgresStore(const std::string& uri, const std::string& shown,
                                                 const PostgresOpen& how) {
  // Defaults for what libpq would otherwise wait on without end (a server
  // that accepts and never answers, a peer gone without a word); the URI and
  // the environment override them, the URI being read after them.
  std::vector<const char*> keys, values;
  auto byDefault = [&](const char* key, const char* env, const char* value) {
    if (env && std::getenv(env)) return;
    keys.push_back(key);
    values.push_back(value);
  };
  byDefault("connect_timeout", "PGCONNECT_TIMEOUT", "10");
  byDefault("keepalives_idle", nullptr, "30");
  byDefault("keepalives_interval", nullptr, "10");
  byDefault("keepalives_count", nullptr, "3");
  byDefault("tcp_user_timeout", nullptr, "60000");
  keys.push_back("dbname");
  values.push_back(uri.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
  if (!conn) return fail(cat("mirror ", shown, ": out of memory"));
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string reason = withoutPasswords(firstLine(PQerrorMessage(conn)), uri);
    PQfinish(conn);
    return fail(cat("mirror ", shown, ": ", reason));
  }
  auto store = std::make_unique<PostgresStore>(shown, conn);
  if (auto r = store->setUp(how); !r) return std::unexpected(r.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace tve::mirror
