#include "archive/writer.h"

#include <unistd.h>

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "archive/numeric.h"
#include "util/path.h"

namespace cairn {

using namespace tarfmt;

namespace {

const uint8_t kZeros[kBlockSize] = {};

// Number of octal digits of a value (1 for 0).
size_t octalDigits(uint64_t v) {
  return v == 0 ? 1 : (static_cast<size_t>(std::bit_width(v)) + 2) / 3;
}

// Eight bytes at a time: every header's strings are looked at, and a deep
// path's name is hundreds of bytes.
bool isAscii(std::string_view s) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    high |= word;
  }
  for (; i < s.size(); ++i) high |= static_cast<uint8_t>(s[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

int64_t clampTime(const TimePoint& t) {
  if (t.sec < 0) return 0;
  if (t.sec > kMaxOctalTime || (t.sec == kMaxOctalTime && t.nsec > 0)) return 0;
  return t.sec;
}

// True when cleaning `name` would give it back as it is, less a trailing
// '/': relative, and no element empty, "." or "..".
bool isCleanName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (size_t start = 0; start < name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view e = name.substr(start, end - start);
    if (e.empty() || e == "." || e == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitLongName(std::string_view name) {
  // Longer than both fields and a '/' between them: whatever the split, the
  // rest is too long for the name field. Said at once, since a deep path's
  // name is tried suffix by suffix.
  if (name.size() > kPrefix.width + 1 + kName.width) return std::nullopt;
  std::string_view range = name;
  if (name.size() > kPrefix.width + 1) {
    range = name.substr(0, kPrefix.width + 1);
  } else if (!name.empty() && name.back() == '/') {
    range = name.substr(0, name.size() - 1);
  }
  size_t i = range.rfind('/');
  if (i == std::string_view::npos || i == 0) return std::nullopt;
  std::string_view rest = name.substr(i + 1);
  if (rest.empty() || rest.size() > kName.width) return std::nullopt;
  return std::make_pair(std::string(name.substr(0, i)), std::string(rest));
}

namespace {

// The fields for `s` where it fits the name field alone, or with `splitOk`
// a split between prefix and name.
std::optional<HeaderName> fitHeaderName(std::string_view s, bool splitOk) {
  if (s.size() <= kName.width) return HeaderName{"", std::string(s)};
  if (!splitOk) return std::nullopt;
  auto split = splitLongName(s);
  if (!split) return std::nullopt;
  return HeaderName{std::move(split->first), std::move(split->second)};
}

// The path a reader that ignores pax records takes from the fields.
std::string shownName(const HeaderName& fields) {
  return fields.prefix.empty() ? fields.name : fields.prefix + "/" + fields.name;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// FNV-1a: fixed here, so the marks it gives are the same in every build.
constexpr uint64_t kDigestStart = 0xcbf29ce484222325;
uint64_t digestMore(uint64_t h, std::string_view s) {
  for (uint8_t c : asBytes(s)) {
    h ^= c;
    h *= 0x100000001b3;
  }
  return h;
}
uint64_t nameDigest(std::string_view s) { return digestMore(kDigestStart, s); }

// nameDigest(shownName(fields)), with no string made for it.
uint64_t shownDigest(const HeaderName& fields) {
  if (fields.prefix.empty()) return nameDigest(fields.name);
  return digestMore(digestMore(nameDigest(fields.prefix), "/"), fields.name);
}

}  // namespace

HeaderName headerNameFor(std::string_view value, bool splitOk) {
  auto fitting = [splitOk](std::string_view s) { return fitHeaderName(s, splitOk); };
  if (auto whole = fitting(value)) return *whole;
  // The last elements name the member best: its own name and its nearest
  // directories. An empty suffix or one that would read as absolute is none.
  for (size_t slash = value.find('/'); slash != std::string_view::npos;
       slash = value.find('/', slash + 1)) {
    std::string_view suffix = value.substr(slash + 1);
    if (suffix.empty()) break;
    if (suffix.front() == '/') continue;
    if (auto fits = fitting(suffix)) return *fits;
  }
  std::string_view tail = value.substr(value.size() - kName.width);
  // Not from inside a UTF-8 sequence, nor from a '/'.
  while (tail.size() > 1 && (isContinuationByte(tail.front()) || tail.front() == '/')) {
    tail.remove_prefix(1);
  }
  return HeaderName{"", std::string(tail)};
}

HeaderName variedHeaderName(const HeaderName& taken, uint32_t tag, bool splitOk) {
  std::string shown = shownName(taken);
  std::string_view rest = shown;
  size_t last = rest.find_last_not_of('/');
  // A directory's '/' stays, one of them: it is what says "directory".
  std::string_view trail = last + 1 < rest.size() ? "/" : "";
  rest = rest.substr(0, last == std::string_view::npos ? 0 : last + 1);
  size_t slash = rest.rfind('/');
  std::string_view dir = rest.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
  std::string_view element = rest.substr(dir.size());
  char mark[16];
  std::snprintf(mark, sizeof mark, "~%08x", static_cast<unsigned>(tag));
  auto build = [&](std::string_view head, std::string_view tail) {
    std::string out(dir);
    out.append(head).append(mark).append(tail).append(trail);
    return out;
  };
  auto fits = [splitOk](const std::string& s) { return fitHeaderName(s, splitOk).has_value(); };
  // Its directories, unless the fields cannot hold them and the mark: then
  // the nearest ones that leave room, never from a '/', which would make
  // the name absolute.
  while (!dir.empty() && !fits(build("", ""))) {
    size_t next = dir.find_first_not_of('/', dir.find('/'));
    dir.remove_prefix(next == std::string_view::npos ? dir.size() : next);
  }
  // The mark goes before an extension, which tells what the file is, when
  // there is room for both; the element gives up bytes from its start, as a
  // long last element does.
  size_t dot = element.rfind('.');
  std::string_view stem =
      element.substr(0, dot == std::string_view::npos || dot == 0 ? element.size() : dot);
  std::string_view ext = element.substr(stem.size());
  if (!fits(build("", ext))) {
    stem = element;
    ext = "";
  }
  // Fitting only grows harder as the element grows: the most bytes that fit.
  size_t lo = 0, hi = stem.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(build(stem.substr(stem.size() - mid), ext))) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::string_view kept = stem.substr(stem.size() - lo);
  while (!kept.empty() && isContinuationByte(kept.front())) kept.remove_prefix(1);
  return *fitHeaderName(build(kept, ext), splitOk);
}

std::string extendedHeaderName(std::string_view memberName, int processId) {
  size_t slash = memberName.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : memberName.substr(0, slash + 1);
  std::string_view base =
      slash == std::string_view::npos ? memberName : memberName.substr(slash + 1);
  char element[32] = "PaxHeaders.";
  constexpr size_t kStem = sizeof "PaxHeaders." - 1;
  char* end = std::to_chars(element + kStem, element + sizeof element, processId).ptr;
  std::string_view elementView(element, static_cast<size_t>(end - element));
  // Its first kName.width ASCII bytes: the field holds no more.
  char out[kName.width];
  size_t used = 0;
  auto take = [&out, &used](std::string_view piece) {
    std::string_view fits = piece.substr(0, kName.width - used);
    if (isAscii(fits)) {
      std::memcpy(out + used, fits.data(), fits.size());
      used += fits.size();
      return;
    }
    for (size_t i = 0; i < piece.size() && used < kName.width; ++i) {
      if (static_cast<unsigned char>(piece[i]) < 0x80) out[used++] = piece[i];
    }
  };
  // A name already clean, as the tool's member names are, joins as it
  // stands, and only as far as the field: cleaning it again, or joining a
  // deep path whole, cost more than building the header.
  if (isCleanName(memberName)) {
    take(dir);
    take(elementView);
    if (!base.empty()) {
      take("/");
      take(base);
    }
  } else {
    take(joinPath({dir, elementView, base}));
  }
  return std::string(out, used);
}

int ArchiveWriter::currentProcessId() { return static_cast<int>(::getpid()); }

HeaderName ArchiveWriter::distinctHeaderName(std::string_view value, bool splitOk) {
  HeaderName taken = headerNameFor(value, splitOk);
  if (headerNamesUsed_.insert(shownDigest(taken)).second) return taken;
  // The mark comes from the whole name, not from what came before, so a
  // member varied in two archives is varied alike; a mark that still gives
  // a name used gives way to the next.
  uint64_t digest = nameDigest(value);
  auto tag = static_cast<uint32_t>(digest ^ (digest >> 32));
  for (;;) {
    HeaderName fields = variedHeaderName(taken, tag++, splitOk);
    if (headerNamesUsed_.insert(shownDigest(fields)).second) return fields;
  }
}

void ArchiveWriter::fieldFailed(std::string_view text) {
  if (fieldError_.ok()) fieldError_ = archiveError(text);
}

void ArchiveWriter::putString(uint8_t* block, Field f, std::string_view value, const char* keyword,
                              Records* records) {
  if (value.size() > f.width || !isAscii(value)) {
    // The field stays zero; the whole value goes into a record.
    if (records == nullptr) return fieldFailed(kErrFieldInvalid);
    records->emplace_back(keyword, value);
    return;
  }
  // The block is zeroed, so a shorter value is followed by a NUL.
  std::memcpy(block + f.offset, value.data(), value.size());
}

void ArchiveWriter::putOctal(uint8_t* block, Field f, int64_t value) {
  if (value < 0) return fieldFailed(kErrFieldTooLong);
  size_t digits = octalDigits(static_cast<uint64_t>(value));
  if (digits > f.width) return fieldFailed(kErrFieldTooLong);
  // width-1 digits and a NUL; a value needing the full width has no NUL.
  formatOctal(block + f.offset, digits == f.width ? f.width : f.width - 1,
              static_cast<uint64_t>(value));
}

void ArchiveWriter::putNumber(uint8_t* block, Field f, int64_t value) {
  if (value < 0) return fieldFailed(kErrFieldTooLong);
  auto v = static_cast<uint64_t>(value);
  if (octalDigits(v) < f.width) {
    formatOctal(block + f.offset, f.width - 1, v);
    return;
  }
  // Base-256: big-endian, right-aligned, top bit of the first byte set.
  for (size_t i = f.width; i > 0 && v != 0; --i) {
    block[f.offset + i - 1] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
  block[f.offset] |= 0x80;
  base256Used_ = true;
}

void ArchiveWriter::buildBlock(uint8_t* block, const EntryHeader& h, Records* records) {
  std::memset(block, 0, kBlockSize);
  putString(block, kName, h.name, "path", records);
  putOctal(block, kMode, h.mode);
  putNumber(block, kUid, h.uid);
  putNumber(block, kGid, h.gid);
  putNumber(block, kSize, h.size);
  putNumber(block, kMtime, clampTime(h.mtime));
  block[kTypeflag.offset] = static_cast<uint8_t>(h.typeflag);
  putString(block, kLinkname, h.linkname, "linkpath", records);
  if (records != nullptr && !records->empty() && records->back().first == "linkpath") {
    // Readers that ignore the record still get a target, and bsdtar drops
    // a "linkpath" record when this field is empty; pax readers take the
    // record.
    std::string target = headerNameFor(h.linkname, false).name;
    std::memcpy(block + kLinkname.offset, target.data(), target.size());
  }
  putString(block, kUname, h.uname, "uname", records);
  putString(block, kGname, h.gname, "gname", records);
  putNumber(block, kDevmajor, h.devmajor);
  putNumber(block, kDevminor, h.devminor);

  std::string_view magic = base256Used_ ? kGnuMagic : kUstarMagic;
  std::memcpy(block + kMagic.offset, magic.data(), magic.size());

  // Tars that see the GNU magic ignore the prefix field, so a name is only
  // split in a ustar block; otherwise its "path" record stays, and the
  // fields get a name that readers ignoring the record can use.
  if (records != nullptr && !records->empty() && records->front().first == "path") {
    bool splitOk = !base256Used_;
    std::optional<std::pair<std::string, std::string>> split;
    if (records->size() == 1 && splitOk && isAscii(h.name)) split = splitLongName(h.name);
    HeaderName fields;
    if (split) {
      records->clear();
      fields = {std::move(split->first), std::move(split->second)};
    } else {
      fields = distinctHeaderName(h.name, splitOk);
    }
    std::memcpy(block + kName.offset, fields.name.data(), fields.name.size());
    std::memcpy(block + kPrefix.offset, fields.prefix.data(), fields.prefix.size());
  }
  if (records != nullptr) {
    for (const auto& [attr, value] : h.xattrs) {
      records->emplace_back("SCHILY.xattr." + attr, value);
    }
  }
  storeChecksum(block);
}

Error ArchiveWriter::writeOut(Bytes data) {
  Error e = out_.write(data);
  if (e.failed() && recorded_.ok()) recorded_ = e;
  return e;
}

Error ArchiveWriter::writeExtendedHeader(const EntryHeader& h, const Records& records) {
  std::string& body = body_;
  body.clear();
  for (const auto& [keyword, value] : records) appendPaxRecord(body, keyword, value);

  EntryHeader ext;
  ext.name = extendedHeaderName(h.name, processId_);
  ext.typeflag = kTypePaxHeader;
  ext.size = static_cast<int64_t>(body.size());
  ext.mtime = h.mtime;
  fieldError_ = Error();
  buildBlock(extHeader_, ext, nullptr);
  if (fieldError_.failed()) {
    recorded_ = fieldError_;
    return recorded_;
  }

  Error e = writeOut(Bytes(extHeader_, kBlockSize));
  if (e.ok() && !body.empty()) e = writeOut(asBytes(body));
  size_t pad = (kBlockSize - body.size() % kBlockSize) % kBlockSize;
  if (e.ok() && pad > 0) e = writeOut(Bytes(kZeros, pad));
  return e;
}

Error ArchiveWriter::beginMember(const EntryHeader& h) {
  if (finished_) return archiveError(kErrWriteAfterClose);
  if (recorded_.failed()) return recorded_;
  Error ended = finishMember();
  if (ended.failed()) return ended;

  fieldError_ = Error();
  Records& records = records_;
  records.clear();
  buildBlock(header_, h, &records);
  if (fieldError_.failed()) {
    recorded_ = fieldError_;
    return recorded_;
  }
  if (!records.empty()) {
    Error e = writeExtendedHeader(h, records);
    if (e.failed()) return e;
  }

  contentOwed_ = h.size;
  paddingOwed_ = paddingOf(h.size);
  return writeOut(Bytes(header_, kBlockSize));
}

ArchiveWriter::WriteResult ArchiveWriter::writeContent(Bytes data) {
  if (finished_) return {0, archiveError(kErrWriteTooLong)};
  // Content after a failed write would land behind a gap in the output.
  if (recorded_.failed()) return {0, recorded_};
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

MutableBytes ArchiveWriter::contentRoom() {
  if (finished_ || recorded_.failed() || contentOwed_ == 0) return {};
  MutableBytes room = out_.room();
  if (static_cast<uint64_t>(room.size()) > static_cast<uint64_t>(contentOwed_)) {
    room = room.first(static_cast<size_t>(contentOwed_));
  }
  return room;
}

Error ArchiveWriter::commitContent(size_t n) {
  if (recorded_.failed()) return recorded_;
  contentOwed_ -= static_cast<int64_t>(n);
  Error e = out_.commit(n);
  if (e.failed() && recorded_.ok()) recorded_ = e;
  return e;
}

Error ArchiveWriter::lendContent(Bytes data, std::atomic<bool>& returned) {
  if (finished_ || recorded_.failed() ||
      static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(contentOwed_)) {
    returned.store(true, std::memory_order_release);
    return writeContent(data).error;
  }
  if (data.empty()) {
    returned.store(true, std::memory_order_release);
    return Error();
  }
  Error e = out_.lend(data, returned);
  if (e.failed()) {
    if (recorded_.ok()) recorded_ = e;
    return e;
  }
  contentOwed_ -= static_cast<int64_t>(data.size());
  return Error();
}

Error ArchiveWriter::finishMember() {
  if (contentOwed_ > 0) {
    recorded_ = archiveError("missed writing " + std::to_string(contentOwed_) + " bytes");
    return recorded_;
  }
  Error e;
  if (paddingOwed_ > 0) e = writeOut(Bytes(kZeros, static_cast<size_t>(paddingOwed_)));
  contentOwed_ = 0;
  paddingOwed_ = 0;
  return e;
}

Error ArchiveWriter::finishArchive() {
  if (recorded_.failed() || finished_) return recorded_;
  Error ended = finishMember();
  finished_ = true;
  if (ended.failed()) return ended;
  for (int i = 0; i < 2; ++i) {
    if (writeOut(Bytes(kZeros, kBlockSize)).failed()) break;
  }
  return recorded_;
}

}  // namespace cairn
