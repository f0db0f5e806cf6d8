// A file's content written into the descriptor made for it, whatever it
// comes from, with its holes kept as holes where the file can seek.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/stream.h"

namespace cairn {

class ArchiveReader;

// Where a stored member's content lies in a regular-file archive: `size`
// bytes at `offset` of the descriptor `fd`, which any thread may read by
// offset. `name` names the archive in messages.
struct ArchiveSlice {
  int fd = -1;
  const std::string* name = nullptr;
  int64_t offset = 0;
  uint64_t size = 0;
};

// Where a file member's content comes from: the archive itself, read as
// the file is filled (the reading thread), bytes already read from it, or
// its place in a regular-file archive, read there by whichever thread
// fills the file.
struct FileContent {
  static FileContent fromArchive(ArchiveReader& reader, MutableBytes buf) {
    return FileContent{&reader, buf, Bytes(), ArchiveSlice()};
  }
  static FileContent fromBytes(Bytes bytes) {
    return FileContent{nullptr, MutableBytes(), bytes, ArchiveSlice()};
  }
  static FileContent fromSlice(const ArchiveSlice& slice) {
    return FileContent{nullptr, MutableBytes(), Bytes(), slice};
  }

  ArchiveReader* reader = nullptr;  // when set, read through `buf`
  MutableBytes buf;
  Bytes bytes;
  ArchiveSlice slice;  // when slice.fd is set
};

// Writes the member's content into `fd`, a sparse member's holes as holes
// where `fd` can seek. `target` names the file in messages. A slice is
// copied in the kernel where it can be, else read by offset; an archive
// shorter than the slice fails as the reader fails on a cut archive
// ("unexpected EOF"), after the bytes that are there, and a failed read
// with the archive's name, as the reader's input does.
Error fillFile(int fd, const std::string& target, FileContent& content);

// What copies of link sources may still write: all the copies of one run
// together write at most as many bytes as the archive has supplied so far.
// The reading thread's alone, as links are.
struct CopyBudget {
  uint64_t supplied = 0;  // the archive's bytes read up to the member at hand
  uint64_t written = 0;
};

// Copies the data of the regular file `src` into `dst` through `buf`,
// leaving its holes as holes: what a hard link to a file this run did not
// make gets. What it writes counts against `copies`; a copy that would take
// them past what the archive supplied fails as a refusal of member `name`,
// before the bytes past it are written. `srcShown` and `target` name the
// two in messages.
Error copyKeepingHoles(int src, int dst, const std::string& srcShown, const std::string& target,
                       MutableBytes buf, CopyBudget& copies, std::string_view name);

}  // namespace cairn
