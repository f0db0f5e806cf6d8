// Hostile archives that once broke the reader: found while fuzzing it or
// reviewing what the fuzzer cannot reach. The small ones are also in
// tests/fuzz/corpus/reader/regress-*.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "archive/pax.h"
#include "archive/sparse.h"
#include "archive_testutil.h"
#include "memory_stream.h"

namespace cairn {
namespace {

using namespace std::string_literals;
using tartest::padded;
using tartest::ReadResult;
using tartest::readWholeArchive;
using tartest::SparseEntry;
using tartest::ustarHeader;

// The largest sizes leave no room in 64 bits for the padding after them. The
// skip over such a member must still run to the end of the input, not wrap
// round and read its content as the next header.
TEST(HostileArchive, SkipsMemberOfTheLargestSizes) {
  // Base-256 sizes of 2^63 - 1 and 2^63 - 2, and a pax "size" record of
  // 2^63 - 1; each on a directory, whose content nobody reads.
  const std::string inner = ustarHeader("inner", 0).block();
  std::string records = formatPaxRecord("size", "9223372036854775807");
  struct Case {
    const char* what;
    std::string archive;
  };
  const Case cases[] = {
      {"base-256 2^63-1", ustarHeader("d/", 0, kTypeDirectory)
                                  .put(tarfmt::kSize, "\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff"s)
                                  .block() +
                              inner},
      {"base-256 2^63-2", ustarHeader("d/", 0, kTypeDirectory)
                                  .put(tarfmt::kSize, "\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xfe"s)
                                  .block() +
                              inner},
      {"pax size 2^63-1", ustarHeader("PaxHeaders/d", records.size(), kTypePaxHeader).block() +
                              padded(records) + ustarHeader("d/", 0, kTypeDirectory).block() +
                              inner},
  };
  for (const Case& c : cases) {
    for (bool seekable : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.what << (seekable ? " seekable" : " pipe"));
      StringInputStream in(c.archive, seekable);
      // The "inner" block is content of d, and the input ends inside it.
      ReadResult got = readWholeArchive(in, {.readContents = false});
      EXPECT_EQ(got.error, "unexpected EOF");
      ASSERT_EQ(got.names(), std::vector<std::string>{"d/"});
      EXPECT_GE(got.members[0].header.size, INT64_MAX - 1);
    }
  }
}

// The old GNU and 1.0 maps come from the input as it arrives, so without a
// limit a pipe that never ends grows the fragment list until memory runs out.
TEST(HostileArchive, SparseMapsOfTooManyFragments) {
  const std::string tooMany = "archive: sparse map of more than 262144 fragments";
  const size_t kMax = kMaxSparseFragments;

  // Old GNU: four entries in the header, 21 in each extension block, all of
  // them empty fragments at offset 1, each block asking for another.
  // `fragments` entries in all, then the end marker.
  auto oldGnu = [](size_t fragments) {
    const SparseEntry empty{1, 0};
    std::string archive =
        tartest::oldGnuSparseHeader("s", 0, 1 << 30, std::vector<SparseEntry>(4, empty), true)
            .block();
    for (size_t left = fragments - 4; left > 0;) {
      size_t n = std::min<size_t>(left, 21);
      left -= n;
      archive += tartest::oldGnuSparseExtension(std::vector<SparseEntry>(n, empty), left > 0);
    }
    return archive + tartest::endMarker();
  };
  // 1.0: a count line, then `fragments` empty fragments at offset 0.
  auto content10 = [](size_t count, size_t fragments) {
    std::string map = std::to_string(count) + "\n";
    for (size_t i = 0; i < fragments; ++i) map += "0\n0\n";
    std::string stored = padded(map);
    std::string records = formatPaxRecord("GNU.sparse.major", "1") +
                          formatPaxRecord("GNU.sparse.minor", "0") +
                          formatPaxRecord("GNU.sparse.realsize", "1000");
    return ustarHeader("PaxHeaders/s", records.size(), kTypePaxHeader).block() + padded(records) +
           ustarHeader("s", stored.size()).block() + stored + tartest::endMarker();
  };

  struct Case {
    const char* what;
    std::string archive;
    bool accepted;
  };
  const Case cases[] = {
      {"old GNU at the limit", oldGnu(kMax), true},
      {"old GNU beyond it", oldGnu(kMax + 30), false},
      {"1.0 at the limit", content10(kMax, kMax), true},
      {"1.0 count beyond it", content10(kMax + 1, kMax + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringInputStream in(c.archive);
    ReadResult got = readWholeArchive(in, {.bufSize = 512, .holesAsZeros = false});
    if (!c.accepted) {
      EXPECT_EQ(got.members.size(), 0u);
      EXPECT_EQ(got.error, tooMany);
      // Refused as soon as the limit is passed, not at the end of the map.
      EXPECT_LT(in.position(), c.archive.size() - 3 * 512);
      continue;
    }
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.members.size(), 1u);
    // Empty fragments only: the content is one hole.
    EXPECT_EQ(got.members[0].runs,
              (std::vector<std::pair<bool, int64_t>>{{true, got.members[0].header.size}}));
  }
}

}  // namespace
}  // namespace cairn
