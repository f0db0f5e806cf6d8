#include "tar/extract_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/reader.h"
#include "archive/writer.h"
#include "memory_stream.h"
#include "tar/parallel.h"
#include "tar/tar.h"
#include "testutil.h"

namespace cairn {
namespace {

// Fake implementation of MemberMaker, useful for tests: it records the files
// it is asked to make (on which thread, with what content) and the commits
// and discards, fails the names it is told to, leaves a replacement pending
// for others, and holds a name's make until the test lets it go.
class FakeMaker final : public MemberMaker {
 public:
  struct Made {
    std::string name;
    std::thread::id thread;
    std::string content;
  };

  // Set before the lanes start.
  std::map<std::string, std::string> failing;  // name -> the failure's text
  std::set<std::string> replacing;             // names whose replacement comes back pending
  std::set<std::string> failingCommits;        // names whose commit fails
  std::set<std::string> alone;                 // names a lane leaves to the reading thread

  void hold(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.insert(name);
  }
  void release(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase(name);
    changed_.notify_all();
  }
  // Returns once a thread is making the file `name`, held or not.
  void waitStarted(const std::string& name) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return started_.count(name) != 0; });
  }
  // Returns once the file `name` is made (or failed).
  void waitMade(const std::string& name) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return done_.count(name) != 0; });
  }

  std::vector<Made> made() {
    std::lock_guard<std::mutex> lock(mu_);
    return made_;
  }
  std::vector<std::string> finished() {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
  }

  Result<Replacement> make(const Deferral&, std::string_view name, const MemberPlan& plan,
                           FileContent content) override {
    if (alone.count(std::string(name)) != 0) {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [&] { return held_.count(std::string(name)) == 0; });
      Replacement r;
      r.alone = true;  // nothing made
      return r;
    }
    return makeHere(name, plan, content);
  }

  Error makeAlone(std::string_view name, const MemberPlan& plan, FileContent content) override {
    Result<Replacement> r = makeHere(name, plan, content);
    if (!r) return r.error();
    return r->pending() ? exchange(*r) : Error();
  }

  Error makeDirectory(std::string_view, const MemberPlan&) override { return Error(); }

  Error check(const Replacement&) override { return Error(); }

  Error exchange(Replacement& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    finished_.push_back("commit " + r.name);
    if (failingCommits.count(r.name) != 0) return Error::fail("rename " + r.name + ": failed");
    return Error();
  }

  void putBack(Replacement& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    finished_.push_back("put back " + r.name);
  }

  void stands(const Replacement&) override {}
  void retire(Replacement&) override {}

  void discard(Replacement& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    finished_.push_back("discard " + r.name);
  }

  void drained() override { drains.fetch_add(1); }

  std::atomic<int> drains{0};

 private:
  Result<Replacement> makeHere(std::string_view name, const MemberPlan& plan, FileContent content) {
    std::string n(name);
    std::string bytes;
    if (content.reader != nullptr) {
      for (;;) {
        Result<ArchiveReader::Piece> piece = content.reader->readContent(content.buf);
        if (!piece) return failWith(piece.error());
        if (piece->size == 0) break;
        bytes.append(reinterpret_cast<const char*>(content.buf.data()),
                     static_cast<size_t>(piece->size));
      }
    } else {
      bytes.assign(reinterpret_cast<const char*>(content.bytes.data()), content.bytes.size());
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      started_.insert(n);
      changed_.notify_all();
      changed_.wait(lock, [&] { return held_.count(n) == 0; });
      made_.push_back({n, std::this_thread::get_id(), bytes});
      done_.insert(n);
      changed_.notify_all();
    }
    if (auto it = failing.find(n); it != failing.end()) return failWith(Error::fail(it->second));
    if (replacing.count(n) == 0) return Replacement{};
    return Replacement{".", ".temp-" + n, n, plan.target, plan.openPath};
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  std::set<std::string> started_;
  std::set<std::string> done_;
  std::vector<Made> made_;
  std::vector<std::string> finished_;
};

struct Member {
  std::string name;
  std::string content;
};

// Directories the lanes may hold for replacements: the fake holds none.
constexpr int kHeld = 256;

