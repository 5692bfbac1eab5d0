#include "cmd/tavrel-log-mirror/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/io.h"
#include "mirror/postgres_store.h"
#include "base/text.h"
#include "cmd/common/output.h"
#include "cmd/common/steps.h"
#include "codec/duration.h"
#include "codec/quote.h"
#include "codec/rfc3339.h"
#include "mirror/mirror.h"
#include "mirror/watch.h"

extern char** environ;

namespace tve::cli::logmirror {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view program = "tavrel-log-mirror";
constexpr int ok = 0, stopped = 2;

// Mirror errors in a row that a watch rides out (a full disk, a file locked
// for a while) before it ends.
constexpr int mirrorTries = 5;

// ---- signals: a flag and a byte down a pipe, so that a sleep wakes at once.

std::atomic<bool> stopRequested{false};
std::atomic<bool> reloadRequested{false};
int wakeWrite = -1;

void onSignal(int sig) {
  const int saved = errno;
  (sig == SIGHUP ? reloadRequested : stopRequested).store(true);
  const char byte = 0;
  [[maybe_unused]] auto n = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

// The pipe's read end; -1 when it cannot be made.
int catchSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  wakeWrite = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  return fds[0];
}

std::string nowText() {
  codec::DateTime t;
  t.unixSeconds = static_cast<std::int64_t>(std::time(nullptr));
  return codec::formatRfc3339Seconds(t);
}

bool errTerminal() {
  static const bool t = Terminals::now().err;
  return t;
}
void errLine(std::string_view text) { err(cat(shown(text, errTerminal()), "\n")); }

// Mirror errors a later try may not meet: the file could not be written or
// read (a full disk). A damaged file, another log's mirror: no.
bool passing(const Error& e) { return e.is(Error::Kind::storage); }

// The watch list in the file at path (none without one); the error names the
// file and the line.
Result<std::vector<mirror::WatchItem>> readWatchList(const std::string& path) {
  if (path.empty()) return std::vector<mirror::WatchItem>{};
  auto text = readWholeFile(path, std::size_t{64} << 20);
  if (!text) return std::unexpected(text.error());
  auto list = mirror::parseWatchList(*text);
  if (!list) return fail(cat("-match ", path, ": ", list.error().text));
  return list;
}

// How a command ended, for the report of a failed one; "" when it succeeded.
struct CommandEnd {
  bool ok = false;
  std::string why;
};

class Watch {
 public:
  Watch(std::string db, http::Client& client, std::string logURL, int wake)
      : db_(std::move(db)), client_(client), logURL_(std::move(logURL)), wake_(wake), backoff_(milliseconds{60000}) {}

  milliseconds every{60000}, execTimeout{60000};
  std::string matchPath, command;
  bool json = false, fromStart = false;
  unsigned fetchers = 1;

  std::vector<mirror::WatchItem> list;

  // Reads the watch list again.
  Result<void> readList() {
    auto read = readWatchList(matchPath);
    if (!read) return std::unexpected(read.error());
    list = std::move(*read);
    return {};
  }

  // The mirror is open, with its sync lock, only while the watch works on it:
  // between syncs a sync from cron or a batch with -mirror can run.
  int run() {
    backoff_ = mirror::Backoff(every);
    if (auto ended = hold()) return *ended;
    if (auto r = backScan(); !r) return end(r.error());
    for (;;) {
      if (stopRequested) return ok;
      if (!m_) {
        if (auto ended = hold()) return *ended;
      }
      auto next = cycle();
      m_.reset();
      if (!next) return end(next.error());
      if (stopRequested) return ok;
      for (;;) {
        const Wake w = sleepUntil(*next);
        if (w == Wake::stop) return ok;
        if (w == Wake::time) break;
        reloadRequested = false;
        if (auto r = readList(); !r) {
          errLine(cat(program, ": ", r.error().text, "; the watch list stays as it was"));
          continue;
        }
        if (auto ended = hold()) return *ended;
        if (auto r = backScan(); !r) return end(r.error());
        if (auto r = deliver(); !r) return end(r.error());
        m_.reset();
      }
    }
  }

 private:
  // Opens the mirror, waiting while another process syncs it; else the
  // watch's status: a stop asked for meanwhile, or the mirror's error.
  std::optional<int> hold() {
    for (;;) {
      auto m = mirror::Mirror::open(db_, mirror::Mirror::Access::sync, false);
      if (m) {
        m_ = std::move(*m);
        return std::nullopt;
      }
      if (!m.error().is(Error::Kind::busy)) return end(m.error());
      if (sleepUntil(Clock::now() + milliseconds{250}, false) == Wake::stop) return ok;
    }
  }

