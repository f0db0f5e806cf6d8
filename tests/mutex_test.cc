#include "util/mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace cairn {
namespace {

struct Counter {
  Mutex mu;
  std::condition_variable changed;
  int value CAIRN_GUARDED_BY(mu) = 0;
};

// Threads that keep meeting on the lock take the contended path, spinning
// and sleeping; an increment lost there shows in the total.
TEST(Mutex, ExcludesUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kEach = 100000;
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c] {
      for (int i = 0; i < kEach; ++i) {
        MutexLock lock(c.mu);
        ++c.value;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  MutexLock lock(c.mu);
  EXPECT_EQ(c.value, kThreads * kEach);
}

// wait() gives the mutex up while it sleeps, so the other thread can take
// it to change the value, and holds it again on return.
TEST(Mutex, WaitReleasesAndRetakes) {
  Counter c;
  std::thread other([&c] {
    for (int want = 1; want <= 1000; want += 2) {
      MutexLock lock(c.mu);
      while (c.value != want) c.mu.wait(c.changed);
      ++c.value;
      c.changed.notify_all();
    }
  });
  for (int want = 0; want < 1000; want += 2) {
    MutexLock lock(c.mu);
    while (c.value != want) c.mu.wait(c.changed);
    ++c.value;
    c.changed.notify_all();
  }
  other.join();
  MutexLock lock(c.mu);
  EXPECT_EQ(c.value, 1000);
}

}  // namespace
}  // namespace cairn
