#pragma once
// A sync's pages fetched ahead on several connections. The paging's next
// cursor is the last_id of the page before, known only once that page is
// in; in a log whose ids are consecutive it is predictable, so the pages
// after a page (cursor c, last_id L, k entries) are asked for at L, L+k,
// L+2k, ... before the paging gets there. A page is handed over only for the
// very cursor the paging asks for: a wrong guess is dropped and that page
// fetched again with the right cursor, so that the paging sees exactly the
// answers a sequential sync would.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mirror/page_source.h"
#include "mirror/watch.h"

namespace tve::mirror {

// Its fetchers' threads run from construction to destruction; the destructor
// cuts the transfers still running. fetch(), failedStatus() and requests()
// are called from one thread, the paging's.
//   - At most `fetchers` pages are held or in flight (the one handed over
//     counts until the next fetch).
//   - A 429 or 503 answer makes every fetcher hold off (its Retry-After, else
//     a backoff from 1 s) and that request is sent again; only the fifth such
//     answer in a row, or one asking for more than a minute, fails the page.
//   - When *stop turns true, the transfers are cut and a fetch whose page is
//     not in yet fails at once with an error of kind stopped.
class PagesAhead final : public PageSource {
 public:
  PagesAhead(unsigned fetchers, const NewClient& newClient, std::string_view logURL, const std::atomic<bool>* stop);
  ~PagesAhead() override;
  PagesAhead(const PagesAhead&) = delete;
  PagesAhead& operator=(const PagesAhead&) = delete;

  Result<void> fetch(std::int64_t cursor, translog::LogPage& page, std::string_view& body) override;
  long failedStatus() const override;
  std::string failedRetryAfter() const override;
  std::uint64_t requests() const override;
  void finish() override;

 private:
  struct Fetcher;
  struct Slot;
  using SlotPtr = std::shared_ptr<Slot>;

  void work(Fetcher& fetcher);
  void settle(const SlotPtr& slot);
  void fill();
  void drop(const SlotPtr& slot);
  void dropAfter(std::size_t index);
  void cutAll();

  const unsigned fetchers_;
  const std::string logURL_;
  const std::atomic<bool>* stop_;
  mutable std::mutex mutex_;
  std::condition_variable workReady_;  // fetchers wait here for a slot to fetch
  std::condition_variable pageReady_;  // the paging waits here for its page
  std::vector<std::unique_ptr<Fetcher>> pool_;
  std::deque<SlotPtr> window_;         // the cursors after the page handed over, in paging order
  Fetcher* lent_ = nullptr;            // whose page the paging holds until its next fetch
  std::int64_t step_ = 0;              // entries in a recent page: the distance between guessed cursors
  std::chrono::steady_clock::time_point holdUntil_{};
  Backoff backoff_;
  std::minstd_rand jitter_;
  bool stopping_ = false, closing_ = false;
  std::uint64_t requests_ = 0;
  unsigned underWay_ = 0;  // transfers running, dropped ones included
  long failedStatus_ = 0;
  std::string failedRetryAfter_;
};

}  // namespace tve::mirror
