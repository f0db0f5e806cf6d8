/*
 * Checks how sparse maps are validated, decoded from old GNU header and extension blocks, read
 * from the front of stored content, and expanded into data and holes. The decoders and the content
 * reader all produce a SparseMap of offset and length pairs. Content feeds the content reader from
 * memory and counts blocks, so the tests see how far it read. The expand helper drives a
 * SparseExpander in the order it needs: call next, then report the bytes read for a data step
 * through consumed. Malformed input and a source that runs dry give different error texts, which
 * keeps the two apart.
 */
#include "archive/sparse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "archive_testutil.h"

namespace cairn {
namespace {

using namespace std::string_literals;

const char kInvalid[] = "archive: invalid tar header";
const char kEof[] = "unexpected EOF";
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ValidateSparseMap, Accepted) {
  struct Case {
    const char* what;
    SparseMap map;
    int64_t stored;
  };
  // Fragments may touch but not overlap, and their lengths together must fit in the stored bytes.
  // The end kMax - 1 + 1 is exactly kMax, the last one that fits in 64 bits. In the last case the
  // total of 0 is still more than -512, so a plain comparison of total with stored size would
  // wrongly refuse it.
  const Case cases[] = {
      {"empty", {}, 0},
      {"example", {{0, 512}, {4096, 512}}, 1024},
      {"stored bytes to spare", {{0, 512}, {4096, 512}}, 5000},
      {"adjacent", {{0, 10}, {10, 10}}, 20},
      {"empty fragments", {{0, 0}, {0, 0}, {100, 0}}, 0},
      {"ending at the largest offset", {{kMax - 1, 1}}, 1},
      {"negative stored bytes, nothing needed", {{5, 0}}, -512},
  };
  for (const Case& c : cases) {
    Error e = validateSparseMap(c.map, c.stored);
    EXPECT_TRUE(e.ok()) << c.what << ": " << e.text();
  }
}

TEST(ValidateSparseMap, Rejected) {
  struct Case {
    const char* what;
    SparseMap map;
    int64_t stored;
  };
  // An end past kMax has to be noticed without computing it, as signed overflow is undefined: 2 +
  // (kMax - 1) is one too many. Order is measured against the end of the fragment before, even for
  // empty ones: {50, 0} fails because the previous end is 100. The stored size is a limit on the
  // sum, so 512 + 513 = 1025 does not fit in 1024.
  const Case cases[] = {
      {"negative offset", {{-1, 1}}, 10},
      {"negative length", {{0, 10}, {20, -1}}, 10},
      {"offset plus length overflows", {{kMax, 1}}, kMax},
      {"overflow beyond the first", {{0, 0}, {2, kMax - 1}}, kMax},
      {"overlapping", {{0, 512}, {511, 1}}, 1024},
      {"running backwards", {{4096, 1}, {0, 1}}, 1024},
      {"starting inside an earlier one past an empty one", {{0, 100}, {100, 0}, {50, 0}}, 1024},
      {"needing more than stored", {{0, 512}, {4096, 513}}, 1024},
      {"needing bytes when none are stored", {{0, 1}}, 0},
      {"lengths whose sum would overflow", {{0, kMax / 2 + 1}, {kMax / 2 + 1, kMax / 2}}, kMax / 2},
  };
  for (const Case& c : cases) {
    Error e = validateSparseMap(c.map, c.stored);
    ASSERT_TRUE(e.failed()) << c.what;
    EXPECT_EQ(e.text(), kInvalid) << c.what;
  }
}

using tartest::oldGnuSparseExtension;
using tartest::oldGnuSparseHeader;

// An old GNU sparse header of no stored content: the entries, the extension
// flag and the real size, the rest of the block as any member has it.
tartest::BlockBuilder sparseHeader(const std::vector<tartest::SparseEntry>& entries,
                                   uint64_t realSize, bool extended = false) {
  return oldGnuSparseHeader("s", 0, realSize, entries, extended);
}

// Where the header's entries sit: entry i's offset at 386 + 24 * i, its
// length 12 bytes on.
tarfmt::Field entryOffset(size_t i) { return {386 + 24 * i, 12}; }
// Entry 1, for example, has its offset at 410 and its length at 422.
tarfmt::Field entryLength(size_t i) { return {398 + 24 * i, 12}; }
// Four entries of 24 bytes from 386 end at 482, so the flag comes right after them and the real
// size right after the flag.
constexpr tarfmt::Field kExtended = {482, 1};
constexpr tarfmt::Field kRealSize = {483, 12};

// The pointer carries no length and borrows the string's storage, so the string must hold a whole
// block and outlive the use.
const uint8_t* bytesOf(const std::string& block) {
  return reinterpret_cast<const uint8_t*>(block.data());
}

TEST(OldGnuSparse, HeaderBlocks) {
  struct Case {
    const char* what;
    std::string block;
    SparseMap map;
    int64_t realSize;
    // Read even when an empty entry ended the entries early, and true for the flag byte "x" as
    // well.
    bool extended;
  };
  // In the garbage case entry 1 is empty, so the text in entry 2 is never parsed. Octal 1000 is
  // 512 and 20000 is 8192; "12" stops at its NUL and gives 10, whatever follows. That literal is
  // split because "\034" would be a single octal escape. A leading 0x80 byte marks a base-256
  // number: the 1 has four bytes after it, hence 1 << 32.
  const Case cases[] = {
      {"two entries",
       sparseHeader({{0, 512}, {4096, 512}}, 8192).block(),
       {{0, 512}, {4096, 512}},
       8192,
       false},
      {"four entries, extended",
       sparseHeader({{0, 1}, {2, 1}, {4, 1}, {6, 1}}, 100, true).block(),
       {{0, 1}, {2, 1}, {4, 1}, {6, 1}},
       100,
       true},
      {"an empty entry ends them; what follows is not read",
       sparseHeader({{0, 10}}, 10).put(entryOffset(2), "garbage!").put(kExtended, "x").block(),
       {{0, 10}},
       10,
       true},
      {"offset 0 with a length is an entry", sparseHeader({{0, 7}}, 7).block(), {{0, 7}}, 7, false},
      {"no entries", sparseHeader({}, 4096).block(), {}, 4096, false},
      {"padded octal and an inner NUL",
       sparseHeader({}, 0)
           .put(entryOffset(0), "   1000 \0\0\0\0"s)
           .put(entryLength(0),
                "12\0"
                "34\0\0\0\0\0\0\0"s)
           .put(kRealSize, "  20000\0    "s)
           .block(),
       {{512, 10}},
       8192,
       false},
      {"base-256 numbers",
       sparseHeader({{0, 5}}, 0)
           .put(entryOffset(0), "\x80\0\0\0\0\0\0\x01\0\0\0\0"s)
           .put(kRealSize, "\x80\0\0\0\0\0\0\x02\0\0\0\0"s)
           .block(),
       {{int64_t{1} << 32, 5}},
       int64_t{2} << 32,
       false},
  };
  for (const Case& c : cases) {
    Result<OldGnuSparseHeader> r = decodeOldGnuSparseHeader(bytesOf(c.block));
    // ASSERT leaves the test on failure, so r is not dereferenced below without a value.
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->map, c.map) << c.what;
    EXPECT_EQ(r->realSize, c.realSize) << c.what;
    EXPECT_EQ(r->extended, c.extended) << c.what;
  }
}

