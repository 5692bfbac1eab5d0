#include "http/receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tve::http {
namespace {

using namespace std::chrono_literals;

// Jobs run on the receiver's one thread, never two at once, in the order they
// were handed over; waitIdle() returns once the last has ended.
TEST(HttpReceiverTest, RunsJobsOneAtATimeInOrderOnItsThread) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> running = 0, mostAtOnce = 0;
  {
    Receiver receiver;
    ASSERT_NE(receiver.multi(), nullptr);
    for (int i = 0; i < 5; ++i) {
      auto posted = receiver.post([&, i] {
        const int now = ++running;
        mostAtOnce = std::max(mostAtOnce.load(), now);
        std::this_thread::sleep_for(20ms);  // long enough for the next post to be waiting
        {
          std::lock_guard lock(mutex);
          order.push_back(i);
          threads.push_back(std::this_thread::get_id());
        }
        --running;
      });
      ASSERT_TRUE(posted.has_value()) << posted.error().text;
    }
    receiver.waitIdle();
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  EXPECT_EQ(mostAtOnce, 1);
  ASSERT_EQ(threads.size(), 5u);
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads[0]);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// A receiver going away ends the job in hand: its wait for the network
// returns at once and it sees ending(), whatever limit it waits with.
TEST(HttpReceiverTest, GoingAwayEndsTheJobsWait) {
  std::atomic<bool> waiting = false, sawEnding = false;
  auto destroyed = std::async(std::launch::async, [&] {
    Receiver receiver;
    auto posted = receiver.post([&] {
      while (!receiver.ending()) {
        waiting = true;
        receiver.poll(std::chrono::minutes(10));
      }
      sawEnding = true;
    });
    if (!posted) return;
    while (!waiting) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // inside poll() by now, most likely
  });
  // A hang here means the wait was not ended.
  ASSERT_EQ(destroyed.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_TRUE(sawEnding);
}

}  // namespace
}  // namespace tve::http
