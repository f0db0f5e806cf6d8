#include "archive/writer.h"

#include <cstring>

namespace cairn {

using namespace tarfmt;

namespace {

const uint8_t kZeros[kBlockSize] = {};

// Number of octal digits of a non-negative value (1 for 0).
size_t octalDigits(uint64_t v) {
  size_t n = 1;
  while (v >>= 3) ++n;
  return n;
}

// Writes `digits` octal digits of v, zero-padded, at p.
void formatOctal(uint8_t* p, size_t digits, uint64_t v) {
  for (size_t i = digits; i > 0; --i) {
    p[i - 1] = static_cast<uint8_t>('0' + (v & 7));
    v >>= 3;
  }
}

int64_t clampTime(const TimePoint& t) {
  if (t.sec < 0) return 0;
  if (t.sec > kMaxOctalTime || (t.sec == kMaxOctalTime && t.nsec > 0)) return 0;
  return t.sec;
}

}  // namespace

Error archiveError(std::string_view text) {
  return Error::fail("archive: " + std::string(text));
}

void ArchiveWriter::fieldFailed() {
  if (fieldError_.ok()) fieldError_ = archiveError(kErrFieldTooLong);
}

void ArchiveWriter::putString(Field f, std::string_view value) {
  for (unsigned char c : value) {
    if (c >= 0x80) return fieldFailed();
  }
  if (value.size() > f.width) return fieldFailed();
  // The block is zeroed, so a shorter value is followed by a NUL.
  std::memcpy(header_ + f.offset, value.data(), value.size());
}

void ArchiveWriter::putOctal(Field f, int64_t value) {
  if (value < 0) return fieldFailed();
  size_t digits = octalDigits(static_cast<uint64_t>(value));
  if (digits > f.width) return fieldFailed();
  // width-1 digits and a NUL; a value needing the full width has no NUL.
  formatOctal(header_ + f.offset, digits == f.width ? f.width : f.width - 1,
              static_cast<uint64_t>(value));
}

void ArchiveWriter::putNumber(Field f, int64_t value) {
  if (value < 0 || octalDigits(static_cast<uint64_t>(value)) >= f.width) {
    return fieldFailed();
  }
  formatOctal(header_ + f.offset, f.width - 1, static_cast<uint64_t>(value));
}

Error ArchiveWriter::writeOut(Bytes data) {
  Error e = out_.write(data);
  if (e.failed() && recorded_.ok()) recorded_ = e;
  return e;
}

Error ArchiveWriter::beginMember(const EntryHeader& h) {
  if (finished_) return archiveError(kErrWriteAfterClose);
  if (recorded_.ok()) finishMember();
  if (recorded_.failed()) return recorded_;

  std::memset(header_, 0, sizeof header_);
  fieldError_ = Error();
  putString(kName, h.name);
  putOctal(kMode, h.mode);
  putNumber(kUid, h.uid);
  putNumber(kGid, h.gid);
  putNumber(kSize, h.size);
  putNumber(kMtime, clampTime(h.mtime));
  header_[kTypeflag.offset] = static_cast<uint8_t>(h.typeflag);
  putString(kLinkname, h.linkname);
  std::memcpy(header_ + kMagic.offset, kUstarMagic.data(), kUstarMagic.size());
  putString(kUname, h.uname);
  putString(kGname, h.gname);
  putNumber(kDevmajor, h.devmajor);
  putNumber(kDevminor, h.devminor);

  // Checksum: every byte unsigned, the checksum field itself as spaces.
  uint32_t sum = 8 * ' ';
  for (size_t i = 0; i < kBlockSize; ++i) {
    if (i < kChksum.offset || i >= kChksum.offset + kChksum.width) sum += header_[i];
  }
  formatOctal(header_ + kChksum.offset, 6, sum);
  header_[kChksum.offset + 6] = 0;
  header_[kChksum.offset + 7] = ' ';

  if (fieldError_.failed()) {
    recorded_ = fieldError_;
    return recorded_;
  }

  contentOwed_ = h.size;
  paddingOwed_ = (kBlockSize - h.size % kBlockSize) % kBlockSize;
  return writeOut(Bytes(header_, kBlockSize));
}

ArchiveWriter::WriteResult ArchiveWriter::writeContent(Bytes data) {
  if (finished_) return {0, archiveError(kErrWriteTooLong)};
  bool cut = false;
  if (static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(contentOwed_)) {
    data = data.first(static_cast<size_t>(contentOwed_));
    cut = true;
  }
  if (!data.empty()) {
    Error e = writeOut(data);
    if (e.failed()) return {0, e};
    contentOwed_ -= static_cast<int64_t>(data.size());
  }
  if (cut) return {data.size(), archiveError(kErrWriteTooLong)};
  return {data.size(), Error()};
}

Error ArchiveWriter::finishMember() {
  if (contentOwed_ > 0) {
    recorded_ = archiveError("missed writing " + std::to_string(contentOwed_) + " bytes");
    return recorded_;
  }
  if (paddingOwed_ > 0) writeOut(Bytes(kZeros, static_cast<size_t>(paddingOwed_)));
  contentOwed_ = 0;
  paddingOwed_ = 0;
  return recorded_;
}

Error ArchiveWriter::finishArchive() {
  if (recorded_.failed() || finished_) return recorded_;
  finishMember();
  finished_ = true;
  if (recorded_.failed()) return recorded_;
  for (int i = 0; i < 2; ++i) {
    if (writeOut(Bytes(kZeros, kBlockSize)).failed()) break;
  }
  return recorded_;
}

}  // namespace cairn