TEST(OldGnuSparse, BadHeaderBlocks) {
  struct Case {
    const char* what;
    std::string block;
  };
  // The digit 9 is not octal, and a space between digits does not pass as padding. Twelve 0xff
  // bytes are base-256 for -1. One bad entry fails the whole header, even after good ones.
  const Case cases[] = {
      {"offset not octal", sparseHeader({}, 1).put(entryOffset(0), "0000000009\0"s).block()},
      {"length not octal", sparseHeader({{0, 1}}, 0).put(entryLength(0), "x").block()},
      {"bad entry after good ones", sparseHeader({{0, 1}}, 1).put(entryOffset(1), "1 2").block()},
      {"real size not octal", sparseHeader({{0, 1}}, 0).put(kRealSize, "abc").block()},
      {"negative real size", sparseHeader({}, 0).put(kRealSize, std::string(12, '\xff')).block()},
  };
  for (const Case& c : cases) {
    Result<OldGnuSparseHeader> r = decodeOldGnuSparseHeader(bytesOf(c.block));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), kInvalid) << c.what;
  }
}

TEST(OldGnuSparse, ExtensionBlocks) {
  std::vector<tartest::SparseEntry> entries;
  // 21 entries of 24 bytes fill bytes 0 to 503, which leaves byte 504 for the flag. Entry 0 starts
  // at offset 0 but has a length, so it does not count as empty.
  for (uint64_t i = 0; i < 21; ++i) entries.push_back({100 * i, 10});
  std::string full = oldGnuSparseExtension(entries, true);
  SparseMap map = {{0, 1}};  // entries already read are kept
  Result<bool> more = decodeOldGnuSparseExtension(bytesOf(full), map);
  ASSERT_TRUE(more.has_value()) << more.error().text();
  EXPECT_TRUE(*more);
  // One entry kept from before plus 21 appended; the last has i = 20, hence offset 2000.
  ASSERT_EQ(map.size(), 22u);
  EXPECT_EQ(map[1], (SparseFragment{0, 10}));
  EXPECT_EQ(map[21], (SparseFragment{2000, 10}));

  // An empty entry ends this block's entries, not the chain of blocks.
  std::string cut = oldGnuSparseExtension({{5000, 1}}, true).replace(48, 4, "junk");
  // The decoder appends, so the map is emptied between blocks. Here entry 1, at byte 24, is empty,
  // so the junk where entry 2 starts at byte 48 is not parsed, yet the flag is still read.
  map.clear();
  more = decodeOldGnuSparseExtension(bytesOf(cut), map);
  ASSERT_TRUE(more.has_value()) << more.error().text();
  EXPECT_TRUE(*more);
  EXPECT_EQ(map, (SparseMap{{5000, 1}}));

  std::string last = oldGnuSparseExtension({{7, 3}}, false);
  map.clear();
  more = decodeOldGnuSparseExtension(bytesOf(last), map);
  ASSERT_TRUE(more.has_value()) << more.error().text();
  EXPECT_FALSE(*more);
  EXPECT_EQ(map, (SparseMap{{7, 3}}));

  // Byte 504 lies past the 21 entries: a flag there is not a number.
  std::string bad = oldGnuSparseExtension({{7, 3}}, false).replace(24, 1, "8");
  // Byte 24 begins entry 1's offset and 8 is not an octal digit, so the block fails although entry
  // 0 is good.
  map.clear();
  more = decodeOldGnuSparseExtension(bytesOf(bad), map);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().text(), kInvalid);
}

