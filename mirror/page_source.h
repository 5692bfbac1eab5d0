#pragma once
// Where a sync's paging gets the page after a cursor. The paging asks for
// its cursors strictly in order, each the last_id of the page before; a
// source may fetch ahead, or serve pages it already holds, as long as each
// page it returns is the log's answer to that very cursor.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"
#include "translog/translog.h"

namespace tve::mirror {

class PageSource {
 public:
  virtual ~PageSource() = default;
  // The page after cursor, read into page; page's views and body hold until
  // the next call. Error: the lookup's, as translog::fetchLogPage gives it.
  virtual Result<void> fetch(std::int64_t cursor, translog::LogPage& page, std::string_view& body) = 0;
  // For the last failed fetch: the answer's status (0: no answer) and its
  // Retry-After header ("").
  virtual long failedStatus() const = 0;
  virtual std::string failedRetryAfter() const = 0;
  // Requests sent to the log so far, those fetched ahead and never used
  // included.
  virtual std::uint64_t requests() const = 0;
  // The paging asks for no more pages: nothing more is fetched ahead, and the
  // requests under way end (each is in requests() once this returns).
  virtual void finish() {}
};

// One request after another on the caller's client: what a sync did before
// any source fetched ahead.
class SequentialPages final : public PageSource {
 public:
  SequentialPages(http::Client& client, std::string_view logURL) : client_(client), logURL_(logURL) {}
  Result<void> fetch(std::int64_t cursor, translog::LogPage& page, std::string_view& body) override {
    ++requests_;
    return translog::fetchLogPage(client_, logURL_, cursor, page, &body);
  }
  long failedStatus() const override { return client_.lastStatus(); }
  std::string failedRetryAfter() const override { return std::string(client_.retryAfter()); }
  std::uint64_t requests() const override { return requests_; }

 private:
  http::Client& client_;
  std::string_view logURL_;
  std::uint64_t requests_ = 0;
};

}  // namespace tve::mirror
