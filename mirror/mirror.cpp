/*
 * Keeps a local copy of a paged log in SQLite or PostgreSQL and raises alarms when the log's
 * history changes. Mirror opens the store, ties it to one log URL and hands the work to Syncer,
 * which pages, checks, stores and indexes, or to ShareWorker, which fetches one range into pages
 * of its own. stitch runs the same Syncer over pages taken from such shares. Progress lives in
 * named settings written in the same transactions as the pages, so that an interrupted run can go
 * on from its last commit. lookup answers from the index and reads whole the pages beyond
 * indexed_through.
 */
#include "mirror/mirror.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "base/text.h"
#include "codec/quote.h"
#include "codec/utf8.h"
#include "json/escape.h"
#include "http/url.h"
#include "mirror/checks.h"
#include "mirror/nonce_index.h"
#include "mirror/page_source.h"
#include "mirror/pages_ahead.h"
#include "mirror/postgres_store.h"
#include "mirror/shards.h"
#include "mirror/sqlite_store.h"
#include "mirror/store.h"

namespace tve::mirror {

namespace {

std::string nowText() {
  codec::DateTime t;
  t.unixSeconds = static_cast<std::int64_t>(std::time(nullptr));
  return codec::formatRfc3339Seconds(t);
}

std::string_view chainName(Chain c) { return c == Chain::global ? "global" : "none"; }

// The descriptor that holds a mirror's sync lock. It is closed only after
// SQLite has closed the file: closing any descriptor of the file drops all of
// the process's POSIX locks on it, SQLite's own among them.
int lockMirror(const std::string& path, bool create, bool wait, Error& error) {
  // Only a sync or a share may create the file. O_CLOEXEC matters because a flock belongs to the
  // open file description: a program started by exec that inherited the descriptor would keep the
  // mirror locked.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
  if (fd < 0) {
    error = Error{cat("mirror ", path, ": ", std::strerror(errno))};
    return -1;
  }
  for (;;) {
    // A signal may interrupt a waiting flock, which is then simply tried again. Without waiting, a
    // lock held elsewhere gives EWOULDBLOCK, reported as Kind::busy so that a caller can tell it
    // from a real failure.
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return fd;
    if (errno == EINTR) continue;
    error = errno == EWOULDBLOCK ? Error{cat("mirror ", path, " is being synced by another process"), Error::Kind::busy}
                                 : Error{cat("mirror ", path, ": ", std::strerror(errno))};
    ::close(fd);  // never locked: SQLite has not opened the file through it yet
    return -1;
  }
}

// Absent text, text that does not start with a number and a number out of range all give the
// fallback, so each caller picks the value that suits it: lookup reads an absent end_cursor as 0,
// but an absent indexed_through as the last page.
std::int64_t toInt(const std::optional<std::string>& text, std::int64_t otherwise) {
  if (!text) return otherwise;
  std::int64_t v = 0;
  auto r = std::from_chars(text->data(), text->data() + text->size(), v);
  return r.ec == std::errc{} ? v : otherwise;
}

// Pages kept per commit: a crash loses at most this much work. A batch fits
// in the store's page cache (see sqlite_store.cpp), so that SQLite never
// writes into the file before the commit, which would lock readers out
// until then.
constexpr std::uint64_t batchPages = 16;
// The batch ends at 16 pages or 8 MiB of bodies, whichever comes first. The limit is tested after
// a page has been added, so a batch can exceed it by part of one page.
constexpr std::size_t batchBytes = std::size_t{8} << 20;

// Pages whose index refs are held before they are written. Each write of the
// index adds a row to nearly every bucket, touching the whole index: written
// once a commit batch, a long first sync rewrote the index thousands of
// times. The pages committed meanwhile are read whole by a lookup (see
// "indexed_through"), and the refs held stay a few MiB.
constexpr std::uint64_t indexPages = 512;

}  // namespace

// Replaces each invalid UTF-8 sequence by U+FFFD before quoting, so that bytes a log made up still
// give valid JSON. The replacement loses information: two texts that differ only in invalid bytes
// can look the same here, so compare the originals and not this output.
std::string jsonText(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const codec::Utf8Char c = codec::decodeUtf8(text, i);
    if (c.valid)
      valid.append(text.substr(i, c.length));
    else
      valid += "\uFFFD";
    i += c.length;
  }
  return json::quoteText(valid);
}

// Shorter than alarmEntryJson: it leaves out tenant_id and signature and writes created_at in
// whole seconds.
std::string entryJson(const translog::LogEntry& e) {
  return cat("{\"id\":", e.id, ",\"kind\":", jsonText(e.kind), ",\"subject_ref\":", jsonText(e.subjectRef),
             ",\"payload_hash\":", jsonText(e.payloadHash), ",\"this_entry_hash\":", jsonText(e.thisEntryHash),
             ",\"prev_entry_hash\":", jsonText(e.prevEntryHash), ",\"public_key_id\":", jsonText(e.publicKeyId),
             ",\"created_at\":", jsonText(codec::formatRfc3339Seconds(e.createdAt)), "}");
}

std::string alarmLine(const Alarm& a) {
  return cat("alarm ", a.id, ": ", a.check, ": entry ", a.entryID, " (page after ", a.cursor, "): ", a.detail);
}

// stored and seen already hold JSON objects and are inserted as they are; quoting them would turn
// them into strings. The other texts are quoted. An empty stored, seen, clearedAt or clearNote
// stands for "none" and is written as null.
std::string alarmJson(const Alarm& a) {
  auto jsonOrNull = [](const std::string& s) { return s.empty() ? std::string("null") : s; };
  auto textOrNull = [](const std::string& s) { return s.empty() ? std::string("null") : jsonText(s); };
  return cat("{\"id\":", a.id, ",\"check\":", jsonText(a.check), ",\"entry_id\":", a.entryID, ",\"cursor\":", a.cursor,
             ",\"stored\":", jsonOrNull(a.stored), ",\"seen\":", jsonOrNull(a.seen), ",\"detail\":", jsonText(a.detail),
             ",\"detected_at\":", jsonText(a.detectedAt), ",\"request\":", jsonText(a.request),
             ",\"cleared_at\":", textOrNull(a.clearedAt), ",\"note\":", textOrNull(a.clearNote), "}");
}

// lockFd is -1 when no file lock is held here: for a mirror opened to read, and for PostgreSQL,
// whose lock belongs to the store's connection.
Mirror::Mirror(std::string path, std::unique_ptr<Store> store, int lockFd)
    : path_(std::move(path)), store_(std::move(store)), lockFd_(lockFd) {}

// Members are destroyed only after this body has run, so the store is reset by hand to have it
// closed before the descriptor. The other order would break the rule given at lockMirror.
Mirror::~Mirror() {
  store_.reset();
  if (lockFd_ >= 0) ::close(lockFd_);
}

void Mirror::releaseSyncLock() {
  // Unlocked, not closed: closing a descriptor of the file would drop SQLite's
  // own locks on it too.
  if (lockFd_ >= 0) ::flock(lockFd_, LOCK_UN);
  store_->releaseSyncLock();
}