// Serves `content` one 512-byte block at a time, counting the blocks, and
// fails with "unexpected EOF" when no whole block is left.
struct Content {
  explicit Content(std::string c) : bytes(std::move(c)) {}
  std::string bytes;
  size_t pos = 0;
  int blocks = 0;
  BlockSource source() {
    // The function captures this, so the Content must outlive it and stay in place.
    return [this](MutableBytes block) {
      // The subtraction cannot wrap, because pos only moves after this check has passed. A failed
      // request changes neither pos nor the count.
      if (bytes.size() - pos < block.size()) return Error::fail(kEof);
      std::memcpy(block.data(), bytes.data() + pos, block.size());
      pos += block.size();
      ++blocks;
      return Error();
    };
  }
};

// `text` padded with NULs to whole blocks.
std::string blocks(const std::string& text) {
  // The outer remainder turns a padding of 512 into 0: 4 bytes get 508 NULs, 512 bytes get none.
  return text + std::string((512 - text.size() % 512) % 512, '\0');
}

TEST(ContentSparseMap, Maps) {
  struct Case {
    const char* what;
    std::string content;
    SparseMap map;
    int64_t blocks;
  };
  // The text is a decimal count line, then an offset line and a length line for each fragment. In
  // the case across blocks, 509 zeros and "1\n" take 511 bytes, so the "1" of offset 10 is the
  // first block's last byte and its "0" opens the second. Leading zeros serve to push a line up to
  // the block's end without changing its value.
  const Case cases[] = {
      {"example",
       blocks("2\n0\n512\n4096\n512\n") + std::string(1024, 'd'),
       {{0, 512}, {4096, 512}},
       1},
      {"count 0", blocks("0\n") + blocks("9\n9\n"), {}, 1},
      {"count 0 with a leading zero and a sign", blocks("+00\n"), {}, 1},
      // A number cut by the block boundary continues at the next block's start.
      {"line across blocks",
       std::string(509, '0') + "1\n1" + blocks("0\n20\n") + std::string(20, 'd'),
       {{10, 20}},
       2},
      {"count line ending at the block's end", std::string(510, '0') + "0\n", {}, 1},
      {"line ending at the block's end",
       "1\n" + std::string(507, '0') + "64\n" + blocks("5\n") + std::string(5, 'd'),
       {{64, 5}},
       2},
      {"rest of the last block ignored", blocks("1\n0\n3\nnot a number\n") + "ddd", {{0, 3}}, 1},
  };
  for (const Case& c : cases) {
    Content content(c.content);
    // The stored size passed in covers the map blocks as well as the data after them.
    Result<ContentSparseMap> r =
        readContentSparseMap(content.source(), static_cast<int64_t>(c.content.size()));
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->map, c.map) << c.what;
    EXPECT_EQ(r->blocks, c.blocks) << c.what;
    // The data starts at the block after the map, so one block too many would swallow content.
    EXPECT_EQ(content.blocks, c.blocks) << c.what << ": a block read beyond the map";
  }
}

