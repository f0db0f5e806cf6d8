#include "util/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "memory_stream.h"
#include "testutil.h"
#include "util/error.h"
#include "util/fd.h"

namespace cairn {
namespace {

constexpr size_t kCap = BufferedOutputStream::kCapacity;

TEST(BufferedOutputStream, CapacityIs128KiB) { EXPECT_EQ(kCap, 131072u); }

TEST(BufferedOutputStream, GathersSmallWritesUntilFlush) {
  StringOutputStream inner;
  BufferedOutputStream buf(inner);
  ASSERT_TRUE(buf.write(asBytes("abc")).ok());
  ASSERT_TRUE(buf.write(asBytes("")).ok());
  ASSERT_TRUE(buf.write(asBytes("defg")).ok());
  EXPECT_TRUE(inner.requests.empty());

  ASSERT_TRUE(buf.flush().ok());
  EXPECT_EQ(inner.requests, (std::vector<size_t>{7}));
  EXPECT_EQ(inner.out, "abcdefg");
  // Nothing left to hand on.
  ASSERT_TRUE(buf.flush().ok());
  EXPECT_EQ(inner.requests, (std::vector<size_t>{7}));
}

TEST(BufferedOutputStream, FlushOfNothingWritesNothing) {
  StringOutputStream inner;
  CountingOutputStream counted(inner);
  BufferedOutputStream buf(counted);
  EXPECT_TRUE(buf.flush().ok());
  EXPECT_EQ(counted.calls, 0);
}

TEST(BufferedOutputStream, HandsOnFullBuffers) {
  struct Case {
    std::vector<size_t> pieces;
    std::vector<size_t> beforeFlush;
    std::vector<size_t> afterFlush;
  };
  const Case cases[] = {
      {{kCap - 1, 1}, {kCap}, {kCap}},
      {{kCap - 1, 3}, {kCap}, {kCap, 2}},
      {{100, kCap}, {kCap}, {kCap, 100}},
      {{10, kCap + 30000}, {kCap}, {kCap, 30010}},
      {{10, 3 * kCap}, {kCap, kCap, kCap}, {kCap, kCap, kCap, 10}},
      // A piece of at least the capacity, into an empty buffer, goes
      // straight through as one request.
      {{kCap}, {kCap}, {kCap}},
      {{200000}, {200000}, {200000}},
      {{kCap, 5, kCap - 5, 200000}, {kCap, kCap, 200000}, {kCap, kCap, 200000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pieces));
    StringOutputStream inner;
    BufferedOutputStream buf(inner);
    std::string all;
    for (size_t n : c.pieces) {
      std::string piece = pattern(n, static_cast<int>(all.size() % 7));
      ASSERT_TRUE(buf.write(asBytes(piece)).ok());
      all += piece;
    }
    EXPECT_EQ(inner.requests, c.beforeFlush);
    ASSERT_TRUE(buf.flush().ok());
    EXPECT_EQ(inner.requests, c.afterFlush);
    EXPECT_TRUE(inner.out == all) << "bytes out differ from bytes in";
  }
}

TEST(BufferedOutputStream, FailureIsSticky) {
  const std::string noSpace = "write mem: no space left on device";
  // Each way of reaching the inner stream: a piece passed straight through,
  // a full buffer handed on inside write, and flush.
  struct Case {
    const char* how;
    std::vector<size_t> pieces;
    bool flushFails;
  };
  const Case cases[] = {
      {"straight through", {200000}, false},
      {"full buffer", {1, kCap}, false},
      {"flush", {200}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    StringOutputStream inner(100);
    CountingOutputStream counted(inner);
    BufferedOutputStream buf(counted);
    Error e;
    for (size_t n : c.pieces) e = buf.write(asBytes(pattern(n)));
    if (c.flushFails) {
      ASSERT_TRUE(e.ok());
      e = buf.flush();
    }
    EXPECT_EQ(e.text(), noSpace);
    EXPECT_EQ(counted.calls, 1);

    EXPECT_EQ(buf.write(asBytes("x")).text(), noSpace);
    EXPECT_EQ(buf.write(asBytes(pattern(kCap))).text(), noSpace);
    EXPECT_EQ(buf.flush().text(), noSpace);
    EXPECT_EQ(counted.calls, 1);
    EXPECT_EQ(inner.out.size(), 100u);
  }
}

TEST(BufferedOutputStream, RoomTakesBytesReadStraightIn) {
  // Pieces put in through room() and commit(), between plain writes: the
  // bytes arrive in order, in whole buffers, as if all were written.
  struct Case {
    const char* how;
    std::vector<std::pair<char, size_t>> steps;  // 'w' write, 'c' commit
    std::vector<size_t> requests;                // after the flush
  };
  const Case cases[] = {
      {"commits fill the buffer", {{'c', kCap - 1}, {'c', 1}, {'c', 7}}, {kCap, 7}},
      {"after a write", {{'w', 512}, {'c', kCap - 512}, {'w', 512}}, {kCap, 512}},
      {"a write past a commit", {{'c', 100}, {'w', kCap}}, {kCap, 100}},
      {"nothing committed", {{'w', 3}, {'c', 0}}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    StringOutputStream inner;
    BufferedOutputStream buf(inner);
    std::string all;
    for (const auto& [op, n] : c.steps) {
      std::string piece = pattern(n, static_cast<int>(all.size() % 7));
      if (op == 'w') {
        ASSERT_TRUE(buf.write(asBytes(piece)).ok());
      } else {
        MutableBytes room = buf.room();
        ASSERT_GE(room.size(), n);
        std::memcpy(room.data(), piece.data(), n);
        ASSERT_TRUE(buf.commit(n).ok());
      }
      all += piece;
    }
    ASSERT_TRUE(buf.flush().ok());
    EXPECT_EQ(inner.requests, c.requests);
    EXPECT_TRUE(inner.out == all) << "bytes out differ from bytes in";
  }
}

TEST(BufferedOutputStream, NoRoomAfterAFailure) {
  StringOutputStream inner(100);
  BufferedOutputStream buf(inner);
  MutableBytes room = buf.room();
  ASSERT_EQ(room.size(), kCap);
  std::memset(room.data(), 'x', kCap);
  const std::string noSpace = "write mem: no space left on device";
  EXPECT_EQ(buf.commit(kCap).text(), noSpace);
  EXPECT_TRUE(buf.room().empty());
  EXPECT_EQ(buf.commit(0).text(), noSpace);
  EXPECT_EQ(inner.out, std::string(100, 'x'));
}

class FdStreamTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(pipe_), 0); }
  void TearDown() override {
    for (int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  void closeWriteEnd() {
    ::close(pipe_[1]);
    pipe_[1] = -1;
  }
  std::string readAll(InputStream& in) {
    std::string got;
    uint8_t buf[7];
    for (;;) {
      Result<size_t> n = in.read(MutableBytes(buf, sizeof buf));
      if (!n.has_value()) {
        ADD_FAILURE() << n.error().text();
        return got;
      }
      if (*n == 0) return got;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
  }

  int pipe_[2] = {-1, -1};
  TempDir dir_;
};

TEST_F(FdStreamTest, PipeRoundTrip) {
  FdOutputStream out(pipe_[1], "pipe");
  FdInputStream in(pipe_[0], "pipe");
  ASSERT_TRUE(out.write(asBytes("hello, ")).ok());
  ASSERT_TRUE(out.write(asBytes("pipe")).ok());
  closeWriteEnd();

  uint8_t small[3];
  Result<size_t> n = in.read(MutableBytes(small, sizeof small));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 3), "hel");
  // A pipe cannot seek, and asking again changes nothing.
  EXPECT_FALSE(*in.seekForward(2));
  EXPECT_FALSE(*in.seekForward(2));
  EXPECT_EQ(readAll(in), "lo, pipe");
  // The end stays the end.
  uint8_t one[1];
  n = in.read(MutableBytes(one, 1));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

// The hook runs only before a read that would wait: here it supplies the
// bytes itself, so a read it failed to precede would block the test.
TEST_F(FdStreamTest, CallsItsHookOnlyBeforeAReadThatWouldWait) {
  FdOutputStream out(pipe_[1], "pipe");
  FdInputStream in(pipe_[0], "pipe");
  int calls = 0;
  in.setBeforeWait([&] {
    ++calls;
    ASSERT_TRUE(out.write(asBytes("late")).ok());
  });
  uint8_t buf[8];
  auto readOnce = [&](size_t most = sizeof buf) -> std::string {
    Result<size_t> n = in.read(MutableBytes(buf, most));
    EXPECT_TRUE(n.has_value());
    return n ? std::string(reinterpret_cast<char*>(buf), *n) : "";
  };
  EXPECT_EQ(readOnce(), "late");  // empty: the hook, then its bytes
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(out.write(asBytes("ready")).ok());
  EXPECT_EQ(readOnce(), "ready");  // already there
  EXPECT_EQ(calls, 1);
  // Bytes counted once are not asked for again, but once read, the next
  // read would wait.
  ASSERT_TRUE(out.write(asBytes("abcdef")).ok());
  EXPECT_EQ(readOnce(3), "abc");
  EXPECT_EQ(readOnce(3), "def");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(readOnce(), "late");
  EXPECT_EQ(calls, 2);
  // An empty request reads nothing and so never waits.
  EXPECT_EQ(in.read(MutableBytes(buf, 0)).value(), 0u);
  EXPECT_EQ(calls, 2);
  // The end is ready too: no hook, whose bytes would have nowhere to go.
  closeWriteEnd();
  EXPECT_EQ(readOnce(), "");
  EXPECT_EQ(calls, 2);

  // An input that cannot count its bytes is asked by a poll, which finds
  // /dev/null's end ready.
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  FdInputStream dev(null, "/dev/null");
  dev.setBeforeWait([&] { ++calls; });
  EXPECT_EQ(dev.read(MutableBytes(buf, sizeof buf)).value(), 0u);
  EXPECT_EQ(dev.read(MutableBytes(buf, sizeof buf)).value(), 0u);
  EXPECT_EQ(calls, 2);
  ::close(null);
}

TEST_F(FdStreamTest, FileRoundTripAndSeek) {
  std::string path = dir_.file("f");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FdOutputStream out(fd, path);
  std::string big = pattern(300000);
  ASSERT_TRUE(out.write(asBytes("0123456789")).ok());
  ASSERT_TRUE(out.write(asBytes(big)).ok());
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

  FdInputStream in(fd, path);
  uint8_t buf[3];
  Result<size_t> n = in.read(MutableBytes(buf, sizeof buf));
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "012");
  EXPECT_TRUE(*in.seekForward(4));
  n = in.read(MutableBytes(buf, sizeof buf));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "789");
  EXPECT_TRUE(*in.seekForward(1000));
  EXPECT_EQ(readAll(in), big.substr(1000));
  ::close(fd);
}

TEST_F(FdStreamTest, SeeksOnlyOverBytesTheFileHolds) {
  std::string path = dir_.file("grows");
  int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(w, 0);
  FdOutputStream out(w, path);
  ASSERT_TRUE(out.write(asBytes("0123456789")).ok());
  int r = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(r, 0);
  FdInputStream in(r, path);
  uint8_t buf[2];
  ASSERT_EQ(in.read(MutableBytes(buf, sizeof buf)).value(), 2u);
  // Past the end the position stays, so reading finds where the bytes end.
  EXPECT_FALSE(*in.seekForward(9));
  EXPECT_EQ(::lseek(r, 0, SEEK_CUR), 2);
  EXPECT_TRUE(*in.seekForward(8));  // exactly to the end
  EXPECT_FALSE(*in.seekForward(1));
  // The file grew since it was measured.
  ASSERT_TRUE(out.write(asBytes("abcdef")).ok());
  EXPECT_TRUE(*in.seekForward(4));
  EXPECT_EQ(readAll(in), "ef");
  ::close(r);
  ::close(w);

  // A device is read, not sought, whatever lseek would say.
  int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  FdInputStream dev(zero, "/dev/zero");
  EXPECT_FALSE(*dev.seekForward(512));
  ::close(zero);
}

TEST_F(FdStreamTest, ErrorTextsNameTheStream) {
  std::string path = dir_.file("ro");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);

