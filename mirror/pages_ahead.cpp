#include "mirror/pages_ahead.h"

#include <algorithm>
#include <ctime>

namespace tve::mirror {

namespace {

using Clock = std::chrono::steady_clock;

// Answers that ask the client to come back later, and how often a page is
// asked again before the paging gets that answer as its error.
bool comeBackLater(long status) { return status == 429 || status == 503; }
constexpr int tries = 5;
// A longer wait than this is the caller's to make (the watch waits it out
// between syncs), not a sync's to sit through.
constexpr std::chrono::seconds longestHold{60};
constexpr std::chrono::seconds backoffCap{30};
// How often a paging waiting for its page looks at the stop flag, which a
// signal handler sets and so cannot notify.
constexpr std::chrono::milliseconds stopPoll{50};

}  // namespace

struct PagesAhead::Fetcher {
  std::atomic<bool> cut{false};
  std::unique_ptr<http::Client> client;
  bool busy = false;  // fetching, or its client's body holds a page not yet let go
  std::thread thread;
};

struct PagesAhead::Slot {
  explicit Slot(std::int64_t c) : cursor(c) {}
  enum class State { queued, fetching, done } state = State::queued;
  std::int64_t cursor;
  int answersLater = 0;  // 429 or 503 answers so far
  bool dropped = false;
  Fetcher* by = nullptr;  // fetching it, or holding its answer
  Result<void> result;
  translog::LogPage page;
  std::string_view body;
  long status = 0;
  std::string retryAfter;

  // A page after which the paging asks for another.
  bool leadsOn() const {
    return state == State::done && result && !page.entries.empty() && page.lastId != cursor;
  }
};

PagesAhead::PagesAhead(unsigned fetchers, const NewClient& newClient, std::string_view logURL,
                       const std::atomic<bool>* stop)
    : fetchers_(std::max(fetchers, 1u)),
      logURL_(logURL),
      stop_(stop),
      backoff_(backoffCap),
      jitter_(std::random_device{}()) {
  for (unsigned i = 0; i < fetchers_; ++i) {
    auto f = std::make_unique<Fetcher>();
    f->client = newClient(&f->cut);
    pool_.push_back(std::move(f));
  }
  for (auto& f : pool_) f->thread = std::thread([this, p = f.get()] { work(*p); });
}

PagesAhead::~PagesAhead() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    cutAll();
  }
  workReady_.notify_all();
  for (auto& f : pool_) f->thread.join();
}

void PagesAhead::cutAll() {
  for (auto& f : pool_) f->cut.store(true, std::memory_order_relaxed);
}

Result<void> PagesAhead::fetch(std::int64_t cursor, translog::LogPage& page, std::string_view& body) {
  std::unique_lock lock(mutex_);
  if (lent_) {
    lent_->busy = false;
    lent_ = nullptr;
  }
  if (window_.empty() || window_.front()->cursor != cursor) {
    // Not the cursor guessed: everything guessed after it is wrong too.
    dropAfter(0);
    window_.push_back(std::make_shared<Slot>(cursor));
  }
  fill();
  workReady_.notify_all();
  const SlotPtr slot = window_.front();
  while (slot->state != Slot::State::done) {
    if (stop_ && stop_->load(std::memory_order_relaxed)) {
      stopping_ = true;
      cutAll();
      return fail(Error::Kind::stopped, "stopped");
    }
    pageReady_.wait_for(lock, stopPoll);
  }
  window_.pop_front();
  lent_ = slot->by;
  failedStatus_ = slot->status;
  failedRetryAfter_ = slot->retryAfter;
  fill();
  workReady_.notify_all();
  if (!slot->result) return std::unexpected(slot->result.error());
  std::swap(page, slot->page);
  body = slot->body;
  return {};
}

long PagesAhead::failedStatus() const {
  std::lock_guard lock(mutex_);
  return failedStatus_;
}

std::string PagesAhead::failedRetryAfter() const {
  std::lock_guard lock(mutex_);
  return failedRetryAfter_;
}

