#include "tar/stop_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace cairn {
namespace {

// Makes `name` in `dirFd` as a temporary is made, recorded in `r` first.
bool makeRecorded(StopRemoval& r, int dirFd, const char* name) {
  if (!r.making(dirFd, name)) return false;
  int fd = ::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  r.made(fd >= 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// True once thread `tid` of process `pid` blocks SIGTERM: inside the
// handler, whose mask holds the stop signals.
bool inHandler(pid_t pid, pid_t tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (SIGTERM - 1)) & 1;
    }
  }
  return false;
}

// Runs `child` in a child process that then raises SIGTERM on its main
// thread; `parent(pid, fds)` runs meanwhile with the pipes' ends the child
// does not use. Returns the child's wait status.
int stopChild(const std::function<void(int toParent, int fromParent)>& child,
              const std::function<void(pid_t pid, int fromChild, int toChild)>& parent) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    installStopHandlers();
    child(up[1], down[0]);
    ::raise(SIGTERM);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  parent(pid, up[0], down[1]);
  ::close(up[0]);
  ::close(down[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

void expectStoppedBySigterm(int status) {
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// Every name still recorded goes, whichever thread made it, wherever it is
// and however long; a name released stays, and so does one whose making
// failed, made later by someone else.
TEST(StopRemoval, StopRemovesWhatIsRecorded) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  const std::string longName(200, 'l');
  int status = stopChild(
      [&](int, int) {
        int top = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        int sub = ::open(dir.file("sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        static StopRemoval mine, kept, elsewhere, failed, longOne, other;
        if (!makeRecorded(mine, top, "mine") || !makeRecorded(kept, top, "kept") ||
            !makeRecorded(elsewhere, sub, "elsewhere") ||
            !makeRecorded(longOne, top, longName.c_str()) || !failed.making(top, "failed")) {
          ::_exit(10);
        }
        kept.release();  // as a commit does once the name is the entry's
        failed.made(false);
        if (!putFile(dir.file("failed"), "someone else's")) ::_exit(12);
        std::thread t([&] {
          if (!makeRecorded(other, sub, "other")) ::_exit(11);
        });
        t.join();
      },
      [](pid_t, int, int) {});
  expectStoppedBySigterm(status);
  EXPECT_EQ(directoryNames(dir.path()), (std::vector<std::string>{"failed", "kept", "sub"}));
  EXPECT_EQ(directoryNames(dir.file("sub")), std::vector<std::string>{});
}

// Caught between the system call that makes the file and made(): on the
// thread making it, the name goes at once; on another thread, the handler
// waits for that thread to finish the call, then removes it.
TEST(StopRemoval, StopAmidAMakingRemovesIt) {
  for (bool otherThread : {false, true}) {
    SCOPED_TRACE(otherThread ? "another thread" : "this thread");
    TempDir dir;
    int status = stopChild(
        [&](int toParent, int fromParent) {
          int top = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
          static StopRemoval r;
          if (!otherThread) {
            if (!r.making(top, "made")) ::_exit(10);
            int fd = ::openat(top, "made", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) ::_exit(11);
            return;  // stopped before made()
          }
          // The other thread records the name, then makes it only once
          // the parent sees this thread in the handler.
          static std::atomic<bool> recorded{false};
          std::thread([=] {
            if (!r.making(top, "made")) ::_exit(10);
            recorded.store(true);
            char go;
            if (::read(fromParent, &go, 1) != 1) ::_exit(12);
            int fd = ::openat(top, "made", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) ::_exit(11);
            r.made(true);
            ::pause();
          }).detach();
          while (!recorded.load()) std::this_thread::yield();
          (void)toParent;
        },
        [&](pid_t pid, int, int toChild) {
          if (!otherThread) return;
          while (!inHandler(pid, pid)) std::this_thread::yield();
          ASSERT_EQ(::write(toChild, "g", 1), 1);
        });
    expectStoppedBySigterm(status);
    EXPECT_EQ(directoryNames(dir.path()), std::vector<std::string>{});
  }
}

// The table holds kMostTemporaries short names and kLongEntries long ones at
// once; an entry released is free for the next, a long name never takes a
// short entry, and a name longer than a directory entry takes none.
TEST(StopRemoval, TableIsBounded) {
  for (size_t length : {kShortNameMax, kLongNameMax}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    size_t entries = length == kShortNameMax ? kMostTemporaries : kLongEntries;
    std::vector<StopRemoval> held(entries);
    for (StopRemoval& r : held) {
      ASSERT_TRUE(r.making(AT_FDCWD, name.c_str()));
      r.made(true);
    }
    StopRemoval more;
    EXPECT_FALSE(more.making(AT_FDCWD, name.c_str()));
    held[entries / 2].release();
    EXPECT_TRUE(more.making(AT_FDCWD, name.c_str()));
    more.made(true);
    EXPECT_FALSE(held[entries / 2].making(AT_FDCWD, name.c_str()));
  }
  const std::string tooLong(kLongNameMax + 1, 'n');
  StopRemoval none;
  EXPECT_FALSE(none.making(AT_FDCWD, tooLong.c_str()));
}

}  // namespace
}  // namespace cairn