  int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(FdOutputStream(ro, path).write(asBytes("x")).text(),
            "write " + path + ": bad file descriptor");
  ::close(ro);

  uint8_t buf[4];
  FdInputStream fromWriteEnd(pipe_[1], "/dev/stdin");
  Result<size_t> n = fromWriteEnd.read(MutableBytes(buf, sizeof buf));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "read /dev/stdin: bad file descriptor");

  int d = ::open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  FdInputStream fromDir(d, dir_.path());
  n = fromDir.read(MutableBytes(buf, sizeof buf));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "read " + dir_.path() + ": is a directory");
  ::close(d);

  // A seek that fails for another reason than an input that cannot seek is
  // a failure, not a cue to read instead.
  FdInputStream closed(ro, path);
  Result<bool> seeked = closed.seekForward(512);
  ASSERT_FALSE(seeked.has_value());
  EXPECT_EQ(seeked.error().text(), "fstat " + path + ": bad file descriptor");
}

// `s` in pieces of 0 to 6 bytes, every third one empty: more pieces than
// one writev takes (IOV_MAX) once `s` passes about 2 KiB.
std::vector<struct iovec> piecesOf(std::string& s) {
  std::vector<struct iovec> pieces;
  for (size_t at = 0, i = 0; at < s.size(); ++i) {
    size_t n = i % 3 == 2 ? 0 : std::min(i % 7, s.size() - at);
    pieces.push_back({s.data() + at, n});
    at += n;
  }
  return pieces;
}

