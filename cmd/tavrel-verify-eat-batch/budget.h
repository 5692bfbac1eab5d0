#pragma once
// The bytes of evidence that the batch holds at once: one bound for all its
// threads together, so that the memory the files take does not grow with the
// number of threads.
//
// Bytes are held by readings and checks in progress, which give them back (or
// keep them) without anyone's help, and by files kept for a check that comes
// later (a pipe cannot be read twice), which only that check or the end of the
// paging gives back. A reading that finds no room waits for the first kind;
// when only the second kind, or readings that are waiting themselves, stand
// in the way, waiting could last forever, and it is told so at once instead.
// One reading alone can always take the whole bound.
//
// A third kind gives way: the bytes of a regular file retained from its first
// reading, so that its check need not open and read it again. A reading that
// finds no room drops retained bytes first (the file is then read again for
// its check), so that retaining never refuses or delays a reading.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tve::cli::batch {

class EvidenceBudget {
 public:
  explicit EvidenceBudget(std::size_t bound) : bound_(bound) {}
  EvidenceBudget(const EvidenceBudget&) = delete;
  EvidenceBudget& operator=(const EvidenceBudget&) = delete;

  std::size_t bound() const { return bound_; }

  // n bytes more for a reading that holds `held` bytes already. Waits while
  // readings and checks that are not waiting themselves hold what is missing;
  // false when waiting cannot give it.
  bool take(std::size_t n, std::size_t held) {
    if (n > bound_ - held) return false;
    // While no reading waits, room that is there is taken without the lock:
    // the first reading takes room for every file, on many threads at once.
    if (waiting_.load() == 0 && tryAdd(n)) return true;
    std::unique_lock lock(mutex_);
    ++waiting_;
    // While here, what this reading holds counts among the bytes of waiting
    // readings; the others are told once, as they may be waiting for it.
    waitingHeld_ += held;
    bool told = false, taken = true;
    while (!tryAdd(n)) {
      const std::size_t now = held_.load();
      if (n <= bound_ - now) continue;  // given back since
      if (retainedBytes_ > 0) {
        dropRetainedLocked(n - (bound_ - now));
        continue;
      }
      if (now - kept_ - waitingHeld_ == 0) {
        taken = false;
        break;
      }
      if (!told && held > 0) {
        told = true;
        changed_.notify_all();
      }
      changed_.wait(lock);
    }
    waitingHeld_ -= held;
    --waiting_;
    return taken;
  }

  // Bytes back from a reading or a check.
  void give(std::size_t n) {
    held_.fetch_sub(n);
    // A reading that waits either sees these bytes back or is woken: it
    // counted itself as waiting before it looked.
    if (waiting_.load() > 0) {
      { std::lock_guard lock(mutex_); }
      changed_.notify_all();
    }
  }
  // Bytes of a reading now kept for a check that comes later.
  void keep(std::size_t n) { change([&] { kept_ += n; }); }
  // Kept bytes in the hands of their check, which gives them back when done.
  void unkeep(std::size_t n) { change([&] { kept_ -= n; }); }

  // A file's bytes retained, with the n bytes of the budget that its reading
  // took for them; false (the bytes freed, the n bytes given back) when
  // retaining them would pass `limit` retained bytes in all.
  bool retain(std::size_t file, std::string bytes, std::size_t n, std::size_t limit) {
    bool retained = false;
    {
      std::lock_guard lock(mutex_);
      if (n <= limit && retainedBytes_ <= limit - n) {
        try {
          retained_.emplace(file, Retained{std::move(bytes), n});
          retainedBytes_ += n;
          retained = true;
        } catch (const std::bad_alloc&) {
        }
      }
      if (!retained) held_.fetch_sub(n);
    }
    // Either way a reading waiting for these bytes can have them now.
    changed_.notify_all();
    return retained;
  }

  // The file's retained bytes, if they are still there, and the budget they
  // hold (n), which the caller now holds as a check in progress.
  std::optional<std::string> claim(std::size_t file, std::size_t& n) {
    std::lock_guard lock(mutex_);
    const auto it = retained_.find(file);
    if (it == retained_.end()) return std::nullopt;
    std::string bytes = std::move(it->second.bytes);
    n = it->second.held;
    retainedBytes_ -= n;
    retained_.erase(it);
    return bytes;
  }

  // The file's retained bytes, once no check needs them.
  void dropRetained(std::size_t file) {
    std::size_t n = 0;
    if (claim(file, n)) give(n);
  }

 private:
  struct Retained {
    std::string bytes;
    std::size_t held;
  };

  // Frees retained bytes, at least `missing` of them if there are so many.
  void dropRetainedLocked(std::size_t missing) {
    std::size_t freed = 0;
    for (auto it = retained_.begin(); it != retained_.end() && freed < missing; it = retained_.erase(it)) {
      freed += it->second.held;
    }
    retainedBytes_ -= freed;
    held_.fetch_sub(freed);
  }

  // n bytes more, if the bound leaves room for them now.
  bool tryAdd(std::size_t n) {
    std::size_t now = held_.load();
    while (n <= bound_ - now) {
      if (held_.compare_exchange_weak(now, now + n)) return true;
    }
    return false;
  }

  template <class F>
  void change(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }

  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // All held bytes, the kept and retained ones included: changed without the
  // lock by take's first try and by give, under it otherwise.
  std::atomic<std::size_t> held_ = 0;
  std::atomic<unsigned> waiting_ = 0;  // readings in take's wait, counted under the lock
  std::size_t kept_ = 0;               // kept for later checks
  std::size_t waitingHeld_ = 0;        // held by readings waiting for more
  std::unordered_map<std::size_t, Retained> retained_;  // by file
  std::size_t retainedBytes_ = 0;
};

// What one reading or check holds of the budget, given back when it ends
// unless kept.
class Holding {
 public:
  explicit Holding(EvidenceBudget& budget) : budget_(budget) {}
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
  ~Holding() {
    if (held_ > 0) budget_.give(held_);
  }

  std::size_t held() const { return held_; }

  // n bytes more; false when the budget cannot give them.
  bool take(std::size_t n) {
    if (!budget_.take(n, held_)) return false;
    held_ += n;
    return true;
  }

  // Gives back what is held beyond n bytes.
  void trimTo(std::size_t n) {
    if (n >= held_) return;
    budget_.give(held_ - n);
    held_ = n;
  }

  // The bytes held, kept for a later check; this holding lets go of them.
  std::size_t keep() {
    budget_.keep(held_);
    return std::exchange(held_, 0);
  }

  // Kept bytes whose check begins: this holding gives them back.
  void adoptKept(std::size_t n) {
    budget_.unkeep(n);
    held_ += n;
  }

  // The bytes held, retained for the file's check (up to `limit` retained
  // bytes in all); this holding lets go of them either way.
  bool retain(std::size_t file, std::string bytes, std::size_t limit) {
    return budget_.retain(file, std::move(bytes), std::exchange(held_, 0), limit);
  }

  // The file's retained bytes, if still there; this holding gives them back.
  std::optional<std::string> claimRetained(std::size_t file) {
    std::size_t n = 0;
    auto bytes = budget_.claim(file, n);
    held_ += n;
    return bytes;
  }

 private:
  EvidenceBudget& budget_;
  std::size_t held_ = 0;
};

}  // namespace tve::cli::batch
