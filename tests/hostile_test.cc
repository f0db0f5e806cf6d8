// Archives that once broke the reader, found while fuzzing it. Their inputs
// are also in tests/fuzz/corpus/reader/regress-*.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "archive/reader.h"
#include "archive/writer.h"
#include "archive_testutil.h"
#include "util/memory_stream.h"

namespace cairn {
namespace {

using namespace std::string_literals;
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
      ASSERT_TRUE(next) << next.error().text();
      EXPECT_FALSE(next->has_value()) << (*next)->name;
    }
  }
}

}  // namespace
}  // namespace cairn
