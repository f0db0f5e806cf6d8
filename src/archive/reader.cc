#include "archive/reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "archive/numeric.h"
#include "archive/pax.h"

namespace cairn {

using namespace tarfmt;

namespace {

// Reads until `buf` is full or the input ends; the count of bytes read.
Result<size_t> readFull(InputStream& in, MutableBytes buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = in.read(buf.subspan(got));
    if (!n) return failWith(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

bool allZero(const uint8_t* block) {
  return std::all_of(block, block + kBlockSize, [](uint8_t c) { return c == 0; });
}

bool hasBytes(const uint8_t* block, size_t offset, std::string_view s) {
  return std::memcmp(block + offset, s.data(), s.size()) == 0;
}

enum class Variant { kOld, kUstar, kGnu, kStar };

Variant headerVariant(const uint8_t* block) {
  if (hasBytes(block, kMagic.offset, kUstarMagic.substr(0, kMagic.width))) {
    return hasBytes(block, kStarTrailer.offset, std::string_view("tar\0", 4)) ? Variant::kStar
                                                                              : Variant::kUstar;
  }
  if (hasBytes(block, kMagic.offset, kGnuMagic)) return Variant::kGnu;
  return Variant::kOld;
}

// Reads the fields of one block, remembering whether any number failed.
struct FieldReader {
  const uint8_t* block;
  bool ok = true;

  std::string string(Field f) const {
    const char* p = reinterpret_cast<const char*>(block + f.offset);
    return std::string(p, strnlen(p, f.width));
  }
  int64_t number(Field f) {
    std::optional<int64_t> v = parseNumeric(Bytes(block + f.offset, f.width));
    if (!v) ok = false;
    return v.value_or(0);
  }
};

// Members that describe no file: read like an extended header, whose cap
// they share, and dropped. Nothing cairn restores depends on their records.
bool describesNoFile(char typeflag) {
  return typeflag == kTypePaxGlobal || typeflag == kTypeGnuVolumeLabel ||
         typeflag == kTypeSolarisAcl;
}

// Tars before POSIX wrote a directory as a file whose name ends in "/".
bool isOldStyleDirectory(char typeflag, std::string_view name) {
  return (typeflag == kTypeRegular || typeflag == kTypeOldRegular) && name.ends_with('/');
}

Error cutArchive() { return Error::fail(std::string(kErrUnexpectedEof)); }

// A time field that may be absent: unset when it holds only padding or
// does not parse.
std::optional<TimePoint> optionalTime(const uint8_t* block, Field f) {
  Bytes field(block + f.offset, f.width);
  if (std::all_of(field.begin(), field.end(), [](uint8_t c) { return c == 0 || c == ' '; })) {
    return std::nullopt;
  }
  std::optional<int64_t> v = parseNumeric(field);
  if (!v) return std::nullopt;
  return TimePoint{*v, 0};
}

}  // namespace

Result<EntryHeader> tarfmt::decodeHeader(const uint8_t* block) {
  if (!checksumMatches(block)) return failWith(invalidHeader());

  FieldReader r{block};
  EntryHeader h;
  h.name = r.string(kName);
  h.mode = r.number(kMode);
  h.uid = r.number(kUid);
  h.gid = r.number(kGid);
  h.size = r.number(kSize);
  h.mtime = TimePoint{r.number(kMtime), 0};
  h.typeflag = static_cast<char>(block[kTypeflag.offset]);
  h.linkname = r.string(kLinkname);

  Variant variant = headerVariant(block);
  if (variant != Variant::kOld) {
    h.uname = r.string(kUname);
    h.gname = r.string(kGname);
    // Other members often leave garbage here, so only devices are read.
    if (h.typeflag == kTypeCharDevice || h.typeflag == kTypeBlockDevice) {
      h.devmajor = r.number(kDevmajor);
      h.devminor = r.number(kDevminor);
    }
    if (variant == Variant::kGnu) {
      // GNU tar fills these only in incremental mode; garbage here is no
      // reason to refuse the member.
      h.atime = optionalTime(block, kGnuAtime);
      h.ctime = optionalTime(block, kGnuCtime);
    } else {
      std::string prefix = r.string(variant == Variant::kStar ? kStarPrefix : kPrefix);
      if (!prefix.empty()) h.name = prefix + "/" + h.name;
    }
    if (variant == Variant::kStar) {
      h.atime = TimePoint{r.number(kStarAtime), 0};
      h.ctime = TimePoint{r.number(kStarCtime), 0};
    }
  }

  // A negative size can only come from base-256; no length is negative.
  if (!r.ok || h.size < 0) return failWith(invalidHeader());
  return h;
}

std::unexpected<Error> ArchiveReader::fail(Error e) {
  error_ = e;
  return failWith(std::move(e));
}

Result<bool> ArchiveReader::readBlock() {
  Result<size_t> got = readFull(in_, MutableBytes(block_, kBlockSize));
  if (!got) return fail(got.error());
  if (*got == 0) {
    ended_ = true;
    return false;
  }
  if (*got < kBlockSize) {
    if (!pastFirstBlock_) compression_ = detectCompression(Bytes(block_, *got));
    return fail(cutArchive());
  }
  return true;
}

Result<std::optional<EntryHeader>> ArchiveReader::readHeader(bool promised) {
  Result<bool> full = readBlock();
  bool first = !pastFirstBlock_;
  pastFirstBlock_ = true;
  if (!full) return failWith(full.error());
  if (!*full) {
    if (promised) return cutAfterExtension();
    return std::nullopt;
  }

  if (allZero(block_)) {
    // The end marker is two zero blocks, but one followed by the end of the
    // input also ends the archive. Nothing after them is read.
    full = readBlock();
    if (!full) return failWith(full.error());
    if (!*full || allZero(block_)) {
      ended_ = true;
      return std::nullopt;
    }
    return fail(invalidHeader());
  }

  Result<EntryHeader> h = decodeHeader(block_);
  if (!h) {
    if (first) compression_ = detectCompression(Bytes(block_, kBlockSize));
    return fail(h.error());
  }
  return std::optional<EntryHeader>(std::move(*h));
}

void ArchiveReader::skipMember() {
  // A size near 2^63 leaves no room for its padding; no input holds that
  // many bytes, so skipping the most an offset can hold ends it the same way.
  int64_t left = contentLeft_ > std::numeric_limits<int64_t>::max() - paddingLeft_
                     ? std::numeric_limits<int64_t>::max()
                     : contentLeft_ + paddingLeft_;
  contentLeft_ = 0;
  paddingLeft_ = 0;
  if (left == 0) return;
  // The input seeks only over bytes it holds, so a cut inside them is found
  // by reading up to it.
  Result<bool> seeked = in_.seekForward(left);
  if (!seeked) {
    error_ = seeked.error();
    return;
  }
  if (*seeked) return;

  uint8_t scratch[32 * 1024];
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof scratch));
    Result<size_t> n = in_.read(MutableBytes(scratch, want));
    if (!n) {
      error_ = n.error();
      return;
    }
    // The member's header promised these bytes, padding included.
    if (*n == 0) {
      error_ = cutArchive();
      return;
    }
    left -= static_cast<int64_t>(*n);
  }
}

