// Diagnostic lines: "YYYY/MM/DD HH:MM:SS MESSAGE\n" on standard error.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace cairn {

// Writes control bytes as C escapes so a message stays on one line and
// cannot drive a terminal whatever paths or names it quotes: C0 (0x00-0x1F),
// DEL (0x7F), and C1, both as raw bytes 0x80-0x9F outside well-formed UTF-8
// and as the UTF-8 pairs C2 80 to C2 9F (each of the two bytes escaped).
// Other well-formed UTF-8 and other bytes of 0x80 and above stay as they are.
std::string escapeControl(std::string_view text);

// The zone file that local time follows for this value of TZ (nullptr when
// unset): empty for UTC, else the path of a loadable zone file.
std::string zoneFileFor(const char* tz);

// The diagnostic line for `message` at `when`, in the zone of `zoneFile`
// (empty: UTC). Control bytes are escaped, except one final line feed, which
// then ends the line instead of an added one.
std::string formatDiagnostic(std::string_view message, std::time_t when,
                             const std::string& zoneFile);

// Writes the diagnostic line for `message` with one write and ends the
// process with status 1. For the tool's top level only: everything else
// returns its failure.
[[noreturn]] void fatal(std::string_view message);

}  // namespace cairn
