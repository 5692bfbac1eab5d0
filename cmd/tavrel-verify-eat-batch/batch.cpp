#include "cmd/tavrel-verify-eat-batch/batch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/build_config.h"
#include "base/io.h"
#include "base/text.h"
#include "cmd/common/output.h"
#include "cmd/common/steps.h"
#include "cmd/tavrel-verify-eat-batch/budget.h"
#include "cmd/tavrel-verify-eat-batch/options.h"
#include "cmd/tavrel-verify-eat-batch/pool.h"
#include "codec/hex.h"
#include "crypto/crypto.h"
#include "mirror/mirror.h"

namespace tve::cli::batch {
namespace {

using Clock = std::chrono::steady_clock;
using translog::LogEntry;

// The step that decided a file's outcome. Scripts tell "the log was down"
// from "this file is broken" by it, so its names are for keeps, whatever the
// code's names become.
enum class Stage { read, parse, lookup, payloadHash, key, signature, verified };

std::string_view stageName(Stage stage) {
  switch (stage) {
    case Stage::read: return "read";
    case Stage::parse: return "parse";
    case Stage::lookup: return "lookup";
    case Stage::payloadHash: return "payload-hash";
    case Stage::key: return "key";
    case Stage::signature: return "signature";
    case Stage::verified: break;
  }
  return "verified";
}
constexpr std::size_t stageCount = 7;

// One file's result: its status and message, the stage that decided it, and
// the report's data when the verifier would print its report.
struct Outcome {
  Status status;
  std::string message;
  std::shared_ptr<const LogEntry> entry;  // with the report only
  std::string_view signedOver;
  Stage stage = Stage::read;
  std::optional<crypto::Sha256> digest;     // once the file was read
  std::optional<bool> payloadHashMatches;   // once its entry was found
  std::string_view key;                     // the key tried: "pubkey" or a -keys id; empty for none
};

Outcome fromStop(Stop stop, Stage stage) {
  return Outcome{stop.status, std::move(stop.message), nullptr, {}, stage, {}, {}, {}};
}

// The outcome with what is known of the file: its digest and, when its entry
// was found, whether the entry records that digest (the verifier's notice,
// never the outcome).
Outcome about(Outcome o, const crypto::Sha256& digest, const LogEntry* entry) {
  o.digest = digest;
  if (entry != nullptr)
    o.payloadHashMatches =
        codec::encodeHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) ==
        entry->payloadHash;
  return o;
}

// A JSON string, and a log entry as a JSON object: the writers that the
// mirror's lookup output shares, so that both write an entry alike.
using mirror::entryJson;
using mirror::jsonText;

std::string jsonLine(std::size_t index, std::string_view path, const Outcome& o) {
  std::string line = cat("{\"index\":", index, ",\"path\":", jsonText(path), ",\"status\":", static_cast<int>(o.status),
                         ",\"message\":", jsonText(o.message), ",\"stage\":\"", stageName(o.stage), "\"");
  if (o.digest)
    line += cat(",\"digest\":\"",
                codec::encodeHex(std::string_view(reinterpret_cast<const char*>(o.digest->data()), o.digest->size())),
                "\"");
  if (o.payloadHashMatches) line += cat(",\"payload_hash_matches\":", *o.payloadHashMatches ? "true" : "false");
  if (!o.key.empty()) line += cat(",\"key\":", jsonText(o.key));
  if (o.entry) line += cat(",\"signed_over\":", jsonText(o.signedOver), ",\"entry\":", entryJson(*o.entry));
  line += "}\n";
  return line;
}

// A path or message on a text line: control characters escaped, so that the
// line stays one line, and the backslash itself doubled, so that an escape
// reads back as one text only (a file named "a\x1b" is not one named a, ESC).
std::string lineSafe(std::string_view text) {
  std::string doubled;
  doubled.reserve(text.size());
  for (const char c : text) {
    doubled += c;
    if (c == '\\') doubled += c;
  }
  return terminalSafe(doubled);
}

// For people: one line a file, whatever the path or message holds.
std::string textLine(std::string_view path, const Outcome& o) {
  switch (o.status) {
    case Status::success:
      return cat("OK ", lineSafe(path), " ", o.signedOver, " entry ", o.entry->id, "\n");
    case Status::notVerified:
      return cat("FAIL ", lineSafe(path), ": ", lineSafe(o.message), "\n");
    case Status::stopped:
      break;
  }
  return cat("ERROR ", lineSafe(path), ": ", lineSafe(o.message), "\n");
}

// Seconds with two decimals.
std::string seconds(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  const auto cs = (ms + 5) / 10;
  return cat(cs / 100, ".", cs % 100 < 10 ? "0" : "", cs % 100, " s");
}

// "1 page", "2 pages".
std::string count(std::uint64_t n, std::string_view one, std::string_view many) {
  return cat(n, " ", n == 1 ? one : many);
}

// So many a second, whole.
std::uint64_t perSecond(std::uint64_t n, Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return s > 0 ? static_cast<std::uint64_t>(static_cast<double>(n) / s) : 0;
}

// What a run did, for its summary.
struct Totals {
  std::size_t files = 0, verified = 0, notVerified = 0, notChecked = 0, notWritten = 0;
  std::size_t notCheckedBy[stageCount] = {};
  std::uint64_t pages = 0, requests = 0;
  Clock::duration took{};
  bool interrupted = false;
  std::size_t left = 0;  // files with no result once interrupted
};

// With -mirror: what the summary says of the mirror the lookup used.
struct MirrorNote {
  bool offline = false;
  std::string syncedAt;  // the last sync's end; empty: never
  std::int64_t lastID = 0;
};

// The summary as one JSON object, for scripts. Its names, like the stages',
// are for keeps.
std::string summaryJson(const Totals& t, const std::optional<MirrorNote>& mirror) {
  std::string byStage;
  for (std::size_t i = 0; i < stageCount; ++i) {
    if (static_cast<Stage>(i) == Stage::verified) continue;
    byStage += cat(byStage.empty() ? "" : ",", "\"", stageName(static_cast<Stage>(i)), "\":", t.notCheckedBy[i]);
  }
  const auto cs = (std::chrono::duration_cast<std::chrono::milliseconds>(t.took).count() + 5) / 10;
  return cat("{\"files\":", t.files, ",\"verified\":", t.verified, ",\"not_verified\":", t.notVerified,
             ",\"not_checked\":", t.notChecked, ",\"not_checked_by_stage\":{", byStage, "},\"not_written\":",
             t.notWritten, ",\"pages\":", t.pages, ",\"requests\":", t.requests, ",\"seconds\":", cs / 100, ".",
             cs % 100 < 10 ? "0" : "", cs % 100, ",\"interrupted\":", t.interrupted ? "true" : "false",
             ",\"left\":", t.left,
             mirror ? cat(",\"mirror\":{\"offline\":", mirror->offline ? "true" : "false", ",\"synced_at\":",
                          mirror->syncedAt.empty() ? std::string("null") : jsonText(mirror->syncedAt),
                          ",\"last_id\":", mirror->lastID, "}")
                    : std::string(),
             "}\n");
}

// The summary line: the results by status, the log's pages (or, offline, the
// mirror's age), the files and the time they took.
std::string summaryLine(std::size_t verified, std::size_t notVerified, std::size_t notChecked,
                        std::string_view notWritten, std::uint64_t pages, std::size_t files, Clock::duration took,
                        const std::optional<MirrorNote>& mirror = std::nullopt) {
  const std::string source = mirror && mirror->offline ? cat("offline: mirror synced ", mirror->syncedAt, ", last id ",
                                                             mirror->lastID)
                                                       : cat(count(pages, "page", "pages"), " read");
  return cat("tavrel-verify-eat-batch: ", verified, " verified, ", notVerified, " not verified, ", notChecked,
             " not checked", notWritten, "; ", source, "; ", count(files, "file", "files"), " in ", seconds(took), ", ",
             perSecond(files, took), " files/s\n");
}

// The results in the order given, each written as soon as it and every
// earlier one are known, and the progress line on a terminal. A result that
// comes before its turn waits as its line; nothing is held for the others.
// The results are the batch's product: once standard output fails, the rest
// are dropped, and lost() tells the work that would only feed them to stop.
class Results {
 public:
  Results(const PathList& paths, bool json, bool quiet, bool progressTerminal)
      : paths_(paths), json_(json), quiet_(quiet), progressTerminal_(progressTerminal) {}

