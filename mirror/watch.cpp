/*
 * Turns watch-list text into items, matches log entries against them, and renders the results as
 * JSON and as a readable line. Parsed items flow through firstMatch, whose result entryEvent needs
 * in order to name what matched. WatchItem::text is the common form of an item: the record, the
 * comparison with an earlier record and the entry events are all built on it. The second half
 * works out retry waits: parseRetryAfter yields a bounded wait that can be passed to
 * Backoff::next. Backoff's failure count is the only state kept between calls; the current time
 * and the jitter come in as arguments.
 */
#include "mirror/watch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "base/text.h"
#include "codec/quote.h"
#include "codec/rfc3339.h"
#include "mirror/checks.h"

namespace tve::mirror {

namespace {

struct FieldName {
  WatchField field;
  std::string_view word;
};
// Read in both directions: parseWatchList looks up the field by word and WatchItem::text the word
// by field, so a listed item and its text agree.
constexpr FieldName fieldNames[] = {
    {WatchField::nonce, "nonce"}, {WatchField::key, "key"}, {WatchField::tenant, "tenant"}, {WatchField::kind, "kind"}};

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string decodedText(const json::EncodedText& t) { return t.verbatim() ? std::string(t.raw()) : t.decoded(); }

// The reference points into the entry, so it must not outlive it. The kind case leaves the switch
// so that every path ends in a return.
const json::EncodedText& fieldOf(const translog::LogEntryView& e, WatchField f) {
  switch (f) {
    case WatchField::nonce:
      return e.subjectRef;
    case WatchField::key:
      return e.publicKeyId;
    case WatchField::tenant:
      return e.tenantId;
    case WatchField::kind:
      break;
  }
  return e.kind;
}

std::string lineNumber(std::size_t n) { return cat("line ", n, ": "); }

}  // namespace

// Puts exactly one space after the word, however the list was spaced: "key \t hub-a" gives "key
// hub-a". Respacing a line therefore doesn't make its item look new to itemsNotIn.
std::string WatchItem::text() const {
  for (const FieldName& f : fieldNames)
    if (f.field == field) return cat(f.word, " ", value);
  return value;
}

// Stops at the first bad line and returns only the error, so a caller never gets part of a list.
// Duplicates are kept, in list order.
Result<std::vector<WatchItem>> parseWatchList(std::string_view text) {
  std::vector<WatchItem> items;
  std::size_t number = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so the number in an error is the line's
    // place in the text.
    ++number;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline. npos + 1 wraps to 0, so without this case the same text
    // would be read again forever.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    while (!line.empty() && (blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    std::size_t start = 0;
    while (start < line.size() && blank(line[start])) ++start;
    line.remove_prefix(start);
    if (line.empty() || line.front() == '#') continue;
    std::size_t end = 0;
    while (end < line.size() && !blank(line[end])) ++end;
    const std::string_view word = line.substr(0, end);
    std::size_t value = end;
    while (value < line.size() && blank(line[value])) ++value;
    const FieldName* known = nullptr;
    for (const FieldName& f : fieldNames)
      if (f.word == word) known = &f;
    if (known == nullptr) {
      return fail(cat(lineNumber(number), "unknown item ", codec::quote(line), ": want nonce, key, tenant or kind"));
    }
    // Trailing blanks are already gone, so reaching the end here means nothing followed the word.
    // In "nonce  dev 1" the word ends at 5 and the value starts at 7, giving "dev 1" with its
    // inner space kept.
    if (value == line.size()) return fail(cat(lineNumber(number), word, " without a value"));
    items.push_back(WatchItem{known->field, std::string(line.substr(value))});
  }
  return items;
}

// The set sorts the texts and drops duplicates, so reordering or repeating lines in the list
// leaves the record unchanged.
std::string recordedItems(std::span<const WatchItem> list) {
  std::set<std::string> texts;
  for (const WatchItem& item : list) texts.insert(item.text());
  std::string out;
  for (const std::string& t : texts) out += cat(t, "\n");
  return out;
}

