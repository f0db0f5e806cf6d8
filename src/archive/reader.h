// ArchiveReader: turns a tar archive back into members and their content.
#pragma once

#include <cstdint>
#include <optional>

#include "archive/compression.h"
#include "archive/entry.h"
#include "archive/format.h"
#include "archive/pax.h"
#include "archive/sparse.h"
#include "util/error.h"
#include "util/stream.h"

namespace cairn {

// Reads one archive from an input stream the caller owns and closes.
// Construction reads nothing. Accepts ustar, GNU, star and old (pre-POSIX)
// header blocks, with the checksum summed over unsigned or signed bytes, and
// base-256 numbers in any numeric field. Under the GNU magic no prefix is
// joined: GNU tar keeps access and change times there. pax extended headers
// ('x') and GNU long names and link targets ('L', 'K', the last one winning)
// are consumed and applied to the member they precede. Members that describe
// no file (pax global headers 'g', GNU volume labels 'V', Solaris ACLs 'A')
// are consumed and dropped. Sparse members (old GNU 'S' and the pax forms
// 0.0, 0.1 and 1.0) read as their expanded content, holes reported as such.
//
// Calling order: nextMember, any number of readContent calls, nextMember
// again; stop at the end of the archive or the first error. Once an outcome
// (end or error) is recorded, nextMember returns it without reading.
//
// Nothing is read past the two zero blocks that end the archive, so bytes
// after them stay in the input. Memory use does not depend on member sizes.
class ArchiveReader {
 public:
  // The most content an 'x', 'L', 'K', 'g', 'V' or 'A' member may have: it
  // is held in memory, and no honest one comes near this.
  static constexpr int64_t kMaxExtensionSize = 1 << 20;

  explicit ArchiveReader(InputStream& in) : in_(in) {}
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next member's header, or nullopt at the end of the archive. Skips
  // what is left of the previous member first: by one relative seek when
  // the input holds them and can seek, by reading otherwise. Input that ends
  // where a header would start, or after a single zero block, is the end of
  // the archive. Input that ends inside a header block, or inside content or
  // padding, skipped or not, fails with "unexpected EOF"; a bad checksum, an
  // unparsable numeric field or a zero block followed by anything but a zero
  // block fails with "archive: invalid tar header". Input failures keep the
  // input's text.
  Result<std::optional<EntryHeader>> nextMember();

  // One piece of the current member's content.
  struct Piece {
    // Bytes in this piece; 0 only at the end of the content.
    int64_t size = 0;
    // A hole of `size` zero bytes in a sparse member. Its bytes are not
    // placed in the buffer, and `size` may exceed the buffer's length.
    bool hole = false;
  };
  // Stored bytes go into `buf` with one read request on the input, asking
  // for no more than the content left; a short piece is not the end. Size 0
  // when no content is left, no member is current, or `buf` is empty. Input
  // that ends while content remains fails with "unexpected EOF". A failure
  // is recorded, so the next nextMember returns it too.
  Result<Piece> readContent(MutableBytes buf);

  // True when the current member is sparse: its content may hold holes.
  bool memberIsSparse() const { return expander_.has_value(); }

  // Set when the first header block was cut or did not decode and the
  // input opens with a compressor's signature: the input is a compressed
  // archive, which the recorded failure does not say.
  const std::optional<Compression>& compression() const { return compression_; }

 private:
  // Fills block_ with as many read requests as it takes. False when the
  // input ends before the first byte (recorded as the end of the archive);
  // fails with "unexpected EOF" after some bytes. Failures are recorded.
  Result<bool> readBlock();
  // Reads one header block and decodes it, ending the archive at its zero
  // blocks. Does not make the member current. Outcomes are recorded. When
  // `promised`, input that ends before the block is "unexpected EOF".
  Result<std::optional<EntryHeader>> readHeader(bool promised = false);
  // Records and returns "unexpected EOF" for input that ends after an
  // extension member, before the member it describes.
  std::unexpected<Error> cutAfterExtension();
  // Makes the member just read current with `stored` bytes of content.
  void beginContent(int64_t stored);
  // Reads the whole content of the current 'x', 'L', 'K', 'g', 'V' or 'A'
  // member, which may hold at most kMaxExtensionSize bytes, and skips its
  // padding.
  Result<std::string> readExtension(const EntryHeader& h);
  // Reads the map of an old GNU sparse member from block_ and its extension
  // blocks, and sets up its expansion. `h.size` becomes the expanded size.
  Error beginOldGnuSparse(EntryHeader& h);
  // Sets up the expansion of a pax sparse member described by `records`.
  Error beginPaxSparse(EntryHeader& h, const PaxRecords& records, int64_t stored);
  // Moves past the current member's unread content and padding; afterwards
  // no member is current. An end of input or a failure is recorded.
  void skipMember();
  // The bounded stored-content read behind readContent. Failures recorded.
  Result<size_t> readStored(MutableBytes buf);

  bool hasOutcome() const { return ended_ || error_.failed(); }
  // Records `e` as the outcome and returns it.
  std::unexpected<Error> fail(Error e);

  InputStream& in_;
  bool ended_ = false;  // the end of the archive was reached
  bool pastFirstBlock_ = false;
  std::optional<Compression> compression_;
  Error error_;  // the recorded failure, if any
  // The current member: content not yet delivered and the padding after it.
  // Both 0 when no member is current.
  int64_t contentLeft_ = 0;
  int64_t paddingLeft_ = 0;
  // Set for a sparse member: expands the stored bytes with its holes.
  std::optional<SparseExpander> expander_;
  uint8_t block_[tarfmt::kBlockSize];
};

// What extraction needs to know of a member's mode.
struct FileMode {
  uint32_t perm = 0;  // mode & 07777: permission, set-id and sticky bits
  bool directory = false;
};

// A member's kind and permissions from its mode field, typeflag and name. It
// is a directory when its typeflag is '5' or 'D' (GNU incremental), when its
// mode's type bits (the low 32 bits with the low 12 cleared) are exactly
// 040000, or when it is a regular member ('0' or NUL) whose name ends in
// "/", as tars before POSIX wrote directories; the reader gives those no
// content.
FileMode memberFileMode(const EntryHeader& h);

namespace tarfmt {

// Decodes a header block that is not all zero: tests its checksum, then
// reads its fields according to its variant. Fails with
// "archive: invalid tar header".
Result<EntryHeader> decodeHeader(const uint8_t* block);

}  // namespace tarfmt

}  // namespace cairn
