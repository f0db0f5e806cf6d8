// The header block layout: one place for every offset and width.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace cairn {
namespace tarfmt {

inline constexpr size_t kBlockSize = 512;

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

// Bytes 257 to 264: magic and version together.
inline constexpr std::string_view kUstarMagic{"ustar\0" "00", 8};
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

}  // namespace tarfmt

// An error of the archive component: "archive: TEXT".
Error archiveError(std::string_view text);

}  // namespace cairn
