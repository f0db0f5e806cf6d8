/*
 * Checks which leading bytes detectCompression takes for a signature, and the format and
 * decompressor names it then returns. Rows with a null name expect no result. The near misses cut
 * a signature short, change a byte or shift it along, so a match has to be whole and sit at the
 * very start.
 */
#include "archive/compression.h"

#include <gtest/gtest.h>

#include <string>

namespace cairn {
namespace {

using namespace std::string_literals;

TEST(DetectCompression, Signatures) {
  struct Case {
    const char* label;
    // Holds NUL bytes, given the s suffix: from a plain literal the first gzip row would end after
    // three bytes and lose its 0x00 and the text behind it.
    std::string start;
    const char* name;  // nullptr: none
    const char* decompressor;
  };
  const Case cases[] = {
      {"gzip", "\x1f\x8b\x08\x00rest"s, "gzip", "zcat"},
      {"gzip, the signature alone", "\x1f\x8b\x08", "gzip", "zcat"},
      {"xz", "\xfd\x37\x7a\x58\x5a\0\0\x04"s, "xz", "xzcat"},
      {"zstd", "\x28\xb5\x2f\xfd\x24\x00"s, "zstd", "zstdcat"},
      {"bzip2", "BZh91AY&SY\x01\x02", "bzip2", "bzcat"},
      {"bzip2, block size 1", "BZh11AY&SY", "bzip2", "bzcat"},
      {"bzip2, an empty stream", "BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0"s, "bzip2", "bzcat"},
      // Near misses.
      {"nothing", "", nullptr},
      {"gzip cut inside its signature", "\x1f\x8b", nullptr},
      {"gzip magic, another method", "\x1f\x8b\x07\x00"s, nullptr},
      {"xz magic without its NUL", "\xfd\x37\x7a\x58\x5a", nullptr},
      {"xz magic cut", "\xfd\x37\x7a\x58", nullptr},
      {"zstd magic one byte off", "\x28\xb5\x2f\xfe", nullptr},
      {"bzip2 text without a block magic: a name", "BZh9-notes.txt", nullptr},
      {"bzip2, block size 0", "BZh01AY&SY", nullptr},
      {"bzip2 cut", "BZh91AY&S", nullptr},
      {"a tar member name", "src/data\0\0\0"s, nullptr},
      {"the signature later on", "x\x1f\x8b\x08"s, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<Compression> got = detectCompression(asBytes(c.start));
    if (c.name == nullptr) {
      EXPECT_FALSE(got.has_value()) << got->name;
      continue;
    }
    // Stops here on an empty result, since the lines below dereference it.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->decompressor, c.decompressor);
  }
}

}  // namespace
}  // namespace cairn
