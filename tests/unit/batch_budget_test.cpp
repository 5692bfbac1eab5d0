// The batch's one bound for the evidence it holds: when a reading waits, when
// it is refused at once (waiting could last forever), that the bound holds
// with many threads, and that retained bytes give way.

#include "cmd/tavrel-verify-eat-batch/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tve::cli::batch {
namespace {

constexpr std::size_t bound = 100;

// Refusals that come at once, on one thread: nothing that is not waiting
// holds what is missing, or the request could never fit.
TEST(EvidenceBudget, RefusesWhatWaitingCannotGive) {
  struct Case {
    const char* name;
    std::function<void(EvidenceBudget&)> before;
    std::size_t n, held;
    bool taken;
  };
  const auto keep60 = [](EvidenceBudget& b) {
    b.take(60, 0);
    b.keep(60);
  };
  const Case cases[] = {
      {"one reading takes the whole bound", [](EvidenceBudget&) {}, bound, 0, true},
      {"more than the bound", [](EvidenceBudget&) {}, bound + 1, 0, false},
      {"more than the bound with what the reading holds", [](EvidenceBudget& b) { b.take(60, 0); }, 41, 60, false},
      {"kept bytes in the way", keep60, 41, 0, false},
      {"kept bytes leave enough", keep60, 40, 0, true},
      {"kept bytes given back",
       [&](EvidenceBudget& b) {
         keep60(b);
         b.unkeep(60);
         b.give(60);
       },
       bound, 0, true},
      {"kept bytes and the reading's own in the way",
       [](EvidenceBudget& b) {
         b.take(30, 0);
         b.keep(30);
         b.take(40, 0);
       },
       31, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceBudget budget(bound);
    c.before(budget);
    EXPECT_EQ(budget.take(c.n, c.held), c.taken);
  }
}

// A reading waits for a check that holds the room and gives it back.
TEST(EvidenceBudget, WaitsForBytesThatComeBack) {
  for (const bool wasKept : {false, true}) {
    SCOPED_TRACE(wasKept ? "kept bytes whose check began" : "a reading's bytes");
    EvidenceBudget budget(bound);
    ASSERT_TRUE(budget.take(70, 0));
    if (wasKept) {
      budget.keep(70);
      budget.unkeep(70);
    }
    bool taken = false;
    std::thread waiter([&] { taken = budget.take(50, 0); });
    budget.give(70);
    waiter.join();
    EXPECT_TRUE(taken);
  }
}

// Bytes that become kept can no longer be waited for: a reading waiting for
// them is told so.
TEST(EvidenceBudget, AWaitingReadingGivesUpWhenTheBytesBecomeKept) {
  EvidenceBudget budget(bound);
  ASSERT_TRUE(budget.take(60, 0));
  bool taken = true;
  std::thread waiter([&] { taken = budget.take(50, 0); });
  budget.keep(60);
  waiter.join();
  EXPECT_FALSE(taken);
}

// Two readings that hold bytes and both need more than is left: waiting for
// each other would last forever, so one is refused, and once it gives back
// what it holds the other goes on.
TEST(EvidenceBudget, OfTwoGrowingReadingsOneGivesWay) {
  EvidenceBudget budget(bound);
  ASSERT_TRUE(budget.take(40, 0));
  ASSERT_TRUE(budget.take(40, 0));
  std::atomic<int> taken = 0;
  const auto grow = [&] {
    if (budget.take(30, 40)) {
      ++taken;
      budget.give(70);
    } else {
      budget.give(40);
    }
  };
  std::thread a(grow), b(grow);
  a.join();
  b.join();
  EXPECT_EQ(taken, 1);
  EXPECT_TRUE(budget.take(bound, 0));
}

// Many threads taking and giving back: what is held together never exceeds
// the bound, and no one is refused, since whoever holds bytes gives them back.
TEST(EvidenceBudget, HoldsTheBoundAcrossThreads) {
  EvidenceBudget budget(bound);
  std::atomic<std::size_t> holding = 0;
  std::atomic<bool> over = false, refused = false;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(t + 1);
      for (int i = 0; i < 2000; ++i) {
        const std::size_t n = 1 + random() % bound;
        if (!budget.take(n, 0)) {
          refused = true;
          continue;
        }
        if (holding += n; holding > bound) over = true;
        holding -= n;
        budget.give(n);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(over);
  EXPECT_FALSE(refused);
}

// What a holding gives back, keeps, and takes over from kept bytes.
TEST(Holding, GivesBackKeepsAndAdopts) {
  EvidenceBudget budget(bound);
  std::size_t kept = 0;
  {
    Holding reading(budget);
    ASSERT_TRUE(reading.take(50));
    ASSERT_TRUE(reading.take(30));
    EXPECT_EQ(reading.held(), 80u);
    reading.trimTo(20);  // a stream's last chunk was not full
    kept = reading.keep();
    EXPECT_EQ(reading.held(), 0u);
  }
  EXPECT_EQ(kept, 20u);
  // Only the 20 kept bytes are held, and no one can give them back now.
  EXPECT_FALSE(budget.take(81, 0));
  {
    Holding other(budget);
    ASSERT_TRUE(other.take(80));
  }
  {
    Holding check(budget);
    check.adoptKept(kept);
    EXPECT_EQ(check.held(), 20u);
  }
  EXPECT_TRUE(budget.take(bound, 0));
}

// Retained bytes: claimed by their check, which then holds them; within
// their limit; never in a reading's way, not even one already waiting.
TEST(Holding, RetainedBytesGiveWay) {
  {
    SCOPED_TRACE("claimed by the check");
    EvidenceBudget budget(bound);
    Holding reading(budget);
    ASSERT_TRUE(reading.take(30));
    EXPECT_TRUE(reading.retain(7, "bytes", bound));
    EXPECT_EQ(reading.held(), 0u);
    Holding check(budget);
    EXPECT_EQ(check.claimRetained(7), std::optional<std::string>("bytes"));
    EXPECT_EQ(check.held(), 30u);
    EXPECT_EQ(check.claimRetained(7), std::nullopt);
    EXPECT_TRUE(budget.take(70, 0));  // the check holds the other 30 now
  }
  {
    SCOPED_TRACE("over the limit: given back");
    EvidenceBudget budget(bound);
    Holding a(budget), b(budget);
    ASSERT_TRUE(a.take(30));
    ASSERT_TRUE(b.take(30));
    EXPECT_TRUE(a.retain(1, "a", 50));
    EXPECT_FALSE(b.retain(2, "b", 50));
    EXPECT_TRUE(budget.take(70, 0));  // room without dropping a's: b's 30 were given back
    Holding check(budget);
    EXPECT_EQ(check.claimRetained(1), std::optional<std::string>("a"));
    EXPECT_EQ(check.claimRetained(2), std::nullopt);
  }
  {
    SCOPED_TRACE("dropped for a reading");
    EvidenceBudget budget(bound);
    for (std::size_t file = 0; file < 4; ++file) {
      Holding reading(budget);
      ASSERT_TRUE(reading.take(25));
      ASSERT_TRUE(reading.retain(file, "x", bound));
    }
    EXPECT_TRUE(budget.take(60, 0));
    Holding check(budget);
    std::size_t claimed = 0;
    for (std::size_t file = 0; file < 4; ++file) claimed += check.claimRetained(file).has_value();
    EXPECT_LE(claimed, 1u);
  }
  {
    SCOPED_TRACE("a waiting reading, as the bytes it waits for become retained");
    EvidenceBudget budget(bound);
    Holding reading(budget);
    ASSERT_TRUE(reading.take(70));
    bool taken = false;
    std::thread waiter([&] { taken = budget.take(50, 0); });
    reading.retain(3, "y", bound);
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(Holding(budget).claimRetained(3), std::nullopt);  // dropped for it
  }
}

}  // namespace
}  // namespace tve::cli::batch
