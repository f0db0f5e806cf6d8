#include "util/write_behind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "memory_stream.h"
#include "testutil.h"

namespace cairn {
namespace {

constexpr size_t kBuf = WriteBehindStream::kBufferBytes;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(WriteBehindStream, BytesArriveInOrderWholeBuffersAtATime) {
  // Pieces of uneven sizes across more buffers than the stream holds, so
  // buffers are filled again while others are written.
  StringOutputStream inner;
  std::string want = pattern(5 * kBuf + 12345);
  auto s = WriteBehindStream::start(inner);
  ASSERT_NE(s, nullptr);
  size_t at = 0;
  for (size_t piece = 1; at < want.size(); piece = piece * 7 % 100003 + 1) {
    size_t n = std::min(piece, want.size() - at);
    ASSERT_TRUE(s->write(asBytes(std::string_view(want).substr(at, n))).ok());
    at += n;
  }
  ASSERT_TRUE(s->flush().ok());
  EXPECT_EQ(inner.out, want);
  std::vector<size_t> full(5, kBuf);
  full.push_back(12345);
  EXPECT_EQ(inner.requests, full);
  // A flush with nothing buffered writes nothing.
  ASSERT_TRUE(s->flush().ok());
  EXPECT_EQ(inner.requests.size(), 6u);
}

TEST(WriteBehindStream, FailureOfAWriteBehindIsReportedAndStopsTheRest) {
  // The second buffer's write fails. The caller learns it at a later
  // hand-over or at the flush; either way nothing after it is written, and
  // every later call reports that failure.
  StringOutputStream limited(kBuf + 100);
  CountingOutputStream inner(limited);
  auto s = WriteBehindStream::start(inner);
  ASSERT_NE(s, nullptr);
  std::string chunk = pattern(kBuf);
  Error seen;
  for (int i = 0; i < 8 && seen.ok(); ++i) seen = s->write(asBytes(chunk));
  Error flushed = s->flush();
  ASSERT_TRUE(flushed.failed());
  EXPECT_EQ(flushed.text(), "write mem: no space left on device");
  if (seen.failed()) {
    EXPECT_EQ(seen.text(), flushed.text());
  }
  EXPECT_EQ(inner.calls, 2);
  EXPECT_EQ(limited.out.size(), kBuf + 100);
  EXPECT_EQ(s->write(asBytes(chunk)).text(), flushed.text());
  EXPECT_EQ(s->flush().text(), flushed.text());
  EXPECT_EQ(inner.calls, 2);
}

TEST(WriteBehindStream, FlushWritesWhatIsBufferedAndReportsItsFailure) {
  // Less than a buffer: nothing is written before the flush, which writes
  // it and reports its failure.
  StringOutputStream limited(10);
  auto s = WriteBehindStream::start(limited);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->write(asBytes("0123456789abcdef")).ok());
  EXPECT_TRUE(limited.out.empty());
  EXPECT_EQ(s->flush().text(), "write mem: no space left on device");
  EXPECT_EQ(limited.out, "0123456789");
}

TEST(WriteBehindStream, RoomTakesBytesReadStraightIn) {
  // Bytes put in through room() and commit(), between plain writes, arrive
  // in order in whole buffers; a commit that fills the buffer hands it over.
  StringOutputStream inner;
  std::string want = pattern(3 * kBuf + 777);
  auto s = WriteBehindStream::start(inner);
  ASSERT_NE(s, nullptr);
  size_t at = 0;
  for (int step = 0; at < want.size(); ++step) {
    if (step % 3 == 0) {
      size_t n = std::min<size_t>(1000, want.size() - at);
      ASSERT_TRUE(s->write(asBytes(std::string_view(want).substr(at, n))).ok());
      at += n;
      continue;
    }
    MutableBytes room = s->room();
    ASSERT_FALSE(room.empty());
    // All the room at times, as a read that fills it; less at others.
    size_t n = std::min(step % 3 == 1 ? room.size() : size_t{4321}, want.size() - at);
    std::memcpy(room.data(), want.data() + at, n);
    ASSERT_TRUE(s->commit(n).ok());
    at += n;
  }
  ASSERT_TRUE(s->flush().ok());
  EXPECT_EQ(inner.out, want);
  EXPECT_EQ(inner.requests, (std::vector<size_t>{kBuf, kBuf, kBuf, 777}));
}

TEST(WriteBehindStream, LentBytesWrittenFromWhereTheyAreAndReturnedOnceWritten) {
  // Pieces lent between plain writes and room(): every byte arrives in
  // order, the requests stay whole buffers, and a piece lent is still the
  // stream's while any buffer holding part of it waits to be written, so
  // its lender must not touch it. Small pieces are copied and returned at
  // once.
  StringOutputStream inner;
  std::string want = pattern(3 * kBuf + 5000);
  auto s = WriteBehindStream::start(inner);
  ASSERT_NE(s, nullptr);
  std::atomic<bool> small{false}, first{true}, across{true}, last{true};
  std::string_view w(want);
  ASSERT_TRUE(s->write(asBytes(w.substr(0, 700))).ok());
  ASSERT_TRUE(s->lend(asBytes(w.substr(700, 100)), small).ok());
  EXPECT_TRUE(small.load()) << "a small piece is copied";
  ASSERT_TRUE(s->lend(asBytes(w.substr(800, 4000)), first).ok());
  EXPECT_FALSE(first.load()) << "returned before its buffer was handed over";
  MutableBytes room = s->room();
  ASSERT_EQ(room.size(), kBuf - 4800);
  std::memcpy(room.data(), want.data() + 4800, 1000);
  ASSERT_TRUE(s->commit(1000).ok());
  // 5800 bytes in; this piece fills that buffer and most of the next.
  size_t acrossEnd = 5800 + 2 * kBuf - 3000;
  ASSERT_TRUE(s->lend(asBytes(w.substr(5800, acrossEnd - 5800)), across).ok());
  EXPECT_FALSE(across.load()) << "returned while its last bytes wait in a buffer";
  ASSERT_TRUE(s->lend(asBytes(w.substr(acrossEnd)), last).ok());
  ASSERT_TRUE(s->flush().ok());
  EXPECT_TRUE(first.load());
  EXPECT_TRUE(across.load());
  EXPECT_TRUE(last.load());
  EXPECT_EQ(inner.out, want);
  EXPECT_EQ(inner.requests, (std::vector<size_t>{kBuf, kBuf, kBuf, 5000}));
}

TEST(WriteBehindStream, LentBytesReturnedWhenTheirWriteFails) {
  // Written or not, once the stream has given up on them the lender may
  // reuse its bytes; the failure is reported as for plain writes.
  StringOutputStream limited(kBuf / 2);
  auto s = WriteBehindStream::start(limited);
  ASSERT_NE(s, nullptr);
  std::string data = pattern(2 * kBuf);
  std::vector<std::atomic<bool>> returned(6);
  Error seen;
  size_t lent = 0;
  while (lent < returned.size() && seen.ok()) {
    seen = s->lend(asBytes(std::string_view(data).substr(0, kBuf / 2 + 1000)), returned[lent++]);
  }
  Error flushed = s->flush();
  EXPECT_EQ(flushed.text(), "write mem: no space left on device");
  ASSERT_GE(lent, 2u);
  for (size_t i = 0; i < lent; ++i) EXPECT_TRUE(returned[i].load()) << i;
  EXPECT_EQ(limited.out, data.substr(0, kBuf / 2));
}

TEST(WriteBehindStream, NoRoomOnceAWriteFailed) {
  StringOutputStream limited(100);
  auto s = WriteBehindStream::start(limited);
  ASSERT_NE(s, nullptr);
  MutableBytes room = s->room();
  ASSERT_EQ(room.size(), kBuf);
  std::memset(room.data(), 'x', kBuf);
  const std::string noSpace = "write mem: no space left on device";
  Error e = s->commit(kBuf);  // handed over; its failure may not be known yet
  if (e.ok()) e = s->flush();
  EXPECT_EQ(e.text(), noSpace);
  EXPECT_TRUE(s->room().empty());
  EXPECT_EQ(s->commit(0).text(), noSpace);
  EXPECT_EQ(limited.out, std::string(100, 'x'));
}

}  // namespace
}  // namespace cairn
