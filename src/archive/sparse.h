// Sparse members: their maps in the old GNU and the content-map forms, and
// the expansion of their stored bytes into the full content with holes.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/stream.h"

namespace cairn {

// One stretch of real data inside a sparse member's expanded content.
struct SparseFragment {
  int64_t offset = 0;
  int64_t length = 0;
  bool operator==(const SparseFragment&) const = default;
};

using SparseMap = std::vector<SparseFragment>;

// The most fragments a map may hold. The 1 MiB limit on extended headers
// already bounds the 0.0 and 0.1 forms near this, at four bytes a fragment;
// the old GNU and 1.0 forms would otherwise grow with the input, which a pipe
// may never end.
inline constexpr size_t kMaxSparseFragments = 1 << 18;

// Fails with "archive: invalid tar header" unless every fragment has a
// non-negative offset and length whose sum fits in 64 bits, starts no earlier
// than the end of the one before it, and the lengths together need no more
// than `storedBytes`, the stored data behind the map. Empty fragments and
// fragments past the expanded size pass.
Error validateSparseMap(const SparseMap& map, int64_t storedBytes);

// The sparse fields of an old GNU 'S' header block.
struct OldGnuSparseHeader {
  SparseMap map;          // the block's own entries, up to the first empty one
  int64_t realSize = 0;   // the expanded size, never negative
  bool extended = false;  // an extension block follows the header block
};

// Reads the four entries at 386, the extension flag at 482 and the real size
// at 483 of an 'S' header block. Fails with "archive: invalid tar header"
// when a number does not parse or the real size is negative.
Result<OldGnuSparseHeader> decodeOldGnuSparseHeader(const uint8_t* block);

// Appends the entries of one 512-byte extension block to `map`, up to its
// first empty entry, and returns whether another extension block follows.
// Fails with "archive: invalid tar header" when a number does not parse, and
// with "archive: sparse map of more than 262144 fragments" past
// kMaxSparseFragments.
Result<bool> decodeOldGnuSparseExtension(const uint8_t* block, SparseMap& map);

// Fills `block` (512 bytes) with the next block of the member's stored
// content, or fails; a block that cannot be read whole is a failure.
using BlockSource = std::function<Error(MutableBytes block)>;

struct ContentSparseMap {
  SparseMap map;       // validated
  int64_t blocks = 0;  // 512-byte blocks of stored content the map took
};

// Reads a map held in newline-ended decimal lines at the start of the
// stored content: the fragment count, then an offset and a length for each
// fragment. A line that does not end in the unread rest of the blocks read so
// far must end in the one block read next. Reads no block beyond the one
// holding the last line; the data starts after it. `storedSize` is the whole
// stored length, map blocks included; the count may not exceed what it could
// hold, and the map is validated against what follows the map blocks.
// Malformed lines and maps fail with "archive: invalid tar header", a count
// above kMaxSparseFragments as decodeOldGnuSparseExtension says; failures of
// `next` are passed on.
Result<ContentSparseMap> readContentSparseMap(const BlockSource& next, int64_t storedSize);

// Walks a sparse member's expanded content over its stored bytes. It does
// not read: the caller reads the stored bytes it asks for and reports them
// with consumed(). Holds only the map.
//
// Each step is a hole or stored bytes, never both. Fragments are taken in
// map order; before each one comes a hole up to its offset, and after the
// last a hole up to the expanded size. A fragment reaching past the expanded
// size is delivered whole. The map must have passed validateSparseMap.
class SparseExpander {
 public:
  SparseExpander(SparseMap map, int64_t expandedSize)
      : map_(std::move(map)), expandedSize_(expandedSize) {}

  struct Step {
    enum Kind { kHole, kData, kEnd };
    Kind kind = kEnd;
    // kHole: zero bytes, already counted as delivered; may exceed bufSize.
    // kData: the most stored bytes to read now, 1 to bufSize.
    int64_t size = 0;
  };

  // The next step, for a caller with room for `bufSize` (> 0) stored bytes.
  // After a kData step the caller reads up to `size` stored bytes and calls
  // consumed(); until then next() returns the same step. When that read
  // meets the end of the stored content, the content is cut short: kEnd
  // only ever comes once the expanded size is reached.
  Step next(int64_t bufSize);

  // Records `n` stored bytes read after a kData step, at most its size.
  void consumed(int64_t n) { pos_ += n; }

  // How far into the expanded content delivery has come.
  int64_t position() const { return pos_; }

 private:
  SparseMap map_;
  size_t next_ = 0;  // first fragment not yet finished
  int64_t pos_ = 0;
  int64_t expandedSize_;
};

}  // namespace cairn
