// The work started ahead of need while the window starts: the ahead
// thread's order and error reporting, and the heap warmed up for the
// window's thread.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/Ahead.h"
#include "app/HeapWarmup.h"

using namespace ostrin;

namespace {

// Start-up queues the heap warm-up, fontconfig's load and three
// listings, and relies on them coming out in that order from one thread
// that is not the window's.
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

long PageFaultsOfThisThread() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// What the warm-up is for: the thread that asked for it then takes its
// small allocations from memory that is already mapped.
TEST(HeapWarmup, SmallAllocationsAfterItTakeAlmostNoPageFaults) {
#ifndef MADV_POPULATE_WRITE
  GTEST_SKIP() << "no MADV_POPULATE_WRITE in this system's headers";
#else
  {
    void* probe = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool supported = ::madvise(probe, 4096, MADV_POPULATE_WRITE) == 0;
    ::munmap(probe, 4096);
    if (!supported) GTEST_SKIP() << "the kernel has no MADV_POPULATE_WRITE";
  }
  constexpr std::size_t kWarm = 4 << 20;
  constexpr std::size_t kPiece = 1024;
  constexpr std::size_t kUsed = 2 << 20;  // half of what was warmed up
  StartHeapWarmup(kWarm);
  // The queue runs in order: once this is done, so is the warm-up.
  RunAhead([] {}).get();
  std::vector<void*> pieces;
  pieces.reserve(kUsed / kPiece);
  const long before = PageFaultsOfThisThread();
  for (std::size_t used = 0; used < kUsed; used += kPiece) {
    void* piece = std::malloc(kPiece);
    ASSERT_NE(piece, nullptr);
    std::memset(piece, 0xA5, kPiece);
    pieces.push_back(piece);
  }
  const long faults = PageFaultsOfThisThread() - before;
  for (void* piece : pieces) std::free(piece);
  // 2 MiB of fresh pages would be 512 faults.
  EXPECT_LT(faults, 64) << "page faults while using 2 MiB of the warmed-up heap";
#endif
}

}  // namespace
