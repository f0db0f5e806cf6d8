// What extraction says of a compressed archive handed to it as it is.
#pragma once

#include <string>
#include <string_view>

#include "archive/compression.h"

namespace cairn {

// "NAME: gzip-compressed; decompress first: zcat NAME | cairn -xf -" for
// the archive `archive` ("-": standard input, which the command reads
// from a pipe instead). The name in the command is quoted for a POSIX
// shell where it needs that.
std::string compressedInputText(const Compression& c, std::string_view archive);

}  // namespace cairn
