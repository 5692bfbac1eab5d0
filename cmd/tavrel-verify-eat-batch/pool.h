#pragma once
// A fixed number of threads that run submitted jobs in the order given.

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace tve::cli::batch {

class Pool {
 public:
  // Up to `threads` threads, once started. When the system refuses a thread,
  // its stack no longer fits in the address space (or the process has all
  // the threads it may have): threads are ended again until the address
  // space has roomForWork bytes left, so that the jobs can still do what one
  // of them needs (one thread at least stays).
  Pool(unsigned threads, std::size_t roomForWork) : threads_(threads), roomForWork_(roomForWork) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Runs what is queued, then ends the threads. Left by an exception, it runs
  // nothing more: the jobs still queued would use what is being unwound.
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      if (std::uncaught_exceptions() > 0) jobs_.clear();
    }
    wake_.notify_all();
    for (Worker& w : workers_) w.thread.join();
  }

  // Starts the threads (see startThreads for how many); an error when the
  // system gives none.
  Result<void> start() {
    if (!startGeneration(0)) return fail(cat("cannot start a thread: ", startError_.message()));
    return {};
  }

  // The jobs are queued at once, with one lock, and one thread woken: each
  // thread that takes a job wakes the next while jobs are left. The thread
  // that submits (the paging) thus wakes one, not all: on many processors
  // waking them all cost it a tenth of its time, and most woke to an empty
  // queue. The vector is left empty; when the queue cannot take all of the
  // jobs (out of memory), it takes none, they are still in the vector, and
  // the exception comes out.
  //
  // The jobs that have run since the last submit or wait are destroyed here,
  // on the thread that submits, not on the ones that ran them: what a job
  // holds was made on the submitting thread (the paging's log entries, the
  // job itself), and freed on other threads it kept that thread's allocator
  // cache empty and its lock contended (the paging took five times as long
  // for each entry found). submit and wait are called from one thread.
  void submit(std::vector<std::function<void()>>& jobs) {
    if (jobs.empty()) return;
    std::vector<std::function<void()>> ran;
    {
      std::lock_guard lock(mutex_);
      std::size_t queued = 0;
      try {
        for (auto& job : jobs) {
          jobs_.push_back(std::move(job));
          ++queued;
        }
      } catch (...) {
        for (; queued > 0; --queued) {
          jobs[queued - 1] = std::move(jobs_.back());
          jobs_.pop_back();
        }
        throw;
      }
      ran.swap(ran_);
    }
    jobs.clear();
    wake_.notify_one();
  }

  // From now on the jobs run on new threads whose nice value is the
  // process's plus lowering (0: the process's priority). A thread cannot take
  // its priority back up without privilege, hence new threads; the current
  // ones end after the job they are running. Once the system has refused a
  // thread, the current ones go on as they are: new ones beside them would
  // take the room that the jobs need.
  void restartThreads(int lowering) {
    if (refused_) return;
    reapEnded();
    startGeneration(lowering);
  }

  // Until every job submitted so far has run. An exception that left a job
  // comes out here, on the thread that waits.
  void wait() {
    std::vector<std::function<void()>> ran;
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
    ran.swap(ran_);
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  struct Worker {
    std::thread thread;
    bool dismissed = false;  // before its generation began
    bool ended = false;
  };

  // Threads for the next generation, made current once they are there;
  // false, and the current threads go on, when none could be started.
  bool startGeneration(int lowering) {
    unsigned next;
    {
      std::lock_guard lock(mutex_);
      next = generation_ + 1;
    }
    if (startThreads(next, lowering) == 0) return false;
    {
      std::lock_guard lock(mutex_);
      generation_ = next;
    }
    wake_.notify_all();
    return true;
  }

  // Up to threads_ threads for a generation still to come; how many started
  // and kept (see the constructor).
  unsigned startThreads(unsigned generation, int lowering) {
    unsigned started = 0;
    bool refused = false;
    for (; started < threads_; ++started) {
      try {
        Worker& w = workers_.emplace_back();
        try {
          w.thread = std::thread([this, &w, generation, lowering] {
            if (lowering > 0) lowerPriority(lowering);
            work(w, generation);
            std::lock_guard lock(mutex_);
            w.ended = true;
          });
        } catch (...) {
          workers_.pop_back();
          throw;
        }
      } catch (const std::system_error& e) {
        startError_ = e.code();
        refused = true;
        break;
      } catch (const std::bad_alloc&) {
        startError_ = std::make_error_code(std::errc::not_enough_memory);
        refused = true;
        break;
      }
    }
    if (!refused) return started;
    refused_ = true;
    for (; started > 1 && !addressSpaceLeft(roomForWork_); --started) {
      {
        std::lock_guard lock(mutex_);
        workers_.back().dismissed = true;
      }
      wake_.notify_all();
      workers_.back().thread.join();
      workers_.pop_back();
    }
    return started;
  }

  // Whether the address space has room for so many bytes more: a mapping
  // that no page is ever given to, unmapped at once.
  static bool addressSpaceLeft(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    ::munmap(p, bytes);
    return true;
  }

  // Joins the threads that have ended, so that their stacks make room for new
  // ones.
  void reapEnded() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      bool ended;
      {
        std::lock_guard lock(mutex_);
        ended = it->ended;
      }
      if (!ended) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers_.erase(it);
    }
  }

  // On Linux the nice value of a thread is its own: this lowers the calling
  // thread only. A new thread starts with the nice value of the thread that
  // made it.
  static void lowerPriority(int lowering) {
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, self);
    if (errno == 0) ::setpriority(PRIO_PROCESS, self, std::min(nice + lowering, 19));
  }

  // Runs jobs while the generation is current. No exception leaves a thread:
  // the first one that leaves a job is handed to wait().
  void work(const Worker& w, unsigned generation) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] {
        return closing_ || w.dismissed || generation_ > generation || (generation_ == generation && !jobs_.empty());
      });
      if (w.dismissed || generation_ != generation || jobs_.empty()) {
        // The wake-up this thread took was maybe meant for a job: passed on.
        if (!jobs_.empty()) wake_.notify_one();
        return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      if (!jobs_.empty()) wake_.notify_one();
      lock.unlock();
      std::exception_ptr failure;
      try {
        job();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      try {
        ran_.push_back(std::move(job));
      } catch (const std::bad_alloc&) {
        // No room to hand it over: destroyed here.
        lock.unlock();
        job = nullptr;
        lock.lock();
      }
      if (failure && !failure_) failure_ = std::move(failure);
      --running_;
      if (jobs_.empty() && running_ == 0) idle_.notify_all();
    }
  }

  const unsigned threads_;
  const std::size_t roomForWork_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::function<void()>> ran_;  // run, for the submitting thread to destroy
  unsigned running_ = 0;
  unsigned generation_ = 0;
  bool closing_ = false;
  std::exception_ptr failure_;
  std::error_code startError_;
  bool refused_ = false;  // the system refused a thread
  std::list<Worker> workers_;  // those that ended too, until joined
};

}  // namespace tve::cli::batch
