// ArchiveWriter: turns members and their content into a ustar archive.
#pragma once

#include <cstdint>

#include "archive/entry.h"
#include "archive/format.h"
#include "util/error.h"
#include "util/stream.h"

namespace cairn {

// Writes one archive to an output stream the caller owns and closes. Does no
// buffering: each header is one 512-byte request, content goes out in the
// caller's pieces, padding is one request, the end marker two.
//
// For each member call beginMember once, then writeContent with exactly
// `size` bytes in all; after the last member call finishArchive once. After
// a failure, later beginMember and finishArchive calls return it.
class ArchiveWriter {
 public:
  explicit ArchiveWriter(OutputStream& out) : out_(out) {}
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Ends the previous member (its padding) and writes the header of `h`.
  Error beginMember(const EntryHeader& h);

  struct WriteResult {
    size_t written = 0;
    Error error;
  };
  // Passes content on. Bytes beyond the member's size are cut off and
  // reported as "write too long" without recording it.
  WriteResult writeContent(Bytes data);

  // Ends the last member and writes the end-of-archive marker. A second
  // call writes nothing and returns the recorded outcome.
  Error finishArchive();

 private:
  Error finishMember();
  Error writeOut(Bytes data);
  void putString(tarfmt::Field f, std::string_view value);
  void putOctal(tarfmt::Field f, int64_t value);
  void putNumber(tarfmt::Field f, int64_t value);
  void fieldFailed();

  OutputStream& out_;
  Error recorded_;
  Error fieldError_;
  int64_t contentOwed_ = 0;
  int64_t paddingOwed_ = 0;
  bool finished_ = false;
  uint8_t header_[tarfmt::kBlockSize];
};

}  // namespace cairn
