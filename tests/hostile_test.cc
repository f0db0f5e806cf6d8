// Hostile archives that once broke the reader: found while fuzzing it or
// reviewing what the fuzzer cannot reach. The small ones are also in
// tests/fuzz/corpus/reader/regress-*.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "archive/reader.h"
#include "archive/writer.h"
#include "archive_testutil.h"
#include "memory_stream.h"

namespace cairn {
namespace {

using namespace std::string_literals;
using tartest::BlockBuilder;
using tartest::padded;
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
      ArchiveReader reader(in);
      Result<std::optional<EntryHeader>> d = reader.nextMember();
      ASSERT_TRUE(d && *d) << (d ? "end" : d.error().text());
      EXPECT_EQ((*d)->name, "d/");
      EXPECT_GE((*d)->size, INT64_MAX - 1);
      // The "inner" block is content of d, and the input ends inside it.
      Result<std::optional<EntryHeader>> next = reader.nextMember();
      ASSERT_FALSE(next) << (*next ? (*next)->name : "end");
      EXPECT_EQ(next.error().text(), "unexpected EOF");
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
    const size_t offset = 1;
    BlockBuilder h = ustarHeader("s", 0, kTypeGnuSparse);
    h.gnuMagic().octal({483, 12}, 1 << 30);
    for (size_t i = 0; i < 4; ++i) h.octal({386 + 24 * i, 12}, offset);
    h.put({482, 1}, "\1");
    std::string archive = h.block();
    for (size_t left = fragments - 4; left > 0;) {
      std::string ext(512, '\0');
      size_t n = std::min<size_t>(left, 21);
      for (size_t i = 0; i < n; ++i) {
        std::string entry = BlockBuilder().octal({0, 12}, offset).block().substr(0, 24);
        ext.replace(24 * i, 24, entry);
      }
      left -= n;
      if (left > 0) ext[504] = 1;
      archive += ext;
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
    ArchiveReader reader(in);
    Result<std::optional<EntryHeader>> m = reader.nextMember();
    if (!c.accepted) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), tooMany);
      // Refused as soon as the limit is passed, not at the end of the map.
      EXPECT_LT(in.position(), c.archive.size() - 3 * 512);
      continue;
    }
    ASSERT_TRUE(m && *m) << (m ? "end" : m.error().text());
    // Empty fragments only: the content is holes.
    int64_t holes = 0;
    uint8_t buf[512];
    for (;;) {
      Result<ArchiveReader::Piece> p = reader.readContent(MutableBytes(buf));
      ASSERT_TRUE(p) << p.error().text();
      if (p->size == 0) break;
      ASSERT_TRUE(p->hole);
      holes += p->size;
    }
    EXPECT_EQ(holes, (*m)->size);
  }
}

}  // namespace
}  // namespace cairn