// Any access but read takes the sync lock, and only sync and share may create a mirror. Another
// writing access to a file that does not exist therefore fails in lockMirror instead of leaving an
// empty mirror behind.
Result<std::unique_ptr<Mirror>> Mirror::open(const std::string& path, Access access, bool waitForLock) {
  if (isPostgresURI(path)) {
    // This form, not the URI itself, goes into the messages here and becomes the Mirror's path_,
    // which later errors print.
    const std::string shown = shownPostgresURI(path);
    // libpq reads the URI as a C string: a NUL would cut it short.
    if (path.find('\0') != std::string::npos) return fail(cat("mirror ", codec::quote(shown), ": the URI holds a NUL"));
    // The lock is the server's, held by the store's own connection.
    auto store = openPostgresStore(path, shown,
                                   PostgresOpen{.write = access != Access::read,
                                                .create = access == Access::sync || access == Access::share,
                                                .lock = access != Access::read,
                                                .shared = access == Access::share,
                                                .waitForLock = waitForLock});
    if (!store) return std::unexpected(store.error());
    return std::unique_ptr<Mirror>(new Mirror(shown, std::move(*store), -1));
  }
  // A path with a NUL would name another file than the one reported.
  if (path.find('\0') != std::string::npos) return fail(cat("mirror ", codec::quote(path), ": the path holds a NUL"));
  if (path.empty()) return fail("mirror: the path is empty");
  int lockFd = -1;
  // The lock comes before the store is opened, so a busy mirror is reported before this process
  // opens it through SQLite.
  if (access != Access::read) {
    Error error;
    lockFd = lockMirror(path, access == Access::sync || access == Access::share, waitForLock, error);
    if (lockFd < 0) return std::unexpected(error);
  }
  auto store = openSqliteStore(path, access != Access::read);
  if (!store) {
    if (lockFd >= 0) ::close(lockFd);
    return std::unexpected(store.error());
  }
  return std::unique_ptr<Mirror>(new Mirror(path, std::move(*store), lockFd));
}

// ---- sync ------------------------------------------------------------------

namespace {

// A page that could not be read or parsed: the error, and the answer's
// status and Retry-After for a caller that tries again.
void pageFailed(SyncReport& report, Error error, const PageSource& pages) {
  report.pageError = std::move(error);
  report.failedStatus = pages.failedStatus();
  report.retryAfter = pages.failedRetryAfter();
}

// Records the alarms found at the page after cursor into raised (an open one
// seen again keeps its number).
Result<void> recordAlarms(Store& store, std::string_view logURL, const std::string& syncAt, std::vector<Alarm>& found,
                          std::int64_t cursor, std::vector<Alarm>& raised) {
  for (Alarm& a : found) {
    a.cursor = cursor;
    a.detectedAt = syncAt;
    // The request is kept in the store with the alarm, so the password is taken out before that.
    a.request = http::redactPassword(translog::pageURL(logURL, cursor));
    // A log that stays wrong would otherwise gain a new alarm at each sync. An open alarm that
    // matches is returned in its stored form, with its first number and time; if its row cannot be
    // found, the new one is inserted after all.
    auto open = store.findOpenAlarm(a);
    if (!open) return std::unexpected(open.error());
    if (*open) {
      auto old = store.alarm(**open);
      if (!old) return std::unexpected(old.error());
      if (*old) {
        raised.push_back(std::move(**old));
        continue;
      }
    }
    auto id = store.insertAlarm(a, syncAt);
    if (!id) return std::unexpected(id.error());
    a.id = *id;
    raised.push_back(std::move(a));
  }
  // Emptied so that the caller can go on using the same vector: sample takes a non-empty one as a
  // sign that the page just compared has failed.
  found.clear();
  return {};
}

// One sync's work, the store's transaction open between batches.
class Syncer {
 public:
  Syncer(Store& store, const std::string& path, http::Client& client, PageSource& pages, std::string_view logURL,
         Chain chain)
      : store_(store), path_(path), client_(client), pages_(pages), logURL_(logURL), chain_(chain) {}

  SyncReport report;
  // One time serves the whole sync: its pages, its alarms and the start in its record all carry
  // it.
  std::string syncAt = nowText();

  Result<void> run(const SyncOptions& options) {
    // page, sample and keys each expect a transaction to be open and leave one open when they
    // succeed; the commit in finish closes the last. An error returned from here means that the
    // mirror itself could not be read or written. A log that does not answer is put into the
    // report instead, and the sync still ends with a record.
    if (auto r = store_.begin(); !r) return r;
    if (auto r = page(options); !r) return abandon(r.error());
    // Looked at once more because the sample and the key listing make requests of their own. A
    // stopped sync still reaches finish, which records it and commits what was stored.
    if (options.stop && options.stop->load(std::memory_order_relaxed)) report.stopped = true;
    if (!report.stopped) {
      if (auto r = sample(options); !r) return abandon(r.error());
      if (auto r = keys(); !r) return abandon(r.error());
    }
    if (auto r = finish(); !r) return abandon(r.error());
    return {};
  }

 private:
  void failedAnswer() {
    report.failedStatus = client_.lastStatus();
    report.retryAfter = client_.retryAfter();
  }

  // Undoes only what came after the last commit. The refs held may belong to pages already
  // committed, and dropping them loses nothing: those pages lie beyond the stored indexed_through,
  // so the next sync reads them back and indexes them.
  Result<void> abandon(Error e) {
    index_.clear();
    store_.rollback();
    return std::unexpected(std::move(e));
  }

  // Writes the index rows held (all of them with indexAll, else once enough
  // pages wait) and commits; opens the next batch.
  Result<void> commitBatch(bool reopen, bool indexAll) {
    // The rows and indexed_through go into the same transaction, so the setting does not claim
    // pages whose refs were never written. Pages committed without a flush stay above it, and
    // lookup reads those whole.
    if (unindexedPages_ > 0 && (indexAll || unindexedPages_ >= indexPages)) {
      Error error;
      // The flush callback can only answer true or false, so the store's error is carried out
      // through the variable outside it.
      bool ok = index_.flush([&](std::uint32_t bucket, std::string_view refs) {
        auto r = addIndexRefs(store_, bucket, refs);
        if (!r) error = r.error();
        return bool(r);
      });
      if (!ok) return std::unexpected(error);
      if (auto r = store_.setSetting("indexed_through", std::to_string(storedThrough_)); !r) return r;
      indexedThrough_ = storedThrough_;
      unindexedPages_ = 0;
    }
    if (auto r = store_.commit(); !r) return r;
    // Only the batch counters start again at each commit; unindexedPages_ goes on counting over
    // several commits until the refs are flushed.
    batchPagesHeld_ = 0;
    batchBytesHeld_ = 0;
    if (reopen) return store_.begin();
    return {};
  }

  Result<void> record(std::vector<Alarm>& found, std::int64_t cursor) {
    return recordAlarms(store_, logURL_, syncAt, found, cursor, report.alarms);
  }

  // Adds the entries of view from index `from` on to the batch's index.
  void indexEntries(const translog::LogPage& view, std::size_t from, std::int64_t seq) {
    // A last page that has grown passes the number of entries it held before as `from`, since the
    // refs of those were added when they were first stored.
    for (std::size_t i = from; i < view.entries.size(); ++i) {
      const json::EncodedText& ref = view.entries[i].subjectRef;
      std::uint64_t h;
      if (ref.verbatim()) {
        h = nonceHash(ref.raw());
      } else {
        decoded_ = ref.decoded();
        h = nonceHash(decoded_);
      }
      // The index keeps a hash and a 32-bit page number, not the text. A match in it is therefore
      // only a hint, which lookup confirms against the entry.
      index_.add(h, static_cast<std::uint32_t>(seq));
    }
  }

  // A stored body parsed once before it was kept, so a failure to parse it now is blamed on the
  // mirror and ends the sync, unlike a bad answer from the log.
  Result<void> storedView(std::int64_t seq, std::string& body, translog::LogPage& view) {
    if (auto r = store_.pageBody(seq, body); !r) return r;
    if (auto r = translog::readLogPage(body.data(), body.size(), nullptr, view); !r) {
      return fail(cat("mirror ", path_, " is damaged: page ", seq, ": ", r.error().text));
    }
    return {};
  }