  int end(const Error& e) {
    errLine(cat(program, ": ", e.text));
    return stopped;
  }

  void emit(const std::string& jsonText, const std::string& line) {
    static const bool terminal = Terminals::now().out;
    out(json ? cat(jsonText, "\n") : cat(shown(line, terminal), "\n"));
  }

  // One sync and its events; returns when the next sync is due.
  Result<Clock::time_point> cycle() {
    const auto started = Clock::now();
    mirror::SyncOptions opts;
    opts.stop = &stopRequested;
    opts.fetchers = fetchers;
    opts.newClient = newClient;
    auto report = m_->sync(client_, logURL_, opts);
    if (!report) {
      if (!passing(report.error()) || ++mirrorFailures_ >= mirrorTries) return std::unexpected(report.error());
      failed(report.error().text);
      return Clock::now() + backoff_.next(jitter());
    }
    mirrorFailures_ = 0;
    if (report->stopped) return started;
    std::optional<std::string> failure;
    if (report->pageError)
      failure = cat("lookup transparency log: ", report->pageError->text);
    else if (report->sampleError)
      failure = report->sampleError->text;
    if (auto r = newEntries(*report); !r) return std::unexpected(r.error());
    // Open alarms again after every sync, but not after every failed try.
    if (!failure || !report->alarms.empty()) {
      if (auto r = alarms(); !r) return std::unexpected(r.error());
    }
    if (auto r = deliver(); !r) return std::unexpected(r.error());
    if (failure) {
      failed(*failure);
      std::optional<std::chrono::seconds> wait;
      if (report->failedStatus == 429 || report->failedStatus == 503) {
        wait = mirror::parseRetryAfter(report->retryAfter, static_cast<std::int64_t>(std::time(nullptr)));
      }
      return Clock::now() + backoff_.next(jitter(), wait);
    }
    if (failing_) {
      const auto e = mirror::recoveredEvent(backoff_.failures(), nowText());
      emit(e.json, e.line);
      failing_ = false;
    }
    backoff_.reset();
    const auto beat = mirror::heartbeatEvent(report->lastID, report->newEntries, nowText());
    emit(beat.json, beat.line);
    return started + every;
  }

  void failed(const std::string& why) {
    if (failing_) return;
    failing_ = true;
    const auto e = mirror::failingEvent(why, nowText());
    emit(e.json, e.line);
  }

  double jitter() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }

  // The events of the entries stored since the watch's position.
  Result<void> newEntries(const mirror::SyncReport& report) {
    auto st = m_->watchState();
    if (!st) return std::unexpected(st.error());
    std::vector<mirror::Delivery> found;
    auto match = [&](const translog::LogEntryView& e) {
      if (const mirror::WatchItem* item = mirror::firstMatch(list, e)) found.push_back(mirror::entryEvent(e, *item, false));
    };
    if (!st->through) {
      // The first watch of this mirror: what its first sync brings is
      // history, unless -from-start. A sync that could not page through has
      // not brought it all yet.
      if (report.pageError) return {};
      if (fromStart) {
        if (auto r = m_->storedEntries(0, report.lastID, match); !r) return r;
      }
      return m_->recordWatch(found, report.lastID, mirror::recordedItems(list));
    }
    std::int64_t through = *st->through;
    auto r = m_->storedEntries(through, std::numeric_limits<std::int64_t>::max(), [&](const translog::LogEntryView& e) {
      match(e);
      through = std::max(through, e.id);
    });
    if (!r) return r;
    if (through == *st->through && found.empty()) return {};
    return m_->recordWatch(found, through, std::nullopt);
  }

  // The items added to the list since the mirror last recorded it, looked up
  // in what is stored (up to the watch's position: later entries are new).
  Result<void> backScan() {
    auto st = m_->watchState();
    if (!st) return std::unexpected(st.error());
    if (!st->through) return {};  // no watch yet: all stored is history
    const std::string items = mirror::recordedItems(list);
    if (st->items && *st->items == items) return {};
    const auto added = mirror::itemsNotIn(list, st->items.value_or(""));
    std::vector<mirror::Delivery> found;
    if (!added.empty()) {
      auto r = m_->storedEntries(0, *st->through, [&](const translog::LogEntryView& e) {
        if (const mirror::WatchItem* item = mirror::firstMatch(added, e)) found.push_back(mirror::entryEvent(e, *item, true));
      });
      if (!r) return r;
    }
    return m_->recordWatch(found, std::nullopt, items);
  }

