// Feeds arbitrary bytes straight to the parsers behind extended headers and
// sparse members, each of which takes the whole input as its text: the pax
// record parser (then the records applied to a member and read for a sparse
// description), the pax time parser, the content sparse map of version 1.0
// and the old GNU sparse header with its extension blocks. Every map that is
// accepted is then walked by the expander.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "archive/pax.h"
#include "archive/sparse.h"
#include "archive/writer.h"

namespace {

using namespace cairn;

constexpr size_t kMaxInput = 256 * 1024;
constexpr size_t kBlock = 512;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz_pax: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fault(what);
}

// Walks a validated map's expansion over `stored` stored bytes the way the
// reader does, in O(1) per hole and per fragment piece.
void expand(const SparseMap& map, int64_t expandedSize, int64_t stored) {
  SparseExpander ex(map, expandedSize);
  // Larger steps for larger fragments keep the walk short; stored bytes are
  // bounded by the caller.
  const int64_t bufSize = 4096;
  int64_t consumed = 0;
  int64_t last = 0;
  for (;;) {
    SparseExpander::Step s = ex.next(bufSize);
    check(ex.position() >= last, "the expansion went backwards");
    if (s.kind == SparseExpander::Step::kEnd) break;
    check(s.size > 0, "an empty step");
    if (s.kind == SparseExpander::Step::kData) {
      check(s.size <= bufSize, "a data step beyond the buffer");
      check(consumed + s.size <= stored, "more stored bytes than the map claims");
      // Read in two halves when possible, as a short read would.
      int64_t first = s.size > 1 ? s.size / 2 : s.size;
      ex.consumed(first);
      consumed += first;
    }
    last = ex.position();
  }
  check(ex.position() >= expandedSize, "ended before the expanded size");
  int64_t claimed = 0;
  for (const SparseFragment& f : map) claimed += f.length;
  check(consumed == claimed, "stored bytes read differ from the map's lengths");
}

void fuzzRecords(std::string_view text) {
  Result<PaxRecords> records = parsePaxRecords(text);
  if (!records) {
    check(records.error().text() == "archive: invalid tar header", "unexpected parse error");
    return;
  }
  // What was parsed writes back as records that parse to the same set.
  std::string body;
  for (const auto& [keyword, value] : *records) {
    check(keyword.find('=') == std::string::npos, "a keyword holding '='");
    body += formatPaxRecord(keyword, value);
  }
  Result<PaxRecords> again = parsePaxRecords(body);
  check(again && *again == *records, "records do not survive being written again");

  EntryHeader h;
  h.name = "member";
  h.size = static_cast<int64_t>(text.size());
  int64_t stored = h.size;
  Error applied = applyPaxRecords(h, *records, &stored);
  if (applied.failed()) return;
  check(h.size >= 0 && stored >= 0, "a negative size applied");
  int64_t storedBefore = stored;
  EntryHeader before = h;
  Result<PaxSparse> sparse = readPaxSparse(h, *records, stored);
  if (!sparse) {
    check(h.name == before.name && h.size == before.size, "a failed description changed h");
    return;
  }
  check(h.size >= 0, "a negative expanded size");
  if (sparse->form == PaxSparse::kRecordMap) {
    check(validateSparseMap(sparse->map, storedBefore).ok(), "an invalid map was accepted");
    // The expansion reads the stored bytes, which the input bounds.
    if (storedBefore <= static_cast<int64_t>(4 * kMaxInput)) {
      expand(sparse->map, h.size, storedBefore);
    }
  }
}

void fuzzTime(std::string_view text) {
  Result<TimePoint> t = readPaxTime(text);
  if (t) check(t->nsec >= 0 && t->nsec < 1000000000, "nanoseconds out of range");
}

void fuzzContentMap(std::string_view data) {
  size_t next = 0;
  int blocksRead = 0;
  BlockSource source = [&](MutableBytes block) -> Error {
    if (next + kBlock > data.size()) return Error::fail("unexpected EOF");
    std::memcpy(block.data(), data.data() + next, kBlock);
    next += kBlock;
    ++blocksRead;
    return Error();
  };
  int64_t stored = static_cast<int64_t>(data.size());
  Result<ContentSparseMap> map = readContentSparseMap(source, stored);
  if (!map) return;
  check(map->blocks == blocksRead, "map blocks miscounted");
  int64_t dataBytes = stored - map->blocks * static_cast<int64_t>(kBlock);
  check(validateSparseMap(map->map, dataBytes).ok(), "an invalid map was accepted");
  // Up to the last fragment's end, sometimes a little beyond or short of it.
  int64_t expandedSize = 0;
  if (!map->map.empty()) expandedSize = map->map.back().offset + map->map.back().length;
  int64_t shift = static_cast<int64_t>(data.size() % 7) - 3;
  if (expandedSize <= INT64_MAX - 3 && expandedSize + shift >= 0) expandedSize += shift;
  expand(map->map, expandedSize, dataBytes);
}

void fuzzOldGnu(std::string_view data) {
  if (data.size() < kBlock) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  Result<OldGnuSparseHeader> h = decodeOldGnuSparseHeader(bytes);
  if (!h) return;
  check(h->realSize >= 0, "a negative real size");
  size_t at = kBlock;
  bool more = h->extended;
  while (more) {
    if (at + kBlock > data.size()) return;
    Result<bool> next = decodeOldGnuSparseExtension(bytes + at, h->map);
    if (!next) return;
    more = *next;
    at += kBlock;
  }
  int64_t stored = static_cast<int64_t>(data.size() - at);
  if (validateSparseMap(h->map, stored).failed()) return;
  expand(h->map, h->realSize, stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzRecords(text);
  fuzzTime(text);
  fuzzContentMap(text);
  fuzzOldGnu(text);
  return 0;
}