  // The paging: the last stored page again, then on to the end.
  Result<void> page(const SyncOptions& options) {
    auto last = store_.lastPage();
    if (!last) return std::unexpected(last.error());
    ChainState chain;
    chain.check = chain_ == Chain::global;
    auto accepted = store_.getSetting("chain_accepted");
    if (!accepted) return std::unexpected(accepted.error());
    // The setting is a list of ids separated by single spaces, as clearAlarms writes it: "12 40"
    // gives 12 and then 40. A word that is no number is passed over.
    for (std::string_view rest = accepted->value_or(""); !rest.empty();) {
      const std::size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
      std::int64_t id = 0;
      if (std::from_chars(word.data(), word.data() + word.size(), id).ec == std::errc{}) chain.accepted.push_back(id);
    }
    // The pages a sync cut short committed without indexing them: their
    // refs are held again, to be written with the next.
    const std::int64_t lastSeq = *last ? (*last)->seq : 0;
    auto through = store_.getSetting("indexed_through");
    if (!through) return std::unexpected(through.error());
    if (!*through) {
      // Written before the index was held back: all of it is indexed.
      if (auto r = store_.setSetting("indexed_through", std::to_string(lastSeq)); !r) return r;
    }
    // Capped at the last page, since no later page exists to be indexed. With 40 pages stored and
    // 32 indexed, the loop below reads pages 33 to 40 again and counts 8 pages as waiting for the
    // next flush.
    indexedThrough_ = std::min(toInt(*through, lastSeq), lastSeq);
    storedThrough_ = lastSeq;
    for (std::int64_t s = indexedThrough_ + 1; s <= lastSeq; ++s) {
      if (auto r = storedView(s, storedBody_, stored_); !r) return r;
      indexEntries(stored_, 0, s);
      ++unindexedPages_;
    }
    // The values for an empty mirror: the listing starts after cursor 0, and its first page gets
    // seq 1.
    std::int64_t cursor = 0, seq = 1, prevID = 0;
    bool again = false;
    // The last stored page is asked for with the same cursor as before and keeps its seq, so if it
    // has grown, the longer body is stored in its place and no new page is added.
    if (*last) {
      if (auto r = storedView((*last)->seq, storedBody_, stored_); !r) return r;
      cursor = (*last)->cursor;
      seq = (*last)->seq;
      again = true;
    }
    std::vector<Alarm> found;
    std::optional<std::string> endError;
    for (;;) {
      std::string_view body;
      auto fetched = pages_.fetch(cursor, view_, body);
      // Being stopped is no failure of the log, so no end_error is set for it; lookup would
      // otherwise give that error for nonces it did not find.
      if (!fetched && fetched.error().is(Error::Kind::stopped)) {
        report.stopped = true;
        break;
      }
      if (!fetched) {
        // The text is copied first because the next line moves the error into the report.
        endError = fetched.error().text;
        pageFailed(report, std::move(fetched.error()), pages_);
        break;
      }
      std::size_t fresh = 0;  // the index of the page's first new entry
      if (again) {
        // The stored last page, shown again: what it held is unchanged, and it may have grown.
        chain.setFrom(stored_);
        // An empty stored page has no last id, so new ids are measured against the cursor.
        prevID = stored_.entries.empty() ? cursor : stored_.entries.back().id;
        compareShown(stored_, view_, (*last)->lastID, /*isLast=*/true, found);
        // Entries from here on are growth. If the page has shrunk, this index lies beyond its end:
        // compareShown has then raised the alarms, and checkNew finds no new entry to look at.
        fresh = stored_.entries.size();
      } else if (view_.entries.empty()) {
        break;  // the end of the listing
      }
      // Runs for a page shown again as well, after compareShown: the growth is checked like any
      // new entry, and last_id must match the page as it is now.
      checkNew(view_, fresh, cursor, prevID, chain, found);
      if (!found.empty()) {
        // A log caught rewriting its history is not followed further.
        if (auto r = record(found, cursor); !r) return r;
        break;
      }
      // A last page shown again without growth is left alone, so a sync of an unchanged log writes
      // no page and no refs.
      if (!again || view_.entries.size() > fresh) {
        PageInfo info{.seq = seq,
                      .cursor = cursor,
                      .firstID = view_.entries.front().id,
                      .lastID = view_.lastId,
                      .entries = static_cast<std::int64_t>(view_.entries.size())};
        if (auto r = store_.putPage(info, body, syncAt); !r) return r;
        if (seq <= indexedThrough_) {
          // The indexed last page grew: until its new refs are written, a
          // lookup reads it whole.
          indexedThrough_ = seq - 1;
          if (auto r = store_.setSetting("indexed_through", std::to_string(indexedThrough_)); !r) return r;
        }
        indexEntries(view_, fresh, seq);
        storedThrough_ = seq;
        ++unindexedPages_;
        // Only the growth counts as new: a page that held 30 entries and now shows 50 adds 20, and
        // it is not counted as another stored page.
        report.newEntries += view_.entries.size() - fresh;
        if (!again) ++report.pagesStored;
        ++batchPagesHeld_;
        batchBytesHeld_ += body.size();
      }
      // Both have to move on before the next fetch, because checkNew compares the next page's
      // first entry with them.
      chain.setFrom(view_);
      prevID = view_.entries.empty() ? prevID : view_.entries.back().id;
      again = false;
      // After a page with entries the cursor moves to its last_id. A log that ends at id 3 is
      // asked again after 3, and the empty answer ends the loop above with the cursor at 3.
      if (view_.lastId == cursor || view_.entries.empty()) break;
      cursor = view_.lastId;
      ++seq;
      if (batchPagesHeld_ >= batchPages || batchBytesHeld_ >= batchBytes) {
        if (auto r = commitBatch(true, false); !r) return r;
        // Tested just after a commit, so that stopping here throws no work away.
        if (options.stop && options.stop->load(std::memory_order_relaxed)) {
          report.stopped = true;
          break;
        }
      }
    }
    pages_.finish();
    report.requests += pages_.requests();
    // The two settings belong together: while end_error stands, lookup ignores the pages at or
    // after end_cursor. They are written after each paging, since a paging without an error has to
    // remove the error of an earlier one.
    if (auto r = store_.setSetting("end_cursor", std::to_string(cursor)); !r) return r;
    if (auto r = store_.setSetting("end_error", endError); !r) return r;
    // The pages kept before the sample and the key listing are requested;
    // with nothing new, the sync's one commit at its end does.
    if (batchPagesHeld_ == 0 && unindexedPages_ == 0) return {};
    return commitBatch(true, true);
  }

