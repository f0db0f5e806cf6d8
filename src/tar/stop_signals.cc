#include "tar/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace cairn {
namespace {

constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM};

// The named temporary a stop signal must remove, for its handler, which can
// use only what is async-signal-safe: a directory descriptor that is -1
// when there is nothing to remove (a lock-free atomic) and a name in static
// storage, written before the descriptor is set.
struct PendingRemoval {
  std::atomic<int> dirFd{-1};
  char name[NAME_MAX + 1] = {};
};
PendingRemoval g_pending;
static_assert(std::atomic<int>::is_always_lock_free);

void removeAndReraise(int sig) {
  int dirFd = g_pending.dirFd.exchange(-1);
  if (dirFd >= 0) ::unlinkat(dirFd, g_pending.name, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace

void installStopHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa {};
  sa.sa_handler = removeAndReraise;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kStopSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

void setPendingRemoval(int dirFd, const std::string& name) {
  std::memcpy(g_pending.name, name.c_str(), name.size() + 1);
  g_pending.dirFd.store(dirFd);
}

void clearPendingRemoval() { g_pending.dirFd.store(-1); }

StopSignalsHeld::StopSignalsHeld() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

StopSignalsHeld::~StopSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace cairn
