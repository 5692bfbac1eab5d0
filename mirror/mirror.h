#pragma once
// The operator's own copy of the transparency log: paged in with the
// verifier's requests, checked for rewrites of its history while copying, and
// looked up as the live lookup would find an entry.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/client.h"
#include "translog/translog.h"

namespace tve::mirror {

class Store;
class PageSource;

// Whether each entry's prev_entry_hash must equal the this_entry_hash of the
// entry before it in the paging.
enum class Chain { global, none };

// A client made as the driver makes its own, whose transfer in flight is cut
// as soon as *cut turns true.
using NewClient = std::function<std::unique_ptr<http::Client>(const std::atomic<bool>* cut)>;

struct SyncOptions {
  // Recorded at the first sync (global when not given); a later one that
  // differs is a usage error, none given keeps the recorded one.
  std::optional<Chain> chain;
  unsigned samplePages = 2;     // older stored pages requested again per sync, rotating
  bool audit = false;           // request every stored page again and compare
  // When given and true at a commit point of the paging, the sync ends there
  // (SyncReport::stopped): what was committed stays, the next sync goes on
  // from it. With one fetcher the page in flight is never cut; with more,
  // the transfers under way are cut and the paging ends before the first
  // page not yet in. Either way nothing reads as an error.
  const std::atomic<bool>* stop = nullptr;
  // Connections the paging's requests go out on, each a client of its own
  // from newClient (required above 1); 1: one request after another on the
  // sync's client.
  unsigned fetchers = 1;
  NewClient newClient = {};
};

// The most fetchers a sync takes.
inline constexpr unsigned maxFetchers = 64;

// One failed check. An alarm never changes the stored history.
struct Alarm {
  std::int64_t id = 0;      // the alarm's number in this mirror (1, 2, ...)
  std::string check;        // "changed", "vanished", "inserted", "order", "cursor", "last-id", "chain"
  std::int64_t entryID = 0; // the entry concerned (for last-id: the page's last entry id or 0)
  std::int64_t cursor = 0;  // the after= of the page that showed it
  std::string stored;       // JSON of what the mirror holds (an entry as the service sent it), or ""
  std::string seen;         // JSON of what the log showed this time ("" when it vanished)
  std::string detail;       // one line for people
  std::string detectedAt;   // RFC 3339 UTC, seconds
  std::string request;      // the page's URL (password as ***)
  std::string clearedAt, clearNote;  // empty while open
};

// "alarm 3: changed: entry 17 (page after 0): payload_hash \"ab\" became \"cd\"" (no newline).
std::string alarmLine(const Alarm& alarm);
// One JSON object (no newline): {"id":..,"check":..,"entry_id":..,"cursor":..,
// "stored":<json or null>,"seen":<json or null>,"detail":..,"detected_at":..,
// "request":..,"cleared_at":<text or null>,"note":<text or null>}
std::string alarmJson(const Alarm& alarm);

struct SyncReport {
  std::uint64_t requests = 0;  // page requests (the key listing's not counted)
  std::uint64_t pagesStored = 0, newEntries = 0;
  std::int64_t lastID = 0;        // the last entry id held after the sync (0: none)
  std::vector<Alarm> alarms;      // raised by this sync (new, or an open one seen again)
  // The page that could not be read or parsed: the lookup's own error text
  // (no "lookup transparency log: " prefix); the pages before it are kept.
  std::optional<Error> pageError;
  // A page requested again (the sample, an audit) that could not be read or
  // parsed: the first such error; the sample stopped there. The paging's
  // outcome does not depend on it.
  std::optional<Error> sampleError;
  // For pageError or sampleError: the failed request's answer status (0: no
  // answer) and its Retry-After header (""), for a caller that tries again.
  long failedStatus = 0;
  std::string retryAfter;
  bool stopped = false;  // SyncOptions::stop ended the paging; no sample, no key listing
};

struct MirrorState {
  std::string logURL;  // as recorded (password as ***); empty: never synced
  Chain chain = Chain::global;
  std::uint64_t pages = 0, entries = 0;
  std::int64_t lastID = 0;               // the last entry id held (0: none)
  std::string lastSyncAt;                // RFC 3339 UTC of the last sync's end; empty: never synced
  std::optional<std::string> endError;   // the last sync's paging ended with this error (the lookup's text)
  std::uint64_t openAlarms = 0;
  bool unstitched = false;  // holds shares not stitched yet (Mirror::requireComplete)
};

// A worker's share of a first sync split across workers: the index-th of
// count shares of the log's ids (count > 0), or the pages from cursor first
// until one whose last_id reaches last (nullopt: the listing's end).
struct ShareRequest {
  std::string label;  // as asked ("-shard 1/4"): a worker started again must ask the same
  unsigned index = 0, count = 0;
  std::int64_t first = 0;
  std::optional<std::int64_t> last;
};

struct ShareReport {
  SyncReport sync;  // requests (the probes of the log's end included), pages and entries stored, alarms, pageError
  std::int64_t first = 0;            // the share's first cursor
  std::optional<std::int64_t> end;   // and its end (nullopt: the listing's end)
  bool done = false;                 // its last page is stored
};

struct StitchReport {
  SyncReport sync;
  // The first cursors of the shares whose pages the paging never met: their
  // pages were fetched from the log again.
  std::vector<std::int64_t> unmet;
  bool complete = false;  // the paging reached the listing's end: the mirror answers lookups
};

// One event of the watch, delivered once: printed, and handed to the
// operator's command when there is one (see mirror/watch.h).
struct Delivery {
  std::string event;  // what makes it one event: "entry 17", "alarm 3"
  std::string kind;   // "entry", "alarm"
  std::int64_t entryID = 0, alarmID = 0;
  std::string json, line;  // the event as -json prints it, and as text
  bool reported = false;   // printed
  bool delivered = false;  // printed, and the command (if any) succeeded
  std::int64_t attempts = 0;  // the command's runs so far
  std::string lastError;      // why its last run failed
};

// Where the watch stands: the last entry id whose events were found
// (nullopt: no watch has synced this mirror yet), and the watch list's items
// whose stored entries were looked at (one a line).
struct WatchState {
  std::optional<std::int64_t> through;
  std::optional<std::string> items;
};

// A text as a JSON string (bytes that are not UTF-8 as U+FFFD), and an
// entry as the batch's -json output and the mirror's lookup write it.
std::string jsonText(std::string_view text);
std::string entryJson(const translog::LogEntry& entry);

class Mirror {
 public:
  enum class Access { read, sync, modify, share };