  // The rotating sample (or, auditing, every page) requested again.
  Result<void> sample(const SyncOptions& options) {
    auto last = store_.lastPage();
    if (!last) return std::unexpected(last.error());
    if (!*last) return {};
    // The last page is left out because the paging has just compared it, and because it alone may
    // grow.
    const std::int64_t older = (*last)->seq - 1;  // pages 1..older may be sampled
    if (older <= 0) return {};
    // With fewer older pages than the sample asks for, each is requested once: a sample of 5 over
    // 3 older pages takes 3.
    std::int64_t count = options.audit ? older : std::min<std::int64_t>(options.samplePages, older);
    auto next = store_.getSetting("sample_next");
    if (!next) return std::unexpected(next.error());
    // The position is kept between syncs so that the older pages all get their turn. With 10 of
    // them, a sample of 4 and a position of 9, the pages are 9, 10, 1 and 2, and 3 is saved for
    // the next sync. An audit starts at page 1.
    std::int64_t seq = toInt(*next, 1);
    if (options.audit || seq < 1 || seq > older) seq = 1;
    std::vector<Alarm> found;
    for (std::int64_t n = 0; n < count; ++n) {
      auto info = store_.pageFrom(seq);
      if (!info) return std::unexpected(info.error());
      // pageFrom finds the first page at or after seq. If there is none, or just the last page,
      // the round starts again at page 1.
      if (!*info || (*info)->seq > older) {
        seq = 1;
        info = store_.pageFrom(seq);
        if (!info) return std::unexpected(info.error());
        if (!*info) break;
      }
      if (auto r = storedView((*info)->seq, storedBody_, stored_); !r) return r;
      auto fetched = translog::fetchLogPage(client_, logURL_, (*info)->cursor, view_, nullptr);
      ++report.requests;
      if (!fetched) {
        // A failed request ends the sample but not the sync. seq has not moved on, so the next
        // sync starts with this page.
        report.sampleError = Error{cat("page after ", (*info)->cursor, " requested again: ", fetched.error().text)};
        failedAnswer();
        break;
      }
      // Unlike in the paging, an alarm does not end the loop: the other pages chosen are still
      // compared, which shows how far a rewrite reaches.
      compareShown(stored_, view_, (*info)->lastID, /*isLast=*/false, found);
      if (!found.empty()) {
        if (auto r = record(found, (*info)->cursor); !r) return r;
      }
      seq = (*info)->seq + 1;
      if (seq > older) seq = 1;
    }
    return store_.setSetting("sample_next", std::to_string(seq));
  }

  // A listing that fails does not fail the sync. Its error is stored instead of a body, and each
  // outcome removes the setting of the other, so keyListing can repeat what the log last answered.
  Result<void> keys() {
    auto listing = translog::fetchKeyListing(client_, logURL_);
    if (auto r = store_.setSetting("keys_at", nowText()); !r) return r;
    if (listing) {
      // This is the body of the client's latest request, so no other request may come between the
      // fetch and this line.
      auto body = client_.body().whole();
      if (auto r = store_.setSetting("keys_body", *body, /*blob=*/true); !r) return r;
      return store_.setSetting("keys_error", std::nullopt);
    }
    if (auto r = store_.setSetting("keys_body", std::nullopt); !r) return r;
    return store_.setSetting("keys_error", listing.error().text);
  }

  Result<void> finish() {
    SyncRecord rec{.startedAt = syncAt,
                   .endedAt = nowText(),
                   .requests = report.requests,
                   .pagesStored = report.pagesStored,
                   .newEntries = report.newEntries,
                   .outcome = {}};
    // The first that applies wins: a sync with both an alarm and a failed sample is recorded as
    // "alarm", and one that was stopped as "stopped" whatever else it found.
    rec.outcome = report.stopped ? std::string("stopped")
                  : report.pageError ? cat("error: ", report.pageError->text)
                  : !report.alarms.empty() ? std::string("alarm")
                  : report.sampleError ? cat("error: ", report.sampleError->text)
                                       : std::string("ok");
    if (auto r = store_.insertSync(rec); !r) return r;
    if (auto r = store_.setSetting("last_sync_at", rec.endedAt); !r) return r;
    auto last = store_.lastPage();
    if (!last) return std::unexpected(last.error());
    report.lastID = *last ? (*last)->lastID : 0;
    // Nothing is reopened, and all refs still held are written, so a sync that gets here leaves no
    // page outside the index.
    return commitBatch(false, true);
  }

  Store& store_;
  const std::string& path_;
  http::Client& client_;
  PageSource& pages_;
  std::string_view logURL_;
  Chain chain_;
  // Outlives the single commits: refs gather here until commitBatch flushes them or abandon drops
  // them.
  IndexBatch index_;
  std::int64_t indexedThrough_ = 0;  // the pages up to this seq are in the index
  std::int64_t storedThrough_ = 0;   // the last page stored
  std::uint64_t unindexedPages_ = 0; // pages whose refs index_ holds
  std::uint64_t batchPagesHeld_ = 0;
  std::size_t batchBytesHeld_ = 0;
  // view_ takes the log's answers and stored_ the mirror's copy. Both are filled anew for each
  // page, by the paging first and then by the sample.
  translog::LogPage view_, stored_;
  std::string storedBody_, decoded_;
};

// One share's paging into its own pages, checked within the share as the
// sync checks (the chain from the share's own first entry on).
class ShareWorker {
 public:
  ShareWorker(Store& store, const std::string& path, PageSource& pages, std::string_view logURL, Chain chain)
      : store_(store), path_(path), pages_(pages), logURL_(logURL), chain_(chain) {}

  ShareReport report;
  std::string syncAt = nowText();

  // Taken by value: page sets done on this copy, and only putShare makes that last. The commit
  // also follows a failed request or an alarm, so the pages accepted before it are kept.
  Result<void> run(ShareInfo share) {
    report.first = share.firstCursor;
    report.end = share.end;
    if (auto r = store_.begin(); !r) return r;
    if (auto r = page(share); !r) {
      store_.rollback();
      return r;
    }
    if (auto r = store_.commit(); !r) return r;
    // Includes the requests made to find the share's range, because syncShare uses the same page
    // source for both.
    report.sync.requests = pages_.requests();
    return {};
  }

 private:
  // Pages are stored whole, so a share may run past its end and overlap the next one: with an end
  // of 1000, a last_id of 1000 or of 1040 both finish it. A last_id that has not moved beyond the
  // cursor finishes it as well, since the same page would be requested without end.
  bool ends(const ShareInfo& share, std::int64_t cursor, std::int64_t lastID) const {
    return lastID == cursor || (share.end && lastID >= *share.end);
  }

  Result<void> page(ShareInfo& share) {
    auto held = store_.sharePages(share);
    if (!held) return std::unexpected(held.error());
    // The chain starts without a hash, so the link from the share before to this share's first
    // entry is not checked here. It is checked when the stitch takes the pages through Syncer.
    std::int64_t cursor = share.firstCursor, seq = 1, prevID = share.firstCursor;
    ChainState chain;
    chain.check = chain_ == Chain::global;
    if (!held->empty()) {
      // Taken up again after the last page kept.
      const PageInfo& last = held->back();
      if (auto r = store_.sharePageBody(share, last.seq, body_); !r) return r;
      if (auto r = translog::readLogPage(body_.data(), body_.size(), nullptr, view_); !r) {
        return fail(cat("mirror ", path_, " is damaged: page ", last.seq, " of the share after ", share.firstCursor,
                        ": ", r.error().text));
      }
      chain.setFrom(view_);
      prevID = view_.entries.empty() ? last.cursor : view_.entries.back().id;
      report.sync.lastID = last.lastID;
      // The end is tested for the page already kept too, so that a share which has reached it
      // makes no further request.
      if (ends(share, last.cursor, last.lastID)) share.done = true;
      cursor = last.lastID;
      seq = last.seq + 1;
    }
    std::vector<Alarm> found;
    std::uint64_t batch = 0;
    std::size_t bytes = 0;
    while (!share.done) {
      std::string_view body;
      auto fetched = pages_.fetch(cursor, view_, body);
      if (!fetched) {
        // The share stays unfinished but is no failure of the mirror: the next run takes it up
        // after the last page kept.
        pageFailed(report.sync, std::move(fetched.error()), pages_);
        break;
      }
      if (view_.entries.empty()) {
        share.done = true;  // the end of the listing
        break;
      }
      checkNew(view_, 0, cursor, prevID, chain, found);
      if (!found.empty()) {
        // As the sync: a log caught rewriting its history is not followed further.
        if (auto r = recordAlarms(store_, logURL_, syncAt, found, cursor, report.sync.alarms); !r) return r;
        break;
      }
      PageInfo info{.seq = seq,
                    .cursor = cursor,
                    .firstID = view_.entries.front().id,
                    .lastID = view_.lastId,
                    .entries = static_cast<std::int64_t>(view_.entries.size())};
      if (auto r = store_.putSharePage(share, info, body, syncAt); !r) return r;
      ++report.sync.pagesStored;
      report.sync.newEntries += view_.entries.size();
      report.sync.lastID = view_.lastId;
      chain.setFrom(view_);
      prevID = view_.entries.back().id;
      if (ends(share, cursor, view_.lastId)) {
        share.done = true;
        break;
      }
      cursor = view_.lastId;
      ++seq;
      bytes += body.size();
      // The page count is raised within the test and has to stay its first operand, or a batch
      // ended by its size would leave the page uncounted.
      if (++batch >= batchPages || bytes >= batchBytes) {
        if (auto r = store_.commit(); !r) return r;
        if (auto r = store_.begin(); !r) return r;
        batch = 0;
        bytes = 0;
      }
    }
    report.done = share.done;
    // An unfinished share needs no update, because its stored pages already tell where to take it
    // up.
    if (share.done) {
      if (auto r = store_.putShare(share); !r) return std::unexpected(r.error());
    }
    return {};
  }