  // Every open alarm, printed; each one's delivery recorded once.
  Result<void> alarms() {
    auto open = m_->alarms(false);
    if (!open) return std::unexpected(open.error());
    std::vector<mirror::Delivery> found;
    for (const mirror::Alarm& a : *open) {
      found.push_back(mirror::alarmEvent(a));
      emit(found.back().json, found.back().line);
    }
    return m_->recordWatch(found, std::nullopt, std::nullopt);
  }

  // The events not delivered yet: printed once; the command run until it succeeds.
  Result<void> deliver() {
    auto pending = m_->pendingDeliveries();
    if (!pending) return std::unexpected(pending.error());
    for (mirror::Delivery& d : *pending) {
      if (stopRequested) break;  // the rest wait for the next start
      if (!d.reported && d.kind != "alarm") emit(d.json, d.line);
      d.reported = true;
      if (command.empty()) {
        d.delivered = true;
      } else {
        const CommandEnd ran = runCommand(d);
        ++d.attempts;
        d.delivered = ran.ok;
        d.lastError = ran.why;
        if (!ran.ok) errLine(cat(program, ": -exec for ", d.event, ": ", ran.why, "; tried again after the next sync"));
      }
      if (auto r = m_->updateDelivery(d); !r) return r;
    }
    return {};
  }

  CommandEnd runCommand(const mirror::Delivery& d) {
    // Everything the child needs is made before fork: after it, in a process
    // with threads, only async-signal-safe calls.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("TVE_EVENT_")) env.emplace_back(v);
    }
    env.push_back(cat("TVE_EVENT_KIND=", d.kind));
    env.push_back(cat("TVE_EVENT_ENTRY_ID=", d.entryID));
    if (d.kind == "alarm") env.push_back(cat("TVE_EVENT_ALARM_ID=", d.alarmID));
    // A password in a URI is not handed on: the command connects as the watch
    // does, with the PGPASSWORD or ~/.pgpass it inherits.
    env.push_back(cat("TVE_MIRROR=", mirror::isPostgresURI(db_) ? mirror::shownPostgresURI(db_) : db_));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh", dashC = "-c", cmd = command;
    char* argv[] = {sh.data(), dashC.data(), cmd.data(), nullptr};

    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return {false, cat("cannot start the command: ", std::strerror(errno))};
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(in[0]);
      ::close(in[1]);
      return {false, cat("cannot start the command: ", std::strerror(errno))};
    }
    if (pid == 0) {
      // Its own process group, so that a timeout ends whatever it started;
      // its standard output on the watch's standard error, apart from the events.
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(2, 1);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);  // whichever of the two runs first
    ::close(in[0]);
    const int feed = in[1];
    ::fcntl(feed, F_SETFL, O_NONBLOCK);
    const std::string input = cat(d.json, "\n");
    std::size_t written = 0;
    bool feeding = true;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = Clock::now() + execTimeout;
    int status = 0;
    bool exited = false, timedOut = false;
    // A command that does not read its input must not stop the watch: a
    // closed pipe is an error here, not a signal.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    for (;;) {
      if (feeding) {
        while (written < input.size()) {
          const ssize_t n = ::write(feed, input.data() + written, input.size() - written);
          if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && errno == EAGAIN) break;
          written = input.size();  // EPIPE: it closed its input
        }
        if (written == input.size()) {
          ::close(feed);
          feeding = false;
        }
      }
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        timedOut = true;
        break;
      }
      pollfd fds[2];
      nfds_t n = 0;
      if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
      if (feeding) fds[n++] = {feed, POLLOUT, 0};
      auto wait = std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1;
      if (pidfd < 0) wait = std::min<long long>(wait, 20);  // no pidfd: look again soon
      ::poll(fds, n, static_cast<int>(std::min<long long>(wait, INT_MAX)));
    }
    if (timedOut) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (feeding) ::close(feed);
    if (pidfd >= 0) ::close(pidfd);
    // A SIGPIPE held while blocked is dropped before unblocking it.
    timespec zero{};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (timedOut) return {false, cat("ran longer than -exec-timeout (", execTimeout.count(), " ms): killed")};
    if (!exited) return {false, "lost"};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, ""};
    if (WIFEXITED(status)) return {false, cat("exit status ", WEXITSTATUS(status))};
    return {false, cat("killed by signal ", WTERMSIG(status))};
  }

  enum class Wake { time, stop, reload };
  Wake sleepUntil(Clock::time_point t, bool reloads = true) {
    for (;;) {
      if (stopRequested) return Wake::stop;
      if (reloads && reloadRequested) return Wake::reload;
      const auto now = Clock::now();
      if (now >= t) return Wake::time;
      pollfd fd{wake_, POLLIN, 0};
      const auto ms = std::chrono::duration_cast<milliseconds>(t - now).count() + 1;
      ::poll(&fd, wake_ >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(ms, INT_MAX)));
      char buf[64];
      while (wake_ >= 0 && ::read(wake_, buf, sizeof buf) > 0) {
      }
    }
  }

  std::string db_;
  std::unique_ptr<mirror::Mirror> m_;
  http::Client& client_;
  std::string logURL_;
  int wake_;
  mirror::Backoff backoff_;
  bool failing_ = false;
  int mirrorFailures_ = 0;
  std::mt19937_64 random_{std::random_device{}()};
};

