// tavrel-log-mirror: keeps the operator's own copy of the transparency log,
// checks the log for rewrites of its history while copying, and answers
// lookups from the copy.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cmd/common/entry.h"
#include "cmd/common/options.h"
#include "cmd/common/output.h"
#include "cmd/common/steps.h"
#include "codec/quote.h"
#include "mirror/mirror.h"
#include "mirror/shards.h"
#include "cmd/tavrel-log-mirror/watch.h"

namespace tve::cli::logmirror {
namespace {

constexpr std::string_view program = "tavrel-log-mirror";

constexpr std::string_view programHelp =
    "usage: tavrel-log-mirror <command> [options]\n"
    "commands:\n"
    "  sync    copy the log's new pages into the mirror, checking them (-log URL -db FILE)\n"
    "  audit   sync, then request every stored page again and compare (-log URL -db FILE)\n"
    "  lookup  the entries of nonces, from the mirror (-db FILE NONCE...)\n"
    "  alarms  the open alarms, one JSON object a line (-db FILE [-all])\n"
    "  clear   mark alarms cleared (-db FILE -note TEXT [-accept] ID...)\n"
    "  status  the mirror's state (-db FILE)\n"
    "  stitch  join the shares of a first sync split across workers into the mirror (-log URL -db FILE SHARE-FILE...)\n"
    "  watch   sync now and every -every, reporting a watch list's new entries and the alarms (-log URL -db FILE)\n"
    "Run \"tavrel-log-mirror COMMAND -h\" for a command's options.\n";

// Each command's table, in byte order of the names.
constexpr OptionDef chainOption{"chain", OptionKind::text,
                                "Check that each entry's prev_entry_hash is the this_entry_hash of the entry before it "
                                "(global) or not (none); fixed by the first sync (global when not given), kept "
                                "when not given again"};
constexpr OptionDef logOption{"log", OptionKind::text, "Transparency log base URL", "", false, "url"};

// The options -range, -sample and -shard are in this table but not in the audit's, though
// syncOrAudit() serves both; it therefore tests their index before it uses it.
constexpr std::array<OptionDef, 7> syncOptions = {{
    chainOption,
    dbOption,
    fetchersOption,
    logOption,
    {"range", OptionKind::text,
     "Fetch only the share of the first sync from cursor FIRST until a page whose last_id reaches LAST (none: the "
     "listing's end), for tavrel-log-mirror stitch (into a file of its own, or a PostgreSQL mirror the workers "
     "share)",
     "", false, "first:last"},
    {"sample", OptionKind::text, "Older stored pages requested again by each sync, in turn", "2", false, "int"},
    {"shard", OptionKind::text,
     "Fetch only the i-th of n shares of the first sync (0 <= i < n), for tavrel-log-mirror stitch (into a file of its "
     "own, or a PostgreSQL mirror the workers share)",
     "", false, "i/n"},
}};
constexpr std::array<OptionDef, 4> auditOptions = {{chainOption, dbOption, fetchersOption, logOption}};
constexpr std::array<OptionDef, 1> lookupOptions = {{dbOption}};
constexpr std::array<OptionDef, 2> alarmsOptions = {{
    {"all", OptionKind::toggle, "List the cleared alarms too"},
    dbOption,
}};
constexpr std::array<OptionDef, 3> clearOptions = {{
    {"accept", OptionKind::toggle,
     "Also drop the stored pages from the earliest cleared alarm's page on: the next sync takes the log as it now "
     "stands"},
    dbOption,
    {"note", OptionKind::text, "Why the alarms are cleared (required)", "", false, "text"},
}};
constexpr std::array<OptionDef, 1> statusOptions = {{dbOption}};
constexpr std::array<OptionDef, 3> stitchOptions = {{chainOption, dbOption, logOption}};

// One row of the commands table. run gets the row's options and usage handed back, so that a usage
// error can print the command's listing; its name argument is the full "tavrel-log-mirror sync",
// not the bare name held here.
struct Command {
  std::string_view name;
  std::span<const OptionDef> options;
  std::string_view usage;
  int (*run)(const OptionValues& values, std::string_view name, std::span<const OptionDef> options,
             std::string_view usage);
};

// The exit statuses. notAll means that the command ran to its end but met something to look into,
// such as an alarm from a sync or a nonce whose lookup gave an error; stopped covers usage errors
// and failures, and wins over notAll when both apply.
constexpr int ok = 0, notAll = 1, stopped = 2;

// Whether standard error is a terminal: texts from the log are shown safely there.
bool errTerminal() {
  // Asked once and kept for the rest of the run.
  static const bool t = Terminals::now().err;
  return t;
}

// The newline is added after shown(), which on a terminal would turn it into a visible \n. For the
// same reason a text passed here is one line.
void errLine(std::string_view text) { err(cat(shown(text, errTerminal()), "\n")); }
int mirrorError(const Error& e) {
  errLine(cat(program, ": ", e.text));
  return stopped;
}

// A usage error: the line, then the command's help listing.
int usageError(std::string_view line, std::string_view name, std::span<const OptionDef> options,
               std::string_view usage) {
  // The listing has several lines, whose newlines errLine() would escape on a terminal, so this
  // text goes to err() directly.
  err(cat(line, "\n", helpListing(name, options), usage));
  return stopped;
}

std::size_t indexOf(std::span<const OptionDef> options, std::string_view name) {
  for (std::size_t i = 0; i < options.size(); ++i)
    if (options[i].name == name) return i;
  // An absent name gives options.size(), one past the last value. The result may index v.text or
  // v.on without a test only where the command's table is known to hold the name.
  return options.size();
}

// -db, required by every command.
bool dbGiven(const OptionValues& v, std::span<const OptionDef> options, std::string& db) {
  // An option given with an empty text counts as missing too.
  db = v.text[indexOf(options, "db")];
  return !db.empty();
}

// Tenths of a second since started, as the summary lines show them.
std::string elapsed(std::chrono::steady_clock::time_point started) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // The tenths are cut off, not rounded: 12380 ms gives 12 and 380 / 100 = 3, shown as 12.3 s.
  return cat(ms / 1000, ".", (ms % 1000) / 100, " s");
}

bool wholeNumber(std::string_view t, std::int64_t& n) {
  // from_chars takes no leading space or plus sign and fails on empty or overflowing text. The
  // test of end refuses a tail, as in 12x, and n >= 0 refuses what a minus sign let in. After a
  // failure n may hold a parsed number all the same, so it counts only when the result is true.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  return ec == std::errc{} && end == t.data() + t.size() && n >= 0;
}

// -chain: nullopt when not given (the mirror's own).
Result<std::optional<mirror::Chain>> chainGiven(const std::string& chain) {
  // Two layers: the Result fails on a bad value, while the optional inside it is empty when there
  // was none. Callers test the first and hand the second on as it is.
  if (chain.empty()) return std::optional<mirror::Chain>{};
  if (chain == "global") return std::optional<mirror::Chain>{mirror::Chain::global};
  if (chain == "none") return std::optional<mirror::Chain>{mirror::Chain::none};
  return fail(cat("invalid value ", codec::quote(chain), " for -chain: want global or none"));
}

// A sync's outcome (a stitch's too): its alarms, or the error that ended it,
// or the summary line.
int reportSync(const mirror::SyncReport& report, std::chrono::steady_clock::time_point started) {
  // The alarms are printed before the errors are looked at, so that a sync that broke off still
  // shows what it found up to then.
  for (const mirror::Alarm& a : report.alarms) errLine(mirror::alarmLine(a));
  if (report.pageError) {
    errLine(cat("lookup transparency log: ", report.pageError->text));
    return stopped;
  }
  // Reached only without a page error; when both are set, the page error alone is reported.
  if (report.sampleError) {
    errLine(cat(program, ": ", report.sampleError->text));
    return stopped;
  }
  err(cat(program, ": ", report.requests, " pages requested, ", report.newEntries, " new entries, last id ",
          report.lastID, ", ", elapsed(started), "\n"));
  // Alarms turn a sync that completed into status 1, after its summary has been written.
  return report.alarms.empty() ? ok : notAll;
}

// -shard i/n
Result<mirror::ShareRequest> shardGiven(const std::string& t) {
  const std::size_t slash = t.find('/');
  std::int64_t i = 0, n = 0;
  // The missing slash is tested first, since npos + 1 would wrap round to 0 and parse the whole
  // text. 2/8 passes; 8/8 fails because shares are counted from 0, and 0/0 fails on n < 1.
  if (slash == std::string::npos || !wholeNumber(std::string_view(t).substr(0, slash), i) ||
      !wholeNumber(std::string_view(t).substr(slash + 1), n) || n < 1 || n > mirror::maxShares || i >= n)
    return fail(cat("invalid value ", codec::quote(t), " for -shard: want i/n, 0 <= i < n <= ", mirror::maxShares));
  // The label is made from the numbers, so 02/08 is labelled -shard 2/8. The casts rely on the
  // check above, which has bounded both numbers. The share's ids are not known yet, so first and
  // last hold no bounds.
  return mirror::ShareRequest{.label = cat("-shard ", i, "/", n),
                              .index = static_cast<unsigned>(i),
                              .count = static_cast<unsigned>(n),
                              .first = 0,
                              .last = std::nullopt};
}

// -range FIRST:LAST (LAST empty: to the listing's end)
Result<mirror::ShareRequest> rangeGiven(const std::string& t) {
  const std::size_t colon = t.find(':');
  std::int64_t first = 0, last = 0;
  // In "100:" the colon is at 3 and the size is 4, so the range is open; in "100:250" it is not. A
  // lone ":" is open as well, but is refused below for its empty FIRST.
  const bool toEnd = colon != std::string::npos && colon + 1 == t.size();
  // LAST is parsed only when there is one, and is compared only once it has parsed. 100:100 is
  // refused, since LAST has to lie beyond FIRST.
  if (colon == std::string::npos || !wholeNumber(std::string_view(t).substr(0, colon), first) ||
      (!toEnd && (!wholeNumber(std::string_view(t).substr(colon + 1), last) || last <= first)))
    return fail(cat("invalid value ", codec::quote(t),
                    " for -range: want FIRST:LAST (ids, FIRST < LAST) or FIRST: (to the listing's end)"));
  // A count of 0 sets a range apart from a shard, whose count is at least 1.
  mirror::ShareRequest r{.label = cat("-range ", t), .index = 0, .count = 0, .first = first, .last = std::nullopt};
  if (!toEnd) r.last = last;
  return r;
}

// A share worker: its alarms, or its page error, or the summary line.
int syncShare(mirror::Mirror& m, http::Client& client, const std::string& logURL, const mirror::ShareRequest& share,
              const mirror::SyncOptions& opts, std::chrono::steady_clock::time_point started) {
  // Two levels of failure: an error in place of the report ends here, while a page error inside
  // the report comes with the alarms found before it, which are printed first.
  auto report = m.syncShare(client, logURL, share, opts);
  if (!report) return mirrorError(report.error());
  for (const mirror::Alarm& a : report->sync.alarms) errLine(mirror::alarmLine(a));
  if (report->sync.pageError) {
    errLine(cat("lookup transparency log: ", report->sync.pageError->text));
    return stopped;
  }
  // The bounds shown come from the report, not from the request, because a -shard request carries
  // only its index and count.
  const std::string end = report->end ? cat("to ", *report->end) : std::string("to the listing's end");
  err(cat(program, ": share after ", report->first, " ", end, ": ", report->sync.requests, " pages requested, ",
          report->sync.newEntries, " new entries, last id ", report->sync.lastID, ", ", elapsed(started), "\n"));
  return report->sync.alarms.empty() ? ok : notAll;
}

// Serves both commands, which differ in the audit flag and in their option tables. The whole
// command line is checked before the mirror is opened, so a usage error leaves the mirror and the
// log untouched. A share request then goes to syncShare(), everything else to a full sync and
// reportSync().
int syncOrAudit(const OptionValues& v, std::string_view name, std::span<const OptionDef> options,
                std::string_view usage, bool audit) {
  std::string db;
  if (!dbGiven(v, options, db)) return usageError("missing -db: the mirror file", name, options, usage);
  // Used without a test of the index, as are db, chain and fetchers: both tables hold these four.
  // A table without one of them must not be passed here.
  const std::string& logURL = v.text[indexOf(options, "log")];
  if (logURL.empty()) return usageError("missing -log: the transparency log's URL", name, options, usage);
  if (!v.positional.empty())
    return usageError(cat("unexpected argument ", codec::quote(v.positional.front())), name, options, usage);
  mirror::SyncOptions opts;
  opts.audit = audit;
  auto chain = chainGiven(v.text[indexOf(options, "chain")]);
  if (!chain) return usageError(chain.error().text, name, options, usage);
  opts.chain = *chain;
  // For an audit the index equals options.size(), so the block is skipped and samplePages keeps
  // its default.
  if (std::size_t i = indexOf(options, "sample"); i < options.size()) {
    const std::string& t = v.text[i];
    unsigned n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // An unsigned target makes from_chars refuse a minus sign, so -1 is an error and does not wrap
    // to a huge count. 0 is allowed, and an empty text is not.
    if (ec != std::errc{} || end != t.data() + t.size() || n > 1000000)
      return usageError(cat("invalid value ", codec::quote(t), " for -sample: want a number from 0 to 1000000"), name,
                        options, usage);
    opts.samplePages = n;
  }
  auto fetchers = fetchersValue(v.text[indexOf(options, "fetchers")]);
  if (!fetchers) return usageError(fetchers.error().text, name, options, usage);
  opts.fetchers = *fetchers;
  // The function itself is handed over, not a client, so that further clients can be made during
  // the sync.
  opts.newClient = newClient;

  std::optional<mirror::ShareRequest> share;
  // An empty text counts as not given here, unlike for -sample.
  if (std::size_t i = indexOf(options, "shard"); i < options.size() && !v.text[i].empty()) {
    auto parsed = shardGiven(v.text[i]);
    if (!parsed) return usageError(parsed.error().text, name, options, usage);
    share = *parsed;
  }
  if (std::size_t i = indexOf(options, "range"); i < options.size() && !v.text[i].empty()) {
    // Both options fill the same share, so a second one would silently replace the first. The
    // -shard text has been parsed by now, and an error in it is reported before this one.
    if (share) return usageError("-shard and -range: give one of them", name, options, usage);
    auto parsed = rangeGiven(v.text[i]);
    if (!parsed) return usageError(parsed.error().text, name, options, usage);
    share = *parsed;
  }

  // The time shown includes the opening of the mirror.
  const auto started = std::chrono::steady_clock::now();
  // A share worker asks for another kind of access than a full sync; the choice has to agree with
  // the branch taken below.
  auto m = mirror::Mirror::open(db, share ? mirror::Mirror::Access::share : mirror::Mirror::Access::sync, false);
  if (!m) return mirrorError(m.error());
  http::Client client = makeClient();
  if (share) return syncShare(**m, client, logURL, *share, opts, started);
  auto report = (*m)->sync(client, logURL, opts);
  if (!report) return mirrorError(report.error());
  return reportSync(*report, started);
}

int runStitch(const OptionValues& v, std::string_view name, std::span<const OptionDef> options,
              std::string_view usage) {
  std::string db;
  if (!dbGiven(v, options, db)) return usageError("missing -db: the mirror file", name, options, usage);
  const std::string& logURL = v.text[indexOf(options, "log")];
  if (logURL.empty()) return usageError("missing -log: the transparency log's URL", name, options, usage);
  // Only the chain is set from the command line; this command has no -sample or -fetchers, so the
  // other members keep their defaults.
  mirror::SyncOptions opts;
  auto chain = chainGiven(v.text[indexOf(options, "chain")]);
  if (!chain) return usageError(chain.error().text, name, options, usage);
  opts.chain = *chain;
  const auto started = std::chrono::steady_clock::now();
  auto m = mirror::Mirror::open(db, mirror::Mirror::Access::sync, false);
  if (!m) return mirrorError(m.error());
  http::Client client = makeClient();
  // The share files are passed on in the order given. There may be none, as the usage line shows,
  // so an empty list is no usage error here, unlike in runLookup() and runClear().
  auto report = (*m)->stitch(client, logURL, v.positional, opts);
  if (!report) return mirrorError(report.error());
  // Shares that did not fit are reported one line each, before the alarms and the summary, and do
  // not change the exit status: reportSync() sets it from the sync part alone.
  for (std::int64_t first : report->unmet)
    errLine(cat(program, ": share after ", first, ": its pages never met the pages before it; fetched again"));
  return reportSync(report->sync, started);
}

int runSync(const OptionValues& v, std::string_view name, std::span<const OptionDef> o, std::string_view u) {
  return syncOrAudit(v, name, o, u, false);
}
int runAudit(const OptionValues& v, std::string_view name, std::span<const OptionDef> o, std::string_view u) {
  return syncOrAudit(v, name, o, u, true);
}

// A mirror that has been synced, for reading.
Result<std::unique_ptr<mirror::Mirror>> openSynced(const std::string& db) {
  // Opens for reading and refuses a mirror that cannot answer lookups yet. A nonce missing from a
  // half-filled copy would otherwise look like one missing from the log. runAlarms() and
  // runStatus() open the mirror directly, since they have something to say about an unsynced one
  // too.
  auto m = mirror::Mirror::open(db, mirror::Mirror::Access::read);
  if (!m) return m;
  auto st = (*m)->state();
  if (!st) return std::unexpected(st.error());
  // Asked before the test for a first sync, so an incomplete mirror gets this error even if it has
  // never been synced.
  if (auto r = (*m)->requireComplete(); !r) return std::unexpected(r.error());
  if (st->lastSyncAt.empty()) return fail(cat("mirror ", (*m)->path(), " has never been synced"));
  return m;
}

int runLookup(const OptionValues& v, std::string_view name, std::span<const OptionDef> options,
              std::string_view usage) {
  std::string db;
  if (!dbGiven(v, options, db)) return usageError("missing -db: the mirror file", name, options, usage);
  if (v.positional.empty()) return usageError("no nonce to look up", name, options, usage);
  auto m = openSynced(db);
  if (!m) return mirrorError(m.error());
  auto results = (*m)->lookup(v.positional);
  // This is a failure of the lookup as a whole. A failure for a single nonce sits in its own
  // result and is handled in the loop.
  if (!results) return mirrorError(results.error());
  int status = ok;
  std::string lines;
  for (std::size_t i = 0; i < results->size(); ++i) {
    // Results are matched to nonces by position, so both lists must keep the same order.
    const auto& r = (*results)[i];
    // The object is left open here and closed by either branch, so each result gives exactly one
    // line, on standard output even when it is an error.
    std::string line = cat("{\"nonce\":", mirror::jsonText(v.positional[i]));
    if (r) {
      line += cat(",\"entry\":", mirror::entryJson(*r), "}\n");
    } else {
      line += cat(",\"error\":", mirror::jsonText(r.error().text), "}\n");
      // One failed nonce sets the status for the run, but the loop goes on and the remaining
      // nonces still get their lines.
      status = notAll;
    }
    out(line);
  }
  return status;
}

int runAlarms(const OptionValues& v, std::string_view name, std::span<const OptionDef> options,
              std::string_view usage) {
  std::string db;
  if (!dbGiven(v, options, db)) return usageError("missing -db: the mirror file", name, options, usage);
  if (!v.positional.empty())
    return usageError(cat("unexpected argument ", codec::quote(v.positional.front())), name, options, usage);
  auto m = mirror::Mirror::open(db, mirror::Mirror::Access::read);
  if (!m) return mirrorError(m.error());
  auto list = (*m)->alarms(v.on[indexOf(options, "all")]);
  if (!list) return mirrorError(list.error());
  // Open alarms do not change the exit status: a script has to look at the output, which is empty
  // when there are none.
  for (const mirror::Alarm& a : *list) out(cat(mirror::alarmJson(a), "\n"));
  return ok;
}

int runClear(const OptionValues& v, std::string_view name, std::span<const OptionDef> options,
             std::string_view usage) {
  std::string db;
  if (!dbGiven(v, options, db)) return usageError("missing -db: the mirror file", name, options, usage);
  const std::string& note = v.text[indexOf(options, "note")];
  if (note.empty()) return usageError("missing -note: why the alarms are cleared", name, options, usage);
  if (v.positional.empty()) return usageError("no alarm to clear", name, options, usage);
  // All the numbers are parsed before the mirror is opened, so one bad argument means that no
  // alarm is cleared.
  std::vector<std::int64_t> ids;
  for (const std::string& t : v.positional) {
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
    // Refuses 0, negative numbers, a tail as in 12a, and numbers too large for 64 bits.
    if (ec != std::errc{} || end != t.data() + t.size() || id < 1)
      return usageError(cat("invalid alarm number ", codec::quote(t)), name, options, usage);
    ids.push_back(id);
  }
  auto m = mirror::Mirror::open(db, mirror::Mirror::Access::modify, false);
  if (!m) return mirrorError(m.error());
  // The ids go over in one call, together with the note and the -accept choice, which therefore
  // apply to the whole list.
  auto cleared = (*m)->clearAlarms(ids, note, v.on[indexOf(options, "accept")]);
  if (!cleared) return mirrorError(cleared.error());
  for (const mirror::Alarm& a : *cleared) errLine(cat(program, ": cleared ", mirror::alarmLine(a)));
  return ok;
}

int runStatus(const OptionValues& v, std::string_view name, std::span<const OptionDef> options,
              std::string_view usage) {
  std::string db;
  if (!dbGiven(v, options, db)) return usageError("missing -db: the mirror file", name, options, usage);
  if (!v.positional.empty())
    return usageError(cat("unexpected argument ", codec::quote(v.positional.front())), name, options, usage);
  auto m = mirror::Mirror::open(db, mirror::Mirror::Access::read);
  if (!m) return mirrorError(m.error());
  auto st = (*m)->state();
  if (!st) return mirrorError(st.error());
  // An empty time is the mark of a mirror without a completed sync, the same test that
  // openSynced() makes.
  const bool synced = !st->lastSyncAt.empty();
  // The order decides which text wins: unstitched shares come first, so that a mirror still
  // waiting for its stitch shows that hint and not "never synced". An end error is looked at only
  // once there has been a sync.
  std::string end = st->unstitched ? "shares not stitched yet (run tavrel-log-mirror stitch)"
                    : !synced     ? "never synced"
                    : st->endError ? cat("error: ", *st->endError)
                                   : "listing ended";
  out(cat("log: ", st->logURL.empty() ? "none" : st->logURL, "\n", "chain: ",
          st->chain == mirror::Chain::global ? "global" : "none", "\n", "pages: ", st->pages, "\n",
          "entries: ", st->entries, "\n", "last id: ", st->lastID, "\n",
          "last sync: ", synced ? st->lastSyncAt : "never", "\n", "end: ", end, "\n",
          "open alarms: ", st->openAlarms, "\n"));
  return ok;
}

// The size has to match the rows. One row too few would leave a Command with an empty name and a
// null run, which an empty first argument would then select.
constexpr std::array<Command, 8> commands = {{
    {"sync", syncOptions,
     "usage: tavrel-log-mirror sync -log URL -db FILE [-chain global|none] [-sample N] [-fetchers N]\n"
     "                              [-shard I/N | -range FIRST:LAST]\n",
     runSync},
    {"audit", auditOptions, "usage: tavrel-log-mirror audit -log URL -db FILE [-chain global|none] [-fetchers N]\n",
     runAudit},
    {"lookup", lookupOptions, "usage: tavrel-log-mirror lookup -db FILE NONCE...\n", runLookup},
    {"alarms", alarmsOptions, "usage: tavrel-log-mirror alarms -db FILE [-all]\n", runAlarms},
    {"clear", clearOptions, "usage: tavrel-log-mirror clear -db FILE -note TEXT [-accept] ID...\n", runClear},
    {"status", statusOptions, "usage: tavrel-log-mirror status -db FILE\n", runStatus},
    {"stitch", stitchOptions, "usage: tavrel-log-mirror stitch -log URL -db FILE [-chain global|none] [SHARE-FILE...]\n",
     runStitch},
    {"watch", watchOptions, watchUsage, runWatch},
}};

int run(int argc, char** argv) {
  // argc can be 0, and then argv + 1 would lie beyond argv + argc. The min makes the range empty,
  // which the next test catches.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (args.empty()) {
    err(cat("no command given\n", programHelp));
    return stopped;
  }
  const std::string& first = args.front();
  // Help before a command is handled here; after a command, parseOptions() handles it with that
  // command's table.
  if (first == "-h" || first == "-help" || first == "--help" || first == "--h") {
    err(programHelp);
    return ok;
  }
  for (const Command& c : commands) {
    if (first != c.name) continue;
    // The string is held here for the whole call, because run takes the name as a view.
    const std::string name = cat(program, " ", c.name);
    auto values = parseOptions(name, c.options, std::span(args).subspan(1), c.usage);
    if (!values) {
      err(values.error().text);
      // Not always an error: a help request stops the parsing too and carries status 0.
      return values.error().status;
    }
    return c.run(*values, name, c.options, c.usage);
  }
  // Reached only when no row matched, as a match returns from inside the loop. Names are compared
  // whole, so an abbreviation such as "stat" ends here.
  err(cat("unknown command ", codec::quote(first), "\n", programHelp));
  return stopped;
}

}  // namespace
}  // namespace tve::cli::logmirror

int main(int argc, char** argv) {
  constexpr tve::cli::LastWords words{"tavrel-log-mirror", "internal error: ", "internal error"};
  return tve::cli::guardedMain(argc, argv, words, tve::cli::logmirror::run);
}
