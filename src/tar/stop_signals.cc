#include "tar/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

namespace cairn {
namespace {

constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM};

// An entry's life: free, claimed by a thread (its name being written),
// making (the name and descriptor set, the system call that makes the file
// under way), live (the file may be there), and taken by a stop, after
// which no thread claims it again. The thread that claimed it shares its
// word, so both change at once: named by the address of a variable of its
// own, which a handler on that thread computes without a system call, and
// which a child of fork() keeps for the thread that forked.
enum Phase : uint64_t { kFree, kClaimed, kMaking, kLive, kTaken };
constexpr uint64_t kPhaseBits = 3;

// Aligned to 8 bytes, so its address leaves the phase's bits clear. Its
// address is fixed at start, without a call, under the initial-exec model.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_self;
using Owner = uint64_t;
Owner thisThread() { return reinterpret_cast<uintptr_t>(&t_self); }

uint64_t word(Owner owner, Phase p) { return owner | p; }
Phase phaseOf(uint64_t w) { return static_cast<Phase>(w & ((1u << kPhaseBits) - 1)); }
Owner ownerOf(uint64_t w) { return w & ~((uint64_t{1} << kPhaseBits) - 1); }

template <size_t kNameMax>
struct Entry {
  std::atomic<uint64_t> state{kFree};
  int dirFd = -1;
  char name[kNameMax + 1] = {};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

using ShortEntry = Entry<kShortNameMax>;
using LongEntry = Entry<kLongNameMax>;
ShortEntry g_short[kMostTemporaries];
LongEntry g_long[kLongEntries];
std::atomic<bool> g_stopping{false};

// Short entries are taken from a stack of those given back, most recent
// first, so the few in use most of the time are all the memory touched,
// and from the never-used ones past `g_fresh` when it is empty. The stack's
// head holds a count of its changes beside the index (plus one, 0: empty),
// so that a pop racing a pop and a push cannot take a stale link.
std::atomic<uint64_t> g_freeHead{0};
std::atomic<uint32_t> g_freeNext[kMostTemporaries];
std::atomic<uint32_t> g_fresh{0};

int popFree() {
  uint64_t head = g_freeHead.load(std::memory_order_acquire);
  for (;;) {
    auto top = static_cast<uint32_t>(head);
    if (top == 0) break;
    uint64_t next = ((head >> 32) + 1) << 32 | g_freeNext[top - 1].load(std::memory_order_relaxed);
    if (g_freeHead.compare_exchange_weak(head, next, std::memory_order_acq_rel)) {
      return static_cast<int>(top - 1);
    }
  }
  uint32_t fresh = g_fresh.load(std::memory_order_relaxed);
  while (fresh < kMostTemporaries) {
    if (g_fresh.compare_exchange_weak(fresh, fresh + 1, std::memory_order_relaxed)) {
      return static_cast<int>(fresh);
    }
  }
  return -1;
}

void pushFree(int index) {
  uint64_t head = g_freeHead.load(std::memory_order_relaxed);
  for (;;) {
    g_freeNext[index].store(static_cast<uint32_t>(head), std::memory_order_relaxed);
    uint64_t next = ((head >> 32) + 1) << 32 | static_cast<uint32_t>(index + 1);
    if (g_freeHead.compare_exchange_weak(head, next, std::memory_order_acq_rel)) return;
  }
}

[[noreturn]] void waitForTheEnd() {
  for (;;) ::pause();
}

// Moves entry `e` from `from` to `to`, as its owner; a stop that took it
// meanwhile is ending the process.
template <typename E>
void advance(E& e, Phase from, Phase to) {
  uint64_t w = word(thisThread(), from);
  if (!e.state.compare_exchange_strong(w, word(thisThread(), to), std::memory_order_acq_rel)) {
    waitForTheEnd();
  }
}

// Takes entry `e` for the stop and removes what it names. A thread caught
// by this very handler between making() and made() cannot go on, so its
// entry is taken as it is; another thread's is waited for (with `wait`), since
// it is at most one system call away from a phase that says what to do.
template <typename E>
void take(E& e, Owner me, bool wait) {
  uint64_t w = e.state.load(std::memory_order_acquire);
  for (;;) {
    Phase p = phaseOf(w);
    if (p == kTaken) return;
    if ((p == kClaimed || p == kMaking) && ownerOf(w) != me) {
      if (!wait) return;
      w = e.state.load(std::memory_order_acquire);
      continue;
    }
    if (e.state.compare_exchange_weak(w, kTaken, std::memory_order_acq_rel)) {
      if (p == kMaking || p == kLive) ::unlinkat(e.dirFd, e.name, 0);
      return;
    }
  }
}

void removeAndReraise(int sig) {
  g_stopping.store(true, std::memory_order_release);
  Owner me = thisThread();
  // Short entries past g_fresh were never used. Closed off here, so that
  // none is taken past the ones looked at: a thread that took one before
  // took it below.
  uint32_t used = g_fresh.exchange(kMostTemporaries, std::memory_order_acq_rel);
  // This thread's own entries and every settled one first, then those of
  // other threads mid-way: two handlers at once, on two threads, each
  // clear their own before waiting for the other's.
  for (bool wait : {false, true}) {
    for (uint32_t i = 0; i < used; ++i) take(g_short[i], me, wait);
    for (LongEntry& e : g_long) take(e, me, wait);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // Only a runtime that holds signals back (a sanitizer's) comes back here;
  // a stopped run must still end now, whatever it was about to commit.
  ::_exit(128 + sig);
}

}  // namespace

void installStopHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = removeAndReraise;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
    for (int sig : kStopSignals) {
      // A signal ignored when the process started (nohup) stays ignored.
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

StopRemoval& StopRemoval::operator=(StopRemoval&& other) noexcept {
  if (this != &other) {
    release();
    index_ = other.index_;
    other.index_ = -1;
  }
  return *this;
}

namespace {

// The entry at `index`: short ones first, then the long.
template <typename F>
void withEntry(int index, F&& f) {
  if (index < static_cast<int>(kMostTemporaries)) {
    f(g_short[index]);
  } else {
    f(g_long[index - static_cast<int>(kMostTemporaries)]);
  }
}

}  // namespace

bool StopRemoval::making(int dirFd, const char* name) {
  release();
  if (g_stopping.load(std::memory_order_acquire)) waitForTheEnd();
  uint64_t mine = word(thisThread(), kClaimed);
  size_t n = std::strlen(name);
  int index = -1;
  if (n <= kShortNameMax) {
    index = popFree();
    // Only a stop changes a free entry.
    uint64_t w = kFree;
    if (index >= 0 &&
        !g_short[index].state.compare_exchange_strong(w, mine, std::memory_order_acq_rel)) {
      waitForTheEnd();
    }
  } else if (n <= kLongNameMax) {
    for (size_t i = 0; i < kLongEntries && index < 0; ++i) {
      uint64_t w = kFree;
      if (g_long[i].state.compare_exchange_strong(w, mine, std::memory_order_acq_rel)) {
        index = static_cast<int>(kMostTemporaries + i);
      }
    }
  }
  if (index < 0) {
    if (g_stopping.load(std::memory_order_acquire)) waitForTheEnd();
    return false;
  }
  index_ = index;
  withEntry(index_, [&](auto& e) {
    e.dirFd = dirFd;
    std::memcpy(e.name, name, n + 1);
    advance(e, kClaimed, kMaking);
  });
  return true;
}

void StopRemoval::made(bool there) {
  if (there) {
    withEntry(index_, [&](auto& e) { advance(e, kMaking, kLive); });
  } else {
    release();
  }
}

void StopRemoval::release() {
  if (index_ < 0) return;
  int index = std::exchange(index_, -1);
  bool freed = false;
  withEntry(index, [&](auto& e) {
    uint64_t w = e.state.load(std::memory_order_relaxed);
    while (phaseOf(w) != kTaken) {
      if (e.state.compare_exchange_weak(w, kFree, std::memory_order_acq_rel)) {
        freed = true;
        return;
      }
    }
  });
  if (!freed) waitForTheEnd();
  if (index < static_cast<int>(kMostTemporaries)) pushFree(index);
}

StopSignalsHeld::StopSignalsHeld() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

StopSignalsHeld::~StopSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace cairn
