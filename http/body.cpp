#include "http/body.h"

#include <sys/mman.h>

namespace tve::http {
namespace {

// A waiting reader is woken once this many more bytes are there (or the
// transfer is over), not for every piece the transfer hands over: fewer
// wake-ups, each with more to read.
constexpr std::size_t kWakeBatch = std::size_t{64} << 10;

}  // namespace

Body::Body(std::size_t maxBytes) : maxBytes_(maxBytes) {}

Body::~Body() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

bool Body::restart() {
  if (data_ == nullptr) {
    // Reserved, not committed: only the pages written count as memory.
    const std::size_t size = maxBytes_ + 1;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    capacity_ = size;
  }
  written_ = 0;
  std::lock_guard lock(mutex_);
  statusKnown_ = false;
  status_ = 0;
  published_ = 0;
  over_ = false;
  outcome_ = {};
  return true;
}

void Body::wrote(std::size_t n) {
  written_ += n;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    published_ = written_;
    // Only a reader whose wish is met is woken: one wake-up per wait.
    wake = waiting_ && published_ > waitingFor_;
  }
  if (wake) changed_.notify_all();
}

void Body::clear() {
  written_ = 0;
  std::lock_guard lock(mutex_);
  published_ = 0;
}

void Body::started(Result<long> status) {
  {
    std::lock_guard lock(mutex_);
    if (statusKnown_) return;
    statusKnown_ = true;
    status_ = std::move(status);
  }
  changed_.notify_all();
}

void Body::finish(Result<void> outcome) {
  {
    std::lock_guard lock(mutex_);
    over_ = true;
    outcome_ = std::move(outcome);
  }
  changed_.notify_all();
}

Result<long> Body::status() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return statusKnown_; });
  return status_;
}

std::size_t Body::waitBeyond(std::size_t have) {
  std::unique_lock lock(mutex_);
  while (published_ <= have && !over_) {
    waiting_ = true;
    waitingFor_ = have + kWakeBatch - 1;
    changed_.wait(lock);
  }
  waiting_ = false;
  return published_;
}

Result<std::string_view> Body::whole() {
  std::unique_lock lock(mutex_);
  while (!over_) {
    waiting_ = true;
    waitingFor_ = static_cast<std::size_t>(-1);
    changed_.wait(lock);
  }
  waiting_ = false;
  if (!outcome_) return std::unexpected(outcome_.error());
  return std::string_view(data_ == nullptr ? "" : data_, published_);
}

}  // namespace tve::http
