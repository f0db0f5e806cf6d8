#include "util/write_behind.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace cairn
