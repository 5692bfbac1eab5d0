/*
 * Compares pages of log entries and appends an Alarm to the caller's vector for each mismatch, so
 * a caller learns the outcome from whether that vector grew. compareShown merges a stored page
 * with the same page as the log shows it now, while checkNew walks the entries the mirror did not
 * hold yet and follows their ids and their hash chain. Between two pages the chain is carried by
 * ChainState: setFrom has to take each accepted page before checkNew sees the next one. Both
 * checks share one way of printing an entry and of comparing text fields.
 */
#include "mirror/checks.h"

#include <algorithm>

#include "base/text.h"
#include "codec/quote.h"
#include "codec/rfc3339.h"

namespace tve::mirror {

namespace {

std::string decodedText(const json::EncodedText& t) { return t.verbatim() ? std::string(t.raw()) : t.decoded(); }

// Compares values, not their JSON spelling: a is decoded first unless its raw form already is the
// text.
bool sameText(const json::EncodedText& a, const json::EncodedText& b) {
  return a.verbatim() ? b.equals(a.raw()) : b.equals(a.decoded());
}

// created_at as written, to the nanosecond, with its offset.
std::string fullTime(const codec::DateTime& t) {
  std::string s = codec::formatRfc3339Seconds(t);
  // Zero nanoseconds must leave here, because the trimming loop below stops only at a digit other
  // than 0.
  if (t.nanos == 0) return s;
  // Adding 1000000000 keeps the leading zeros: nanos 5000000 gives "1005000000", then "005000000"
  // without the 1, and "005" once trimmed.
  std::string frac = std::to_string(1000000000 + t.nanos).substr(1);
  while (frac.back() == '0') frac.pop_back();
  // The zone is "Z" or six characters such as "+02:00"; a 25-character time with an offset takes
  // its fraction at index 19.
  const std::size_t zone = s.back() == 'Z' ? s.size() - 1 : s.size() - 6;
  s.insert(zone, "." + frac);
  return s;
}

struct TextField {
  std::string_view name;
  json::EncodedText translog::LogEntryView::*member;
};
// The order here decides which difference firstChange reports and how alarmEntryJson lays out its
// members. A text field without a row here is neither compared nor shown; id and created_at are
// handled apart.
constexpr TextField textFields[] = {
    {"kind", &translog::LogEntryView::kind},
    {"tenant_id", &translog::LogEntryView::tenantId},
    {"subject_ref", &translog::LogEntryView::subjectRef},
    {"payload_hash", &translog::LogEntryView::payloadHash},
    {"prev_entry_hash", &translog::LogEntryView::prevEntryHash},
    {"this_entry_hash", &translog::LogEntryView::thisEntryHash},
    {"signature", &translog::LogEntryView::signature},
    {"public_key_id", &translog::LogEntryView::publicKeyId},
};

// The first field that differs, for people: `payload_hash "ab" became "cd"`; empty when none does.
std::string firstChange(const translog::LogEntryView& was, const translog::LogEntryView& now) {
  for (const TextField& f : textFields) {
    if (!sameText(was.*f.member, now.*f.member)) {
      return cat(f.name, " ", codec::quote(decodedText(was.*f.member)), " became ",
                 codec::quote(decodedText(now.*f.member)));
    }
  }
  if (!(was.createdAt == now.createdAt)) {
    return cat("created_at ", codec::quote(fullTime(was.createdAt)), " became ", codec::quote(fullTime(now.createdAt)));
  }
  return {};
}

Alarm alarm(std::string_view check, std::int64_t entryID, std::string stored, std::string seen, std::string detail) {
  Alarm a;
  a.check = std::string(check);
  a.entryID = entryID;
  a.stored = std::move(stored);
  a.seen = std::move(seen);
  a.detail = std::move(detail);
  return a;
}

std::string lastIDJson(std::int64_t lastID) { return cat("{\"last_id\":", lastID, "}"); }

// The first place where ids do not increase, within [0, end): an "order" alarm.
bool checkOrder(const translog::LogPage& page, std::size_t end, std::vector<Alarm>& found) {
  // Each id is compared with its predecessor, so an end of 0 or 1 passes without a comparison. An
  // equal id counts as a break too.
  for (std::size_t i = 1; i < end; ++i) {
    const auto& e = page.entries[i];
    if (e.id <= page.entries[i - 1].id) {
      found.push_back(alarm("order", e.id, "", alarmEntryJson(e),
                            cat("id ", e.id, " follows id ", page.entries[i - 1].id, " in the page")));
      return false;
    }
  }
  return true;
}

}  // namespace

void ChainState::setFrom(const translog::LogPage& page) {
  // An empty page leaves the hash taken earlier in place, so the chain goes on from the last entry
  // seen.
  if (page.entries.empty()) return;
  const json::EncodedText& h = page.entries.back().thisEntryHash;
  if (h.verbatim())
    prevHash.assign(h.raw());
  else
    prevHash = h.decoded();
  have = true;
}

std::string alarmEntryJson(const translog::LogEntryView& e) {
  std::string s = cat("{\"id\":", e.id);
  for (const TextField& f : textFields) s += cat(",\"", f.name, "\":", jsonText(decodedText(e.*f.member)));
  s += cat(",\"created_at\":", jsonText(fullTime(e.createdAt)), "}");
  return s;
}

void compareShown(const translog::LogPage& stored, const translog::LogPage& shown, std::int64_t storedLastID,
                  bool isLast, std::vector<Alarm>& found) {
  const std::size_t held = stored.entries.size();
  // The merge below relies on increasing ids, so a page out of order gets its one alarm and goes
  // no further. With 3 entries held and 5 shown on the last page, just the first 3 are checked
  // here.
  if (!checkOrder(shown, isLast ? std::min(held, shown.entries.size()) : shown.entries.size(), found)) return;
  const std::int64_t storedEnd = held ? stored.entries.back().id : 0;
  std::size_t j = 0;
  auto inserted = [&](const translog::LogEntryView& e) {
    found.push_back(alarm("inserted", e.id, "", alarmEntryJson(e),
                          cat("entry ", e.id, " appeared in a page already stored")));
  };
  // Stored ids 1, 2, 3 against shown 1, 3, 4: 1 matches, 2 has vanished because 3 comes next, 3
  // matches, and 4 is left to the loop after this one.
  for (const auto& s : stored.entries) {
    while (j < shown.entries.size() && shown.entries[j].id < s.id) inserted(shown.entries[j++]);
    if (j < shown.entries.size() && shown.entries[j].id == s.id) {
      const auto& now = shown.entries[j++];
      if (std::string change = firstChange(s, now); !change.empty()) {
        found.push_back(alarm("changed", s.id, alarmEntryJson(s), alarmEntryJson(now), std::move(change)));
      }
    } else {
      found.push_back(alarm("vanished", s.id, alarmEntryJson(s), "", cat("entry ", s.id, " is no longer listed")));
    }
  }
  for (; j < shown.entries.size(); ++j) {
    // Entries after the stored ones are the last page's growth; checkNew looks at them.
    if (isLast && shown.entries[j].id > storedEnd) break;
    inserted(shown.entries[j]);
  }
  // The last page's last_id moves as the page grows, so it is held fixed only for earlier pages.
  if (!isLast && shown.lastId != storedLastID) {
    found.push_back(alarm("last-id", held ? stored.entries.back().id : 0, lastIDJson(storedLastID),
                          lastIDJson(shown.lastId), cat("last_id ", storedLastID, " became ", shown.lastId)));
  }
}

void checkNew(const translog::LogPage& page, std::size_t from, std::int64_t cursor, std::int64_t prevID,
              const ChainState& chain, std::vector<Alarm>& found) {
  for (std::size_t i = from; i < page.entries.size(); ++i) {
    const auto& e = page.entries[i];
    // The first entry of a page is measured against the previous page's last id, later ones
    // against their neighbour.
    const std::int64_t before = i ? page.entries[i - 1].id : prevID;
    if (e.id <= cursor) {
      found.push_back(
          alarm("cursor", e.id, "", alarmEntryJson(e), cat("id ", e.id, " is at or below the cursor ", cursor, " sent")));
      return;
    }
    if (e.id <= before) {
      found.push_back(alarm("order", e.id, "", alarmEntryJson(e), cat("id ", e.id, " follows id ", before)));
      return;
    }
    const bool restarts = std::find(chain.accepted.begin(), chain.accepted.end(), e.id) != chain.accepted.end();
    // The log's first entry has no predecessor to match, and an accepted entry starts the chain
    // anew; the entries after it are checked again.
    if (chain.check && (i > 0 || chain.have) && !restarts) {
      if (i > 0 ? !sameText(page.entries[i - 1].thisEntryHash, e.prevEntryHash) : !e.prevEntryHash.equals(chain.prevHash)) {
        const std::string expected = i > 0 ? decodedText(page.entries[i - 1].thisEntryHash) : chain.prevHash;
        found.push_back(alarm("chain", e.id, "", alarmEntryJson(e),
                              cat("prev_entry_hash ", codec::quote(decodedText(e.prevEntryHash)),
                                  " is not the this_entry_hash ", codec::quote(expected), " of entry ", before)));
        return;
      }
    }
  }
  // The paging uses last_id as its next cursor, so a wrong value would skip or repeat entries.
  if (!page.entries.empty() && page.lastId != page.entries.back().id) {
    found.push_back(alarm("last-id", page.entries.back().id, "", lastIDJson(page.lastId),
                          cat("last_id ", page.lastId, " is not the last entry's id ", page.entries.back().id)));
  }
}

}  // namespace tve::mirror
