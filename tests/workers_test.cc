#include "util/workers.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testutil.h"

namespace cairn {
namespace {

TEST(WorkerCount, OneCpuMeansNoWorkers) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  size_t cpu = 0;
  while (!CPU_ISSET(cpu, &saved)) ++cpu;  // the mask holds the CPU this runs on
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

// A thread waiting on a condition variable sleeps on a futex.
bool sleepsOnAFutex(pid_t tid, const std::atomic<bool>& done) {
  return sleepsInCall(tid, done, {SYS_futex});
}

TEST(ByteBudget, TakeWaitsUntilTheBytesFit) {
  ByteBudget budget(100);
  budget.take(60);
  // While the 60 are held, 50 more do not fit, and 40 do.
  EXPECT_FALSE(budget.tryTake(50));
  EXPECT_TRUE(budget.tryTake(40));
  budget.give(40);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> taken{false};
  std::thread t([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    budget.take(50);
    taken = true;
  });
  while (tid.load() == 0) std::this_thread::yield();
  // The taker sleeps, waiting for bytes to be given back, and has taken
  // nothing: the 50 still do not fit beside the 60.
  EXPECT_TRUE(sleepsOnAFutex(tid.load(), taken));
  EXPECT_FALSE(taken.load());
  EXPECT_FALSE(budget.tryTake(50));
  budget.give(60);
  t.join();
  EXPECT_TRUE(taken.load());
  // It holds its 50: 50 more fit, and then not one byte.
  EXPECT_TRUE(budget.tryTake(50));
  EXPECT_FALSE(budget.tryTake(1));
  budget.give(100);
}

TEST(ByteBudget, GivingBackMoreThanIsHeldIsCaught) {
  EXPECT_DEATH(
      {
        ByteBudget budget(100);
        budget.take(10);
        budget.give(11);
      },
      "more than is held");
}

TEST(WorkerPool, SubmittingToAPoolWithoutThreadsIsCaught) {
  EXPECT_DEATH(
      {
        WorkerPool pool(0);
        pool.submit([] {});
      },
      "a pool without threads");
}

TEST(WorkerPool, OwnerRunsQueuedJobsItself) {
  // The pool's one thread is held by a job, so the next one waits in the
  // queue until the owner runs it.
  WorkerPool pool(1);
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  pool.submit([&] {
    started = true;
    while (!release.load()) std::this_thread::yield();
  });
  while (!started.load()) std::this_thread::yield();
  std::thread::id ranOn;
  pool.submit([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(pool.pending(), 2u);
  EXPECT_TRUE(pool.runOneHere());
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(pool.runOneHere());  // only the held job is left, and it runs
  release = true;
  pool.waitIdle();
  EXPECT_EQ(pool.pending(), 0u);
}

// Items come out in order across the queue's wrapping and growing, from
// either end.
TEST(RingQueue, OrderKeptAcrossWrapAndGrowth) {
  RingQueue<int> q;
  int next = 0;
  int expected = 0;
  for (int i = 0; i < 10; ++i) q.pushBack(next++);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(q.popFront(), expected++);
  // 3 left at the back of 16; 40 more wrap around, then grow twice.
  for (int i = 0; i < 40; ++i) q.pushBack(next++);
  EXPECT_EQ(q.size(), 43u);
  EXPECT_EQ(q.popBack(), --next);
  while (q.size() > 0) EXPECT_EQ(q.popFront(), expected++);
  EXPECT_EQ(expected, next);
  EXPECT_TRUE(q.empty());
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