TEST(ContentSparseMap, Malformed) {
  struct Case {
    const char* what;
    std::string content;
    int blocksRead;  // the blocks read before giving up
  };
  // A line may run on into one further block, no more, which bounds the reading for endless
  // digits. Unlike the header's octal fields, "5 " with a trailing space is refused. A count of
  // 128 needs at least 128 * 4 = 512 bytes of lines besides the count line, more than the 512
  // stored. Only bytes after the map's blocks count as data: in the last case 512 stored less 512
  // of map leaves 0 for a length of 1.
  const Case cases[] = {
      {"count line not ending in the first block", std::string(512, '1') + blocks("\n"), 1},
      {"later line not ending in the one extra block",
       "1\n" + std::string(510, '1') + std::string(512, '3') + blocks("\n"), 2},
      {"line starting a block not ending in it",
       "1\n" + std::string(507, '0') + "64\n" + std::string(512, '5') + blocks("\n"), 2},
      {"count not a number", blocks("2x\n"), 1},
      {"empty count line", blocks("\n1\n"), 1},
      {"empty offset line", blocks("1\n\n5\n"), 1},
      {"length not a number", blocks("1\n0\n5 \n"), 1},
      {"negative count", blocks("-1\n"), 1},
      {"count beyond the stored content", blocks("128\n"), 1},
      {"count beyond 64 bits", blocks("99999999999999999999\n"), 1},
      {"negative offset", blocks("1\n-1\n5\n") + std::string(512, 'd'), 1},
      {"overlapping fragments", blocks("2\n0\n10\n5\n10\n") + std::string(512, 'd'), 1},
      {"more data than stored after the map", blocks("1\n0\n513\n") + std::string(512, 'd'), 1},
      {"data in the map block does not count", blocks("1\n0\n1\n"), 1},
  };
  for (const Case& c : cases) {
    Content content(c.content);
    Result<ContentSparseMap> r =
        readContentSparseMap(content.source(), static_cast<int64_t>(c.content.size()));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), kInvalid) << c.what;
    EXPECT_EQ(content.blocks, c.blocksRead) << c.what;
  }
}

