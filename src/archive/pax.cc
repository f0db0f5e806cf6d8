/*
 * Turns pax extended header bodies into keyword maps, applies those maps to an EntryHeader, and
 * builds single records for writing. On reading, parsePaxRecords yields the map, applyPaxRecords
 * copies known values into the header and reports the stored length, and readPaxSparse then looks
 * for a sparse description. That last step must follow the second, because it replaces the name
 * and size the plain records set. No state is kept between calls: everything travels in the map,
 * the header and the stored length.
 */
#include "archive/pax.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "archive/format.h"
#include "archive/numeric.h"

namespace cairn {

using namespace tarfmt;

namespace {

constexpr std::string_view kXattrPrefix = "SCHILY.xattr.";
constexpr int64_t kNanosPerSecond = 1000000000;

// std::less<> in PaxRecords lets a string_view be looked up without building a string. The pointer
// refers into `records`, so it holds only while that record stays in place.
const std::string* find(const PaxRecords& records, std::string_view keyword) {
  auto it = records.find(keyword);
  return it == records.end() ? nullptr : &it->second;
}

// The "0.0" and "0.1" map: numblocks offset,length pairs in one
// comma-separated text.
Result<SparseMap> readRecordMap(const PaxRecords& records, int64_t storedSize) {
  const std::string* numblocksText = find(records, "GNU.sparse.numblocks");
  int64_t numblocks = 0;
  if (numblocksText == nullptr || parseDecimal(*numblocksText, &numblocks) != DecimalFault::kNone) {
    return failWith(invalidHeader());
  }
  const std::string* mapText = find(records, "GNU.sparse.map");
  std::string_view text = mapText ? std::string_view(*mapText) : std::string_view();
  // Counted before anything is stored, so numblocks never sizes anything.
  size_t pieces = static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1;
  // "0,512,4096,512" has three commas, so four pieces, and numblocks must be 2. A missing map
  // counts as one piece and fails as odd; zero blocks are refused too.
  if (numblocks <= 0 || pieces % 2 != 0 || pieces / 2 != static_cast<uint64_t>(numblocks)) {
    return failWith(invalidHeader());
  }
  SparseMap map;
  map.reserve(pieces / 2);
  for (size_t i = 0; i < pieces / 2; ++i) {
    int64_t v[2];
    for (int64_t& n : v) {
      // Each pass cuts one piece off the front. The last piece has no comma, so substr takes all
      // that is left and `text` becomes empty.
      size_t comma = text.find(',');
      std::string_view piece = text.substr(0, comma);
      text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
      if (parseDecimal(piece, &n) != DecimalFault::kNone) return failWith(invalidHeader());
    }
    map.push_back({v[0], v[1]});
  }
  // parseDecimal accepts a minus sign, so the numbers are still unchecked here; they go no further
  // without passing this.
  Error e = validateSparseMap(map, storedSize);
  if (e.failed()) return failWith(e);
  return map;
}

}  // namespace

Result<TimePoint> readPaxTime(std::string_view text) {
  size_t dot = text.find('.');
  std::string_view secText = text.substr(0, dot);
  int64_t sec = 0;
  DecimalFault fault = parseDecimal(secText, &sec);
  if (fault != DecimalFault::kNone) return failWith(decimalError(text, fault));
  if (dot == std::string_view::npos) return TimePoint{sec, 0};

  std::string_view frac = text.substr(dot + 1);
  int64_t nsec = 0;
  // Digits past the ninth no longer count but must still be digits, so a stray byte anywhere fails
  // the text.
  for (size_t i = 0; i < frac.size(); ++i) {
    if (frac[i] < '0' || frac[i] > '9') return failWith(decimalError(text, DecimalFault::kSyntax));
    if (i < 9) nsec = nsec * 10 + (frac[i] - '0');
  }
  // Scales a short fraction to nanoseconds: "25" gives 25, then seven more multiplications give
  // 250000000.
  for (size_t i = frac.size(); i < 9; ++i) nsec *= 10;

  // The fraction carries the sign of the whole number.
  if (secText[0] == '-' && nsec > 0) {
    // The borrow below would overflow at the lowest second. The sign was taken from the text
    // because "-0" parses to plain 0: "-0.25" has sec 0 and nsec 250000000, and becomes -1 s and
    // 750000000 ns.
    if (sec == std::numeric_limits<int64_t>::min()) {
      return failWith(decimalError(text, DecimalFault::kRange));
    }
    return TimePoint{sec - 1, static_cast<int32_t>(kNanosPerSecond - nsec)};
  }
  return TimePoint{sec, static_cast<int32_t>(nsec)};
}

namespace {

size_t decimalDigits(size_t n) {
  size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

}  // namespace

void appendPaxRecord(std::string& out, std::string_view keyword, std::string_view value) {
  // The length counts its own digits: one more digit only where adding them
  // carries it past a power of ten.
  size_t rest = keyword.size() + value.size() + 3;  // ' ', '=' and '\n'
  // With rest 98 the first guess is 100, which has three digits instead of two, so n becomes 101:
  // three digits plus 98. One correction is enough.
  size_t n = rest + decimalDigits(rest);
  if (decimalDigits(n) > decimalDigits(rest)) ++n;
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.reserve(out.size() + n);
  out.append(digits, end)
      .append(1, ' ')
      .append(keyword)
      .append(1, '=')
      .append(value)
      .append(1, '\n');
}

std::string formatPaxRecord(std::string_view keyword, std::string_view value) {
  std::string rec;
  appendPaxRecord(rec, keyword, value);
  return rec;
}

Result<PaxRecords> parsePaxRecords(std::string_view body) {
  PaxRecords records;
  std::string sparseMap;
  while (!body.empty()) {
    size_t space = body.find(' ');
    if (space == std::string_view::npos) return failWith(invalidHeader());
    int64_t length = 0;
    if (parseDecimal(body.substr(0, space), &length) != DecimalFault::kNone) {
      return failWith(invalidHeader());
    }
    // At least one byte after the space, and no further than the body.
    if (length <= static_cast<int64_t>(space) + 1 || length > static_cast<int64_t>(body.size())) {
      return failWith(invalidHeader());
    }
    // The 2 covers the space and the dropped last byte: "6 a=b\n" has its space at 1, leaving 3
    // bytes, "a=b". The lower bound above keeps this subtraction from wrapping; the upper one
    // keeps remove_prefix inside the body.
    std::string_view text = body.substr(space + 1, static_cast<size_t>(length) - space - 2);
    body.remove_prefix(static_cast<size_t>(length));

    size_t eq = text.find('=');
    if (eq == std::string_view::npos) return failWith(invalidHeader());
    std::string_view keyword = text.substr(0, eq);
    std::string_view value = text.substr(eq + 1);
    if (keyword == "GNU.sparse.offset" || keyword == "GNU.sparse.numbytes") {
      sparseMap.append(value);
      sparseMap += ',';
    } else {
      records.insert_or_assign(std::string(keyword), std::string(value));
    }
  }
  if (!sparseMap.empty()) {
    // The comma left after the last value would count as one more piece in readRecordMap and make
    // the number of pieces odd.
    sparseMap.pop_back();
    records.insert_or_assign("GNU.sparse.map", std::move(sparseMap));
  }
  return records;
}

Error applyPaxRecords(EntryHeader& h, const PaxRecords& records, int64_t* storedSize) {
  // Records come in keyword order, not body order; each sets a field of its own, so the order
  // matters only for which bad value is reported first.
  for (const auto& [keyword, value] : records) {
    if (keyword == "path") {
      h.name = value;
    } else if (keyword == "linkpath") {
      h.linkname = value;
    } else if (keyword == "uname") {
      h.uname = value;
    } else if (keyword == "gname") {
      h.gname = value;
    } else if (keyword == "uid" || keyword == "gid" || keyword == "size") {
      Result<int64_t> n = parsePaxNumber(value);
      if (!n) return n.error();
      if (keyword == "uid") {
        h.uid = *n;
      } else if (keyword == "gid") {
        h.gid = *n;
      } else {
        // parsePaxNumber allows a sign, and a negative length could not be used to count content;
        // uid and gid are taken as they come.
        if (*n < 0) return invalidHeader();
        h.size = *n;
        *storedSize = *n;
      }
    } else if (keyword == "mtime" || keyword == "atime" || keyword == "ctime") {
      Result<TimePoint> t = readPaxTime(value);
      if (!t) return t.error();
      if (keyword == "mtime") {
        h.mtime = *t;
      } else if (keyword == "atime") {
        h.atime = *t;
      } else {
        h.ctime = *t;
      }
    } else if (keyword.starts_with(kXattrPrefix)) {
      h.xattrs[keyword.substr(kXattrPrefix.size())] = value;
    }
  }
  return Error();
}

Result<PaxSparse> readPaxSparse(EntryHeader& h, const PaxRecords& records, int64_t storedSize) {
  const std::string* major = find(records, "GNU.sparse.major");
  const std::string* minor = find(records, "GNU.sparse.minor");
  const std::string* name = find(records, "GNU.sparse.name");
  std::string version;
  // An explicit version wins. Without one, a map alone does not prove 0.1, since parsePaxRecords
  // also builds one from offset and numbytes records, so a name is required as well.
  if (major && minor) {
    version = *major + "." + *minor;
  } else if (name && find(records, "GNU.sparse.map")) {
    version = "0.1";
  } else if (find(records, "GNU.sparse.size")) {
    version = "0.0";
  } else {
    return PaxSparse{};
  }
  if (version != "0.0" && version != "0.1" && version != "1.0") return PaxSparse{};

  // With neither size keyword present, the expanded size stays what the header or "size" record
  // gave.
  int64_t size = h.size;
  const std::string* sizeText = find(records, "GNU.sparse.size");
  if (sizeText == nullptr) sizeText = find(records, "GNU.sparse.realsize");
  if (sizeText && (parseDecimal(*sizeText, &size) != DecimalFault::kNone || size < 0)) {
    return failWith(invalidHeader());
  }

  PaxSparse out;
  // Here the map lies in the stored content, which this function cannot reach, so the caller reads
  // it.
  if (version == "1.0") {
    out.form = PaxSparse::kContentMap;
  } else {
    Result<SparseMap> map = readRecordMap(records, storedSize);
    if (!map) return failWith(map.error());
    out.form = PaxSparse::kRecordMap;
    out.map = std::move(*map);
  }
  // The header is changed only after the last step that can fail. h.size now means the expanded
  // size, while the caller's stored length still counts the bytes in the archive.
  if (name) h.name = *name;
  h.size = size;
  return out;
}

}  // namespace cairn