  void set(std::size_t index, const Outcome& o) {
    if (lost()) return;
    // A file that verified needs no attention when quiet: it counts, with no line.
    std::string line = quiet_ && o.status == Status::success ? std::string()
                       : json_                                ? jsonLine(index, paths_.view(index), o)
                                                              : textLine(paths_.view(index), o);
    std::lock_guard lock(mutex_);
    if (lost()) return;
    if (index != next_) {
      waiting_.emplace(index, Waiting{o.status, o.stage, std::move(line)});
      return;
    }
    // The lines that became due together go out in one write; they count
    // once written.
    std::size_t due[3] = {0, 0, 0};
    std::size_t dueNotChecked[stageCount] = {};
    const auto tally = [&](Status status, Stage stage) {
      ++due[static_cast<int>(status)];
      if (status == Status::stopped) ++dueNotChecked[static_cast<int>(stage)];
    };
    tally(o.status, o.stage);
    for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_ + 1; it = waiting_.erase(it)) {
      line += it->second.line;
      tally(it->second.status, it->second.stage);
      ++next_;
    }
    ++next_;
    if (!line.empty()) {
      clearProgressLocked();
      if (!writeAll(STDOUT_FILENO, line)) return loseLocked(errno);
    }
    for (int i = 0; i < 3; ++i) {
      counts_[i] += due[i];
      if (due[i] > 0) worst_ = std::max(worst_, static_cast<Status>(i));
    }
    for (std::size_t i = 0; i < stageCount; ++i) notChecked_[i] += dueNotChecked[i];
  }

  void progress(std::string_view line) {
    if (!progressTerminal_) return;
    std::lock_guard lock(mutex_);
    err(cat("\r", line, "\x1b[K"));
    progressShown_ = true;
  }

  void clearProgress() {
    std::lock_guard lock(mutex_);
    clearProgressLocked();
  }

  bool lost() const { return lost_.load(std::memory_order_relaxed); }
  // The results written, by status; those not written.
  std::size_t count(Status s) const { return counts_[static_cast<int>(s)]; }
  // The results written with status 2, by the stage that decided them.
  std::size_t notChecked(Stage stage) const { return notChecked_[static_cast<int>(stage)]; }
  std::size_t notWritten() const { return paths_.size() - counts_[0] - counts_[1] - counts_[2]; }
  Status worst() const { return lost() ? Status::stopped : worst_; }

 private:
  struct Waiting {
    Status status;
    Stage stage;
    std::string line;
  };

  void clearProgressLocked() {
    if (!progressShown_) return;
    err("\r\x1b[K");
    progressShown_ = false;
  }