TEST(ContentSparseMap, CountBoundedByStoredSize) {
  // 1024 stored bytes hold at most 255 fragments of "0\n0\n" after a count
  // line; with a four-byte count line exactly that many fit.
  std::string text = "255\n";
  // The shortest fragment takes four bytes, so 4 + 255 * 4 = 1024 fills two blocks exactly.
  for (int i = 0; i < 255; ++i) text += "0\n0\n";
  ASSERT_EQ(text.size(), 1024u);
  Content fits(text);
  Result<ContentSparseMap> r = readContentSparseMap(fits.source(), 1024);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->map.size(), 255u);
  EXPECT_EQ(r->blocks, 2);

  // One more cannot be real, and fails before any further block is read.
  struct Case {
    std::string count;
    int64_t stored;
  };
  // 256 fragments would need 1024 bytes and leave no room for the count line. The second count is
  // 2^62 - 1; times four it overflows a signed 64-bit number, so the bound must not depend on that
  // product.
  const Case cases[] = {
      {"256", 1024},
      {"4611686018427387903", kMax},
  };
  for (const Case& c : cases) {
    // Only one block is on offer, so asking for another would give the EOF text in place of the
    // invalid one.
    Content content(blocks(c.count + "\n"));
    r = readContentSparseMap(content.source(), c.stored);
    ASSERT_FALSE(r.has_value()) << c.count;
    EXPECT_EQ(r.error().text(), kInvalid) << c.count;
    EXPECT_EQ(content.blocks, 1) << c.count;
  }
}

TEST(ContentSparseMap, SourceFailuresPassOn) {
  struct Case {
    const char* what;
    std::string content;
  };
  // In the last case the two lines after the count are followed by NUL padding with no newline.
  // The padding does not end the map: the next line is still open at the block's end, so another
  // block is asked for.
  const Case cases[] = {
      {"no first block", ""},
      {"first block cut short", "1\n0\n"},
      {"no block for a cut line", "1\n" + std::string(508, '0') + "55"},
      {"no block for the next line", blocks("3\n0\n1\n")},
  };
  for (const Case& c : cases) {
    Content content(c.content);
    // The stored size claims far more than the input holds.
    Result<ContentSparseMap> r = readContentSparseMap(content.source(), 1 << 20);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), kEof) << c.what;
  }
}

// What an expander made of `stored`: each step as "h N" or "d N", and the
// expanded bytes. Reads at most `readLimit` stored bytes per data step, so a
// caller's short reads are exercised too.
struct Expansion {
  std::vector<std::string> steps;
  std::string content;
  bool storedRanOut = false;
};

