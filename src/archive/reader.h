// ArchiveReader: turns a tar archive back into members and their content.
#pragma once

#include <cstdint>
#include <optional>

#include "archive/entry.h"
#include "archive/format.h"
#include "util/error.h"
#include "util/stream.h"

namespace cairn {

// Reads one archive from an input stream the caller owns and closes.
// Calling order: nextMember, any number of readContent calls, nextMember
// again; stop at the end of the archive or the first error. Once an outcome
// (end or error) is recorded, nextMember returns it without reading.
class ArchiveReader {
 public:
  explicit ArchiveReader(InputStream& in) : in_(in) {}
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next member's header, or nullopt at the end of the archive. Skips
  // what is left of the previous member first: by one relative seek when
  // the input can seek, by reading otherwise.
  Result<std::optional<EntryHeader>> nextMember();

  // One piece of the current member's content.
  struct Piece {
    // Bytes in this piece; 0 only at the end of the content.
    int64_t size = 0;
    // A hole of `size` zero bytes in a sparse member. Its bytes are not
    // placed in the buffer, and `size` may exceed the buffer's length.
    bool hole = false;
  };
  // Stored bytes go into `buf` with one read request on the input.
  Result<Piece> readContent(MutableBytes buf);

 private:
  InputStream& in_;
  // Implementation state lives in reader.cc's needs; see there.
};

struct FileMode {
  uint32_t perm = 0;  // mode & 0777
  bool setuid = false;
  bool setgid = false;
  bool sticky = false;
  bool directory = false;
  bool fifo = false;
  bool symlink = false;
  bool device = false;
  bool charDevice = false;
  bool socket = false;
};

// A member's kind and permissions from its mode field and its typeflag.
FileMode memberFileMode(const EntryHeader& h);

}  // namespace cairn
