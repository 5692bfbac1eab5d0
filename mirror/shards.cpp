#include "mirror/shards.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace tve::mirror {

Result<LogExtent> probeLog(PageSource& pages) {
  translog::LogPage page;
  std::string_view body;
  if (auto r = pages.fetch(0, page, body); !r) return std::unexpected(r.error());
  LogExtent log;
  if (page.entries.empty()) return log;
  log.firstLastID = page.lastId;
  log.pageSize = static_cast<std::int64_t>(page.entries.size());
  // The last id lies in [seen, empty]: an entry was seen with id seen, and
  // the page after empty (when known) held none.
  constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
  std::int64_t seen = std::max(page.lastId, page.entries.back().id);
  std::optional<std::int64_t> empty;
  std::int64_t step = log.pageSize;
  while (!empty || *empty > seen) {
    const std::int64_t cursor = empty ? seen + (*empty - seen) / 2 : (seen > top - step ? top : seen + step);
    if (auto r = pages.fetch(cursor, page, body); !r) return std::unexpected(r.error());
    if (page.entries.empty()) {
      empty = cursor;
    } else {
      // A page whose ids are not after its cursor ends the search; its
      // alarms are the paging's to raise.
      const std::int64_t id = std::max(page.lastId, page.entries.back().id);
      if (id <= cursor) break;
      seen = std::max(seen, id);
      if (cursor == top) break;
      if (!empty) step = step > top / 2 ? top : step * 2;
    }
  }
  log.lastID = seen;
  return log;
}

std::int64_t shareStart(const LogExtent& log, unsigned index, unsigned count) {
  if (index == 0 || log.pageSize == 0) return 0;
  // The index-th of count parts of the ids, moved down to a page boundary.
  // Split so that no product overflows (count is at most maxShares).
  const std::int64_t n = count, i = index;
  const std::int64_t target = log.lastID / n * i + log.lastID % n * i / n;
  if (target <= log.firstLastID) return log.firstLastID;
  return log.firstLastID + (target - log.firstLastID) / log.pageSize * log.pageSize;
}

Result<void> SharePages::add(Store& store) {
  auto shares = store.shares();
  if (!shares) return std::unexpected(shares.error());
  for (const ShareInfo& share : *shares) {
    auto pages = store.sharePages(share);
    if (!pages) return std::unexpected(pages.error());
    if (pages->empty()) continue;
    const std::size_t index = shares_.size();
    shares_.push_back(Share{share, pages->back().lastID});
    for (const PageInfo& p : *pages) {
      auto [held, added] = byCursor_.try_emplace(p.cursor, Held{&store, p.seq, index, {}});
      if (!added) held->second.alsoIn.push_back(index);
    }
  }
  return {};
}

Result<void> SharePages::fetch(std::int64_t cursor, translog::LogPage& page, std::string_view& body) {
  furthest_ = std::max(furthest_.value_or(cursor), cursor);
  auto held = byCursor_.find(cursor);
  if (held == byCursor_.end()) return log_.fetch(cursor, page, body);
  const Held& h = held->second;
  const ShareInfo& share = shares_[h.shareIndex].info;
  if (auto r = h.store->sharePageBody(share, h.seq, body_); !r) return r;
  // Read as the log's answer would be; a share holds only pages that read.
  if (auto r = translog::readLogPage(body_.data(), body_.size(), nullptr, page); !r) {
    return fail(cat("the share after ", share.firstCursor, ": page ", h.seq, ": ", r.error().text));
  }
  // Every share that holds the page met the paging, not only the one read.
  shares_[h.shareIndex].used = true;
  for (std::size_t i : h.alsoIn) shares_[i].used = true;
  body = body_;
  return {};
}

std::vector<std::int64_t> SharePages::unmet() const {
  std::vector<std::int64_t> out;
  for (const Share& s : shares_) {
    if (!s.used && furthest_ && *furthest_ >= s.lastID) out.push_back(s.info.firstCursor);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tve::mirror