Expansion expand(SparseExpander& x, const std::string& stored, int64_t bufSize,
                 int64_t readLimit = kMax) {
  Expansion out;
  size_t pos = 0;
  // Bounds the loop, so an expander that never reaches its end fails the test instead of hanging
  // it.
  for (int guard = 0; guard < 100000; ++guard) {
    SparseExpander::Step s = x.next(bufSize);
    if (s.kind == SparseExpander::Step::kEnd) return out;
    if (s.kind == SparseExpander::Step::kHole) {
      // A step of size 0 would make no progress.
      EXPECT_GT(s.size, 0);
      out.steps.push_back("h " + std::to_string(s.size));
      out.content.append(static_cast<size_t>(s.size), '\0');
      // A hole is not reported through consumed: next has already moved the position past it.
      continue;
    }
    EXPECT_GT(s.size, 0);
    // The buffer size limits data steps only; a hole may be larger, since nothing is read for it.
    EXPECT_LE(s.size, bufSize);
    // The least of what was offered, what one read may take and what is still stored.
    size_t n = std::min(
        {static_cast<size_t>(s.size), static_cast<size_t>(readLimit), stored.size() - pos});
    if (n == 0) {
      // The reader turns this into "unexpected EOF".
      out.storedRanOut = true;
      return out;
    }
    out.steps.push_back("d " + std::to_string(n));
    out.content.append(stored, pos, n);
    pos += n;
    // Without this, next would offer the same bytes again.
    x.consumed(static_cast<int64_t>(n));
  }
  ADD_FAILURE() << "expansion did not end";
  return out;
}

std::string stretch(char c, size_t n) { return std::string(n, c); }

TEST(SparseExpander, Example) {
  std::string stored = stretch('a', 512) + stretch('b', 512);
  SparseExpander x({{0, 512}, {4096, 512}}, 8192);
  Expansion e = expand(x, stored, 4096);
  // The holes run from 512 to 4096 and from 4608 to 8192, 3584 bytes each.
  EXPECT_EQ(e.steps, (std::vector<std::string>{"d 512", "h 3584", "d 512", "h 3584"}));
  EXPECT_EQ(e.content,
            stretch('a', 512) + stretch('\0', 3584) + stretch('b', 512) + stretch('\0', 3584));
  EXPECT_EQ(x.position(), 8192);
  EXPECT_EQ(x.next(4096).kind, SparseExpander::Step::kEnd);  // and stays there
}

TEST(SparseExpander, SmallBuffersAndShortReads) {
  std::string stored = stretch('a', 512) + stretch('b', 512);
  std::string want =
      stretch('a', 512) + stretch('\0', 3584) + stretch('b', 512) + stretch('\0', 3584);

  SparseExpander small({{0, 512}, {4096, 512}}, 8192);
  Expansion e = expand(small, stored, 200);
  // 512 comes as 200 + 200 + 112, while the hole of 3584 stays whole despite the buffer of 200.
  EXPECT_EQ(e.steps, (std::vector<std::string>{"d 200", "d 200", "d 112", "h 3584", "d 200",
                                               "d 200", "d 112", "h 3584"}));
  EXPECT_EQ(e.content, want);

  // Reading less than offered leaves the rest of the fragment for later.
  SparseExpander shortReads({{0, 512}, {4096, 512}}, 8192);
  e = expand(shortReads, stored, 4096, 300);
  EXPECT_EQ(e.steps,
            (std::vector<std::string>{"d 300", "d 212", "h 3584", "d 300", "d 212", "h 3584"}));
  EXPECT_EQ(e.content, want);
}

TEST(SparseExpander, StepRepeatsUntilConsumed) {
  SparseExpander x({{10, 5}}, 20);
  EXPECT_EQ(x.next(64).kind, SparseExpander::Step::kHole);
  SparseExpander::Step a = x.next(64);
  SparseExpander::Step b = x.next(64);
  EXPECT_EQ(a.kind, SparseExpander::Step::kData);
  EXPECT_EQ(b.kind, SparseExpander::Step::kData);
  EXPECT_EQ(a.size, 5);
  EXPECT_EQ(b.size, 5);
  // The hole moved the position to 10 at once; the data step, asked for twice but not consumed,
  // moved nothing.
  EXPECT_EQ(x.position(), 10);
}

