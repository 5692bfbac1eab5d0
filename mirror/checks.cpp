/*
 * Compares log pages entry by entry and appends an Alarm to the caller's vector for what does not
 * fit; a vector left empty means the page passed. A stored page fetched again is merged by id with
 * its stored copy in compareShown. Entries new to the mirror go through checkNew, which ties each
 * to its predecessor by id and hash. For the last stored page the sync runs both in that order,
 * after setting ChainState from the stored copy, with checkNew starting at the stored entry count.
 */
#include "mirror/checks.h"

#include <algorithm>

#include "base/text.h"
#include "codec/quote.h"
#include "codec/rfc3339.h"

namespace tve::mirror {

namespace {

std::string decodedText(const json::textRef& t) { return t.verbatim() ? std::string(t.raw()) : t.decoded(); }

// Compares decoded text, so a log that writes the same characters with other escapes raises no
// alarm.
bool sameText(const json::textRef& a, const json::textRef& b) {
  return a.verbatim() ? b.equals(a.raw()) : b.equals(a.decoded());
}

// created_at as written, to the nanosecond, with its offset.
std::string fullTime(const codec::DateTime& t) {
  std::string s = codec::formatRfc3339Seconds(t);
  if (t.nanos == 0) return s;
  // Adding 1000000000 keeps the leading zeros: 5000000 nanos gives "1005000000", then "005000000",
  // then "005". As nanos is not 0 here, a nonzero digit stops the trimming.
  std::string frac = std::to_string(1000000000 + t.nanos).substr(1);
  while (frac.back() == '0') frac.pop_back();
  // The fraction goes before the zone, which is either "Z" or six characters such as "+02:00".
  const std::size_t zone = s.back() == 'Z' ? s.size() - 1 : s.size() - 6;
  s.insert(zone, "." + frac);
  return s;
}

struct TextField {
  std::string_view name;
  json::textRef translog::logEntryView::*member;
};
// The order here decides which difference firstChange reports. A text field left out would be
// neither compared nor shown in alarms.
constexpr TextField textFields[] = {
    {"kind", &translog::logEntryView::Kind},
    {"tenant_id", &translog::logEntryView::TenantID},
    {"subject_ref", &translog::logEntryView::SubjectRef},
    {"payload_hash", &translog::logEntryView::PayloadHash},
    {"prev_entry_hash", &translog::logEntryView::PrevEntryHash},
    {"this_entry_hash", &translog::logEntryView::ThisEntryHash},
    {"signature", &translog::logEntryView::Signature},
    {"public_key_id", &translog::logEntryView::PublicKeyID},
};

// The first field that differs, for people: `payload_hash "ab" became "cd"`; empty when none does.
std::string firstChange(const translog::logEntryView& was, const translog::logEntryView& now) {
  for (const TextField& f : textFields) {
    if (!sameText(was.*f.member, now.*f.member)) {
      return cat(f.name, " ", codec::quote(decodedText(was.*f.member)), " became ",
                 codec::quote(decodedText(now.*f.member)));
    }
  }
  // The id needs no comparison, since compareShown pairs entries by equal id.
  if (!(was.CreatedAt == now.CreatedAt)) {
    return cat("created_at ", codec::quote(fullTime(was.CreatedAt)), " became ", codec::quote(fullTime(now.CreatedAt)));
  }
  return {};
}

// stored and seen hold finished JSON, or nothing when that side does not exist; alarmJson then
// writes null.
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
bool checkOrder(const translog::logPageView& page, std::size_t end, std::vector<Alarm>& found) {
  // An end of 0 or 1 passes; end must not exceed the entry count. A repeated id fails too.
  for (std::size_t i = 1; i < end; ++i) {
    const auto& e = page.Entries[i];
    if (e.ID <= page.Entries[i - 1].ID) {
      found.push_back(alarm("order", e.ID, "", alarmEntryJson(e),
                            cat("id ", e.ID, " follows id ", page.Entries[i - 1].ID, " in the page")));
      return false;
    }
  }
  return true;
}

}  // namespace

void ChainState::setFrom(const translog::logPageView& page) {
  // An empty page leaves the previous hash in force, so the chain carries on across it.
  if (page.Entries.empty()) return;
  const json::textRef& h = page.Entries.back().ThisEntryHash;
  if (h.verbatim())
    prevHash.assign(h.raw());
  else
    prevHash = h.decoded();
  have = true;
}

std::string alarmEntryJson(const translog::logEntryView& e) {
  std::string s = cat("{\"id\":", e.ID);
  for (const TextField& f : textFields) s += cat(",\"", f.name, "\":", jsonText(decodedText(e.*f.member)));
  s += cat(",\"created_at\":", jsonText(fullTime(e.CreatedAt)), "}");
  return s;
}

void compareShown(const translog::logPageView& stored, const translog::logPageView& shown, std::int64_t storedLastID,
                  bool isLast, std::vector<Alarm>& found) {
  const std::size_t held = stored.Entries.size();
  // The merge below needs ascending ids, so it is not tried on a disordered page. With 3 entries
  // held and 5 shown on the last page, only the first 3 are checked here; checkNew covers the
  // rest.
  if (!checkOrder(shown, isLast ? std::min(held, shown.Entries.size()) : shown.Entries.size(), found)) return;
  const std::int64_t storedEnd = held ? stored.Entries.back().ID : 0;
  std::size_t j = 0;
  auto inserted = [&](const translog::logEntryView& e) {
    found.push_back(alarm("inserted", e.ID, "", alarmEntryJson(e),
                          cat("entry ", e.ID, " appeared in a page already stored")));
  };
  // Stored ids 1, 2, 3 against shown 1, 3, 4: 1 matches, 2 has vanished while j waits at 3, 3
  // matches, and 4 is left for the loop after this one.
  for (const auto& s : stored.Entries) {
    while (j < shown.Entries.size() && shown.Entries[j].ID < s.ID) inserted(shown.Entries[j++]);
    if (j < shown.Entries.size() && shown.Entries[j].ID == s.ID) {
      const auto& now = shown.Entries[j++];
      if (std::string change = firstChange(s, now); !change.empty()) {
        found.push_back(alarm("changed", s.ID, alarmEntryJson(s), alarmEntryJson(now), std::move(change)));
      }
    } else {
      found.push_back(alarm("vanished", s.ID, alarmEntryJson(s), "", cat("entry ", s.ID, " is no longer listed")));
    }
  }
  for (; j < shown.Entries.size(); ++j) {
    // Entries after the stored ones are the last page's growth; checkNew looks at them.
    if (isLast && shown.Entries[j].ID > storedEnd) break;
    inserted(shown.Entries[j]);
  }
  // The last page's last_id moves as it grows, so checkNew tests that one against its entries
  // instead.
  if (!isLast && shown.LastID != storedLastID) {
    found.push_back(alarm("last-id", held ? stored.Entries.back().ID : 0, lastIDJson(storedLastID),
                          lastIDJson(shown.LastID), cat("last_id ", storedLastID, " became ", shown.LastID)));
  }
}

void checkNew(const translog::logPageView& page, std::size_t from, std::int64_t cursor, std::int64_t prevID,
              const ChainState& chain, std::vector<Alarm>& found) {
  for (std::size_t i = from; i < page.Entries.size(); ++i) {
    const auto& e = page.Entries[i];
    const std::int64_t before = i ? page.Entries[i - 1].ID : prevID;
    // Tested before the order, so an id that breaks both rules is reported as "cursor".
    if (e.ID <= cursor) {
      found.push_back(
          alarm("cursor", e.ID, "", alarmEntryJson(e), cat("id ", e.ID, " is at or below the cursor ", cursor, " sent")));
      return;
    }
    if (e.ID <= before) {
      found.push_back(alarm("order", e.ID, "", alarmEntryJson(e), cat("id ", e.ID, " follows id ", before)));
      return;
    }
    const bool restarts = std::find(chain.accepted.begin(), chain.accepted.end(), e.ID) != chain.accepted.end();
    // The log's very first entry has no predecessor to match. An accepted entry is excused only
    // its own link; the next must still carry its hash.
    if (chain.check && (i > 0 || chain.have) && !restarts) {
      if (i > 0 ? !sameText(page.Entries[i - 1].ThisEntryHash, e.PrevEntryHash) : !e.PrevEntryHash.equals(chain.prevHash)) {
        const std::string expected = i > 0 ? decodedText(page.Entries[i - 1].ThisEntryHash) : chain.prevHash;
        found.push_back(alarm("chain", e.ID, "", alarmEntryJson(e),
                              cat("prev_entry_hash ", codec::quote(decodedText(e.PrevEntryHash)),
                                  " is not the this_entry_hash ", codec::quote(expected), " of entry ", before)));
        return;
      }
    }
  }
  // Reached only when no entry failed above, even if there were no new entries to walk.
  if (!page.Entries.empty() && page.LastID != page.Entries.back().ID) {
    found.push_back(alarm("last-id", page.Entries.back().ID, "", lastIDJson(page.LastID),
                          cat("last_id ", page.LastID, " is not the last entry's id ", page.Entries.back().ID)));
  }
}

}  // namespace tve::mirror
