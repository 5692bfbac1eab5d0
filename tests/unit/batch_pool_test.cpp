// The batch's thread pool: every job runs, across restarts of its threads and when handed over a few at a time; an
// exception that leaves a job reaches the thread that waits instead of ending the process; a job that has run is
// destroyed on the thread that submitted it.

#include "cmd/tavrel-verify-eat-batch/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tve::cli::batch {
namespace {

std::vector<std::function<void()>> jobsThat(int count, const std::function<void(int)>& f) {
  std::vector<std::function<void()>> jobs;
  for (int i = 0; i < count; ++i) jobs.emplace_back([f, i] { f(i); });
  return jobs;
}

TEST(Pool, RunsEveryJobAcrossRestarts) {
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    Pool pool(threads, 0);
    ASSERT_TRUE(pool.start().has_value());
    std::mutex mutex;
    std::vector<int> order;
    const auto record = [&](int i) {
      std::lock_guard lock(mutex);
      order.push_back(i);
    };
    auto jobs = jobsThat(100, record);
    pool.submit(jobs);
    EXPECT_TRUE(jobs.empty());
    pool.restartThreads(5);
    jobs = jobsThat(100, [&](int i) { record(100 + i); });
    pool.submit(jobs);
    pool.restartThreads(0);
    pool.wait();
    // Each once (while threads are replaced, an old one may still finish a
    // job that a new one overtakes).
    std::sort(order.begin(), order.end());
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  }
}

// What a job holds goes back on the thread that submits, at its next submit
// or wait: never on a thread that ran the job.
TEST(Pool, AJobEndsOnTheThreadThatSubmitted) {
  Pool pool(4, 0);
  ASSERT_TRUE(pool.start().has_value());
  std::mutex mutex;
  std::vector<std::thread::id> endedOn;
  std::atomic<int> ran = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < 10; ++i) {
      auto held = std::shared_ptr<int>(new int(i), [&](int* p) {
        delete p;
        std::lock_guard lock(mutex);
        endedOn.push_back(std::this_thread::get_id());
      });
      jobs.emplace_back([held = std::move(held), &ran] { ++ran; });
    }
    pool.submit(jobs);
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // some have run by the next submit
  }
  pool.wait();
  EXPECT_EQ(ran, 200);
  std::lock_guard lock(mutex);
  ASSERT_EQ(endedOn.size(), 200u);
  for (const auto& id : endedOn) EXPECT_EQ(id, std::this_thread::get_id());
}

// Jobs handed over a few at a time, as the paging does, while threads are
// replaced: each submit wakes one thread and each thread the next, so a
// wake-up lost on the way would leave a job queued and wait() hanging.
TEST(Pool, EveryJobRunsWhenSubmittedAFewAtATime) {
  Pool pool(8, 0);
  ASSERT_TRUE(pool.start().has_value());
  std::atomic<int> ran = 0;
  int submitted = 0;
  for (int round = 0; round < 300; ++round) {
    auto jobs = jobsThat(1 + round % 3, [&](int) { ++ran; });
    submitted += static_cast<int>(jobs.size());
    pool.submit(jobs);
    if (round % 50 == 25) pool.restartThreads(round % 100 == 25 ? 5 : 0);
    if (round % 30 == 0) {
      pool.wait();
      EXPECT_EQ(ran, submitted);
    }
  }
  pool.wait();
  EXPECT_EQ(ran, submitted);
}

TEST(Pool, AnExceptionFromAJobComesOutOfWait) {
  Pool pool(2, 0);
  ASSERT_TRUE(pool.start().has_value());
  std::atomic<int> ran = 0;
  auto jobs = jobsThat(10, [&](int i) {
    ++ran;
    if (i == 3) throw std::bad_alloc();
    if (i == 6) throw std::runtime_error("second");
  });
  pool.submit(jobs);
  EXPECT_THROW(pool.wait(), std::exception);
  EXPECT_EQ(ran, 10);
  // Handed over once: the pool goes on.
  jobs = jobsThat(5, [&](int) { ++ran; });
  pool.submit(jobs);
  EXPECT_NO_THROW(pool.wait());
  EXPECT_EQ(ran, 15);
}

}  // namespace
}  // namespace tve::cli::batch