std::string archiveOf(const std::vector<Member>& members) {
  StringOutputStream out;
  ArchiveWriter writer(out, 4242);
  for (const Member& m : members) {
    EntryHeader h;
    h.name = m.name;
    h.mode = 0644;
    h.size = static_cast<int64_t>(m.content.size());
    EXPECT_TRUE(writer.beginMember(h).ok());
    EXPECT_TRUE(writer.writeContent(asBytes(m.content)).error.ok());
  }
  EXPECT_TRUE(writer.finishArchive().ok());
  return out.out;
}

// Directories under a fresh one, for the lanes to learn the places of
// files: they look at each file's directory, not at the file.
class Tree {
 public:
  explicit Tree(const std::vector<std::string>& dirs) {
    char* real = ::realpath(tmp_.path().c_str(), nullptr);
    root_ = real;
    std::free(real);
    for (const std::string& d : dirs) ::mkdir((root_ + "/" + d).c_str(), 0755);
  }
  // The plan of a small file member at `name` beneath the root.
  MemberPlan plan(const std::string& name) const {
    MemberPlan p;
    p.action = MemberPlan::Action::kFile;
    p.target = root_ + "/" + name;
    p.openPath = p.target;
    p.perm = 0644;
    return p;
  }

 private:
  TempDir tmp_;
  std::string root_;
};

// The reading thread's part, as the tool plays it for files: each member
// routed and made where its route says, the run ended at the first failure
// with the earliest one in archive order. `routes` gets each route.
Error extractWith(FileLanes& lanes, FakeMaker& maker, const Tree& tree, const std::string& archive,
                  std::vector<Route>* routes) {
  StringInputStream in(archive);
  ArchiveReader reader(in);
  std::string copy(kCopyChunk, '\0');
  MutableBytes buf(reinterpret_cast<uint8_t*>(copy.data()), copy.size());
  for (size_t index = 0;; ++index) {
    if (lanes.failed()) return lanes.finish(index, Error());
    Result<std::optional<EntryHeader>> next = reader.nextMember();
    if (!next) return lanes.finish(index, next.error());
    if (!*next) break;
    const EntryHeader& h = **next;
    MemberPlan plan = tree.plan(h.name);
    FileLanes::Routing routing = lanes.route(plan, h.size <= kSmallFileBytes, h.size);
    routes->push_back(routing.route());
    Error e;
    switch (routing.route()) {
      case Route::kLane:
        e = lanes.handOver(std::move(routing), index, reader, h, plan);
        break;
      case Route::kDrainThenLane:
        e = lanes.drain();
        if (e.ok()) e = lanes.handOver(std::move(routing), index, reader, h, plan);
        break;
      case Route::kInline:
        e = lanes.makeHere(index, reader, h, plan, buf);
        break;
      case Route::kDrainThenInline: {
        e = lanes.drain();
        if (e.failed()) break;
        // Alone, a replacement is put in place at once.
        e = maker.makeAlone(h.name, plan, FileContent::fromArchive(reader, buf));
        break;
      }
    }
    if (e.failed()) return lanes.finish(index, std::move(e));
  }
  return lanes.finish(SIZE_MAX, Error());
}

TEST(FileLanes, ReportsTheEarliestFailureInArchiveOrder) {
  // Members 0 and 1 fail on two lanes, both in flight before either fails,
  // in either order: member 0's failure is the run's.
  const std::vector<std::vector<std::string>> orders = {{"b/g1", "a/f0"}, {"a/f0", "b/g1"}};
  for (const std::vector<std::string>& order : orders) {
    SCOPED_TRACE(order[0] + " fails first");
    Tree tree({"a", "b"});
    FakeMaker maker;
    maker.failing = {{"a/f0", "a/f0: failed"}, {"b/g1", "b/g1: failed"}};
    maker.hold("a/f0");
    maker.hold("b/g1");
    std::thread releaser([&] {
      maker.waitStarted("a/f0");
      maker.waitStarted("b/g1");
      maker.release(order[0]);
      maker.waitMade(order[0]);
      maker.release(order[1]);
    });
    FileLanes lanes(maker, false, 2, kHeld);
    ASSERT_EQ(lanes.lanes(), 2);
    std::vector<Route> routes;
    Error e = extractWith(lanes, maker, tree,
                          archiveOf({{"a/f0", "0"}, {"b/g1", "1"}, {"b/g2", "2"}}), &routes);
    releaser.join();
    EXPECT_EQ(e.text(), "a/f0: failed");
    std::vector<std::string> names;
    for (const FakeMaker::Made& m : maker.made()) names.push_back(m.name);
    auto first = std::find(names.begin(), names.end(), order[0]);
    auto second = std::find(names.begin(), names.end(), order[1]);
    EXPECT_TRUE(first < second && second != names.end());
    ASSERT_GE(routes.size(), 2u);
    EXPECT_EQ(routes[0], Route::kLane);
    EXPECT_EQ(routes[1], Route::kLane);
  }
}