  Store& store_;
  const std::string& path_;
  PageSource& pages_;
  std::string_view logURL_;
  Chain chain_;
  translog::LogPage view_;
  std::string body_;
};

// A log's URL as the mirror records and compares it: as the requests use it,
// without a trailing "/", and with any password as ***.
std::string recordedForm(std::string_view logURL) {
  while (!logURL.empty() && logURL.back() == '/') logURL.remove_suffix(1);
  // With the password masked, URLs that differ in nothing but the password compare as equal, so a
  // new password does not turn the mirror away from its log.
  return http::redactPassword(logURL);
}

}  // namespace

Result<void> Mirror::requireLog(std::string_view logURL) {
  auto recorded = store_->getSetting("log_url");
  if (!recorded) return std::unexpected(recorded.error());
  const std::string asked = recordedForm(logURL);
  // A mirror that has no log recorded accepts any URL; recordLog then ties it to the one given.
  if (*recorded && **recorded != asked) return fail(cat("mirror ", path_, " mirrors ", **recorded, ", not ", asked));
  return {};
}

Result<Chain> Mirror::recordLog(std::string_view logURL, const SyncOptions& options, bool& recordedBefore) {
  if (auto r = requireLog(logURL); !r) return std::unexpected(r.error());
  const std::string shownURL = recordedForm(logURL);
  auto recorded = store_->getSetting("log_url");
  if (!recorded) return std::unexpected(recorded.error());
  auto chain = store_->getSetting("chain");
  if (!chain) return std::unexpected(chain.error());
  if (*chain && options.chain && **chain != chainName(*options.chain)) {
    return fail(cat("mirror ", path_, " checks -chain ", **chain, ", not -chain ", chainName(*options.chain)));
  }
  // The option decides first, then a recorded "none", and otherwise the chain is checked as
  // global. A differing option and record have already been refused above, so the rule cannot
  // change within one mirror.
  const Chain checked = options.chain ? *options.chain : *chain && **chain == chainName(Chain::none) ? Chain::none
                                                                                                       : Chain::global;
  // An audit reads every page: the file itself is checked first, so that a
  // damaged mirror is reported before anything is written to it.
  if (options.audit) {
    if (auto r = store_->checkIntegrity(); !r) return std::unexpected(r.error());
  }
  // Tells syncFrom whether the URL was there before this call, which decides whether a sync
  // without pages may take it away again.
  recordedBefore = bool(*recorded);
  if (!*recorded) {
    if (auto r = store_->begin(); !r) return std::unexpected(r.error());
    // Called on the spot, so that one rollback below serves whichever step fails.
    auto set = [&]() -> Result<void> {
      if (auto r = store_->setSetting("log_url", shownURL); !r) return r;
      if (auto r = store_->setSetting("chain", chainName(checked)); !r) return r;
      if (auto r = store_->setSetting("created_at", nowText()); !r) return r;
      return store_->commit();
    }();
    if (!set) {
      store_->rollback();
      return std::unexpected(set.error());
    }
  }
  return checked;
}

Result<SyncReport> Mirror::sync(http::Client& client, std::string_view logURL, const SyncOptions& options) {
  if (auto r = requireComplete(); !r) return std::unexpected(r.error());
  std::unique_ptr<PageSource> pages;
  // Fetching ahead needs more than one fetcher and a way to make clients for them. The caller's
  // own client is used for the sample and the key listing in either case.
  if (options.fetchers > 1 && options.newClient)
    pages = std::make_unique<PagesAhead>(options.fetchers, options.newClient, logURL, options.stop);
  else
    pages = std::make_unique<SequentialPages>(client, logURL);
  return syncFrom(client, logURL, options, *pages);
}

// stitch enters here with its own page source, past the requireComplete in sync, which would
// refuse the mirror that stitch has just marked.
Result<SyncReport> Mirror::syncFrom(http::Client& client, std::string_view logURL, const SyncOptions& options,
                                    PageSource& pages) {
  bool recordedBefore = false;
  auto checked = recordLog(logURL, options, recordedBefore);
  if (!checked) return std::unexpected(checked.error());
  Syncer syncer(*store_, path_, client, pages, logURL, *checked);
  if (auto r = syncer.run(options); !r) return std::unexpected(r.error());
  if (!recordedBefore) {
    // A first sync that stored no page (a mistyped URL, a service that is
    // down) does not tie the file to that URL: the next sync may name another.
    auto last = store_->lastPage();
    if (!last) return std::unexpected(last.error());
    if (!*last) {
      if (auto r = store_->begin(); !r) return std::unexpected(r.error());
      auto unset = [&]() -> Result<void> {
        // created_at may stay: without a log_url, the next recordLog writes it anew.
        if (auto r = store_->setSetting("log_url", std::nullopt); !r) return r;
        if (auto r = store_->setSetting("chain", std::nullopt); !r) return r;
        return store_->commit();
      }();
      if (!unset) {
        store_->rollback();
        return std::unexpected(unset.error());
      }
    }
  }
  return std::move(syncer.report);
}

Result<bool> Mirror::unstitched() {
  auto shares = store_->shares();
  if (!shares) return std::unexpected(shares.error());
  auto marked = store_->getSetting("unstitched");
  if (!marked) return std::unexpected(marked.error());
  // Either sign is enough. The mark is needed for a stitch whose shares lie in other files, where
  // this mirror has no shares of its own to show that it is unfinished.
  return !shares->empty() || marked->has_value();
}

Result<void> Mirror::requireComplete() {
  auto open = unstitched();
  if (!open) return std::unexpected(open.error());
  if (*open) {
    return fail(cat("mirror ", path_, " is not complete: its shares are not stitched yet (run tavrel-log-mirror stitch)"));
  }
  return {};
}

