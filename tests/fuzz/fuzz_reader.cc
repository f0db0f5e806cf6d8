// Feeds arbitrary bytes to ArchiveReader and reads every member's content to
// the end, twice: once from a seekable input in whole reads with a large
// buffer, once from an input that cannot seek, serves short reads and is read
// with a small buffer. The two readings must agree exactly, since seeking,
// read sizes and buffer sizes may change how the reader works but never what
// it reports.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "archive/reader.h"
#include "memory_stream.h"

namespace {

using cairn::ArchiveReader;
using cairn::EntryHeader;

// Larger inputs only slow the fuzzer down; nothing needs them.
constexpr size_t kMaxInput = 256 * 1024;

// A member's content as runs of stored bytes and holes, adjacent runs of
// one kind merged, so readings in pieces of different sizes compare equal.
struct Run {
  bool hole = false;
  int64_t size = 0;
  std::string bytes;  // stored runs only
  bool operator==(const Run&) const = default;
};

struct Member {
  EntryHeader header;
  std::vector<Run> content;
  std::string error;     // the error that ended the reading of its content
  bool skipped = false;  // content not read, or only its first piece
};

struct Reading {
  std::vector<Member> members;
  std::string outcome;  // empty at the end of the archive
};

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz_reader: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fault(what);
}

bool sameHeader(const EntryHeader& a, const EntryHeader& b) {
  return a.name == b.name && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid &&
         a.size == b.size && a.mtime == b.mtime && a.typeflag == b.typeflag &&
         a.linkname == b.linkname && a.uname == b.uname && a.gname == b.gname &&
         a.devmajor == b.devmajor && a.devminor == b.devminor && a.atime == b.atime &&
         a.ctime == b.ctime && a.xattrs == b.xattrs;
}

// Reads one member's content until its end or an error. Holes are counted,
// never filled, so a member expanding to exabytes costs one call per hole.
void readMember(ArchiveReader& reader, Member& m, size_t bufSize) {
  std::vector<uint8_t> buf(bufSize);
  int64_t delivered = 0;
  for (;;) {
    cairn::Result<ArchiveReader::Piece> piece = reader.readContent(cairn::MutableBytes(buf));
    if (!piece) {
      m.error = piece.error().text();
      check(!m.error.empty(), "an error without text");
      return;
    }
    if (piece->size == 0) break;
    check(piece->size > 0, "a piece of negative size");
    check(piece->hole || piece->size <= static_cast<int64_t>(bufSize),
          "stored bytes beyond the buffer");
    check(delivered <= INT64_MAX - piece->size, "content beyond 2^63 bytes");
    delivered += piece->size;
    if (m.content.empty() || m.content.back().hole != piece->hole) {
      m.content.push_back(Run{piece->hole, 0, {}});
    }
    Run& run = m.content.back();
    run.size += piece->size;
    if (!piece->hole) {
      // Checked above: positive, and within the buffer.
      run.bytes.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(piece->size));
    }
  }
  // A normal end comes only once the whole size is delivered; a sparse
  // fragment reaching past the size is delivered whole, so more may come.
  check(delivered >= m.header.size, "content ended before the member's size");
  // The end of the content stays the end.
  cairn::Result<ArchiveReader::Piece> again = reader.readContent(cairn::MutableBytes(buf));
  check(again && again->size == 0, "content went on after its end");
}

Reading readArchive(const std::string& data, bool seekable, size_t maxRead, size_t bufSize) {
  cairn::StringInputStream in(data, seekable, maxRead);
  ArchiveReader reader(in);
  Reading r;
  // Every member needs at least one header block of input.
  for (size_t i = 0;; ++i) {
    check(i <= data.size() / 512, "more members than header blocks");
    cairn::Result<std::optional<EntryHeader>> next = reader.nextMember();
    if (!next) {
      r.outcome = next.error().text();
      check(!r.outcome.empty(), "an error without text");
      break;
    }
    if (!next->has_value()) break;
    Member m;
    m.header = std::move(**next);
    check(m.header.size >= 0, "a negative member size");
    // As extraction does, directories' content is left to the skip. Some
    // other members are read only in part, so the skip also starts inside
    // content.
    if (cairn::memberFileMode(m.header).directory) {
      m.skipped = true;
    } else if (i % 3 == 2) {
      m.skipped = true;
      std::vector<uint8_t> buf(bufSize);
      cairn::Result<ArchiveReader::Piece> piece = reader.readContent(cairn::MutableBytes(buf));
      if (!piece) m.error = piece.error().text();
    } else {
      readMember(reader, m, bufSize);
    }
    r.members.push_back(std::move(m));
    // The caller stops at the first error.
    if (!r.members.back().error.empty()) break;
  }
  // An outcome, once reached, is what every later call returns.
  size_t readsBefore = static_cast<size_t>(in.reads);
  cairn::Result<std::optional<EntryHeader>> again = reader.nextMember();
  std::string againText = again ? "" : again.error().text();
  check(again ? !again->has_value() : true, "a member after the outcome");
  std::string expected =
      r.outcome.empty() && !r.members.empty() ? r.members.back().error : r.outcome;
  check(againText == expected, "a different outcome on a later call");
  check(static_cast<size_t>(in.reads) == readsBefore, "a read after the outcome");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  std::string input(reinterpret_cast<const char*>(data), size);

  Reading whole = readArchive(input, true, SIZE_MAX, 64 * 1024);
  // Short reads and a small buffer, their lengths varied with the input.
  size_t maxRead = 1 + size % 509;
  Reading pieces = readArchive(input, false, maxRead, 1 + size % 1021);

  check(whole.outcome == pieces.outcome, "outcome depends on how the input is read");
  check(whole.members.size() == pieces.members.size(), "member count depends on reads");
  for (size_t i = 0; i < whole.members.size(); ++i) {
    const Member& a = whole.members[i];
    const Member& b = pieces.members[i];
    check(sameHeader(a.header, b.header), "header depends on how the input is read");
    check(a.skipped == b.skipped, "skipping depends on how the input is read");
    if (a.skipped) continue;
    check(a.content == b.content, "content depends on how the input is read");
    check(a.error == b.error, "content error depends on how the input is read");
  }
  return 0;
}