  // Nothing more goes to standard output: one line says why.
  void loseLocked(int error) {
    waiting_.clear();
    lost_ = true;
    err(cat("write standard output: ", std::strerror(error), "\n"));
  }

  const PathList& paths_;
  const bool json_;
  const bool quiet_;
  const bool progressTerminal_;
  std::mutex mutex_;
  std::map<std::size_t, Waiting> waiting_;
  std::size_t next_ = 0;
  std::size_t counts_[3] = {0, 0, 0};
  std::size_t notChecked_[stageCount] = {};
  Status worst_ = Status::success;
  std::atomic<bool> lost_ = false;
  bool progressShown_ = false;
};

// What the first reading keeps of a file: no more than what tells a later
// reading whether the bytes are the same.
struct FirstReading {
  crypto::Sha256 sha256;
};

// The bytes of evidence that the batch holds at once, all threads together:
// one file alone may still take all of it, with the one byte beyond the file
// bound that tells a stream to be longer.
constexpr std::size_t evidenceBound = kMaxFileBytes + 1;
// Regular files retained from their first reading for their check, within
// the budget: those of up to 1 MiB, whose opening and reading again cost more
// beside their check than the memory they take, up to 64 MiB of them in all.
// The others are read again for their check.
constexpr std::size_t retainedFileBound = std::size_t{1} << 20;
constexpr std::size_t retainedBound = std::size_t{64} << 20;
// Why a file could not be held.
constexpr std::string_view noRoom = "the batch holds at most 1 GiB of evidence at once";

// A stage that ran out of memory where the verifier has no words of its own
// for it (it ends with "tavrel-verify-eat: out of memory").
Outcome outOfMemory(Stage stage) { return fromStop(Stop{Status::stopped, "out of memory"}, stage); }

Outcome changed(const std::string& path) {
  return fromStop(Stop{Status::stopped, cat("read EAT: ", path, " changed while the batch ran")}, Stage::read);
}

// The bytes of a file that is not a regular file (a pipe, a device), read
// once and kept for its check, and what they hold of the budget.
struct KeptBytes {
  std::string bytes;
  std::size_t held = 0;
};

struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

// The key that the check tries: its text and its name for the results.
struct KeyChoice {
  const std::string* hex;
  std::string_view name;  // "pubkey" or the -keys id
};

// The check of a file whose entry and key text are known: its bytes (those
// kept or retained, else the file read again, which must be what the first
// reading saw), then the verifier's steps from the key on. Nothing when the
// file found no room because bytes kept for checks still to come stood in the
// way and mayDefer: it is checked again once they are gone.

std::optional<Outcome> checkSteps(std::size_t file, const std::string& path, const FirstReading& first,
                                  KeptBytes* kept, EvidenceBudget& budget, bool mayDefer,
                                  std::shared_ptr<const LogEntry> entry, const KeyChoice& key, Stage& stage,
                                  bool& keyTried) {
  stage = Stage::read;
  try {
    Holding holding(budget);
    std::string bytes;
    if (kept != nullptr) {
      holding.adoptKept(std::exchange(kept->held, 0));
      bytes = std::move(kept->bytes);
    } else if (auto retained = holding.claimRetained(file)) {
      // As the first reading saw it: a later change is not looked for.
      bytes = std::move(*retained);
    } else {
      // Without waiting for a writer: a pipe here is not the regular file
      // that the first reading saw.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0)
        return fromStop(Stop{Status::stopped, cat("read EAT: open ", path, ": ", std::strerror(errno))}, stage);
      const Descriptor open{fd};
      struct stat st{};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes)
        return changed(path);
      // Room for its size, taken before the first byte; a file that needs
      // more is being written.
      bool deferred = false, grew = false;
      auto read = readToEnd(fd, path, static_cast<std::size_t>(st.st_size), kMaxFileBytes,
                            [&](std::size_t n) -> Result<void> {
                              if (holding.held() > 0) {
                                grew = true;
                                return fail("");
                              }
                              if (holding.take(n)) return {};
                              deferred = mayDefer;
                              return fail(std::string(noRoom));
                            });
      if (deferred) return std::nullopt;
      if (grew) return changed(path);
      if (!read) return fromStop(Stop{Status::stopped, cat("read EAT: ", read.error().text)}, stage);
      if (crypto::sha256(*read) != first.sha256) return changed(path);
      bytes = std::move(*read);
    }
    stage = Stage::parse;
    const auto evidence = decodeEvidence(std::move(bytes));
    if (!evidence) return fromStop(evidence.error(), stage);
    stage = Stage::key;
    keyTried = true;
    const auto pkBytes = loadKey(*key.hex);
    if (!pkBytes) return fromStop(pkBytes.error(), stage);
    stage = Stage::signature;
    const auto sig = loadSignature(*entry, *evidence);
    if (!sig) return fromStop(sig.error(), stage);
    const Verdict verdict = check(*evidence, *pkBytes, *sig);
    return Outcome{verdict.status, std::string(verdictLine(verdict)), std::move(entry), verdict.signedOver,
                   verdict.ok() ? Stage::verified : Stage::signature, {}, {}, {}};
  } catch (const std::bad_alloc&) {
    return outOfMemory(stage);
  }
}

// The check's outcome with the file's digest, whether its entry records it,
// and the key when one was tried.
std::optional<Outcome> checkFile(std::size_t file, const std::string& path, const FirstReading& first,
                                 KeptBytes* kept, EvidenceBudget& budget, bool mayDefer,
                                 std::shared_ptr<const LogEntry> entry, const KeyChoice& key) {
  Stage stage = Stage::read;
  bool keyTried = false;
  const LogEntry* found = entry.get();
  auto outcome = checkSteps(file, path, first, kept, budget, mayDefer, std::move(entry), key, stage, keyTried);
  if (!outcome) return outcome;
  if (keyTried) outcome->key = key.name;
  return about(std::move(*outcome), first.sha256, found);
}

