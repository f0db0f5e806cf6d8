// Pax extended header records, written and parsed, and the pax sparse
// descriptions they carry, as other writers produce them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "archive/entry.h"
#include "archive/sparse.h"
#include "util/error.h"

namespace cairn {

// Keyword to value; both raw bytes.
using PaxRecords = std::map<std::string, std::string, std::less<>>;

// Parses an extended header body of "LENGTH KEYWORD=VALUE\n" records. The
// record's last byte is dropped whatever it is, and the keyword ends at the
// first "=". A later record replaces an earlier one. "GNU.sparse.offset" and
// "GNU.sparse.numbytes" records are not kept: their values, in body order,
// are joined by "," into a "GNU.sparse.map" record that replaces any other.
// Fails with "archive: invalid tar header".
Result<PaxRecords> parsePaxRecords(std::string_view body);

// One record: "LEN keyword=value\n", LEN counting the whole record.
std::string formatPaxRecord(std::string_view keyword, std::string_view value);
// The same record appended to `out`, with no string of its own.
void appendPaxRecord(std::string& out, std::string_view keyword, std::string_view value);

// A time as decimal seconds since 1970-01-01 00:00:00 UTC, optionally
// followed by "." and a fraction: up to nine digits count, later ones are
// cut. "5." is 5 s; ".5" has no seconds and fails. A negative time is read as
// one number, so "-1.5" is 1.5 s before the epoch: -2 s and 500000000 ns.
// Fails like parsePaxNumber, naming the whole text.
Result<TimePoint> readPaxTime(std::string_view text);

// Applies "path", "linkpath", "uname", "gname", "uid", "gid", "size",
// "mtime", "atime", "ctime" and "SCHILY.xattr.NAME" records to `h`, and
// ignores every other keyword. A "size" record sets both h.size and
// *storedSize, the length of the member's stored content; without one,
// *storedSize is left alone. A bad number fails as parsePaxNumber does; a
// negative size fails with "archive: invalid tar header". On failure `h` may
// be partly updated.
Error applyPaxRecords(EntryHeader& h, const PaxRecords& records, int64_t* storedSize);

struct PaxSparse {
  enum Form {
    kNone,        // not sparse, or of a version not understood
    kRecordMap,   // versions 0.0 and 0.1: `map` came from the records
    kContentMap,  // version 1.0: the map opens the stored content
  };
  Form form = kNone;
  SparseMap map;  // kRecordMap only; validated
};

// Looks for a pax sparse description in records already applied to `h`.
// For a version it understands, "GNU.sparse.name" replaces h.name and
// "GNU.sparse.size", else "GNU.sparse.realsize", sets h.size, the expanded
// size; a kRecordMap map is read from "GNU.sparse.numblocks" and
// "GNU.sparse.map" and validated against `storedSize`. Otherwise `h` is left
// unchanged. Malformed descriptions fail with "archive: invalid tar header",
// leaving `h` unchanged.
Result<PaxSparse> readPaxSparse(EntryHeader& h, const PaxRecords& records, int64_t storedSize);

}  // namespace cairn