TEST(SparseExpander, Shapes) {
  struct Case {
    const char* what;
    SparseMap map;
    int64_t size;
    std::string stored;
    std::vector<std::string> steps;
    std::string content;
  };
  // The map wins over the expanded size: {4, 6} runs to 10 although the size is 6, and no hole
  // follows. With {9, 0} the gap from 5 to 12 comes as two holes, 5 to 9 and 9 to 12, so callers
  // must expect holes in a row. The empty fragments at 0 and 5 have no gap before them and give no
  // step at all.
  const Case cases[] = {
      {"no fragments: one hole of the whole size",
       {},
       10000,
       "",
       {"h 10000"},
       stretch('\0', 10000)},
      {"no fragments, empty", {}, 0, "", {}, ""},
      {"data to the end", {{0, 3}, {5, 2}}, 7, "abcde", {"d 3", "h 2", "d 2"}, "abc\0\0de"s},
      {"fragment past the expanded size is delivered whole",
       {{0, 2}, {4, 6}},
       6,
       "abcdefgh",
       {"d 2", "h 2", "d 6"},
       "ab\0\0cdefgh"s},
      {"fragment starting past the expanded size",
       {{8, 2}},
       5,
       "ab",
       {"h 8", "d 2"},
       "\0\0\0\0\0\0\0\0ab"s},
      // An empty fragment still ends the hole before it.
      {"empty fragments deliver no data",
       {{0, 0}, {3, 2}, {5, 0}, {9, 0}},
       12,
       "ab",
       {"h 3", "d 2", "h 4", "h 3"},
       "\0\0\0ab\0\0\0\0\0\0\0"s},
      {"adjacent fragments", {{0, 2}, {2, 2}}, 4, "abcd", {"d 2", "d 2"}, "abcd"},
  };
  for (const Case& c : cases) {
    SparseExpander x(c.map, c.size);
    Expansion e = expand(x, c.stored, 4096);
    EXPECT_EQ(e.steps, c.steps) << c.what;
    // Each case stores just what its map asks for, so running out would mean the expander wanted
    // too much.
    EXPECT_FALSE(e.storedRanOut) << c.what;
    EXPECT_EQ(e.content, c.content) << c.what;
  }
}

// A hole comes in one step however large, and needs no buffer: the reader
// hands it on without filling memory.
TEST(SparseExpander, HugeHolesInOneStep) {
  // The braces make the shifts 64-bit; 5 << 30 does not fit in a 32-bit int.
  SparseExpander x({{int64_t{5} << 30, 1}}, int64_t{4} << 40);
  SparseExpander::Step s = x.next(4096);
  EXPECT_EQ(s.kind, SparseExpander::Step::kHole);
  EXPECT_EQ(s.size, int64_t{5} << 30);
  s = x.next(4096);
  EXPECT_EQ(s.kind, SparseExpander::Step::kData);
  EXPECT_EQ(s.size, 1);
  x.consumed(1);
  s = x.next(4096);
  EXPECT_EQ(s.kind, SparseExpander::Step::kHole);
  // The last hole starts after the single data byte, hence the - 1.
  EXPECT_EQ(s.size, (int64_t{4} << 40) - (int64_t{5} << 30) - 1);
  EXPECT_EQ(x.next(4096).kind, SparseExpander::Step::kEnd);
  EXPECT_EQ(x.position(), int64_t{4} << 40);
}

TEST(SparseExpander, StoredContentEndingEarlyIsNotTheEnd) {
  // The map promises 512 bytes at 4096 but only 100 are stored: the expander
  // keeps asking for data instead of ending the content.
  SparseExpander x({{0, 50}, {4096, 512}}, 8192);
  Expansion e = expand(x, stretch('a', 100), 4096);
  // Of the 100 stored bytes the first fragment takes 50, the hole spans 50 to 4096, and the second
  // fragment gets the other 50 of its 512.
  EXPECT_EQ(e.steps, (std::vector<std::string>{"d 50", "h 4046", "d 50"}));
  EXPECT_TRUE(e.storedRanOut);
  // The position stops at 4096 + 50 = 4146, which lets a reader tell a cut-off content from a
  // finished one.
  EXPECT_LT(x.position(), 8192);
}

}  // namespace
}  // namespace cairn
