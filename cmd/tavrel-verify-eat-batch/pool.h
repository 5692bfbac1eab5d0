#pragma once
// A fixed number of threads that run submitted jobs in the order given.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tve::cli::batch {

class Pool {
 public:
  explicit Pool(unsigned threads) : threads_(threads) { startThreads(0); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Runs what is queued, then ends the threads.
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  // The jobs are queued at once, with one lock and one wake-up for them all,
  // so that the threads take them one after the other without sleeping in
  // between; the vector is left empty.
  void submit(std::vector<std::function<void()>>& jobs) {
    if (jobs.empty()) return;
    {
      std::lock_guard lock(mutex_);
      for (auto& job : jobs) jobs_.push_back(std::move(job));
    }
    jobs.clear();
    wake_.notify_all();
  }

  // From now on the jobs run on new threads whose nice value is the
  // process's plus lowering (0: the process's priority). A thread cannot take
  // its priority back up without privilege, hence new threads; the current
  // ones end after the job they are running.
  void restartThreads(int lowering) {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    wake_.notify_all();
    startThreads(lowering);
  }

  // Until every job submitted so far has run.
  void wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
  }

 private:
  void startThreads(int lowering) {
    unsigned generation;
    {
      std::lock_guard lock(mutex_);
      generation = generation_;
    }
    for (unsigned i = 0; i < threads_; ++i) {
      workers_.emplace_back([this, generation, lowering] {
        if (lowering > 0) lowerPriority(lowering);
        work(generation);
      });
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

  void work(unsigned generation) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return closing_ || generation != generation_ || !jobs_.empty(); });
      if (generation != generation_ || jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lock.unlock();
      job();
      lock.lock();
      --running_;
      if (jobs_.empty() && running_ == 0) idle_.notify_all();
    }
  }

  const unsigned threads_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> jobs_;
  unsigned running_ = 0;
  unsigned generation_ = 0;
  bool closing_ = false;
  std::vector<std::thread> workers_;  // those that ended too, joined at the end
};

}  // namespace tve::cli::batch