Result<ShareReport> Mirror::syncShare(http::Client& client, std::string_view logURL, const ShareRequest& request,
                                      const SyncOptions& options) {
  // The lock on the label comes first, ahead of reading the shares and of choosing a range for
  // this one.
  if (auto r = store_->lockShare(request.label); !r) return std::unexpected(r.error());
  if (auto r = requireLog(logURL); !r) return std::unexpected(r.error());
  auto last = store_->lastPage();
  if (!last) return std::unexpected(last.error());
  auto unstitched = store_->getSetting("unstitched");
  if (!unstitched) return std::unexpected(unstitched.error());
  // Shares are kept apart from the synced pages and joined to them by stitch alone, so a mirror
  // with pages, or one in the middle of a stitch, takes no share.
  if (*last || *unstitched) {
    return fail(cat("mirror ", path_,
                    " holds synced pages: a share goes into a new mirror (a file of its own, or the database the "
                    "workers share)"));
  }
  bool recordedBefore = false;
  auto checked = recordLog(logURL, options, recordedBefore);
  if (!checked) return std::unexpected(checked.error());
  auto shares = store_->shares();
  if (!shares) return std::unexpected(shares.error());
  SequentialPages pages(client, logURL);
  auto taken = std::find_if(shares->begin(), shares->end(),
                            [&](const ShareInfo& s) { return s.request == request.label; });
  ShareInfo share;
  if (taken != shares->end()) {
    // A worker started again goes on with the share it took, whatever the
    // log's end is now.
    share = *taken;
  } else {
    share.request = request.label;
    share.firstCursor = request.first;
    share.end = request.last;
    if (request.count > 0) {
      auto extent = probeLog(pages);
      // The log did not answer, so no range is known. The caller gets a report with the error, and
      // no share is stored, so the next attempt probes again.
      if (!extent) {
        ShareReport report;
        report.sync.requests = pages.requests();
        pageFailed(report.sync, std::move(extent.error()), pages);
        return report;
      }
      // Each share ends where the next one starts, which leaves no gap. Of 4 shares, index 1 runs
      // from start 1 to start 2, while index 3 has no end and follows the log to the end of its
      // listing.
      share.firstCursor = shareStart(*extent, request.index, request.count);
      share.end = std::nullopt;
      if (request.index + 1 < request.count) share.end = shareStart(*extent, request.index + 1, request.count);
    }
    // The share is committed before its first page is requested, so that a worker started again
    // finds the range under its label. A failed commit is folded into id, so one test below covers
    // both steps.
    if (auto r = store_->begin(); !r) return std::unexpected(r.error());
    // An empty range (a log shorter than its shares) holds nothing.
    share.done = share.end && *share.end <= share.firstCursor;
    auto id = store_->putShare(share);
    if (id) {
      if (auto r = store_->commit(); !r) id = std::unexpected(r.error());
    } else {
      store_->rollback();
    }
    if (!id) return std::unexpected(id.error());
    share.id = *id;
  }
  ShareWorker worker(*store_, path_, pages, logURL, *checked);
  if (auto r = worker.run(share); !r) return std::unexpected(r.error());
  return std::move(worker.report);
}

Result<StitchReport> Mirror::stitch(http::Client& client, std::string_view logURL,
                                    std::span<const std::string> shareFiles, const SyncOptions& options) {
  if (auto r = requireLog(logURL); !r) return std::unexpected(r.error());
  SyncOptions checked = options;
  auto own = store_->getSetting("chain");
  if (!own) return std::unexpected(own.error());
  std::vector<std::unique_ptr<Mirror>> files;
  for (const std::string& file : shareFiles) {
    if (file == path_) continue;  // its shares are taken below
    auto m = Mirror::open(file, Access::read);
    if (!m) return std::unexpected(m.error());
    if (auto r = (*m)->requireLog(logURL); !r) return std::unexpected(r.error());
    auto chain = (*m)->store_->getSetting("chain");
    if (!chain) return std::unexpected(chain.error());
    // The shares were checked as the stitch will check: with one chain rule.
    if (*chain) {
      const Chain c = **chain == chainName(Chain::none) ? Chain::none : Chain::global;
      // With no rule given or recorded, the first file that has one sets it for the rest: files
      // checked with "none" and then "global" make the second one fail here.
      if (!checked.chain && !*own) checked.chain = c;
      const std::string_view want = checked.chain ? chainName(*checked.chain) : std::string_view(own->value_or("global"));
      if (chainName(c) != want) return fail(cat("mirror ", file, " checks -chain ", chainName(c), ", not -chain ", want));
    }
    files.push_back(std::move(*m));
  }
  // Marked first: a stitch cut short leaves a mirror that is not complete.
  if (auto r = store_->begin(); !r) return std::unexpected(r.error());
  if (auto r = store_->setSetting("unstitched", "1"); !r) {
    store_->rollback();
    return std::unexpected(r.error());
  }
  if (auto r = store_->commit(); !r) return std::unexpected(r.error());
  SequentialPages log(client, logURL);
  SharePages pages(log);
  if (auto r = pages.add(*store_); !r) return std::unexpected(r.error());
  for (auto& f : files) {
    if (auto r = pages.add(*f->store_); !r) return std::unexpected(r.error());
  }
  // The shares' pages take the normal route: they are checked, stored and indexed as if the log
  // had just sent them, with the links between shares included.
  auto synced = syncFrom(client, logURL, checked, pages);
  if (!synced) return std::unexpected(synced.error());
  StitchReport report;
  report.sync = std::move(*synced);
  report.unmet = pages.unmet();
  // A failed sample does not count against the stitch, since it concerns pages already stored. A
  // page error, an alarm or a stop does, and the shares and the mark then stay for another
  // attempt.
  report.complete = !report.sync.pageError && report.sync.alarms.empty() && !report.sync.stopped;
  if (report.complete) {
    if (auto r = store_->begin(); !r) return std::unexpected(r.error());
    auto done = [&]() -> Result<void> {
      // Removed together with the mark, because either of them left behind would keep the mirror
      // incomplete.
      if (auto r = store_->deleteShares(); !r) return r;
      if (auto r = store_->setSetting("unstitched", std::nullopt); !r) return r;
      return store_->commit();
    }();
    if (!done) {
      store_->rollback();
      return std::unexpected(done.error());
    }
  }
  return report;
}

// ---- reading ---------------------------------------------------------------

namespace {

// Ends the store's read transaction however the lookup ends.
class ReadTransaction {
 public:
  // Create it only after beginRead has succeeded, as the destructor ends the read without asking.
  // Copies are ruled out so that this happens once.
  explicit ReadTransaction(Store& store) : store_(store) {}
  ~ReadTransaction() { store_.endRead(); }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Store& store_;
};

}  // namespace