std::uint64_t PagesAhead::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The guesses past the listing's end are still on their way when the paging
// ends: they are let end (a round trip at most) rather than cut, so that the
// count says what the log was sent, no more and no less.
void PagesAhead::finish() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  while (underWay_ > 0) {
    if (stop_ && stop_->load(std::memory_order_relaxed)) cutAll();
    pageReady_.wait_for(lock, stopPoll);
  }
}

// Adds cursors after the window's last, up to one a fetcher (the page lent
// to the paging counts): the exact next one when its page is in, else a
// guess one step on.
void PagesAhead::fill() {
  while (!window_.empty() && window_.size() + (lent_ ? 1 : 0) < fetchers_) {
    const Slot& last = *window_.back();
    std::int64_t next;
    if (last.state == Slot::State::done) {
      if (!last.leadsOn()) return;
      next = last.page.lastId;
    } else {
      if (step_ <= 0) return;
      next = last.cursor + step_;
    }
    window_.push_back(std::make_shared<Slot>(next));
  }
}

// A transfer under way is left to end (cutting it would close a connection
// the next request can use); its fetcher lets the answer go then.
void PagesAhead::drop(const SlotPtr& slot) {
  slot->dropped = true;
  if (slot->state == Slot::State::done && slot->by) slot->by->busy = false;
}

void PagesAhead::dropAfter(std::size_t index) {
  while (window_.size() > index) {
    drop(window_.back());
    window_.pop_back();
  }
}

// A page in: the slots after it stand only if they follow from its last_id.
void PagesAhead::settle(const SlotPtr& slot) {
  const auto at = std::find(window_.begin(), window_.end(), slot);
  if (at == window_.end()) return;
  const std::size_t i = static_cast<std::size_t>(at - window_.begin());
  if (slot->leadsOn()) {
    step_ = static_cast<std::int64_t>(slot->page.entries.size());
    if (i + 1 < window_.size() && window_[i + 1]->cursor != slot->page.lastId) dropAfter(i + 1);
  } else {
    dropAfter(i + 1);  // the paging ends here, or fails
  }
  fill();
}

void PagesAhead::work(Fetcher& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    SlotPtr slot;
    while (!closing_) {
      if (!self.busy && !stopping_) {
        auto queued = std::find_if(window_.begin(), window_.end(),
                                   [](const SlotPtr& s) { return s->state == Slot::State::queued; });
        if (queued != window_.end()) {
          if (Clock::now() >= holdUntil_) {
            slot = *queued;
            break;
          }
          workReady_.wait_until(lock, holdUntil_);
          continue;
        }
      }
      workReady_.wait(lock);
    }
    if (closing_) return;
    slot->state = Slot::State::fetching;
    slot->by = &self;
    self.busy = true;
    ++requests_;
    ++underWay_;
    const std::int64_t cursor = slot->cursor;
    lock.unlock();

    translog::LogPage page;
    std::string_view body;
    Result<void> result = translog::fetchLogPage(*self.client, logURL_, cursor, page, &body);
    const long status = self.client->lastStatus();
    std::string retryAfter(self.client->retryAfter());

    lock.lock();
    --underWay_;
    if (slot->dropped) {
      self.busy = false;
      pageReady_.notify_all();
      workReady_.notify_all();
      continue;
    }
    if (!result && comeBackLater(status) && !stopping_ && ++slot->answersLater < tries) {
      const auto asked = parseRetryAfter(retryAfter, static_cast<std::int64_t>(std::time(nullptr)));
      if (!asked || *asked <= longestHold) {
        const auto wait = asked ? std::chrono::milliseconds(*asked)
                                : backoff_.next(std::uniform_real_distribution<double>(0, 1)(jitter_));
        holdUntil_ = std::max(holdUntil_, Clock::now() + wait);
        slot->state = Slot::State::queued;
        slot->by = nullptr;
        self.busy = false;
        workReady_.notify_all();
        continue;
      }
    }
    if (result) backoff_.reset();
    slot->result = std::move(result);
    std::swap(slot->page, page);
    slot->body = body;
    slot->status = status;
    slot->retryAfter = std::move(retryAfter);
    slot->state = Slot::State::done;
    if (!slot->result) {
      slot->by = nullptr;  // nothing of its body is needed
      self.busy = false;
    }
    settle(slot);
    pageReady_.notify_all();
    workReady_.notify_all();
  }
}

}  // namespace tve::mirror
