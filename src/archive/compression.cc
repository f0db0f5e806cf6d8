#include "archive/compression.h"

#include <algorithm>
#include <cstdint>

namespace cairn {

namespace {

using namespace std::string_view_literals;

bool opensWith(Bytes start, std::string_view signature) {
  return start.size() >= signature.size() &&
         std::equal(signature.begin(), signature.end(), start.begin(),
                    [](char s, uint8_t b) { return static_cast<uint8_t>(s) == b; });
}

struct Signature {
  std::string_view magic;
  Compression compression;
};

// gzip: its magic and the deflate method; xz and zstd: their stream magic.
constexpr Signature kSignatures[] = {
    {"\x1f\x8b\x08"sv, {"gzip", "zcat"}},
    {"\xfd\x37\x7a\x58\x5a\x00"sv, {"xz", "xzcat"}},
    {"\x28\xb5\x2f\xfd"sv, {"zstd", "zstdcat"}},
};

}  // namespace

std::optional<Compression> detectCompression(Bytes start) {
  for (const Signature& s : kSignatures) {
    if (opensWith(start, s.magic)) return s.compression;
  }
  // bzip2: "BZh" and a block size are plain text a member name could open
  // with, so the magic of the first block (or of the end of an empty
  // stream) must follow.
  if (start.size() >= 4 && opensWith(start, "BZh"sv) && start[3] >= '1' && start[3] <= '9') {
    Bytes block = start.subspan(4);
    if (opensWith(block, "1AY&SY"sv) || opensWith(block, "\x17\x72\x45\x38\x50\x90"sv)) {
      return Compression{"bzip2", "bzcat"};
    }
  }
  return std::nullopt;
}

}  // namespace cairn
