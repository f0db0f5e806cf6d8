// The header block layout: one place for every offset and width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace cairn {
namespace tarfmt {

inline constexpr size_t kBlockSize = 512;

// The zero bytes after `size` bytes of content (size >= 0) that fill its
// last block.
inline constexpr int64_t paddingOf(int64_t size) {
  constexpr int64_t kBlock = kBlockSize;
  return (kBlock - size % kBlock) % kBlock;
}

struct Field {
  size_t offset;
  size_t width;
};

inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kUid{108, 8};
inline constexpr Field kGid{116, 8};
inline constexpr Field kSize{124, 12};
inline constexpr Field kMtime{136, 12};
inline constexpr Field kChksum{148, 8};
inline constexpr Field kTypeflag{156, 1};
inline constexpr Field kLinkname{157, 100};
inline constexpr Field kMagic{257, 6};
inline constexpr Field kVersion{263, 2};
inline constexpr Field kUname{265, 32};
inline constexpr Field kGname{297, 32};
inline constexpr Field kDevmajor{329, 8};
inline constexpr Field kDevminor{337, 8};
inline constexpr Field kPrefix{345, 155};
// The star variant narrows the prefix and keeps two times after it, and
// marks itself with "tar\0" in the block's last four bytes.
inline constexpr Field kStarPrefix{345, 131};
inline constexpr Field kStarAtime{476, 12};
inline constexpr Field kStarCtime{488, 12};
inline constexpr Field kStarTrailer{508, 4};
// Under the GNU magic the prefix field is not a prefix: it opens with the
// access and change times, which GNU tar fills in incremental mode.
inline constexpr Field kGnuAtime{345, 12};
inline constexpr Field kGnuCtime{357, 12};

// Old GNU sparse members ('S') keep their map over the far end of the
// prefix field: four entries of two 12-byte numbers (offset, length) at 386,
// a flag at 482 saying an extension block follows, and the expanded size at
// 483. Each extension block holds 21 entries from 0 and its own flag at 504.
inline constexpr size_t kOldGnuHeaderEntries = 386;
inline constexpr size_t kOldGnuHeaderEntryCount = 4;
inline constexpr size_t kOldGnuIsExtended = 482;
inline constexpr Field kOldGnuRealSize{483, 12};
inline constexpr size_t kOldGnuExtensionEntryCount = 21;
inline constexpr size_t kOldGnuExtensionFollows = 504;
inline constexpr size_t kOldGnuNumberWidth = 12;
inline constexpr size_t kOldGnuEntryWidth = 2 * kOldGnuNumberWidth;

// Bytes 257 to 264: magic and version together.
inline constexpr std::string_view kUstarMagic{
    "ustar\0"
    "00",
    8};
inline constexpr std::string_view kGnuMagic{"ustar  \0", 8};

// The latest time the 12-byte mtime field holds in octal: 2^33 - 1 seconds.
inline constexpr int64_t kMaxOctalTime = 8589934591;

// Archive errors: fixed texts, shown behind the component prefix.
inline constexpr std::string_view kErrWriteAfterClose = "write after close";
inline constexpr std::string_view kErrWriteTooLong = "write too long";
inline constexpr std::string_view kErrFieldTooLong = "header field too long";
inline constexpr std::string_view kErrFieldInvalid =
    "header field too long or contains invalid values";
inline constexpr std::string_view kErrInvalidHeader = "invalid tar header";
// Not an archive error of its own: shown without the prefix.
inline constexpr std::string_view kErrUnexpectedEof = "unexpected EOF";

// Stores the checksum of `block` (kBlockSize bytes): the unsigned sum of
// every byte, the checksum field counted as spaces, as six octal digits, a
// NUL and a space.
void storeChecksum(uint8_t* block);

// True when the checksum field of `block` holds its sum over unsigned or,
// as older tars computed it, over signed bytes.
bool checksumMatches(const uint8_t* block);

}  // namespace tarfmt

// An error of the archive component: "archive: TEXT". The one place the
// component prefix is added.
Error archiveError(std::string_view text);

// archiveError(kErrInvalidHeader): a header, extended header or sparse map
// that does not parse.
Error invalidHeader();

}  // namespace cairn
