#pragma once
// A log page with every text of every entry decoded: what the tests, the fuzz
// targets and the benchmarks compare against. The program itself reads pages
// as views (translog::LogPage) and decodes only the entry it keeps.

#include <cstdint>
#include <string_view>
#include <vector>

#include "translog/translog.h"

namespace tve::translog {

// A whole document: the program's page reading with nothing more to come.
inline Result<void> readLogPage(std::string_view body, LogPage& page) {
  return readLogPage(body.data(), body.size(), nullptr, page);
}

struct DecodedLogPage {
  std::vector<LogEntry> entries;
  std::int64_t lastId = 0;
};

// Reads one page document whole, through the program's own page reading.
inline Result<DecodedLogPage> readLogPage(std::string_view body) {
  LogPage view;
  if (auto r = readLogPage(body, view); !r) return std::unexpected(r.error());
  DecodedLogPage page{.entries = {}, .lastId = view.lastId};
  page.entries.reserve(view.entries.size());
  for (const LogEntryView& e : view.entries) page.entries.push_back(decodeEntry(e));
  return page;
}

}  // namespace tve::translog