  // path: a SQLite file, or a PostgreSQL connection URI (postgres:// or
  // postgresql://, see postgres_store.h), the mirror then in the
  // connection's current schema, its sync lock the server's.
  // read: the file must exist and be a mirror; nothing is ever written.
  // sync: created when missing or empty; takes the mirror's sync lock, held
  //   while the Mirror lives: waitForLock=false fails at once with
  //   "mirror FILE is being synced by another process".
  // modify (clearing alarms): the file must exist and be a mirror; takes the
  //   sync lock as sync does.
  // share (a share worker, see syncShare): created as for sync; on a server
  //   the sync lock is taken shared with the other share workers (none of
  //   them writes while a sync or a stitch runs, nor these while one does),
  //   and syncShare takes the share's own; a file's lock is the sync's.
  static Result<std::unique_ptr<Mirror>> open(const std::string& path, Access access, bool waitForLock = false);

  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  // Brings the mirror up to date. An Error only for the mirror itself
  // ("write mirror: ...", damaged, a usage error such as another log);
  // page errors are in the report.
  Result<SyncReport> sync(http::Client& client, std::string_view logURL, const SyncOptions& options);

  // A share (sync -shard, -range) into this mirror, which then holds only
  // shares until a stitch joins them; it may hold any number of them, each
  // known by its request (ShareRequest::label). Takes up the share of the
  // same request again where it stopped. Takes the share's lock
  // (Store::lockShare): another worker on it fails at once with
  // "mirror FILE: the share of -shard 1/4 is being synced by another
  // process". Errors as sync's.
  Result<ShareReport> syncShare(http::Client& client, std::string_view logURL, const ShareRequest& share,
                                const SyncOptions& options);

