// The work started ahead of need while the window starts: the ahead
// thread's order and its error reporting.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/Ahead.h"

using namespace ostrin;

namespace {

// Start-up queues fontconfig's load and three listings, and relies on
// them coming out in that order from one thread that is not the window's.
TEST(RunAhead, RunsJobsOneAtATimeInTheOrderQueuedOnOneOtherThread) {
  std::promise<void> allQueued;
  std::shared_future<void> queued = allQueued.get_future().share();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  int running = 0;
  int mostAtOnce = 0;
  std::vector<std::future<int>> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(RunAhead([&, i] {
      if (i == 0) queued.wait();  // the rest wait in the queue meanwhile
      {
        const std::lock_guard<std::mutex> lock(m);
        mostAtOnce = std::max(mostAtOnce, ++running);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      }
      std::this_thread::yield();
      const std::lock_guard<std::mutex> lock(m);
      --running;
      return i * i;
    }));
  }
  allQueued.set_value();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[static_cast<size_t>(i)].get(), i * i);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(mostAtOnce, 1);
  ASSERT_EQ(threads.size(), 8u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  for (const std::thread::id& t : threads) EXPECT_EQ(t, threads[0]);
}

TEST(RunAhead, AJobThatThrowsReportsThroughItsFutureAndTheThreadGoesOn) {
  std::future<int> fails = RunAhead([]() -> int { throw std::runtime_error("no listing"); });
  std::future<std::string> after = RunAhead([] { return std::string("still running"); });
  EXPECT_THROW(
      {
        try {
          fails.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "no listing");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(after.get(), "still running");
}

}  // namespace