// Writes 5000 bytes under a file-size limit of 1000, in one piece or in
// many, and reports the outcome and the resulting size on standard error.
// Runs in a child process, so the limit stays there.
[[noreturn]] void writePastLimit(const std::string& path, bool inPieces) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = {1000, 1000};
  ::setrlimit(RLIMIT_FSIZE, &lim);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string data = pattern(5000);
  FdOutputStream out(fd, path);
  Error e = inPieces ? out.writePieces(piecesOf(data)) : out.write(asBytes(data));
  std::string got(5000, '\0');
  ssize_t n = ::pread(fd, got.data(), got.size(), 0);
  bool inOrder = n == 1000 && got.compare(0, 1000, data, 0, 1000) == 0;
  std::fprintf(stderr, "%s|%zd|%s", e.text().c_str(), n, inOrder ? "in order" : "garbled");
  std::exit(0);
}

// The kernel accepts part of the write and refuses the rest: the stream goes
// on after the partial write, from the middle of a piece, and then reports
// the refusal.
TEST_F(FdStreamTest, WritePastFileSizeLimit) {
  for (bool inPieces : {false, true}) {
    std::string path = dir_.file(inPieces ? "limited-pieces" : "limited");
    EXPECT_EXIT(writePastLimit(path, inPieces), testing::ExitedWithCode(0),
                "^write " + path + ": file too large\\|1000\\|in order$")
        << (inPieces ? "pieces" : "one write");
  }
}