// A duration option: positive, at most a day... or a usage error's line.
Result<milliseconds> durationOption(std::string_view name, const std::string& text) {
  auto d = codec::parseDuration(text);
  if (!d || *d < std::chrono::milliseconds{1} || *d > std::chrono::hours{24 * 365}) {
    return fail(cat("invalid value ", codec::quote(text), " for -", name,
                    ": want a duration from 1ms to 8760h, such as 60s, 1m30s or 500ms"));
  }
  return std::chrono::duration_cast<milliseconds>(*d);
}

std::size_t indexOf(std::span<const OptionDef> options, std::string_view name) {
  for (std::size_t i = 0; i < options.size(); ++i)
    if (options[i].name == name) return i;
  return options.size();
}

}  // namespace

Result<unsigned> fetchersValue(const std::string& text) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n < 1 || n > mirror::maxFetchers)
    return fail(cat("invalid value ", codec::quote(text), " for -fetchers: want a number from 1 to ", mirror::maxFetchers));
  return n;
}

int runWatch(const OptionValues& v, std::string_view name, std::span<const OptionDef> options,
             std::string_view usage) {
  auto usageError = [&](std::string_view line) {
    err(cat(line, "\n", helpListing(name, options), usage));
    return stopped;
  };
  const std::string& db = v.text[indexOf(options, "db")];
  if (db.empty()) return usageError("missing -db: the mirror file");
  const std::string& logURL = v.text[indexOf(options, "log")];
  if (logURL.empty()) return usageError("missing -log: the transparency log's URL");
  if (!v.positional.empty()) return usageError(cat("unexpected argument ", codec::quote(v.positional.front())));
  auto every = durationOption("every", v.text[indexOf(options, "every")]);
  if (!every) return usageError(every.error().text);
  auto execTimeout = durationOption("exec-timeout", v.text[indexOf(options, "exec-timeout")]);
  if (!execTimeout) return usageError(execTimeout.error().text);
  const std::string& command = v.text[indexOf(options, "exec")];
  if (command.find('\0') != std::string::npos) return usageError("-exec holds a NUL");
  auto fetchers = fetchersValue(v.text[indexOf(options, "fetchers")]);
  if (!fetchers) return usageError(fetchers.error().text);
  const std::string& matchPath = v.text[indexOf(options, "match")];
  if (matchPath.find('\0') != std::string::npos) return usageError("-match holds a NUL");

  auto list = readWatchList(matchPath);
  if (!list) {
    errLine(cat(program, ": ", list.error().text));
    return stopped;
  }
  const int wake = catchSignals();
  http::Client client = makeClient();
  Watch watch(db, client, logURL, wake);
  watch.every = *every;
  watch.execTimeout = *execTimeout;
  watch.command = command;
  watch.matchPath = matchPath;
  watch.json = v.on[indexOf(options, "json")];
  watch.fromStart = v.on[indexOf(options, "from-start")];
  watch.list = std::move(*list);
  watch.fetchers = *fetchers;
  return watch.run();
}

}  // namespace tve::cli::logmirror
