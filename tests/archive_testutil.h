// Hand-built header blocks, so reader tests control every byte, and one
// way to read a whole archive and to describe what it holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/entry.h"
#include "archive/format.h"
#include "memory_stream.h"

namespace cairn::tartest {

// Every field of `h`, device numbers included, so a test can compare whole
// headers and show where they differ.
std::string describe(const EntryHeader& h);

// One member as the reader delivered it.
struct ReadMember {
  EntryHeader header;
  std::string content;  // holes as zero bytes unless told otherwise; empty when skipped
  // The pieces, runs of one kind merged: {true, n} is a hole of n bytes.
  std::vector<std::pair<bool, int64_t>> runs;
};

struct ReadResult {
  std::vector<ReadMember> members;
  std::string error;  // empty when the archive ended normally
  std::vector<std::string> names() const;
  std::vector<std::string> contents() const;
};

struct ReadOptions {
  bool readContents = true;  // false: every member's content is skipped
  size_t bufSize = 4096;
  bool holesAsZeros = true;  // false: holes show in `runs` only
};

// Reads `in` through an ArchiveReader to its end or first error. Checks on
// the way that a hole leaves the buffer alone, that stored pieces fit the
// buffer, and that the outcome is kept without touching the input again.
ReadResult readWholeArchive(StringInputStream& in, const ReadOptions& options = {});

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
    char buf[24];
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

// A member of any kind, 'x', 'g', 'L' and 'K' included: its header block and
// its padded content.
inline std::string memberWith(char typeflag, std::string_view content,
                              std::string_view name = "ext") {
  return ustarHeader(name, content.size(), typeflag).block() + padded(content);
}

// A regular file member and its padded content.
inline std::string fileMember(std::string_view name, std::string_view content) {
  return memberWith('0', content, name);
}

// One pax record, "LENGTH KEYWORD=VALUE\n", LENGTH counting its own digits.
inline std::string paxRecord(std::string_view keyword, std::string_view value) {
  size_t rest = keyword.size() + value.size() + 3;  // space, "=", newline
  size_t length = rest + 1;
  while (std::to_string(length).size() + rest != length) ++length;
  return std::to_string(length) + " " + std::string(keyword) + "=" + std::string(value) + "\n";
}

struct SparseEntry {
  uint64_t offset;
  uint64_t length;
};

// An old GNU sparse header block ('S', GNU magic) of `stored` bytes of
// content that expand to `realSize`: up to four entries at offset 386, the
// extension flag at 482 and the real size at 483.
inline BlockBuilder oldGnuSparseHeader(std::string_view name, uint64_t stored, uint64_t realSize,
                                       const std::vector<SparseEntry>& entries, bool extended) {
  BlockBuilder b = ustarHeader(name, stored, 'S');
  b.gnuMagic();
  for (size_t i = 0; i < entries.size() && i < 4; ++i) {
    b.octal({386 + 24 * i, 12}, entries[i].offset).octal({398 + 24 * i, 12}, entries[i].length);
  }
  if (extended) b.put({482, 1}, "\1");
  return b.octal({483, 12}, realSize);
}

// One old GNU sparse extension block: up to 21 entries from offset 0, and at
// 504 whether another block follows.
inline std::string oldGnuSparseExtension(const std::vector<SparseEntry>& entries, bool more) {
  std::string b(tarfmt::kBlockSize, '\0');
  for (size_t i = 0; i < entries.size() && i < 21; ++i) {
    std::snprintf(&b[24 * i], 13, "%011llo", static_cast<unsigned long long>(entries[i].offset));
    std::snprintf(&b[24 * i + 12], 13, "%011llo",
                  static_cast<unsigned long long>(entries[i].length));
  }
  b[504] = more ? 1 : 0;
  return b;
}

}  // namespace cairn::tartest