// The outer Result fails when the mirror cannot be read; the inner ones hold the answer for each
// nonce, in the order asked, with repeated nonces answered each time. onFound is called earlier
// than that, as pages are read, so its calls come in page order and while the read transaction is
// open.
Result<std::vector<Result<translog::LogEntry>>> Mirror::lookup(std::span<const std::string> nonces,
                                                               const FoundEntry& onFound) {
  // One state of the mirror for the whole lookup, even while a sync commits.
  if (auto r = store_->beginRead(); !r) return std::unexpected(r.error());
  ReadTransaction reading(*store_);
  auto endError = store_->getSetting("end_error");
  if (!endError) return std::unexpected(endError.error());
  auto endCursorText = store_->getSetting("end_cursor");
  if (!endCursorText) return std::unexpected(endCursorText.error());
  const std::int64_t endCursor = toInt(*endCursorText, 0);
  auto last = store_->lastPage();
  if (!last) return std::unexpected(last.error());
  const std::int64_t lastSeq = *last ? (*last)->seq : 0;
  // The pages after indexed_through (a sync under way, or one cut short) are
  // not in the index yet: each is read whole.
  auto through = store_->getSetting("indexed_through");
  if (!through) return std::unexpected(through.error());
  const std::int64_t indexedThrough = std::min(toInt(*through, lastSeq), lastSeq);

  // The nonces by bucket, so that each bucket's rows are read once.
  struct Sought {
    std::uint32_t bucket, tag;
    std::size_t nonce;
  };
  std::vector<Sought> sought;
  sought.reserve(nonces.size());
  for (std::size_t i = 0; i < nonces.size(); ++i) {
    const std::uint64_t h = nonceHash(nonces[i]);
    sought.push_back(Sought{indexBucket(h), indexTag(h), i});
  }
  // Sorting brings equal buckets together, which the next loop relies on to find the group from k
  // to end.
  std::sort(sought.begin(), sought.end(), [](const Sought& a, const Sought& b) { return a.bucket < b.bucket; });

  // (seq, nonce index) of every candidate page, then one pass in seq order.
  std::vector<std::pair<std::uint32_t, std::size_t>> candidates;
  std::vector<std::uint32_t> seqs;
  for (std::size_t k = 0; k < sought.size();) {
    std::size_t end = k;
    while (end < sought.size() && sought[end].bucket == sought[k].bucket) ++end;
    auto rows = store_->indexRows(sought[k].bucket, [&](std::string_view refs) {
      for (std::size_t j = k; j < end; ++j) {
        seqs.clear();
        // A tag is just part of a hash, so other nonces can share it, and a page named here need
        // not hold the nonce.
        matchingSeqs(refs, sought[j].tag, seqs);
        for (std::uint32_t s : seqs) candidates.emplace_back(s, sought[j].nonce);
      }
    });
    if (!rows) return std::unexpected(rows.error());
    k = end;
  }
  // Pairs sort by page first, so each page's candidates stand together and the earliest page is
  // read first. Duplicates arise when a page has several refs with the same tag.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::vector<std::optional<translog::LogEntry>> found(nonces.size());
  std::string body;
  translog::LogPage view;
  // The page of seq read into view; false: not there (the index outlives an
  // accepted rewrite), or at or after the page whose request failed (the
  // live lookup never got there).
  auto readPage = [&](std::int64_t seq) -> Result<bool> {
    auto cursor = store_->pageWithBody(seq, body);
    if (!cursor) return std::unexpected(cursor.error());
    // With an end_error and an end_cursor of 500, the page after 400 is used and the page after
    // 500 is not.
    if (!*cursor || (*endError && **cursor >= endCursor)) return false;
    if (auto r = translog::readLogPage(body.data(), body.size(), nullptr, view); !r) {
      return fail(cat("mirror ", path_, " is damaged: page ", seq, ": ", r.error().text));
    }
    return true;
  };
  for (std::size_t k = 0; k < candidates.size();) {
    const std::uint32_t seq = candidates[k].first;
    std::size_t end = k;
    bool wanted = false;
    while (end < candidates.size() && candidates[end].first == seq) wanted |= !found[candidates[end++].second];
    // A page whose nonces have all been found is not read. One beyond indexedThrough can still
    // have refs here, if it was indexed before it grew; it is left to the pass below, which reads
    // it whole.
    if (wanted && seq <= indexedThrough) {
      auto read = readPage(seq);
      if (!read) return std::unexpected(read.error());
      if (*read) {
        for (const auto& e : view.entries) {
          for (std::size_t c = k; c < end; ++c) {
            auto& slot = found[candidates[c].second];
            // The text decides, not the tag. A slot already filled is kept, so the first entry in
            // page order wins when a nonce appears more than once.
            if (slot || !e.subjectRef.equals(nonces[candidates[c].second])) continue;
            slot = translog::decodeEntry(e);
            if (onFound) onFound(candidates[c].second, *slot);
          }
        }
      }
    }
    k = end;
  }
  if (indexedThrough < lastSeq) {
    // The pages not indexed yet, after every indexed one: each entry against
    // the nonces still sought, by their text.
    std::unordered_map<std::string_view, std::vector<std::size_t>> unfound;
    for (std::size_t i = 0; i < nonces.size(); ++i) {
      if (!found[i]) unfound[nonces[i]].push_back(i);
    }
    std::string decoded;
    for (std::int64_t seq = indexedThrough + 1; seq <= lastSeq && !unfound.empty(); ++seq) {
      auto read = readPage(seq);
      if (!read) return std::unexpected(read.error());
      if (!*read) continue;
      for (const auto& e : view.entries) {
        // The decoded text is kept in a variable outside the loop, because the view has to stay
        // valid for the search below.
        const std::string_view text =
            e.subjectRef.verbatim() ? e.subjectRef.raw() : std::string_view(decoded = e.subjectRef.decoded());
        auto it = unfound.find(text);
        if (it == unfound.end()) continue;
        const translog::LogEntry entry = translog::decodeEntry(e);
        for (std::size_t i : it->second) {
          found[i] = entry;
          if (onFound) onFound(i, entry);
        }
        // Removing the nonce keeps the first entry as the answer, as in the indexed pages, and
        // lets the loop end once nothing is sought.
        unfound.erase(it);
      }
    }
  }
  std::vector<Result<translog::LogEntry>> out;
  out.reserve(nonces.size());
  // While an end_error stands, a nonce that was not found may lie in the part of the log never
  // reached. It therefore gets that error, and "not found" is said only when the paging ended
  // without one.
  for (std::size_t i = 0; i < nonces.size(); ++i) {
    if (found[i])
      out.emplace_back(std::move(*found[i]));
    else if (*endError)
      out.emplace_back(std::unexpected(Error{**endError}));
    else
      out.emplace_back(std::unexpected(translog::nonceNotFound(nonces[i])));
  }
  return out;
}

// The inner Result is what the log's own listing gave at the last sync, its error included. The
// outer one fails when the store cannot be read or no sync has stored either outcome.
Result<Result<translog::KeyListing>> Mirror::keyListing() {
  auto body = store_->getSetting("keys_body");
  if (!body) return std::unexpected(body.error());
  if (*body) return translog::readKeyListing(**body);
  auto error = store_->getSetting("keys_error");
  if (!error) return std::unexpected(error.error());
  if (*error) return Result<translog::KeyListing>(std::unexpected(Error{**error}));
  return fail(cat("mirror ", path_, " holds no key listing: it has never been synced"));
}

Result<MirrorState> Mirror::state() {
  MirrorState st;
  auto get = [&](std::string_view name) { return store_->getSetting(name); };
  auto url = get("log_url");
  if (!url) return std::unexpected(url.error());
  st.logURL = url->value_or("");
  auto chain = get("chain");
  if (!chain) return std::unexpected(chain.error());
  // An unrecorded rule counts as global, which is also what recordLog would choose.
  st.chain = chain->value_or("global") == "none" ? Chain::none : Chain::global;
  auto totals = store_->pageTotals();
  if (!totals) return std::unexpected(totals.error());
  st.pages = totals->first;
  st.entries = totals->second;
  auto last = store_->lastPage();
  if (!last) return std::unexpected(last.error());
  st.lastID = *last ? (*last)->lastID : 0;
  auto synced = get("last_sync_at");
  if (!synced) return std::unexpected(synced.error());
  st.lastSyncAt = synced->value_or("");
  auto endError = get("end_error");
  if (!endError) return std::unexpected(endError.error());
  st.endError = *endError;
  auto open = store_->openAlarmCount();
  if (!open) return std::unexpected(open.error());
  st.openAlarms = *open;
  auto unstitchedNow = unstitched();
  if (!unstitchedNow) return std::unexpected(unstitchedNow.error());
  st.unstitched = *unstitchedNow;
  return st;
}

Result<std::vector<Alarm>> Mirror::alarms(bool includeCleared) { return store_->listAlarms(includeCleared); }

