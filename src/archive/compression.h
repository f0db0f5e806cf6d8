// Compressed input: an archive read without being decompressed first.
#pragma once

#include <optional>
#include <string_view>

#include "util/stream.h"

namespace cairn {

// A compressor whose output a tar reader may be handed by mistake.
struct Compression {
  std::string_view name;          // "gzip", "xz", "zstd", "bzip2"
  std::string_view decompressor;  // writes the archive to standard output
};

// The compressor whose signature `start` (the first bytes of the input)
// opens with: gzip, xz, zstd or bzip2. nullopt when none does, also when
// `start` is too short to hold a whole signature.
std::optional<Compression> detectCompression(Bytes start);

}  // namespace cairn