// Pieces, empty ones among them, more than one writev takes, and a last one
// empty: all written, in order.
TEST_F(FdStreamTest, PiecesWrittenInOrder) {
  std::string path = dir_.file("pieces");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  std::string data = pattern(20000);
  std::vector<struct iovec> pieces = piecesOf(data);
  ASSERT_GT(pieces.size(), static_cast<size_t>(IOV_MAX));
  pieces.push_back({data.data(), 0});
  ASSERT_TRUE(FdOutputStream(fd.get(), path).writePieces(pieces).ok());
  std::string got(30000, '\0');
  ssize_t n = ::pread(fd.get(), got.data(), got.size(), 0);
  ASSERT_EQ(n, 20000);
  got.resize(20000);
  EXPECT_EQ(got, data);
}

std::string inputPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// Reads through `in` with requests of the sizes in `sizes`, in turn, and
// returns what they gave, up to the end of the input.
std::string readAll(InputStream& in, const std::vector<size_t>& sizes) {
  std::string got;
  std::vector<uint8_t> buf(1 << 20);
  for (size_t i = 0;; ++i) {
    Result<size_t> n = in.read(MutableBytes(buf.data(), sizes[i % sizes.size()]));
    if (!n || *n == 0) return got;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

constexpr size_t kIn = BufferedInputStream::kCapacity;

TEST(BufferedInputStream, SmallRequestsShareOneReadLargeOnesGoStraight) {
  std::string data = inputPattern(3 * kIn + 999);
  {
    StringInputStream inner(data);
    BufferedInputStream in(inner);
    EXPECT_EQ(readAll(in, {512}), data);
    EXPECT_EQ(inner.reads, 5);  // four reads ahead, and the one that finds the end
  }
  {
    // A large request takes what is buffered and the rest straight from
    // the input, whole; met with the buffer empty, it goes straight
    // through for exactly what it asks.
    StringInputStream inner(data);
    BufferedInputStream in(inner);
    std::vector<uint8_t> buf(kIn);
    ASSERT_EQ(*in.read(MutableBytes(buf.data(), 100)), 100u);
    EXPECT_EQ(in.readAhead(), kIn - 100);
    ASSERT_EQ(*in.read(MutableBytes(buf.data(), 40000)), 40000u);
    ASSERT_EQ(*in.read(MutableBytes(buf.data(), kIn)), kIn);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), data.substr(40100, kIn));
    EXPECT_EQ(inner.position(), kIn + 40100);
    EXPECT_EQ(in.readAhead(), 0u);
    ASSERT_EQ(*in.read(MutableBytes(buf.data(), 40000)), 40000u);
    EXPECT_EQ(inner.position(), kIn + 80100);
    EXPECT_EQ(in.readAhead(), 0u);
  }
  {
    // Mixed sizes give the input's bytes in order.
    StringInputStream inner(data);
    BufferedInputStream in(inner);
    EXPECT_EQ(readAll(in, {1, 512, 40000, 3, 70000, 511}), data);
  }
}

