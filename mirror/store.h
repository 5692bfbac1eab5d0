#pragma once
// The mirror's one storage interface. Everything that knows a database's
// language lives behind it (sqlite_store.cpp), so that another backend can
// take its place.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mirror/mirror.h"

namespace tve::mirror {

// A stored page without its body.
struct PageInfo {
  std::int64_t seq = 0;  // 1, 2, ... in paging order
  std::int64_t cursor = 0;
  std::int64_t firstID = 0, lastID = 0;
  std::int64_t entries = 0;
};

// A share of a first sync split across workers: the pages from its first
// cursor on until one whose last_id reaches end (nullopt: the listing's end).
// A store holds any number of them, each made by one worker's request.
struct ShareInfo {
  std::int64_t id = 0;   // the store's number for it; 0: not stored yet
  std::string request;   // as the worker asked it ("-shard 1/4"): a worker started again finds its share by it
  std::int64_t firstCursor = 0;
  std::optional<std::int64_t> end;
  bool done = false;  // its last page is stored
};

// One sync's record.
struct SyncRecord {
  std::string startedAt, endedAt;
  std::uint64_t requests = 0, pagesStored = 0, newEntries = 0;
  std::string outcome;  // "ok", "alarm", "error: ..."
};

class Store {
 public:
  virtual ~Store() = default;

  // Writes happen only between begin() and commit(); rollback() drops them.
  virtual Result<void> begin() = 0;
  virtual Result<void> commit() = 0;
  virtual void rollback() = 0;
  // A read transaction: every read until endRead() sees one committed state,
  // and the file is locked once for them all rather than once a statement.
  virtual Result<void> beginRead() = 0;
  virtual void endRead() = 0;

  // The mirror's settings and facts by name (see the man page's table
  // "mirror"). A missing name and a NULL value both read as nullopt.
  virtual Result<std::optional<std::string>> getSetting(std::string_view name) = 0;
  // blob: the value is bytes, not text. nullopt writes NULL.
  virtual Result<void> setSetting(std::string_view name, std::optional<std::string_view> value, bool blob = false) = 0;

  virtual Result<std::optional<PageInfo>> lastPage() = 0;
  virtual Result<std::optional<PageInfo>> page(std::int64_t seq) = 0;
  // The first stored page whose seq is at least seq.
  virtual Result<std::optional<PageInfo>> pageFrom(std::int64_t seq) = 0;
  // The page's body into out (its capacity kept).
  virtual Result<void> pageBody(std::int64_t seq, std::string& out) = 0;
  // The page's cursor and body (out, its capacity kept) in one read; nullopt
  // when no page has that seq.
  virtual Result<std::optional<std::int64_t>> pageWithBody(std::int64_t seq, std::string& out) = 0;
  // Adds a page, or replaces the page of the same seq.
  virtual Result<void> putPage(const PageInfo& info, std::string_view body, std::string_view fetchedAt) = 0;
  virtual Result<void> deletePagesFrom(std::int64_t seq) = 0;
  // Page count and the sum of their entries, kept beside the pages (putPage
  // and deletePagesFrom update them) so that reading them costs the same at
  // any size.
  virtual Result<std::pair<std::uint64_t, std::uint64_t>> pageTotals() = 0;

  // The nonce index: rows of (bucket, batch) holding packed refs. Adds a
  // row after the bucket's others; returns its batch number (the rows of a
  // bucket are numbered 1, 2, ...).
  virtual Result<std::int64_t> addIndexRow(std::uint32_t bucket, std::string_view refs) = 0;
  // Replaces every row of bucket with one, numbered 1.
  virtual Result<void> replaceIndexRows(std::uint32_t bucket, std::string_view refs) = 0;
  // Calls onRow with each row of bucket, in batch order.
  virtual Result<void> indexRows(std::uint32_t bucket, const std::function<void(std::string_view)>& onRow) = 0;
  // Every row; onRow returns the row's new refs (nullopt: unchanged; empty: drop it).
  virtual Result<void> rewriteIndex(
      const std::function<std::optional<std::string>(std::uint32_t bucket, std::string_view refs)>& onRow) = 0;

