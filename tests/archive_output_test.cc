#include "tar/archive_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "util/stream.h"

namespace cairn {
namespace {

using Kind = ArchiveOutput::Kind;

const std::string kPrevious = "the previous archive\n";

ArchiveOutput openOrFail(const std::string& name, bool unnamed = true) {
  Result<ArchiveOutput> r = openArchiveOutput(name, {.unnamedTemporary = unnamed});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : ArchiveOutput{};
}

void writeAll(ArchiveOutput& out, const std::string& data) {
  FdOutputStream s(out.fd.get(), out.name);
  Error e = s.write(asBytes(data));
  ASSERT_TRUE(e.ok()) << e.text();
}

// Both kinds of temporary: unnamed where the file system has them, named.
constexpr bool kUnnamedAndNamed[] = {true, false};

TEST(ArchiveOutput, KindByWhatTheNameIs) {
  TempDir dir;
  ASSERT_TRUE(putFile(dir.file("old.tar"), kPrevious));
  ASSERT_EQ(::mkfifo(dir.file("fifo.tar").c_str(), 0644), 0);
  // A reader already there: the open does not wait.
  int reader = ::open(dir.file("fifo.tar").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::symlink("/dev/null", dir.file("null.tar").c_str()), 0);
  struct Case {
    std::string name;
    bool unnamed;
    Kind kind;
  };
  const Case cases[] = {
      {"new.tar", true, Kind::kUnnamed}, {"old.tar", true, Kind::kUnnamed},
      {"new.tar", false, Kind::kNamed},  {"old.tar", false, Kind::kNamed},
      {"fifo.tar", true, Kind::kDirect}, {"null.tar", true, Kind::kDirect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.unnamed ? "" : " named"));
    ArchiveOutput out = openOrFail(dir.file(c.name), c.unnamed);
    EXPECT_EQ(out.kind, c.kind);
    // Opened write-only: a write-only archive is no reader of its own pipe.
    EXPECT_EQ(::fcntl(out.fd.get(), F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_WRONLY);
    abandonArchiveOutput(out);
  }
  ::close(reader);
  EXPECT_EQ(fileContent(dir.file("old.tar")), kPrevious);
  EXPECT_EQ(directoryNames(dir.path()),
            (std::vector<std::string>{"fifo.tar", "null.tar", "old.tar"}));
}

// Commit puts the new archive under the name with the bits (and, as root,
// the owner) of the file it replaces; a new file gets 0666 less the umask.
TEST(ArchiveOutput, CommitReplacesKeepingBitsAndOwner) {
  mode_t oldMask = ::umask(027);
  for (bool unnamed : kUnnamedAndNamed) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    TempDir dir;
    ASSERT_TRUE(putFile(dir.file("old.tar"), kPrevious, 0604));
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(dir.file("old.tar").c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(::chmod(dir.file("old.tar").c_str(), 0604), 0);
    for (std::string name : {"old.tar", "new.tar"}) {
      ArchiveOutput out = openOrFail(dir.file(name), unnamed);
      writeAll(out, "new archive of " + name);
      Error e = commitArchiveOutput(out);
      ASSERT_TRUE(e.ok()) << e.text();
      EXPECT_FALSE(out.fd.valid());
      EXPECT_EQ(fileContent(dir.file(name)), "new archive of " + name);
      // Nothing to remove after a commit.
      abandonArchiveOutput(out);
      EXPECT_EQ(fileContent(dir.file(name)), "new archive of " + name);
    }
    struct stat st;
    ASSERT_EQ(::stat(dir.file("old.tar").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 5678u);
    }
    ASSERT_EQ(::stat(dir.file("new.tar").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(directoryNames(dir.path()), (std::vector<std::string>{"new.tar", "old.tar"}));
  }
  ::umask(oldMask);
}

TEST(ArchiveOutput, AbandonLeavesThePreviousArchive) {
  for (bool unnamed : kUnnamedAndNamed) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    TempDir dir;
    ASSERT_TRUE(putFile(dir.file("old.tar"), kPrevious));
    for (std::string name : {"old.tar", "new.tar"}) {
      ArchiveOutput out = openOrFail(dir.file(name), unnamed);
      writeAll(out, pattern(100000));
      // An unnamed temporary has no name to find.
      EXPECT_EQ(directoryNames(dir.path()).size(), unnamed ? 1u : 2u);
      abandonArchiveOutput(out);
      abandonArchiveOutput(out);  // twice: the top level and a failure path
      EXPECT_FALSE(out.fd.valid());
    }
    EXPECT_EQ(fileContent(dir.file("old.tar")), kPrevious);
    EXPECT_EQ(directoryNames(dir.path()), std::vector<std::string>{"old.tar"});
  }
}

// A name that is a link: the file it leads to is replaced (or, dangling,
// made) in its own directory, and the links stay links.
TEST(ArchiveOutput, LinkReplacesTheFileItNames) {
  for (bool unnamed : kUnnamedAndNamed) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
    ASSERT_TRUE(putFile(dir.file("real/target.tar"), kPrevious, 0640));
    ASSERT_EQ(::symlink("real/target.tar", dir.file("hop.tar").c_str()), 0);
    ASSERT_EQ(::symlink("hop.tar", dir.file("link.tar").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("real/new.tar").c_str(), dir.file("dangling.tar").c_str()), 0);
    for (std::string name : {"link.tar", "dangling.tar"}) {
      ArchiveOutput out = openOrFail(dir.file(name), unnamed);
      writeAll(out, "through " + name);
      Error e = commitArchiveOutput(out);
      ASSERT_TRUE(e.ok()) << e.text();
    }
    EXPECT_EQ(fileContent(dir.file("real/target.tar")), "through link.tar");
    EXPECT_EQ(fileContent(dir.file("real/new.tar")), "through dangling.tar");
    struct stat st;
    ASSERT_EQ(::stat(dir.file("real/target.tar").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    for (std::string link : {"link.tar", "hop.tar", "dangling.tar"}) {
      ASSERT_EQ(::lstat(dir.file(link).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    EXPECT_EQ(directoryNames(dir.file("real")),
              (std::vector<std::string>{"new.tar", "target.tar"}));
  }
}

// A link through /proc/self/fd names a file the caller has open: that file
// is written where it is, not replaced by another under its name.
TEST(ArchiveOutput, ProcFdLinkIsWrittenInPlace) {
  TempDir dir;
  ASSERT_TRUE(putFile(dir.file("held.tar"), kPrevious));
  int held = ::open(dir.file("held.tar").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::string proc = "/proc/self/fd/" + std::to_string(held);
  ASSERT_EQ(::symlink(proc.c_str(), dir.file("fd.tar").c_str()), 0);
  ArchiveOutput out = openOrFail(dir.file("fd.tar"));
  EXPECT_EQ(out.kind, Kind::kInPlace);
  writeAll(out, "in place");
  ASSERT_TRUE(commitArchiveOutput(out).ok());
  struct stat a, b;
  ASSERT_EQ(::fstat(held, &a), 0);
  ASSERT_EQ(::stat(dir.file("held.tar").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(fileContent(dir.file("held.tar")), "in place");
  ::close(held);
}

// A stop signal, on the thread writing or another, removes a named
// temporary before it ends the process; an unnamed one goes with the
// process. A signal ignored when the process started stays ignored.
TEST(ArchiveOutput, StopSignalLeavesThePreviousArchive) {
  struct Case {
    int sig;
    bool unnamed;
    bool otherThread;
    bool ignored;
  };
  const Case cases[] = {
      {SIGTERM, false, false, false}, {SIGINT, false, true, false}, {SIGHUP, false, false, false},
      {SIGTERM, true, true, false},   {SIGHUP, false, false, true}, {SIGINT, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "signal " << c.sig << (c.unnamed ? " unnamed" : " named")
                 << (c.otherThread ? " other thread" : "") << (c.ignored ? " ignored" : ""));
    TempDir dir;
    ASSERT_TRUE(putFile(dir.file("old.tar"), kPrevious));
    // A signal this process was started with ignored (nohup) stays ignored
    // in the tool, and so in the child.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(c.sig, nullptr, &now), 0);
    const bool ignored = c.ignored || now.sa_handler == SIG_IGN;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.ignored) ::signal(c.sig, SIG_IGN);
      Result<ArchiveOutput> r =
          openArchiveOutput(dir.file("old.tar"), {.unnamedTemporary = c.unnamed});
      if (!r) ::_exit(10);
      if (r->kind != (c.unnamed ? Kind::kUnnamed : Kind::kNamed)) ::_exit(11);
      std::string data = pattern(70000);
      if (::write(r->fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        ::_exit(12);
      }
      if (c.otherThread) {
        // Blocked here, so another thread must take the signal.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, c.sig);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread t([&] {
          sigset_t none;
          sigemptyset(&none);
          ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
          ::kill(::getpid(), c.sig);
          ::pause();
        });
        t.join();
      }
      ::raise(c.sig);
      if (!commitArchiveOutput(*r).ok()) ::_exit(13);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (ignored) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(fileContent(dir.file("old.tar")), pattern(70000));
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.sig);
      EXPECT_EQ(fileContent(dir.file("old.tar")), kPrevious);
    }
    EXPECT_EQ(directoryNames(dir.path()), std::vector<std::string>{"old.tar"});
  }
}

}  // namespace
}  // namespace cairn
