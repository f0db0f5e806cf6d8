#include "archive/sparse.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "archive/format.h"
#include "archive/numeric.h"

namespace cairn {

using namespace tarfmt;

namespace {

Error tooManyFragments() {
  return archiveError("sparse map of more than " + std::to_string(kMaxSparseFragments) +
                      " fragments");
}

// Appends the entries of `count` 24-byte entries at `entries`, up to the first
// whose offset and length are both zero.
Error decodeOldGnuEntries(const uint8_t* entries, size_t count, SparseMap& map) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = entries + i * kOldGnuEntryWidth;
    std::optional<int64_t> offset = parseNumeric(Bytes(e, kOldGnuNumberWidth));
    std::optional<int64_t> length = parseNumeric(Bytes(e + kOldGnuNumberWidth, kOldGnuNumberWidth));
    if (!offset || !length) return invalidHeader();
    if (*offset == 0 && *length == 0) break;
    map.push_back({*offset, *length});
  }
  return Error();
}

// The newline-ended lines of a content map, taken from whole blocks. Holds
// the unread rest of the last block and at most one more block.
class MapLines {
 public:
  explicit MapLines(const BlockSource& next) : next_(next) {}

  // The next line as a decimal number.
  Result<int64_t> number() {
    const uint8_t* nl = findNewline(begin_);
    if (nl == nullptr) {
      size_t unread = end_ - begin_;
      // Only a line that starts in the last block may run into the next one.
      if (unread >= kBlockSize) return failWith(invalidHeader());
      std::memmove(buf_, buf_ + begin_, unread);
      begin_ = 0;
      end_ = unread;
      Error e = next_(MutableBytes(buf_ + end_, kBlockSize));
      if (e.failed()) return failWith(e);
      ++blocks_;
      end_ += kBlockSize;
      nl = findNewline(unread);
      if (nl == nullptr) return failWith(invalidHeader());
    }
    size_t lineEnd = static_cast<size_t>(nl - buf_);
    std::string_view line(reinterpret_cast<const char*>(buf_ + begin_), lineEnd - begin_);
    begin_ = lineEnd + 1;
    Result<int64_t> n = parsePaxNumber(line);
    if (!n) return failWith(invalidHeader());
    return *n;
  }

  int64_t blocks() const { return blocks_; }

 private:
  const uint8_t* findNewline(size_t from) const {
    return static_cast<const uint8_t*>(std::memchr(buf_ + from, '\n', end_ - from));
  }

  const BlockSource& next_;
  uint8_t buf_[2 * kBlockSize];
  size_t begin_ = 0;  // first unread byte
  size_t end_ = 0;
  int64_t blocks_ = 0;
};

}  // namespace

Error validateSparseMap(const SparseMap& map, int64_t storedBytes) {
  int64_t end = 0;
  int64_t unclaimed = std::max<int64_t>(storedBytes, 0);
  for (const SparseFragment& f : map) {
    if (f.offset < 0 || f.length < 0) return invalidHeader();
    if (f.offset > std::numeric_limits<int64_t>::max() - f.length) return invalidHeader();
    if (f.offset < end) return invalidHeader();
    if (f.length > unclaimed) return invalidHeader();
    end = f.offset + f.length;
    unclaimed -= f.length;
  }
  return Error();
}

Result<OldGnuSparseHeader> decodeOldGnuSparseHeader(const uint8_t* block) {
  OldGnuSparseHeader h;
  Error e = decodeOldGnuEntries(block + kOldGnuHeaderEntries, kOldGnuHeaderEntryCount, h.map);
  if (e.failed()) return failWith(e);
  std::optional<int64_t> realSize =
      parseNumeric(Bytes(block + kOldGnuRealSize.offset, kOldGnuRealSize.width));
  if (!realSize || *realSize < 0) return failWith(invalidHeader());
  h.realSize = *realSize;
  h.extended = block[kOldGnuIsExtended] != 0;
  return h;
}

Result<bool> decodeOldGnuSparseExtension(const uint8_t* block, SparseMap& map) {
  Error e = decodeOldGnuEntries(block, kOldGnuExtensionEntryCount, map);
  if (e.failed()) return failWith(e);
  if (map.size() > kMaxSparseFragments) return failWith(tooManyFragments());
  return block[kOldGnuExtensionFollows] != 0;
}

Result<ContentSparseMap> readContentSparseMap(const BlockSource& next, int64_t storedSize) {
  MapLines lines(next);
  Result<int64_t> count = lines.number();
  if (!count) return failWith(count.error());
  // Each fragment takes two lines of at least two bytes, after a count line
  // of at least two, so a larger count cannot be real. Checked before any
  // fragment is stored: the count itself allocates nothing.
  int64_t mostFragments = std::max<int64_t>(storedSize - 2, 0) / 4;
  if (*count < 0 || *count > mostFragments) return failWith(invalidHeader());
  if (*count > static_cast<int64_t>(kMaxSparseFragments)) return failWith(tooManyFragments());

  ContentSparseMap out;
  for (int64_t i = 0; i < *count; ++i) {
    Result<int64_t> offset = lines.number();
    if (!offset) return failWith(offset.error());
    Result<int64_t> length = lines.number();
    if (!length) return failWith(length.error());
    out.map.push_back({*offset, *length});
  }
  out.blocks = lines.blocks();
  int64_t dataBytes = storedSize - out.blocks * static_cast<int64_t>(kBlockSize);
  Error e = validateSparseMap(out.map, dataBytes);
  if (e.failed()) return failWith(e);
  return out;
}

SparseExpander::Step SparseExpander::next(int64_t bufSize) {
  while (next_ < map_.size()) {
    const SparseFragment& f = map_[next_];
    if (pos_ < f.offset) {
      int64_t hole = f.offset - pos_;
      pos_ = f.offset;
      return {Step::kHole, hole};
    }
    int64_t left = f.offset + f.length - pos_;
    if (left > 0) return {Step::kData, std::min(left, bufSize)};
    ++next_;
  }
  if (pos_ < expandedSize_) {
    int64_t hole = expandedSize_ - pos_;
    pos_ = expandedSize_;
    return {Step::kHole, hole};
  }
  return {Step::kEnd, 0};
}

}  // namespace cairn