// While the log is read, the checks run this much below the process's
// priority (in nice steps). The paging thread, its page reader and a server
// on the same machine wake up several times a page; at the same priority each
// wake-up can wait for a check to end its time slice, and on two processors
// that made the paging up to twice as slow. Lowered, the checks take what the
// paging leaves; the rest run at the process's priority once the log is read.
constexpr int checkPriorityLoweringWhilePaging = 10;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The filter's hash of a text: its length and three of its words (the
// first, middle and last eight bytes), a few instructions where the map's
// hash reads every byte, for each of the log's entries. Texts that differ
// only elsewhere pass the filter to the map, which tells them apart.
std::size_t filterHash(std::string_view s) {
  const auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  const std::size_t n = s.size();
  std::uint64_t first = 0, middle = 0, last = 0;
  if (n >= 8) {
    first = word(s.data());
    middle = word(s.data() + n / 2 - 4);
    last = word(s.data() + n - 8);
  } else if (n > 0) {
    std::memcpy(&first, s.data(), n);
  }
  std::uint64_t h = (first ^ n) * 0x9E3779B97F4A7C15ull;
  h = (h ^ (h >> 29) ^ middle) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 31) ^ last) * 0x94D049BB133111EBull;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

// The files that carry a nonce, in the order given. Nearly every nonce has
// one file: it stands in place, and only the others take an allocation.
class FileList {
 public:
  void push_back(std::size_t file) {
    if (first_ == none) {
      first_ = file;
    } else {
      more_.push_back(file);
    }
  }
  std::size_t size() const { return first_ == none ? 0 : 1 + more_.size(); }
  void clear() {
    first_ = none;
    std::vector<std::size_t>().swap(more_);
  }

  class Iterator {
   public:
    Iterator(const FileList& list, std::size_t at) : list_(&list), at_(at) {}
    std::size_t operator*() const { return at_ == 0 ? list_->first_ : list_->more_[at_ - 1]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const FileList* list_;
    std::size_t at_;
  };
  Iterator begin() const { return Iterator(*this, 0); }
  Iterator end() const { return Iterator(*this, size()); }

 private:
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t first_ = none;
  std::vector<std::size_t> more_;
};

// A nonce, the files that carry it, and whether its entry was found. The
// entry itself is held by its files' checks, so that it is freed once they
// are done, not kept for the whole run.
struct NonceSlot {
  FileList files;
  bool found = false;
};

// Every entry of the log is looked up among the nonces, and nearly all are
// none of them. Two bits for each filterHash value, one from its low bits and one
// from its product with a large odd constant (16 bits a nonce), answer for
// those from a table that stays in the cache, where the map would cost two
// cache misses an entry: one bit let about 4 % of the others through to the
// map, two let about 0.5 %.
class NonceFilter {
 public:
  explicit NonceFilter(std::size_t nonces)
      : bits_(std::bit_ceil(std::max<std::size_t>(16 * nonces, 64))), shift_(64 - std::countr_zero(bits_.size())) {}
  void add(std::size_t hash) {
    bits_[low(hash)] = true;
    bits_[high(hash)] = true;
  }
  bool mayHold(std::size_t hash) const { return bits_[low(hash)] && bits_[high(hash)]; }

