/*
 * Compares whole messages from compressedInputText, built from a Compression and an archive name.
 * The name appears twice in them: as given before the colon, and as a shell word inside the
 * suggested pipeline. For an archive named "-" the message says standard input and the command
 * takes no operand.
 */
#include "tar/compressed_input.h"

#include <gtest/gtest.h>

#include <string>

namespace cairn {
namespace {

TEST(CompressedInputText, Table) {
  // The first field names the format in the message; the second is the command that starts the
  // pipeline.
  const Compression gzip{"gzip", "zcat"};
  const Compression xz{"xz", "xzcat"};
  const Compression zstd{"zstd", "zstdcat"};
  const Compression bzip2{"bzip2", "bzcat"};
  struct Case {
    Compression c;
    std::string archive;
    std::string want;
  };
  // A plain name stays unquoted, a leading dash gains ./, and a space, quote, dollar sign or
  // non-ASCII byte brings single quotes.
  const Case cases[] = {
      {gzip, "backup.tar",
       "backup.tar: gzip-compressed; decompress first: zcat backup.tar | cairn -xf -"},
      {xz, "/srv/b.tar",
       "/srv/b.tar: xz-compressed; decompress first: xzcat /srv/b.tar | cairn -xf -"},
      {zstd, "-", "standard input: zstd-compressed; decompress first: zstdcat | cairn -xf -"},
      {bzip2, "-", "standard input: bzip2-compressed; decompress first: bzcat | cairn -xf -"},
      // The command takes the name as one word, never as an option; the
      // message's own name stays as given.
      {gzip, "my backup.tar",
       "my backup.tar: gzip-compressed; decompress first: zcat 'my backup.tar' | cairn -xf -"},
      {gzip, "it's.tar",
       "it's.tar: gzip-compressed; decompress first: zcat 'it'\\''s.tar' | cairn -xf -"},
      {gzip, "$HOME.tar",
       "$HOME.tar: gzip-compressed; decompress first: zcat '$HOME.tar' | cairn -xf -"},
      {gzip, "-b.tar", "-b.tar: gzip-compressed; decompress first: zcat ./-b.tar | cairn -xf -"},
      {gzip, "--x y.tar",
       "--x y.tar: gzip-compressed; decompress first: zcat './--x y.tar' | cairn -xf -"},
      {gzip, "caf\xc3\xa9.tar",
       "caf\xc3\xa9.tar: gzip-compressed; decompress first: zcat 'caf\xc3\xa9.tar' | cairn -xf -"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compressedInputText(c.c, c.archive), c.want) << c.archive;
  }
}

}  // namespace
}  // namespace cairn
