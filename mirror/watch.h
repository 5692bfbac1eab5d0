#pragma once
// What `tavrel-log-mirror watch` decides without processes or clocks of its
// own: the watch list, the events as printed and handed to the operator's
// command, and when to try again after a failed sync.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mirror/mirror.h"
#include "translog/translog.h"

namespace tve::mirror {

// ---- the watch list

enum class WatchField { nonce, key, tenant, kind };

struct WatchItem {
  WatchField field = WatchField::nonce;
  std::string value;
  // "nonce dev-1": as the line gives it, and as events name it.
  std::string text() const;
  bool operator==(const WatchItem&) const = default;
};

// The lines "nonce TEXT", "key KEY-ID", "tenant TEXT", "kind TEXT": the word,
// spaces or tabs, then the rest of the line (its trailing spaces, tabs and CR
// dropped). Blank lines and lines starting with "#" (after blanks) are
// skipped. Error: "line N: ..." for anything else.
Result<std::vector<WatchItem>> parseWatchList(std::string_view text);

// The items as the mirror records them (their texts, one a line), and the
// items of list that recorded does not hold.
std::string recordedItems(std::span<const WatchItem> list);
std::vector<WatchItem> itemsNotIn(std::span<const WatchItem> list, std::string_view recorded);

// The first item of list that the entry matches (its subject_ref for nonce,
// public_key_id for key, tenant_id, kind), or nullptr.
const WatchItem* firstMatch(std::span<const WatchItem> list, const translog::LogEntryView& entry);

// ---- events
// An entry's event: "entry ID" once, whichever items it matches.
//   {"event":"entry","match":"nonce dev-1","back_scan":false,"entry":{every field}}
//   entry 17 (nonce "dev-1"): kind "eat", tenant_id "t", subject_ref "dev-1", public_key_id "hub-a", created_at ...
Delivery entryEvent(const translog::LogEntryView& entry, const WatchItem& match, bool backScan);
// An alarm's event: "alarm ID" once (for the command; printed after every
// sync while it is open). Its JSON is the alarm as `alarms` prints it, with
// "event":"alarm" first; its line is the sync's alarm line.
Delivery alarmEvent(const Alarm& alarm);

// Status events: printed, never handed to the command.
struct StatusLine {
  std::string json, line;
};
// After each sync that did not fail: the last entry id held, the entries it
// stored, the time (RFC 3339 UTC).
StatusLine heartbeatEvent(std::int64_t head, std::uint64_t newEntries, std::string_view at);
// Once when syncs start failing, once when one succeeds again.
StatusLine failingEvent(std::string_view error, std::string_view at);
StatusLine recoveredEvent(std::uint64_t failedTries, std::string_view at);

// ---- trying again

// The longest wait a Retry-After can ask for: a server cannot park the watch
// for days.
inline constexpr std::chrono::seconds maxRetryAfter{3600};

// A Retry-After value: delta-seconds or an HTTP date (IMF-fixdate), as the
// wait from nowUnix (0 for a date past), at most maxRetryAfter; nullopt for
// anything else.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::int64_t nowUnix);

// The waits between failed syncs: 1 s, doubling, up to every; each shortened
// by up to a quarter at random so that watches that failed together do not
// come back together.
class Backoff {
 public:
  explicit Backoff(std::chrono::milliseconds every) : every_(every) {}
  // The wait after one more failed try: jitter in [0, 1) picks within the
  // quarter; a Retry-After longer than the wait replaces it.
  std::chrono::milliseconds next(double jitter, std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  void reset() { failures_ = 0; }
  std::uint64_t failures() const { return failures_; }

 private:
  std::chrono::milliseconds every_;
  std::uint64_t failures_ = 0;
};

}  // namespace tve::mirror
