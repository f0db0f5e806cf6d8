#include "archive/format.h"

#include <bit>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "archive/numeric.h"

namespace cairn {

namespace tarfmt {

namespace {

// A header block's bytes summed as unsigned, and how many of them have the
// top bit set: summed as signed, each of those counts 256 less. Every
// member's header is summed, written or read, and the compiler leaves a
// byte loop unvectorized at -O2: sixteen bytes an instruction where the CPU
// has one for it, else eight, each into a 16-bit lane of its own (64 words
// of at most 2 x 255 a lane fit).
struct ByteSums {
  uint32_t sum = 0;
  uint32_t high = 0;
};

ByteSums sumBytes(const uint8_t* block) {
  ByteSums s;
#if defined(__SSE2__)
  // The top bits are summed as the bytes are, each shifted down to a byte
  // of its own: a count of them a chunk was a library call without popcnt.
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi8(1);
  __m128i acc = zero;
  __m128i highs = zero;
  for (size_t i = 0; i < kBlockSize; i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(bytes, zero));
    highs = _mm_add_epi64(highs, _mm_sad_epu8(_mm_and_si128(_mm_srli_epi16(bytes, 7), ones), zero));
  }
  auto both = [](__m128i v) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
  };
  s.sum = both(acc);
  s.high = both(highs);
#else
  constexpr uint64_t kLanes = 0x00ff00ff00ff00ffULL;
  uint64_t lanes = 0;
  for (size_t i = 0; i < kBlockSize; i += 8) {
    uint64_t word;
    std::memcpy(&word, block + i, sizeof word);
    lanes += (word & kLanes) + ((word >> 8) & kLanes);
    s.high += static_cast<uint32_t>(std::popcount(word & 0x8080808080808080ULL));
  }
  for (int lane = 0; lane < 4; ++lane) {
    s.sum += static_cast<uint32_t>((lanes >> (16 * lane)) & 0xffff);
  }
#endif
  return s;
}

}  // namespace

void storeChecksum(uint8_t* block) {
  uint32_t sum = sumBytes(block).sum;
  // The checksum field counts as spaces.
  for (size_t i = kChksum.offset; i < kChksum.offset + kChksum.width; ++i) sum -= block[i];
  sum += kChksum.width * ' ';
  formatOctal(block + kChksum.offset, 6, sum);
  block[kChksum.offset + 6] = 0;
  block[kChksum.offset + 7] = ' ';
}

bool checksumMatches(const uint8_t* block) {
  std::optional<int64_t> stored = parseNumeric(Bytes(block + kChksum.offset, kChksum.width));
  if (!stored) return false;
  // The checksum field counts as spaces, summed either way.
  ByteSums s = sumBytes(block);
  for (size_t i = kChksum.offset; i < kChksum.offset + kChksum.width; ++i) {
    s.sum -= block[i];
    s.high -= block[i] >> 7;
  }
  auto unsignedSum = static_cast<int64_t>(s.sum + kChksum.width * ' ');
  int64_t signedSum = unsignedSum - 256 * static_cast<int64_t>(s.high);
  return *stored == unsignedSum || *stored == signedSum;
}

}  // namespace tarfmt

Error archiveError(std::string_view text) { return Error::fail("archive: " + std::string(text)); }

Error invalidHeader() { return archiveError(tarfmt::kErrInvalidHeader); }

}  // namespace cairn