  // Alarms. findOpenAlarm: the id of an open alarm equal in check, entry,
  // cursor, stored and seen.
  virtual Result<std::optional<std::int64_t>> findOpenAlarm(const Alarm& alarm) = 0;
  virtual Result<std::int64_t> insertAlarm(const Alarm& alarm, std::string_view syncAt) = 0;
  virtual Result<std::vector<Alarm>> listAlarms(bool includeCleared) = 0;
  virtual Result<std::optional<Alarm>> alarm(std::int64_t id) = 0;
  virtual Result<void> clearAlarm(std::int64_t id, std::string_view at, std::string_view note) = 0;
  virtual Result<std::uint64_t> openAlarmCount() = 0;

  virtual Result<void> insertSync(const SyncRecord& record) = 0;

  // The watch's deliveries. addDelivery leaves an event already recorded as
  // it is (false); pendingDeliveries: those not delivered, oldest first;
  // updateDelivery writes reported, delivered (their times: at, kept once
  // set), attempts and lastError.
  virtual Result<bool> addDelivery(const Delivery& delivery, std::string_view at) = 0;
  virtual Result<std::vector<Delivery>> pendingDeliveries() = 0;
  virtual Result<void> updateDelivery(const Delivery& delivery, std::string_view at) = 0;

  // The shares this store holds (the share workers', not stitched yet), by
  // first cursor; none in a file written before shares existed.
  virtual Result<std::vector<ShareInfo>> shares() = 0;
  // Adds a share (share.id 0; its request not held yet) and returns its
  // number, or writes the end and done of the one numbered share.id.
  virtual Result<std::int64_t> putShare(const ShareInfo& share) = 0;
  // A page of share (a stored one): info.seq numbers the share's pages 1, 2,
  // ... in paging order. Adds it, or replaces the one of the same number.
  virtual Result<void> putSharePage(const ShareInfo& share, const PageInfo& info, std::string_view body,
                                    std::string_view fetchedAt) = 0;
  // The share's pages without their bodies, in order.
  virtual Result<std::vector<PageInfo>> sharePages(const ShareInfo& share) = 0;
  // The body of the share's page numbered seq into out (its capacity kept).
  virtual Result<void> sharePageBody(const ShareInfo& share, std::int64_t seq, std::string& out) = 0;
  // Drops every share and its pages.
  virtual Result<void> deleteShares() = 0;
  // Takes the lock of the share made by request, held while the store lives,
  // so that one worker at a time writes it: a server's lock (workers of
  // other shares write beside it); a file's lock is the whole file's, taken
  // by the Mirror at open. Fails at once with Error::Kind::busy.
  virtual Result<void> lockShare(std::string_view request) {
    (void)request;
    return {};
  }

  // Reads the whole file for damage that the pages' own reading would not
  // meet (the structure of the tables, their indexes).
  virtual Result<void> checkIntegrity() = 0;

  // Lets go of the sync lock that the store holds itself (a server's lock;
  // a file's is the Mirror's), for a process that only reads from here on.
  virtual void releaseSyncLock() {}
};

// A bucket holds at most this many rows: one more, and they are joined into
// one. Each write of the index adds a row to the buckets it touches, so a
// mirror synced every few minutes for years would otherwise make each lookup
// read tens of thousands of rows.
inline constexpr std::int64_t maxIndexRowsPerBucket = 32;

// Adds a row of refs to bucket (Store::addIndexRow), joining the bucket's
// rows into one once they are more than maxIndexRowsPerBucket.
Result<void> addIndexRefs(Store& store, std::uint32_t bucket, std::string_view refs);

}  // namespace tve::mirror