TEST(FileLanes, CommitsOnlyBeforeTheEarliestFailure) {
  // Replacements on two lanes, a failure at member 2 held until the
  // replacement after it is made: the drain at the end commits those before
  // the earliest failure, in archive order, and discards the rest. A commit
  // that fails is a failure of its member.
  struct Case {
    const char* what;
    std::set<std::string> failingCommits;
    std::string error;
    std::vector<std::string> finished;
  } cases[] = {
      {"commits before the failing member, discards after it",
       {},
       "a/x2: failed",
       {"commit a/r0", "commit b/r1", "discard b/r3"}},
      {"a failing commit comes before a later member's failure",
       {"b/r1"},
       "rename b/r1: failed",
       {"commit a/r0", "commit b/r1", "discard b/r3"}},
      {"after a failing commit nothing more is committed",
       {"a/r0"},
       "rename a/r0: failed",
       {"commit a/r0", "discard b/r1", "discard b/r3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree({"a", "b"});
    FakeMaker maker;
    maker.replacing = {"a/r0", "b/r1", "b/r3"};
    maker.failing = {{"a/x2", "a/x2: failed"}};
    maker.failingCommits = c.failingCommits;
    maker.hold("a/x2");
    std::thread releaser([&] {
      maker.waitMade("b/r3");
      maker.release("a/x2");
    });
    FileLanes lanes(maker, false, 2, kHeld);
    ASSERT_EQ(lanes.lanes(), 2);
    std::vector<Route> routes;
    Error e = extractWith(lanes, maker, tree,
                          archiveOf({{"a/r0", "0"}, {"b/r1", "1"}, {"a/x2", "2"}, {"b/r3", "3"}}),
                          &routes);
    releaser.join();
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(routes, std::vector<Route>(4, Route::kLane));
    EXPECT_EQ(maker.finished(), c.finished);
  }
}

TEST(FileLanes, MakesTheFileItselfWhenTheBufferedBytesAreAtTheirBound) {
  // The lane's first file is held; the files after it fill the budget of
  // buffered bytes, and the first that does not fit is made by the reading
  // thread itself, at once, while the lane is still held.
  Tree tree({"d"});
  FakeMaker maker;
  const size_t big = static_cast<size_t>(kSmallFileBytes);
  const size_t fit = (kHeldBytes - bufferBytesFor(1)) / bufferBytesFor(big);
  std::vector<Member> members = {{"d/held", "h"}};
  for (size_t i = 0; i <= fit; ++i) {
    members.push_back({"d/f" + std::to_string(i), pattern(big, static_cast<int>(i))});
  }
  const std::string last = members.back().name;
  maker.hold("d/held");
  std::thread releaser([&] {
    maker.waitMade(last);
    maker.release("d/held");
  });
  FileLanes lanes(maker, false, 1, kHeld);
  ASSERT_EQ(lanes.lanes(), 1);
  std::vector<Route> routes;
  Error e = extractWith(lanes, maker, tree, archiveOf(members), &routes);
  releaser.join();
  EXPECT_TRUE(e.ok()) << e.text();
  std::vector<Route> want(fit + 1, Route::kLane);
  want.push_back(Route::kInline);
  EXPECT_EQ(routes, want);
  std::vector<FakeMaker::Made> made = maker.made();
  ASSERT_EQ(made.size(), members.size());
  // Made first, here, while the lane was held; the held file by the lane.
  EXPECT_EQ(made[0].name, last);
  EXPECT_EQ(made[0].thread, std::this_thread::get_id());
  EXPECT_EQ(made[0].content, members.back().content);
  std::set<std::string> names;
  for (const FakeMaker::Made& m : made) {
    names.insert(m.name);
    if (m.name == "d/held") {
      EXPECT_NE(m.thread, std::this_thread::get_id());
    }
  }
  EXPECT_EQ(names.size(), members.size());  // each once
}

TEST(FileLanes, LeavesWhatALaneCannotDeferToTheReadingThread) {
  // A lane leaves a/x1 to the reading thread (no temporary to be had for
  // it): made there at a drain, with the commits around it in archive
  // order; when it fails, nothing after it stands.
  struct Case {
    const char* what;
    std::map<std::string, std::string> failing;
    std::string error;
    std::vector<std::string> finished;
  } cases[] = {
      {"made in archive order", {}, "", {"commit a/f0", "commit a/x1", "commit b/r2"}},
      {"failing, nothing after it stands",
       {{"a/x1", "a/x1: failed"}},
       "a/x1: failed",
       {"commit a/f0", "discard b/r2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree({"a", "b"});
    FakeMaker maker;
    maker.replacing = {"a/f0", "a/x1", "b/r2"};
    maker.alone = {"a/x1"};
    maker.failing = c.failing;
    // a/x1 is left only once b/r2 is made: both wait for the same drain.
    maker.hold("a/x1");
    FileLanes lanes(maker, false, 2, kHeld);
    ASSERT_EQ(lanes.lanes(), 2);
    std::thread releaser([&] {
      maker.waitMade("b/r2");
      maker.release("a/x1");
    });
    std::vector<Route> routes;
    Error e = extractWith(lanes, maker, tree,
                          archiveOf({{"a/f0", "0"}, {"a/x1", "1"}, {"b/r2", "2"}, {"a/f3", "3"}}),
                          &routes);
    releaser.join();
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(maker.finished(), c.finished);
    std::vector<FakeMaker::Made> made = maker.made();
    auto x1 =
        std::find_if(made.begin(), made.end(), [](const auto& m) { return m.name == "a/x1"; });
    ASSERT_NE(x1, made.end());
    EXPECT_EQ(x1->thread, std::this_thread::get_id());
  }
}

// True once thread `tid` of this process sleeps in poll.
bool sleepsInPoll(pid_t tid, const std::atomic<bool>& done) {
#ifdef SYS_poll
  return sleepsInCall(tid, done, {SYS_poll, SYS_ppoll});
#else
  return sleepsInCall(tid, done, {SYS_ppoll});
#endif
}

TEST(FileLanes, BeforeAWaitForInputDrainsWhatWaitsForADrain) {
  // a/r0's file is held on its lane until the reading thread waits for an
  // empty input; what the lane then leaves for the next drain wakes it, and
  // it drains before it goes on waiting. With nothing left, no drain.
  struct Case {
    const char* what;
    std::set<std::string> replacing;
    std::set<std::string> alone;
    std::vector<std::string> finished;
    int drains;
  } cases[] = {
      {"a replacement", {"a/r0"}, {}, {"commit a/r0"}, 1},
      {"a member left to the reading thread", {"a/r0"}, {"a/r0"}, {"commit a/r0"}, 1},
      {"a new file", {}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree({"a"});
    FakeMaker maker;
    maker.replacing = c.replacing;
    maker.alone = c.alone;
    maker.hold("a/r0");
    FileLanes lanes(maker, false, 2, kHeld);
    ASSERT_EQ(lanes.lanes(), 2);
    std::string archive = archiveOf({{"a/r0", "0"}});
    StringInputStream in(archive);
    ArchiveReader reader(in);
    Result<std::optional<EntryHeader>> next = reader.nextMember();
    ASSERT_TRUE(next && *next);
    MemberPlan plan = tree.plan((*next)->name);
    FileLanes::Routing routing = lanes.route(plan, true, 1);
    ASSERT_EQ(routing.route(), Route::kLane);
    ASSERT_TRUE(lanes.handOver(std::move(routing), 0, reader, **next, plan).ok());

    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto reading = static_cast<pid_t>(::syscall(SYS_gettid));
    std::atomic<bool> back{false};
    bool polled = false;
    bool woken = true;
    std::thread releaser([&] {
      polled = sleepsInPoll(reading, back);
      maker.release("a/r0");
      if (c.finished.empty()) {
        // Nothing to wake it for: the input comes.
        maker.waitMade("a/r0");
        EXPECT_EQ(::write(p[1], "x", 1), 1);
        return;
      }
      auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!back.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (!back.load()) {
        // Never woken: the input ends the wait instead.
        woken = false;
        EXPECT_EQ(::write(p[1], "x", 1), 1);
      }
    });
    lanes.beforeInputWait(p[0]);
    back = true;
    std::vector<std::string> finished = maker.finished();
    releaser.join();
    EXPECT_TRUE(polled);
    EXPECT_TRUE(woken);
    EXPECT_EQ(finished, c.finished);
    EXPECT_EQ(maker.drains.load(), c.drains);
    EXPECT_TRUE(lanes.finish(SIZE_MAX, Error()).ok());
    ::close(p[0]);
    ::close(p[1]);
  }
}

TEST(FileLanes, PutsBackTheCommitsPastOneThatFails) {
  // A hundred replacements committed at one drain, by the lanes side by
  // side: the exchange of a/r020 fails, so every one after it is put back
  // and discarded, and those before it stand.
  Tree tree({"a", "b"});
  FakeMaker maker;
  std::vector<Member> members;
  for (int i = 0; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%s/r%03d", i < 50 ? "a" : "b", i);
    members.push_back({name, std::to_string(i)});
    maker.replacing.insert(name);
  }
  maker.failingCommits = {"a/r020"};
  FileLanes lanes(maker, false, 2, kHeld);
  ASSERT_EQ(lanes.lanes(), 2);
  std::vector<Route> routes;
  Error e = extractWith(lanes, maker, tree, archiveOf(members), &routes);
  EXPECT_EQ(e.text(), "rename a/r020: failed");
  std::set<std::string> committed, putBack, discarded;
  for (const std::string& f : maker.finished()) {
    std::string name = f.substr(f.rfind(' ') + 1);
    if (f.rfind("commit ", 0) == 0) committed.insert(name);
    if (f.rfind("put back ", 0) == 0) {
      EXPECT_EQ(discarded.count(name), 0u) << name << " discarded before it was put back";
      putBack.insert(name);
    }
    if (f.rfind("discard ", 0) == 0) discarded.insert(name);
  }
  std::set<std::string> all, after;
  for (size_t i = 0; i < members.size(); ++i) {
    all.insert(members[i].name);
    if (i > 20) after.insert(members[i].name);
  }
  EXPECT_EQ(committed, all);
  EXPECT_EQ(putBack, after);
  EXPECT_EQ(discarded, after);
}

// Run in a child the test waits for: with every thread refused (no
// processes left to the user), extracts three files through the lanes and
// exits 0 when the reading thread made them all, as in a run alone.
[[noreturn]] void extractWithThreadsRefused() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    std::fprintf(stderr, "cannot leave root\n");
    std::_Exit(2);
  }
  struct rlimit none = {0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(2);
  Tree tree({"a", "b"});
  FakeMaker maker;
  maker.replacing = {"b/g0"};
  FileLanes lanes(maker, false, 3, kHeld);
  std::vector<Route> routes;
  Error e = extractWith(lanes, maker, tree,
                        archiveOf({{"a/f0", "0"}, {"b/g0", "1"}, {"a/f1", "2"}}), &routes);
  std::vector<FakeMaker::Made> made = maker.made();
  bool ok = lanes.lanes() == 0 && e.ok() &&
            routes == std::vector<Route>(3, Route::kDrainThenInline) && made.size() == 3 &&
            maker.finished() == std::vector<std::string>{"commit b/g0"};
  for (const FakeMaker::Made& m : made) ok = ok && m.thread == std::this_thread::get_id();
  if (ok) {
    std::fprintf(stderr, "all made here\n");
  } else {
    std::fprintf(stderr, "%d lanes, %zu made\n", lanes.lanes(), made.size());
  }
  std::_Exit(ok ? 0 : 1);
}

TEST(FileLanes, RefusedThreadsLeaveEveryMemberToTheReadingThread) {
  EXPECT_EXIT(extractWithThreadsRefused(), ::testing::ExitedWithCode(0), "all made here");
}

}  // namespace
}  // namespace cairn
