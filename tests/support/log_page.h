#pragma once
// A log page with every text of every entry decoded: what the tests, the fuzz
// targets and the benchmarks compare against. The program itself reads pages
// as views (translog::logPageView) and decodes only the entry it keeps.

#include <cstdint>
#include <string_view>
#include <vector>

#include "translog/translog.h"

namespace tve::translog {

// A whole document: the program's page reading with nothing more to come.
inline Result<void> readLogPage(std::string_view body, logPageView& page) {
  return readLogPage(body.data(), body.size(), nullptr, page);
}

struct logPage {
  std::vector<logEntry> Entries;
  std::int64_t LastID = 0;
};

// Reads one page document whole, through the program's own page reading.
inline Result<logPage> readLogPage(std::string_view body) {
  logPageView view;
  if (auto r = readLogPage(body, view); !r) return std::unexpected(r.error());
  logPage page{.Entries = {}, .LastID = view.LastID};
  page.Entries.reserve(view.Entries.size());
  for (const logEntryView& e : view.Entries) page.Entries.push_back(decodeEntry(e));
  return page;
}

}  // namespace tve::translog