void ArchiveReader::beginContent(int64_t stored) {
  contentLeft_ = stored;
  paddingLeft_ = paddingOf(stored);
}

Result<std::string> ArchiveReader::readExtension(const EntryHeader& h) {
  if (h.size > kMaxExtensionSize) {
    return fail(archiveError("extended header member larger than 1 MiB"));
  }
  // Grown as the bytes arrive, never from the declared size alone.
  std::string content;
  constexpr size_t kChunk = 16 * 1024;
  while (contentLeft_ > 0) {
    size_t old = content.size();
    content.resize(old + kChunk);
    Result<size_t> n =
        readStored(MutableBytes(reinterpret_cast<uint8_t*>(content.data()) + old, kChunk));
    if (!n) return failWith(n.error());
    content.resize(old + *n);
  }
  skipMember();
  if (error_.failed()) return failWith(error_);
  return content;
}

Error ArchiveReader::beginOldGnuSparse(EntryHeader& h) {
  Result<OldGnuSparseHeader> sparse = decodeOldGnuSparseHeader(block_);
  if (!sparse) return fail(sparse.error()).error();
  bool more = sparse->extended;
  while (more) {
    // The header promised this block: its absence is a cut archive.
    Result<bool> full = readBlock();
    if (!full) return full.error();
    if (!*full) {
      ended_ = false;
      return fail(cutArchive()).error();
    }
    Result<bool> next = decodeOldGnuSparseExtension(block_, sparse->map);
    if (!next) return fail(next.error()).error();
    more = *next;
  }
  Error e = validateSparseMap(sparse->map, contentLeft_);
  if (e.failed()) return fail(e).error();
  h.size = sparse->realSize;
  expander_.emplace(std::move(sparse->map), h.size);
  return Error();
}

Error ArchiveReader::beginPaxSparse(EntryHeader& h, const PaxRecords& records, int64_t stored) {
  Result<PaxSparse> sparse = readPaxSparse(h, records, stored);
  if (!sparse) return fail(sparse.error()).error();
  switch (sparse->form) {
    case PaxSparse::kNone:
      return Error();
    case PaxSparse::kRecordMap:
      expander_.emplace(std::move(sparse->map), h.size);
      return Error();
    case PaxSparse::kContentMap:
      break;
  }
  // The map opens the stored content, one whole block at a time.
  BlockSource nextBlock = [this](MutableBytes block) -> Error {
    size_t got = 0;
    while (got < block.size()) {
      // A map longer than the member's stored bytes is malformed; input
      // that ends early is caught by readStored.
      if (contentLeft_ == 0) return invalidHeader();
      Result<size_t> n = readStored(block.subspan(got));
      if (!n) return n.error();
      got += *n;
    }
    return Error();
  };
  Result<ContentSparseMap> map = readContentSparseMap(nextBlock, stored);
  if (!map) return fail(map.error()).error();
  expander_.emplace(std::move(map->map), h.size);
  return Error();
}

