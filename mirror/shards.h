#pragma once
// A first sync split across workers: where each share of the log's ids
// begins, and the page source a stitch pages through, which serves the
// shares' pages where they hold the cursor asked and the log's otherwise.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "mirror/page_source.h"
#include "mirror/store.h"

namespace tve::mirror {

// The log's last id and the size of its first page (0, 0: an empty log).
struct LogExtent {
  std::int64_t firstLastID = 0;  // the last_id of the page after 0
  std::int64_t pageSize = 0;
  std::int64_t lastID = 0;
};

// The listing has no head: probed with pages after cursors growing
// exponentially from the first page's end, then a binary search between the
// last cursor that gave entries and the first that gave none. Error: the
// lookup's, of the probe that failed.
Result<LogExtent> probeLog(PageSource& pages);

// Where the index-th of count shares begins. The boundaries lie a whole
// number of first-page sizes after the first page's end, where a sequential
// sync's pages end on a log with pages of one size, so that the shares
// usually meet exactly.
inline constexpr unsigned maxShares = 1000000;
std::int64_t shareStart(const LogExtent& log, unsigned index, unsigned count);

// Serves the pages the shares of the stores hold, each for its cursor, and
// asks the log for any other. The stores must outlive it.
class SharePages final : public PageSource {
 public:
  explicit SharePages(PageSource& log) : log_(log) {}
  // Takes the shares of store; a cursor two shares hold is served from the
  // first store given (both hold the log's answer to it).
  Result<void> add(Store& store);

  Result<void> fetch(std::int64_t cursor, translog::LogPage& page, std::string_view& body) override;
  long failedStatus() const override { return log_.failedStatus(); }
  std::string failedRetryAfter() const override { return log_.failedRetryAfter(); }
  std::uint64_t requests() const override { return log_.requests(); }
  void finish() override { log_.finish(); }

  // The first cursors of the shares none of whose pages was served though
  // the paging asked for a cursor at or beyond their last page's end.
  std::vector<std::int64_t> unmet() const;

 private:
  struct Held {
    Store* store;
    std::int64_t seq;
    std::size_t shareIndex;
    std::vector<std::size_t> alsoIn;  // the other shares that hold the cursor
  };
  struct Share {
    ShareInfo info;
    std::int64_t lastID;
    bool used = false;
  };
  PageSource& log_;
  std::map<std::int64_t, Held> byCursor_;
  std::vector<Share> shares_;
  std::optional<std::int64_t> furthest_;  // the greatest cursor asked
  std::string body_;
};

}  // namespace tve::mirror