TEST(BufferedInputStream, SeeksWithinTheBufferOrOnceBeyondIt) {
  std::string data = inputPattern(3 * kIn);
  uint8_t b = 0;
  {
    StringInputStream inner(data);
    BufferedInputStream in(inner);
    ASSERT_EQ(*in.read(MutableBytes(&b, 1)), 1u);
    ASSERT_TRUE(*in.seekForward(1000));
    EXPECT_EQ(inner.seeks, 0);
    ASSERT_EQ(*in.read(MutableBytes(&b, 1)), 1u);
    EXPECT_EQ(static_cast<char>(b), data[1001]);
    // Past the buffer: one seek of the input over the rest.
    ASSERT_TRUE(*in.seekForward(kIn));
    EXPECT_EQ(inner.seeks, 1);
    ASSERT_EQ(*in.read(MutableBytes(&b, 1)), 1u);
    EXPECT_EQ(static_cast<char>(b), data[kIn + 1002]);
  }
  {
    // An input that cannot seek: the buffer stays, and reading goes on
    // from where the caller was.
    StringInputStream inner(data, /*seekable=*/false);
    BufferedInputStream in(inner);
    ASSERT_EQ(*in.read(MutableBytes(&b, 1)), 1u);
    EXPECT_FALSE(*in.seekForward(kIn));
    EXPECT_EQ(in.readAhead(), kIn - 1);
    ASSERT_EQ(*in.read(MutableBytes(&b, 1)), 1u);
    EXPECT_EQ(static_cast<char>(b), data[1]);
  }
}

TEST(BufferedInputStream, ReadAheadThatFailsIsAskedAgainForWhatIsWanted) {
  // A bad block the caller never reaches fails nothing; one it reaches
  // fails with the input's own text.
  class FailsLargeReads final : public InputStream {
   public:
    explicit FailsLargeReads(std::string data) : data_(std::move(data)) {}
    Result<size_t> read(MutableBytes buf) override {
      if (buf.size() > 4096) return failWith(Error::fail("read mem: input/output error"));
      size_t n = std::min(buf.size(), data_.size() - pos_);
      std::memcpy(buf.data(), data_.data() + pos_, n);
      pos_ += n;
      return n;
    }

   private:
    std::string data_;
    size_t pos_ = 0;
  };
  std::string data = inputPattern(5000);
  FailsLargeReads inner(data);
  BufferedInputStream in(inner);
  EXPECT_EQ(readAll(in, {512}), data);
  std::vector<uint8_t> buf(40000);
  Result<size_t> n = in.read(MutableBytes(buf.data(), buf.size()));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "read mem: input/output error");
}

TEST(ErrnoReason, LowerCaseOrNumber) {
  struct Case {
    int errnum;
    const char* want;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {ENOSPC, "no space left on device"},
      {EMFILE, "too many open files"},
      {EBADF, "bad file descriptor"},
      {ENXIO, "no such device or address"},
      {EFBIG, "file too large"},
      {4000, "errno 4000"},
      {-1, "errno -1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errnoReason(c.errnum), c.want) << c.errnum;
  }
}

TEST(SysError, Texts) {
  EXPECT_EQ(sysError("open", "/srv/data/x", ENOENT).text(),
            "open /srv/data/x: no such file or directory");
  // The path is shown exactly as given.
  EXPECT_EQ(sysError("mkdir", "a//b/", EEXIST).text(), "mkdir a//b/: file exists");
  EXPECT_EQ(sysError("readdirent", ENOTDIR).text(), "readdirent: not a directory");
  EXPECT_EQ(sysError("getwd", 4000).text(), "getwd: errno 4000");
  EXPECT_TRUE(sysError("stat", ".", EACCES).failed());
}

}  // namespace
}  // namespace cairn
