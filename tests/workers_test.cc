#include "util/workers.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>

namespace cairn {
namespace {

TEST(WorkerCount, OneCpuMeansNoWorkers) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  int cpu = -1;
  for (int i = 0; i < CPU_SETSIZE && cpu < 0; ++i) {
    if (CPU_ISSET(i, &saved)) cpu = i;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(workerCount(8), 0);
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  int cpus = CPU_COUNT(&saved);
  EXPECT_EQ(workerCount(8), cpus <= 1 ? 0 : std::min(cpus - 1, 8));
  EXPECT_EQ(workerCount(1), cpus <= 1 ? 0 : 1);
}

TEST(WorkerPool, WaitIdleWaitsForEveryJob) {
  std::atomic<int> done{0};
  WorkerPool pool(4);
  for (int i = 0; i < 1000; ++i) pool.submit([&] { done.fetch_add(1); });
  pool.waitIdle();
  EXPECT_EQ(done.load(), 1000);
  // The pool takes more work after being idle.
  pool.submit([&] { done.fetch_add(1); });
  pool.waitIdle();
  EXPECT_EQ(done.load(), 1001);
}

TEST(WorkerPool, DestructorRunsWhatIsQueued) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(2);
    for (int i = 0; i < 100; ++i) pool.submit([&] { done.fetch_add(1); });
  }
  EXPECT_EQ(done.load(), 100);
}

TEST(WorkerPool, AddedThreadRunsJobsBesideTheOthers) {
  // Two jobs that each wait for the other finish only on two threads.
  WorkerPool pool(1);
  EXPECT_EQ(pool.threads(), 1);
  pool.addThread();
  EXPECT_EQ(pool.threads(), 2);
  std::atomic<int> arrived{0};
  auto meet = [&] {
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
  };
  pool.submit(meet);
  pool.submit(meet);
  pool.waitIdle();
  EXPECT_EQ(arrived.load(), 2);
}

TEST(ByteBudget, TakeWaitsUntilTheBytesFit) {
  ByteBudget budget(100);
  budget.take(60);
  std::atomic<bool> given{false};
  std::atomic<bool> taken{false};
  std::thread t([&] {
    budget.take(50);  // 110 > 100: waits for the give below
    EXPECT_TRUE(given.load());
    taken = true;
  });
  given = true;
  budget.give(60);
  t.join();
  EXPECT_TRUE(taken.load());
  budget.give(50);
}

TEST(ByteBudget, OversizedRequestPassesWhenNothingIsHeld) {
  ByteBudget budget(10);
  budget.take(1000);  // would wait for ever if it had to fit
  std::atomic<bool> given{false};
  std::thread t([&] {
    budget.take(1);
    EXPECT_TRUE(given.load());
  });
  given = true;
  budget.give(1000);
  t.join();
  budget.give(1);
}

}  // namespace
}  // namespace cairn
