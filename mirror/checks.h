#pragma once
// The checks that catch a log rewriting its history: each failure is an
// Alarm (its number, cursor, time and request are filled in by the sync).

#include <cstdint>
#include <string>
#include <vector>

#include "mirror/mirror.h"
#include "translog/translog.h"

namespace tve::mirror {

// The this_entry_hash of the entry before the next one in the paging.
struct ChainState {
  bool check = true;   // -chain global
  bool have = false;   // false before the log's first entry
  std::string prevHash;
  // Entries whose break of the chain an operator accepted (clear -accept):
  // the chain starts again at each.
  std::vector<std::int64_t> accepted;
  // Takes the page's last entry, when it has one.
  void setFrom(const translog::LogPage& page);
};

// A stored page shown again: every entry it held there unchanged ("changed",
// "vanished"), its ids in order ("order"); a page that is not the last shows
// nothing new ("inserted") and keeps its last_id ("last-id"). The last page
// may have grown at its end: entries after the stored ones are left to
// checkNew.
void compareShown(const translog::LogPage& stored, const translog::LogPage& shown, std::int64_t storedLastID,
                  bool isLast, std::vector<Alarm>& found);

// The page's entries from index `from` on, as new to the mirror: ids above
// the cursor sent ("cursor") and increasing from prevID on ("order"), each
// chained to the one before ("chain", when chain.check); and a non-empty
// page's last_id equal to its last entry's id ("last-id").
void checkNew(const translog::LogPage& page, std::size_t from, std::int64_t cursor, std::int64_t prevID,
              const ChainState& chain, std::vector<Alarm>& found);

// An entry as the alarms show it: every field, created_at to the nanosecond.
std::string alarmEntryJson(const translog::LogEntryView& entry);

}  // namespace tve::mirror