std::unexpected<Error> ArchiveReader::cutAfterExtension() {
  // An 'x', 'L' or 'K' member promises the member it describes: input that
  // ends before that member's header is a cut archive, not its end.
  ended_ = false;
  return fail(cutArchive());
}

Result<std::optional<EntryHeader>> ArchiveReader::nextMember() {
  if (!hasOutcome()) skipMember();
  expander_.reset();
  // Long names and link targets read so far; the last one read wins, as in
  // GNU tar, whose extension they are.
  std::optional<std::string> longName;
  std::optional<std::string> longLink;
  for (;;) {
    if (error_.failed()) return failWith(error_);
    bool promised = longName || longLink;
    if (ended_) {
      if (promised) return cutAfterExtension();
      return std::nullopt;
    }

    Result<std::optional<EntryHeader>> h = readHeader(promised);
    if (!h || !*h) return h;
    EntryHeader& member = **h;
    beginContent(member.size);

    if (describesNoFile(member.typeflag)) {
      Result<std::string> dropped = readExtension(member);
      if (!dropped) return failWith(dropped.error());
      continue;
    }
    if (member.typeflag == kTypeGnuLongName || member.typeflag == kTypeGnuLongLink) {
      Result<std::string> text = readExtension(member);
      if (!text) return failWith(text.error());
      // The text ends at its first NUL, if it has one.
      text->resize(strnlen(text->data(), text->size()));
      auto& slot = member.typeflag == kTypeGnuLongName ? longName : longLink;
      slot = std::move(*text);
      continue;
    }

    PaxRecords records;
    bool extended = member.typeflag == kTypePaxHeader;
    if (extended) {
      Result<std::string> body = readExtension(member);
      if (!body) return failWith(body.error());
      Result<PaxRecords> parsed = parsePaxRecords(*body);
      if (!parsed) return fail(parsed.error());
      records = std::move(*parsed);
      // The block after an extended header is the member itself, whatever
      // its typeflag, once past members that describe no file.
      for (;;) {
        if (ended_) return cutAfterExtension();
        h = readHeader(true);
        if (!h || !*h) return h;
        beginContent((*h)->size);
        if (!describesNoFile((*h)->typeflag)) break;
        Result<std::string> dropped = readExtension(**h);
        if (!dropped) return failWith(dropped.error());
      }
    }
    EntryHeader& m = **h;
    int64_t stored = m.size;
    if (extended) {
      Error e = applyPaxRecords(m, records, &stored);
      if (e.failed()) return fail(e);
      beginContent(stored);
    }
    if (isOldStyleDirectory(m.typeflag, longName ? *longName : m.name)) {
      // Such a directory's size is no length of content: old tars left
      // stray values there, and GNU tar, bsdtar and tarfile read none.
      m.size = 0;
      beginContent(0);
    } else if (m.typeflag == kTypeGnuSparse) {
      // An old GNU map wins over any pax description of the same member.
      Error e = beginOldGnuSparse(m);
      if (e.failed()) return failWith(e);
    } else if (extended) {
      Error e = beginPaxSparse(m, records, stored);
      if (e.failed()) return failWith(e);
    }
    if (longName) m.name = std::move(*longName);
    if (longLink) m.linkname = std::move(*longLink);
    return h;
  }
}

Result<size_t> ArchiveReader::readStored(MutableBytes buf) {
  if (contentLeft_ == 0 || buf.empty()) return 0;
  size_t want = static_cast<size_t>(std::min<int64_t>(contentLeft_, std::ssize(buf)));
  Result<size_t> n = in_.read(buf.first(want));
  if (!n) return fail(n.error());
  if (*n == 0) return fail(cutArchive());
  contentLeft_ -= static_cast<int64_t>(*n);
  return *n;
}

Result<ArchiveReader::Piece> ArchiveReader::readContent(MutableBytes buf) {
  if (error_.failed()) return failWith(error_);
  if (!expander_) {
    Result<size_t> n = readStored(buf);
    if (!n) return failWith(n.error());
    return Piece{static_cast<int64_t>(*n), false};
  }
  if (buf.empty()) return Piece{0, false};
  SparseExpander::Step step = expander_->next(static_cast<int64_t>(buf.size()));
  switch (step.kind) {
    case SparseExpander::Step::kEnd:
      return Piece{0, false};
    case SparseExpander::Step::kHole:
      return Piece{step.size, true};
    case SparseExpander::Step::kData:
      break;
  }
  Result<size_t> n = readStored(buf.first(static_cast<size_t>(step.size)));
  if (!n) return failWith(n.error());
  // The stored bytes end before the map says they do.
  if (*n == 0) return fail(cutArchive());
  expander_->consumed(static_cast<int64_t>(*n));
  return Piece{static_cast<int64_t>(*n), false};
}

FileMode memberFileMode(const EntryHeader& h) {
  FileMode m;
  m.perm = static_cast<uint32_t>(h.mode & 07777);
  m.directory = h.typeflag == kTypeDirectory || h.typeflag == kTypeGnuDumpDir ||
                isOldStyleDirectory(h.typeflag, h.name) ||
                (static_cast<uint32_t>(h.mode) & ~07777u) == kModeDirectory;
  return m;
}

}  // namespace cairn
