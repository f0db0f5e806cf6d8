// Hand-built header blocks, so reader tests control every byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "archive/format.h"

namespace cairn::tartest {

enum class Checksum { kUnsigned, kSigned };

// A 512-byte header block, zero at first, filled field by field. block()
// stores the checksum last, summed the way `kind` says, so any bytes put
// into the block still pass the checksum test.
class BlockBuilder {
 public:
  BlockBuilder() : bytes_(tarfmt::kBlockSize, '\0') {}

  // Copies `raw` to the field's offset, cut to the field's width.
  BlockBuilder& put(tarfmt::Field f, std::string_view raw) {
    std::memcpy(bytes_.data() + f.offset, raw.data(), std::min(raw.size(), f.width));
    return *this;
  }
  // width-1 zero-padded octal digits and a NUL.
  BlockBuilder& octal(tarfmt::Field f, uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(f.width - 1),
                  static_cast<unsigned long long>(v));
    return put(f, std::string_view(buf, f.width - 1));
  }
  BlockBuilder& typeflag(char c) {
    bytes_[tarfmt::kTypeflag.offset] = c;
    return *this;
  }
  BlockBuilder& ustarMagic() { return put({257, 8}, tarfmt::kUstarMagic); }
  BlockBuilder& gnuMagic() { return put({257, 8}, tarfmt::kGnuMagic); }
  // ustar magic plus the star trailer in the last four bytes.
  BlockBuilder& starMagic() {
    ustarMagic();
    return put(tarfmt::kStarTrailer, std::string_view("tar\0", 4));
  }

  std::string block(Checksum kind = Checksum::kUnsigned) const {
    std::string b = bytes_;
    long sum = 0;
    for (size_t i = 0; i < b.size(); ++i) {
      bool inChksum = i >= tarfmt::kChksum.offset && i < tarfmt::kChksum.offset + 8;
      uint8_t c = inChksum ? ' ' : static_cast<uint8_t>(b[i]);
      sum += kind == Checksum::kSigned ? static_cast<int8_t>(c) : c;
    }
    // Six octal digits, a NUL and a space. A negative signed sum cannot be
    // written in octal; no test needs one.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06lo", static_cast<unsigned long>(sum));
    std::memcpy(b.data() + tarfmt::kChksum.offset, buf, 6);
    b[tarfmt::kChksum.offset + 6] = '\0';
    b[tarfmt::kChksum.offset + 7] = ' ';
    return b;
  }

 private:
  std::string bytes_;
};

// A typical ustar member header: mode 0644, ids 1000, mtime 1400000000.
inline BlockBuilder ustarHeader(std::string_view name, uint64_t size, char typeflag = '0') {
  BlockBuilder b;
  b.put(tarfmt::kName, name)
      .octal(tarfmt::kMode, 0644)
      .octal(tarfmt::kUid, 1000)
      .octal(tarfmt::kGid, 1000)
      .octal(tarfmt::kSize, size)
      .octal(tarfmt::kMtime, 1400000000)
      .typeflag(typeflag)
      .ustarMagic();
  return b;
}

inline std::string zeros(size_t n) { return std::string(n, '\0'); }

// Content followed by zero padding up to the next multiple of 512.
inline std::string padded(std::string_view content) {
  std::string s(content);
  s.append((tarfmt::kBlockSize - s.size() % tarfmt::kBlockSize) % tarfmt::kBlockSize, '\0');
  return s;
}

// The two zero blocks that end an archive.
inline std::string endMarker() { return zeros(2 * tarfmt::kBlockSize); }

}  // namespace cairn::tartest