  // The sync's paging over the pages of the shares this mirror and the share
  // files hold (each page served where a share holds its cursor, else
  // requested from the log), so that the mirror ends as a sync from 0 would
  // leave it. The mirror is complete once a stitch reaches the listing's
  // end; its own shares are then dropped.
  Result<StitchReport> stitch(http::Client& client, std::string_view logURL, std::span<const std::string> shareFiles,
                              const SyncOptions& options);

  // Fails while the mirror holds shares not stitched yet: "mirror FILE is
  // not complete: its shares are not stitched yet (run tavrel-log-mirror stitch)".
  Result<void> requireComplete();

  // Fails when the mirror records another log than logURL (compared without a
  // trailing "/" and with passwords as ***): "mirror FILE mirrors A, not B".
  Result<void> requireLog(std::string_view logURL);

  // For each nonce: the entry the live lookup would find, else the lookup's
  // error (translog::nonceNotFound, or the error of the page at which the
  // last sync's paging failed). One pass over the pages that hold
  // candidates. Error: the mirror itself failed. onFound, when given, hears
  // of each nonce found (its index in nonces) as soon as its entry is known,
  // in paging order, so that work on it can start while later pages are read.
  using FoundEntry = std::function<void(std::size_t nonce, const translog::LogEntry& entry)>;
  Result<std::vector<Result<translog::LogEntry>>> lookup(std::span<const std::string> nonces,
                                                         const FoundEntry& onFound = {});

  // The key listing as the last sync fetched it: the listing or its fetch
  // error (as translog::fetchKeyListing gave it). Error (outer): never
  // fetched, or the mirror failed.
  Result<Result<translog::KeyListing>> keyListing();

  Result<MirrorState> state();
  Result<std::vector<Alarm>> alarms(bool includeCleared);

  // Marks the open alarms named cleared with note (required, non-empty).
  // accept=true also drops the stored pages from the earliest cleared
  // alarm's page on, so that the next sync takes the log's history as it now
  // stands from there (the alarm rows stay, as the record). Returns the
  // alarms cleared.
  Result<std::vector<Alarm>> clearAlarms(std::span<const std::int64_t> ids, std::string_view note, bool accept);

  // ---- the watch's bookkeeping (a mirror opened for sync)
  Result<WatchState> watchState();
  // Calls onEntry with each stored entry whose id is above after and at most
  // through, in the log's order; the views hold during the call.
  Result<void> storedEntries(std::int64_t after, std::int64_t through,
                             const std::function<void(const translog::LogEntryView&)>& onEntry);
  // In one transaction: the events found (one already recorded is left as it
  // is, so that none is delivered twice), then the watch's position and
  // items where given.
  Result<void> recordWatch(std::span<const Delivery> found, std::optional<std::int64_t> through,
                           std::optional<std::string_view> items);
  // The events not delivered yet, oldest first.
  Result<std::vector<Delivery>> pendingDeliveries();
  // Writes a delivery's reported, delivered, attempts and lastError.
  Result<void> updateDelivery(const Delivery& delivery);

  // Lets go of the sync lock (opened for sync or modify) before the
  // destructor does: a process that only reads from here on (the batch,
  // after its sync) does not hold up the next sync, or the next batch.
  void releaseSyncLock();

  // The mirror as messages name it: the file's path as given to open, or a
  // PostgreSQL URI with its password as ***.
  const std::string& path() const { return path_; }

 private:
  Mirror(std::string path, std::unique_ptr<Store> store, int lockFd);
  // Whether the mirror holds shares not stitched yet, or a stitch cut short.
  Result<bool> unstitched();
  // Records the log and the chain check at the first sync; the check to run.
  Result<Chain> recordLog(std::string_view logURL, const SyncOptions& options, bool& recordedBefore);
  Result<SyncReport> syncFrom(http::Client& client, std::string_view logURL, const SyncOptions& options,
                              PageSource& pages);
  std::string path_;
  std::unique_ptr<Store> store_;
  int lockFd_;  // holds the sync lock; -1 for a reader
};

}  // namespace tve::mirror