 private:
  std::size_t low(std::size_t hash) const { return hash & (bits_.size() - 1); }
  std::size_t high(std::size_t hash) const {
    return static_cast<std::size_t>((std::uint64_t{hash} * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  std::vector<bool> bits_;
  int shift_;
};

// SIGINT and SIGTERM: the first asks the batch to stop where it is and still
// write what it knows and its summary; a second one ends the process at once.
// The signals are blocked in every thread and taken by one that waits for
// them, so that no system call of the work is cut short by a handler and the
// work only looks at a flag.
class Interruption {
 public:
  // In the calling thread before any other is started: threads inherit the
  // mask. False when the waiting thread cannot be started (the signals then
  // keep their default action).
  bool start() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    try {
      std::thread([set] {
        for (;;) {
          int sig = 0;
          if (sigwait(&set, &sig) != 0) continue;
          if (received.exchange(sig) == 0) {
            stopRequested = true;
            continue;
          }
          // The second: its default action, now.
          ::signal(sig, SIG_DFL);
          sigset_t one;
          sigemptyset(&one);
          sigaddset(&one, sig);
          pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
          raise(sig);
          _exit(128 + sig);
        }
      }).detach();
    } catch (const std::system_error&) {
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      return false;
    }
    return true;
  }
  // The first signal received; 0 for none.
  static int first() { return received.load(std::memory_order_relaxed); }
  static bool requested() { return first() != 0; }
  // For the client: a request in flight when the signal comes is cut.
  static const std::atomic<bool>* flag() { return &stopRequested; }

 private:
  static inline std::atomic<int> received = 0;
  static inline std::atomic<bool> stopRequested = false;
};

// -mirror: the mirror, synced unless offline, that answers the lookup in
// place of the log's pages.
struct MirrorLookup {
  std::unique_ptr<mirror::Mirror> mirror;
  MirrorNote note;
  std::uint64_t pages = 0;                          // pages the sync read
  std::optional<Stop> alarmed;                      // open alarms: every file's result
  Result<translog::KeyListing> listing = fail("");  // as the sync fetched it
};

// The pages the sync read: its page requests but one that failed.
std::uint64_t syncPagesRead(const mirror::SyncReport& report) {
  return report.requests - (report.pageError ? 1 : 0) - (report.sampleError ? 1 : 0);
}

// Why the mirror cannot serve: the text for standard error.
struct MirrorStop {
  std::string text;
};

MirrorStop mirrorFailed(std::string_view message) { return {cat("tavrel-verify-eat-batch: ", message, "\n")}; }

// Opens the mirror, syncs it (waiting for another sync of it to end) with the
// run's client unless offline, its alarm lines on standard error, and reads
// what the files' results need of it. A sync cut short by a signal leaves the
// run to end as interrupted.
std::expected<MirrorLookup, MirrorStop> openMirror(const Settings& s, http::Client& client) {
  MirrorLookup m;
  m.note.offline = s.offline;
  auto opened = mirror::Mirror::open(s.mirrorPath, s.offline ? mirror::Mirror::Access::read
                                                             : mirror::Mirror::Access::sync,
                                     /*waitForLock=*/true);
  if (!opened) return std::unexpected(mirrorFailed(opened.error().text));
  m.mirror = std::move(*opened);
  // Shares not stitched yet answer for parts of the log only.
  if (auto r = m.mirror->requireComplete(); !r) return std::unexpected(mirrorFailed(r.error().text));
  if (!s.offline) {
    // The chain check is the one the mirror was made with (tavrel-log-mirror
    // -chain): the batch has no say in it.
    auto report = m.mirror->sync(client, s.logURL, mirror::SyncOptions{});
    if (!report) return std::unexpected(mirrorFailed(report.error().text));
    // The log's texts in them escaped on a terminal, as the sync's own show them.
    const bool terminal = Terminals::now().err;
    for (const mirror::Alarm& alarm : report->alarms) err(cat(shown(mirror::alarmLine(alarm), terminal), "\n"));
    m.pages = syncPagesRead(*report);
    // The rest only reads: the next batch's sync need not wait for this run's checks.
    m.mirror->releaseSyncLock();
  }
  auto state = m.mirror->state();
  if (!state) return std::unexpected(mirrorFailed(state.error().text));
  if (s.offline && s.logGiven) {
    // Offline, a -log given must still be the mirror's log, as a sync insists.
    if (auto r = m.mirror->requireLog(s.logURL); !r) return std::unexpected(mirrorFailed(r.error().text));
  }
  if (state->lastSyncAt.empty()) {
    // Nothing to look up in: the user's mistake, like an option's.
    if (s.offline) return std::unexpected(MirrorStop{cat("mirror ", m.mirror->path(), " has never been synced\n")});
    if (Interruption::requested()) return m;
  }
  m.note.syncedAt = state->lastSyncAt;
  m.note.lastID = state->lastID;
  if (state->openAlarms > 0) {
    auto open = m.mirror->alarms(false);
    if (!open) return std::unexpected(mirrorFailed(open.error().text));
    const std::size_t n = open->size();
    m.alarmed = Stop{Status::stopped,
                     cat("mirror ", m.mirror->path(), " holds ", count(n, "open alarm", "open alarms"),
                         n > 0 ? cat(" (", mirror::alarmLine(open->front()), ")") : std::string(),
                         "; not verified against a log that rewrote its history"),
                     Error::Kind::fromLog};
    return m;
  }
  auto listing = m.mirror->keyListing();
  if (!listing) {
    if (Interruption::requested()) return m;  // the sync ended before it
    return std::unexpected(mirrorFailed(listing.error().text));
  }
  m.listing = std::move(*listing);
  return m;
}

// Work for the client's waits for the network while this lives.
class WhileWaiting {
 public:
  WhileWaiting(http::Client& client, std::function<void()> work) : client_(client) {
    client_.whileWaiting(std::move(work));
  }
  WhileWaiting(const WhileWaiting&) = delete;
  WhileWaiting& operator=(const WhileWaiting&) = delete;
  ~WhileWaiting() { client_.whileWaiting(nullptr); }

 private:
  http::Client& client_;
};

// A file's check: its entry and the key it tries.
struct Check {
  std::size_t file;
  std::shared_ptr<const LogEntry> entry;
  KeyChoice key;
};

// A file whose entry names a key id that nothing serves.
struct Unkeyed {
  std::size_t file;
  std::shared_ptr<const LogEntry> entry;
};

using Jobs = std::vector<std::function<void()>>;

// Each nonce sought, with its files in the order given.
using Nonces = std::unordered_map<std::string, NonceSlot, TextHash, std::equal_to<>>;

// What the paging (or the mirror's lookup) has come to: the checks of the
// files found since they were last handed to the pool, the files that no key
// serves, and its counts.
struct Paging {
  Jobs checks;
  std::vector<Unkeyed> unkeyed;
  std::size_t unfound = 0;  // nonces
  std::size_t filesFound = 0;
  std::uint64_t pages = 0, entries = 0;
};

// One run over the files, in its phases: the first reading of every file;
// the paging through the log (or the mirror's lookup) with the checks of the
// files found running alongside; the answer for the files whose key nothing
// serves; the finish (the checks that waited for room, the summary, the
// status). Each phase hands the next what it found. What lives here is what
// the checks share across the phases: the readings, the kept bytes and the
// budget they hold, the results.
class Batch {
 public:
  // The signals go to the thread that waits for them before this is made.
  Batch(const Settings& s, Clock::time_point start)
      : s_(s),
        paths_(s.paths),
        start_(start),
        results_(paths_, s.json, s.quiet, Terminals::now().err),
        // One client for the sync, the pages and the key listing: one connection.
        client_(makeClient(Interruption::flag())),
        firsts_(paths_.size()) {}

  int run() {
    // With a mirror, it is brought up to date before any file is read: a
    // mirror that cannot serve, or one that caught the log rewriting its
    // history, leaves nothing to check.
    if (!s_.mirrorPath.empty()) {
      auto opened = openMirror(s_, client_);
      if (!opened) {
        err(opened.error().text);
        return static_cast<int>(Status::stopped);
      }
      mirrored_ = std::move(*opened);
      mirrorNote_ = mirrored_->note;
      if (mirrored_->alarmed) {
        for (std::size_t i = 0; i < paths_.size() && !stopping(); ++i)
          results_.set(i, fromStop(*mirrored_->alarmed, Stage::lookup));
        return summary(mirrored_->pages);
      }
    }

    // No more threads than files; where the address space is short, no more
    // than leave room for a file at the bound and a page of the log.
    pool_.emplace(static_cast<unsigned>(std::min<std::size_t>(s_.threads, paths_.size())),
                  evidenceBound + http::ClientOptions{}.maxBodyBytes);
    if (auto started = pool_->start(); !started) {
      err(cat("tavrel-verify-eat-batch: ", started.error().text, "\n"));
      return static_cast<int>(Status::stopped);
    }

    Nonces nonces = readFirst();
    Paging paging;
    paging.unfound = nonces.size();
    Result<void> paged;
    if (mirrored_) {
      if (!lookUpInMirror(nonces, paging)) return static_cast<int>(Status::stopped);
    } else {
      paged = pageThroughLog(nonces, paging);
    }
    results_.clearProgress();

    // What the lookup says to every file whose nonce was not found; after a
    // signal their lookup is not over, and they get nothing.
    for (const auto& [nonce, slot] : nonces) {
      if (slot.found || Interruption::requested()) continue;
      notFound(slot, paged ? translog::nonceNotFound(nonce) : paged.error());
    }

    answerUnkeyed(paging.unkeyed);
    return finish(mirrored_ ? mirrored_->pages : paging.pages);
  }

 private:
  // Whether the work is to stop: the results cannot be written, or a signal.
  bool stopping() const { return results_.lost() || Interruption::requested(); }

  // The first reading: the nonce and a digest of each file. Small regular
  // files are retained for their checks while there is room, and the others
  // read again when they are checked. The rest (pipes, devices) would not
  // give the same bytes twice: their bytes are kept for their checks, within
  // the budget.
  Nonces readFirst() {
    // Regular files first, on the threads, so that no kept bytes make them
    // wait; then the others one at a time in the order given, so that what
    // each gets does not depend on -j (a stream past the file bound fills the
    // budget on its own). Each thread takes the next file in turn, so that the
    // queue does not grow with the list.
    // Each file's nonce in its own place, so that the threads need no lock
    // for them (empty: no nonce was read, and no check is to come).
    std::vector<std::string> read(paths_.size());
    std::vector<unsigned char> notRegular(paths_.size());
    std::atomic<std::size_t> nextFile = 0;
    Jobs readings;
    for (std::size_t t = 0; t < std::min<std::size_t>(s_.threads, paths_.size()); ++t) {
      readings.emplace_back([&] {
        for (std::size_t i; !stopping() && (i = nextFile++) < paths_.size();) {
          struct stat st{};
          if (::stat(paths_[i].c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            notRegular[i] = 1;
          else
            firstReading(i, false, read[i]);
        }
      });
    }
    pool_->submit(readings);
    pool_->wait();
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      if (notRegular[i] && !stopping()) firstReading(i, true, read[i]);
    }
    notRegular = {};

    // Each nonce's files in the order given.
    Nonces nonces;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      if (read[i].empty()) continue;
      nonces[std::move(read[i])].files.push_back(i);
      ++filesSought_;
    }
    return nonces;
  }

  // A file's first reading; its nonce, if it has one, goes to `nonce`.
  void firstReading(std::size_t i, bool keepBytes, std::string& nonce) {
    Stage stage = Stage::read;
    try {
      Holding holding(budget_);
      auto bytes = readEvidence(paths_[i], [&](std::size_t n) -> Result<void> {
        if (holding.take(n)) return {};
        return fail(std::string(noRoom));
      });
      if (!bytes) return results_.set(i, fromStop(std::move(bytes.error()), stage));
      firsts_[i].sha256 = crypto::sha256(*bytes);
      stage = Stage::parse;
      auto evidence = decodeEvidence(std::move(*bytes));
      if (!evidence)
        return results_.set(i, about(fromStop(std::move(evidence.error()), stage), firsts_[i].sha256, nullptr));
      if (keepBytes) {
        KeptBytes& k = kept_[i];
        evidence->bytes.shrink_to_fit();
        holding.trimTo(evidence->bytes.capacity());
        k.bytes = std::move(evidence->bytes);
        k.held = holding.keep();
      } else if (evidence->bytes.size() <= retainedFileBound) {
        holding.trimTo(evidence->bytes.capacity());
        holding.retain(i, std::move(evidence->bytes), retainedBound);
      }
      // Last, so that a file without a nonce here has no check to come.
      nonce = std::move(evidence->nonce);
    } catch (const std::bad_alloc&) {
      dropKept(i);
      results_.set(i, outOfMemory(stage));
    }
  }

  // Every nonce in one pass over the mirror's pages; the lookup takes them
  // as a list, copied for it. The checks of the files whose entry is known
  // run while later pages are read, below the lookup's priority, as while
  // paging the log. False when the lookup failed (its message written).
  bool lookUpInMirror(Nonces& nonces, Paging& paging) {
    if (paging.unfound == 0 || stopping()) return true;
    std::vector<NonceSlot*> slots;
    Result<std::vector<Result<LogEntry>>> looked;
    {
      std::vector<std::string> sought;
      sought.reserve(nonces.size());
      slots.reserve(nonces.size());
      for (auto& [nonce, slot] : nonces) {
        sought.push_back(nonce);
        slots.push_back(&slot);
      }
      pool_->restartThreads(checkPriorityLoweringWhilePaging);
      looked = mirrored_->mirror->lookup(sought, [&](std::size_t k, const LogEntry& entry) {
        NonceSlot& slot = *slots[k];
        slot.found = true;
        --paging.unfound;
        paging.filesFound += slot.files.size();
        found(slot, std::make_shared<const LogEntry>(entry), paging);
        // Handed over in handfuls: a wake-up of the pool for each would
        // cost the lookup more than the checks gain.
        if (paging.checks.size() >= 32) pool_->submit(paging.checks);
      });
      pool_->restartThreads(0);
    }
    if (!looked) {
      // The checks already under way end first: they hold the run's state.
      pool_->wait();
      err(mirrorFailed(looked.error().text).text);
      return false;
    }
    for (std::size_t k = 0; k < slots.size(); ++k) {
      NonceSlot& slot = *slots[k];
      const Result<LogEntry>& entry = (*looked)[k];
      if (entry) continue;  // its files' checks are under way
      notFound(slot, entry.error());
      slot.files.clear();  // answered: nothing left for the end of the lookup
    }
    pool_->submit(paging.checks);
    return true;
  }

  // The log's pages until every nonce is found or the log ends; each page's
  // checks go to the pool once it has been searched.
  Result<void> pageThroughLog(Nonces& nonces, Paging& paging) {
    if (paging.unfound == 0 || stopping()) return {};
    NonceFilter filter(nonces.size());
    for (const auto& [nonce, slot] : nonces) filter.add(filterHash(nonce));
    pool_->restartThreads(checkPriorityLoweringWhilePaging);
    // Each page's checks go to the pool while the next page's answer is on
    // its way: waking a check thread takes the paging's thread a system call
    // (about 10 us a page here), which then costs the paging nothing, and so
    // does destroying the jobs that have run. Out of memory there, the checks
    // stay for the next wait, or for the end of the paging.
    const WhileWaiting handOver(client_, [&] {
      if (paging.checks.empty()) return;
      try {
        pool_->submit(paging.checks);
      } catch (const std::bad_alloc&) {
      }
    });
    Clock::time_point shown{};
    Result<void> paged = translog::forEachPage(client_, s_.logURL, [&](const translog::LogPage& page) {
      ++paging.pages;
      paging.entries += page.entries.size();
      for (const translog::LogEntryView& e : page.entries) {
        std::string decoded;
        const std::string_view subjectRef =
            e.subjectRef.verbatim() ? e.subjectRef.raw() : std::string_view(decoded = e.subjectRef.decoded());
        if (!filter.mayHold(filterHash(subjectRef))) continue;
        auto it = nonces.find(subjectRef);
        if (it == nonces.end() || it->second.found) continue;  // the first entry of a nonce wins
        it->second.found = true;
        --paging.unfound;
        paging.filesFound += it->second.files.size();
        found(it->second, std::make_shared<const LogEntry>(translog::decodeEntry(e)), paging);
        if (paging.unfound == 0) break;
      }
      const Clock::time_point now = Clock::now();
      if (now - shown >= std::chrono::milliseconds(100)) {
        shown = now;
        results_.progress(cat("reading the log: ", count(paging.pages, "page", "pages"), ", ",
                              count(paging.entries, "entry", "entries"), ", entries found for ", paging.filesFound,
                              " of ", count(filesSought_, "file", "files"), ", ", seconds(now - start_), ", ",
                              perSecond(paging.pages, now - start_), " pages/s"));
      }
      return paging.unfound > 0 && !stopping();
    });
    pool_->submit(paging.checks);  // the last page's
    pool_->restartThreads(0);
    return paged;
  }

  // The key text for an entry's key id: -keys, else -pubkey, else none.
  KeyChoice keyFor(const std::string& id) const {
    if (auto it = s_.keys.find(id); it != s_.keys.end()) return {&it->second, it->first};
    return {s_.pubkeyHex.empty() ? nullptr : &s_.pubkeyHex, "pubkey"};
  }

  // A nonce found: its files' checks join paging.checks, those no key serves
  // paging.unkeyed.
  void found(const NonceSlot& slot, const std::shared_ptr<const LogEntry>& entry, Paging& paging) {
    for (const std::size_t i : slot.files) {
      if (auto r = requirePayloadHash(*entry); !r) {
        dropKept(i);
        results_.set(i, about(fromStop(std::move(r.error()), Stage::payloadHash), firsts_[i].sha256, entry.get()));
        continue;
      }
      const KeyChoice key = keyFor(entry->publicKeyId);
      if (key.hex == nullptr) {
        dropKept(i);
        paging.unkeyed.push_back(Unkeyed{i, entry});
        continue;
      }
      paging.checks.emplace_back([this, c = Check{i, entry, key}] {
        if (!stopping()) runCheck(c, true);
      });
    }
  }

  // A nonce that the lookup did not find: its files get the lookup's error.
  void notFound(const NonceSlot& slot, const Error& error) {
    const Stop stop = lookupStop(error);
    for (const std::size_t i : slot.files) {
      dropKept(i);
      results_.set(i, about(fromStop(stop, Stage::lookup), firsts_[i].sha256, nullptr));
    }
  }

  // The files whose entry names a key id that nothing serves: one key
  // listing, fetched once the paging is over, answers for them all; none is
  // fetched when no entry names a key id.
  void answerUnkeyed(const std::vector<Unkeyed>& unkeyed) {
    if (unkeyed.empty() || stopping()) return;
    bool needsListing = false;
    for (const Unkeyed& u : unkeyed) needsListing |= !u.entry->publicKeyId.empty();
    std::optional<Result<translog::KeyListing>> fetched;
    const Result<translog::KeyListing>* listing = nullptr;
    if (needsListing) {
      if (!mirrored_) fetched = translog::fetchKeyListing(client_, s_.logURL);
      listing = mirrored_ ? &mirrored_->listing : &*fetched;
    }
    for (const Unkeyed& u : unkeyed) {
      const std::string& id = u.entry->publicKeyId;
      results_.set(u.file, about(fromStop(keyIdStop(id, translog::keyIdError(listing, id, build::keyDistributionHost)),
                                          Stage::key),
                                 firsts_[u.file].sha256, u.entry.get()));
    }
  }

  // A file's kept or retained bytes, once it is known that no check needs them.
  void dropKept(std::size_t i) {
    budget_.dropRetained(i);
    const auto it = kept_.find(i);
    if (it == kept_.end() || it->second.held == 0) return;
    std::string().swap(it->second.bytes);
    budget_.unkeep(it->second.held);
    budget_.give(std::exchange(it->second.held, 0));
  }

  // A check; one that found no room while kept bytes stood in the way waits
  // in later_ for the finish.
  void runCheck(const Check& c, bool mayDefer) {
    const auto k = kept_.find(c.file);
    auto outcome = checkFile(c.file, paths_[c.file], firsts_[c.file], k == kept_.end() ? nullptr : &k->second, budget_,
                             mayDefer, c.entry, c.key);
    if (!outcome) {
      std::lock_guard lock(laterMutex_);
      return later_.push_back(c);
    }
    results_.set(c.file, std::move(*outcome));
  }

  // Once the checks under way have run, every check with kept bytes has: those
  // that waited for them now find room. Then the summary and the status.
  int finish(std::uint64_t pages) {
    pool_->wait();
    Jobs retries;
    for (Check& c : later_) retries.emplace_back([this, c = std::move(c)] {
      if (!stopping()) runCheck(c, false);
    });
    later_ = {};
    pool_->submit(retries);
    pool_->wait();
    return summary(pages);
  }

  // The summary, and the status: the highest of any file's, or the signal's.
  // The counts are of the results written; after a failed write, the rest
  // are "not written". After a signal, the files past the first one without a
  // result get no line, whatever is known of them: the summary says how many.
  int summary(std::uint64_t pages) {
    const int sig = Interruption::first();
    Totals t{.files = paths_.size(),
             .verified = results_.count(Status::success),
             .notVerified = results_.count(Status::notVerified),
             .notChecked = results_.count(Status::stopped),
             .notWritten = results_.lost() ? results_.notWritten() : 0,
             .pages = pages,
             .requests = client_.requests(),
             .took = Clock::now() - start_,
             .interrupted = sig != 0,
             .left = sig != 0 && !results_.lost() ? results_.notWritten() : 0};
    for (std::size_t i = 0; i < stageCount; ++i) t.notCheckedBy[i] = results_.notChecked(static_cast<Stage>(i));
    err(s_.json ? summaryJson(t, mirrorNote_)
                : summaryLine(t.verified, t.notVerified, t.notChecked,
                              cat(results_.lost() ? cat(", ", t.notWritten, " not written") : "",
                                  t.interrupted ? cat(", interrupted with ", count(t.left, "file", "files"), " left")
                                                : ""),
                              t.pages, t.files, t.took, mirrorNote_));
    if (sig != 0) return 128 + sig;
    return static_cast<int>(results_.worst());
  }

  const Settings& s_;
  const PathList& paths_;
  const Clock::time_point start_;
  Results results_;
  http::Client client_;
  std::optional<MirrorLookup> mirrored_;
  std::optional<MirrorNote> mirrorNote_;
  std::vector<FirstReading> firsts_;
  std::size_t filesSought_ = 0;
  EvidenceBudget budget_{evidenceBound};
  std::unordered_map<std::size_t, KeptBytes> kept_;  // by file index; no insertion once the checks run
  std::mutex laterMutex_;
  std::vector<Check> later_;
  // Last, after everything its jobs use, so that it ends first.
  std::optional<Pool> pool_;
};

}  // namespace

int run(std::span<const std::string> argv) {
  const Clock::time_point start = Clock::now();
  const std::string programName = argv.empty() ? std::string("tavrel-verify-eat-batch") : argv.front();
  auto settings = readSettings(programName, argv.empty() ? argv : argv.subspan(1));
  if (!settings) {
    (settings.error().toStdout ? out : err)(settings.error().text);
    return settings.error().status;
  }
  const Settings& s = *settings;
  if (s.paths.empty()) {
    const Clock::duration took = Clock::now() - start;
    err(s.json ? summaryJson(Totals{.took = took}, std::nullopt) : summaryLine(0, 0, 0, "", 0, 0, took));
    return static_cast<int>(Status::success);
  }
  // Before any thread: they all leave the signals to the one that waits.
  Interruption interruption;
  interruption.start();
  Batch batch(s, start);
  return batch.run();
}

}  // namespace tve::cli::batch