Result<std::vector<Alarm>> Mirror::clearAlarms(std::span<const std::int64_t> ids, std::string_view note, bool accept) {
  if (note.empty()) return fail("clearing alarms needs a note");
  if (ids.empty()) return fail("no alarm named to clear");
  std::vector<Alarm> cleared;
  // Every id is looked up before anything is written, so one unknown or already cleared alarm
  // leaves them all open. An id given twice is taken once.
  for (std::int64_t id : ids) {
    auto a = store_->alarm(id);
    if (!a) return std::unexpected(a.error());
    if (!*a) return fail(cat("mirror ", path_, " holds no alarm ", id));
    if (!(*a)->clearedAt.empty()) return fail(cat("alarm ", id, " was cleared already"));
    if (std::none_of(cleared.begin(), cleared.end(), [&](const Alarm& c) { return c.id == id; }))
      cleared.push_back(std::move(**a));
  }
  const std::string at = nowText();
  auto work = [&]() -> Result<void> {
    for (Alarm& a : cleared) {
      if (auto r = store_->clearAlarm(a.id, at, note); !r) return r;
      a.clearedAt = at;
      a.clearNote = std::string(note);
    }
    // Without accept the alarms are just marked as cleared: the stored pages stay, and a
    // difference that is still there raises a new alarm when it is compared again.
    if (!accept) return {};
    // A broken chain accepted: the chain starts again at that entry.
    std::string restarts;
    // Each id is added with a space before it: "7" and " 9 12" make "7 9 12". With no earlier list
    // the text starts with a space, which is cut off below. Only "chain" alarms count here.
    for (const Alarm& a : cleared) {
      if (a.check == "chain") restarts += cat(" ", a.entryID);
    }
    if (!restarts.empty()) {
      auto old = store_->getSetting("chain_accepted");
      if (!old) return std::unexpected(old.error());
      std::string all = old->value_or("") + restarts;
      if (all.front() == ' ') all.erase(0, 1);
      if (auto r = store_->setSetting("chain_accepted", all); !r) return r;
    }
    // The earliest page among the alarms decides, since every page after it is dropped too. For
    // pages after 0, 100 and 200 and an alarm at 100, pages 2 and 3 go, and the next sync fetches
    // the log from there as it is now.
    std::int64_t cursor = cleared.front().cursor;
    for (const Alarm& a : cleared) cursor = std::min(cursor, a.cursor);
    // The first stored page at or after the alarm's page, and all after it.
    std::int64_t from = 0;
    for (std::int64_t seq = 1;;) {
      auto info = store_->pageFrom(seq);
      if (!info) return std::unexpected(info.error());
      if (!*info) break;
      if ((*info)->cursor >= cursor) {
        from = (*info)->seq;
        break;
      }
      seq = (*info)->seq + 1;
    }
    // An alarm on a new page kept that page from being stored, so there may be nothing to drop.
    if (from == 0) return {};
    if (auto r = store_->deletePagesFrom(from); !r) return r;
    auto through = store_->getSetting("indexed_through");
    if (!through) return std::unexpected(through.error());
    // Lowered so that it does not cover the dropped numbers: the next sync gives them to other
    // pages, which are not indexed until their refs are written.
    if (*through && toInt(*through, 0) >= from) {
      if (auto r = store_->setSetting("indexed_through", std::to_string(from - 1)); !r) return r;
    }
    // The dropped pages' refs go as well, or they would point at the pages that take over those
    // numbers. A bucket whose size is unchanged held none of them and is passed over.
    auto r = store_->rewriteIndex([&](std::uint32_t, std::string_view refs) -> std::optional<std::string> {
      std::string kept = refsBefore(refs, static_cast<std::uint32_t>(from));
      if (kept.size() == refs.size()) return std::nullopt;
      return kept;
    });
    if (!r) return r;
    // The saved position may lie beyond the pages that are left.
    if (auto s = store_->setSetting("sample_next", "1"); !s) return s;
    // The paging restarts after the last page kept.
    return store_->setSetting("end_error", std::nullopt);
  };
  // Marks, accepted ids, pages and index change in one transaction, so a failure at any step
  // leaves the alarms open and the pages in place.
  if (auto r = store_->begin(); !r) return std::unexpected(r.error());
  if (auto r = work(); !r) {
    store_->rollback();
    return std::unexpected(r.error());
  }
  if (auto r = store_->commit(); !r) return std::unexpected(r.error());
  return cleared;
}

// ---- the watch's bookkeeping ------------------------------------------------

Result<WatchState> Mirror::watchState() {
  WatchState st;
  auto through = store_->getSetting("watch_through");
  if (!through) return std::unexpected(through.error());
  // Left unset when no position was ever stored, which a caller can tell from a position of 0.
  if (*through) st.through = toInt(*through, 0);
  auto items = store_->getSetting("watch_items");
  if (!items) return std::unexpected(items.error());
  st.items = std::move(*items);
  return st;
}

// Passes on the entries with after < id <= through. onEntry runs inside the read transaction, and
// its entry belongs to a page that is overwritten by the next one, so anything needed later has to
// be copied.
Result<void> Mirror::storedEntries(std::int64_t after, std::int64_t through,
                                   const std::function<void(const translog::LogEntryView&)>& onEntry) {
  if (auto r = store_->beginRead(); !r) return r;
  ReadTransaction reading(*store_);
  auto last = store_->lastPage();
  if (!last) return std::unexpected(last.error());
  if (!*last || after >= through) return {};
  // Back from the last page to the one holding `after`: the watch asks for
  // the few pages a sync added, and ids grow along the pages.
  std::int64_t seq = (*last)->seq;
  // For pages whose first ids are 1, 101 and 201 and an `after` of 150, the walk passes page 3 and
  // stops at page 2. A number without a page is stepped over, and page 1 is taken without a test.
  while (seq > 1) {
    auto info = store_->page(seq);
    if (!info) return std::unexpected(info.error());
    if (*info && (*info)->firstID <= after) break;
    --seq;
  }
  std::string body;
  translog::LogPage view;
  for (;; ++seq) {
    auto info = store_->pageFrom(seq);
    if (!info) return std::unexpected(info.error());
    if (!*info) break;
    // pageFrom may have skipped numbers without a page, so seq is set to the page found before the
    // loop counts on from it.
    seq = (*info)->seq;
    if ((*info)->firstID > through) break;
    // The walk back may stop at a page that ends at or before `after`; its body need not be read.
    if ((*info)->lastID <= after) continue;
    if (auto r = store_->pageBody(seq, body); !r) return r;
    if (auto r = translog::readLogPage(body.data(), body.size(), nullptr, view); !r) {
      return fail(cat("mirror ", path_, " is damaged: page ", seq, ": ", r.error().text));
    }
    for (const auto& e : view.entries) {
      if (e.id > after && e.id <= through) onEntry(e);
    }
  }
  return {};
}

Result<void> Mirror::recordWatch(std::span<const Delivery> found, std::optional<std::int64_t> through,
                                 std::optional<std::string_view> items) {
  // A round of the watch that has nothing to store opens no transaction.
  if (found.empty() && !through && !items) return {};
  const std::string at = nowText();
  auto work = [&]() -> Result<void> {
    for (const Delivery& d : found) {
      if (auto r = store_->addDelivery(d, at); !r) return std::unexpected(r.error());
    }
    if (through) {
      if (auto r = store_->setSetting("watch_through", std::to_string(*through)); !r) return r;
    }
    if (items) {
      if (auto r = store_->setSetting("watch_items", *items, /*blob=*/true); !r) return r;
    }
    return {};
  };
  // Deliveries and position are stored together. A position stored on its own could pass entries
  // whose deliveries were lost, and the watch would not come back to them.
  if (auto r = store_->begin(); !r) return r;
  if (auto r = work(); !r) {
    store_->rollback();
    return r;
  }
  return store_->commit();
}

Result<std::vector<Delivery>> Mirror::pendingDeliveries() { return store_->pendingDeliveries(); }

Result<void> Mirror::updateDelivery(const Delivery& delivery) {
  return store_->updateDelivery(delivery, nowText());
}

}  // namespace tve::mirror