// Compares whole texts, keeps the order of list and returns a repeated new item once. The held
// views point into recorded, which has to stay alive during the call.
std::vector<WatchItem> itemsNotIn(std::span<const WatchItem> list, std::string_view recorded) {
  std::set<std::string_view> held;
  for (std::string_view rest = recorded; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    held.insert(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  std::vector<WatchItem> out;
  for (const WatchItem& item : list) {
    if (!held.contains(item.text()) && std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
  return out;
}

// The order of the list decides when several items match, not the order of the fields. The pointer
// refers into the list's storage and is valid only as long as that is.
const WatchItem* firstMatch(std::span<const WatchItem> list, const translog::LogEntryView& entry) {
  for (const WatchItem& item : list)
    if (fieldOf(entry, item.field).equals(item.value)) return &item;
  return nullptr;
}

Delivery entryEvent(const translog::LogEntryView& e, const WatchItem& match, bool backScan) {
  Delivery d;
  d.event = cat("entry ", e.id);
  d.kind = "entry";
  d.entryID = e.id;
  d.json = cat("{\"event\":\"entry\",\"match\":", jsonText(match.text()), ",\"back_scan\":", backScan ? "true" : "false",
               ",\"entry\":", alarmEntryJson(e), "}");
  // The text up to its first space is the field word, "nonce" from "nonce dev-1"; the value
  // follows separately so that it can be quoted.
  d.line = cat("entry ", e.id, " (", match.text().substr(0, match.text().find(' ')), " ", codec::quote(match.value),
               backScan ? ", back-scan" : "", "): kind ", codec::quote(decodedText(e.kind)), ", tenant_id ",
               codec::quote(decodedText(e.tenantId)), ", subject_ref ", codec::quote(decodedText(e.subjectRef)),
               ", public_key_id ", codec::quote(decodedText(e.publicKeyId)), ", created_at ",
               codec::formatRfc3339Seconds(e.createdAt));
  return d;
}

Delivery alarmEvent(const Alarm& a) {
  Delivery d;
  d.event = cat("alarm ", a.id);
  d.kind = "alarm";
  d.entryID = a.entryID;
  d.alarmID = a.id;
  // Drops the alarm object's opening brace and splices the rest in after the event member: {"x":1}
  // becomes {"event":"alarm","x":1}. This relies on alarmJson returning an object with at least
  // one member.
  d.json = cat("{\"event\":\"alarm\",", std::string_view(alarmJson(a)).substr(1));
  d.line = alarmLine(a);
  return d;
}

StatusLine heartbeatEvent(std::int64_t head, std::uint64_t newEntries, std::string_view at) {
  return {cat("{\"event\":\"heartbeat\",\"head\":", head, ",\"new_entries\":", newEntries, ",\"at\":", jsonText(at), "}"),
          cat("heartbeat: head ", head, ", ", newEntries, newEntries == 1 ? " new entry, " : " new entries, ", at)};
}

StatusLine failingEvent(std::string_view error, std::string_view at) {
  return {cat("{\"event\":\"failing\",\"error\":", jsonText(error), ",\"at\":", jsonText(at), "}"),
          cat("sync failing: ", codec::quote(error), ", ", at)};
}

StatusLine recoveredEvent(std::uint64_t failedTries, std::string_view at) {
  return {cat("{\"event\":\"recovered\",\"failed_tries\":", failedTries, ",\"at\":", jsonText(at), "}"),
          cat("sync recovered after ", failedTries, failedTries == 1 ? " failed try, " : " failed tries, ", at)};
}

namespace {

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts a leap day last and
  // keeps it from shifting other months.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first to round to the earlier
  // era: -1 gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts on 1 March. For 6 November the month index is 8, (153 * 8 + 2) / 5
  // is 245, and the result is 250. Adding -3 to an unsigned month wraps, yet comes out right.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; the last term moves day 0 to 1970-01-01. That date has
  // era 4 and doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The digit check comes first because from_chars would accept "12x" as 12. Empty text and values
// too large for unsigned return false.
bool number(std::string_view s, unsigned& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc{};
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as seconds since 1970.
std::optional<std::int64_t> imfFixdate(std::string_view v) {
  static constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, since the indexing and substr calls after it rely on all 29
  // characters being there.
  if (v.size() != 29 || v.substr(3, 2) != ", " || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' || v[19] != ':' ||
      v[22] != ':' || v.substr(25) != " GMT")
    return std::nullopt;
  if (std::find(std::begin(days), std::end(days), v.substr(0, 3)) == std::end(days)) return std::nullopt;
  const auto month = std::find(std::begin(months), std::end(months), v.substr(8, 3));
  unsigned day = 0, year = 0, h = 0, m = 0, s = 0;
  if (month == std::end(months) || !number(v.substr(5, 2), day) || !number(v.substr(12, 4), year) ||
      !number(v.substr(17, 2), h) || !number(v.substr(20, 2), m) || !number(v.substr(23, 2), s) || day < 1 ||
      day > 31 || h > 23 || m > 59 || s > 60)
    return std::nullopt;
  const auto mon = static_cast<unsigned>(month - std::begin(months)) + 1;
  // For the example above this is day 9075, so 784080000 + 31777 = 784111777. A leap second, 60,
  // carries into the next minute.
  return daysFromCivil(year, mon, day) * 86400 + h * 3600 + m * 60 + s;
}

}  // namespace

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::int64_t nowUnix) {
  std::int64_t wait = 0;
  unsigned seconds = 0;
  // Nine digits always fit in unsigned. A longer run of digits falls through to the date form,
  // fails there and gives nullopt.
  if (value.size() <= 9 && number(value, seconds)) {
    wait = seconds;
  } else if (auto at = imfFixdate(value)) {
    wait = std::max<std::int64_t>(0, *at - nowUnix);
  } else {
    return std::nullopt;
  }
  return std::chrono::seconds{std::min<std::int64_t>(wait, maxRetryAfter.count())};
}

std::chrono::milliseconds Backoff::next(double jitter, std::optional<std::chrono::seconds> retryAfter) {
  using std::chrono::milliseconds;
  // 1 s doubled once a failure before this one, up to every.
  milliseconds wait = every_;
  // With every at 10 s the waits before jitter are 1, 2, 4, 8, 10, 10 s. The bound on failures_
  // keeps the shift and the product within 64 bits; past it the wait is simply every_.
  if (failures_ < 32) wait = std::min(every_, milliseconds{1000} * (std::int64_t{1} << failures_));
  ++failures_;
  jitter = std::clamp(jitter, 0.0, 1.0);
  // Applied after the cap, so waits that have reached every_ are still spread out. A wait of 8000
  // ms with jitter 0.5 loses 1000 ms.
  wait -= milliseconds{static_cast<std::int64_t>(std::floor(static_cast<double>(wait.count()) * jitter / 4))};
  // Comes last so that jitter can't cut below what the server asked for; the result may therefore
  // exceed every_.
  if (retryAfter && *retryAfter > wait) wait = *retryAfter;
  return wait;
}

}  // namespace tve::mirror
