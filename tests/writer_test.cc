#include "archive/writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "memory_stream.h"
#include "testutil.h"

namespace cairn {
namespace {

using namespace std::string_literals;

// The bytes of `width` bytes at `offset` of `out`.
std::string fieldAt(const std::string& out, size_t offset, size_t width) {
  return out.substr(offset, width);
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

// Magic and version of a ustar block: "ustar", a NUL, "00".
const std::string kUstar = std::string("ustar\0", 6) + "00";

EntryHeader fileHeader(int64_t size) {
  EntryHeader h;
  h.name = "f";
  h.mode = 0100644;
  h.size = size;
  h.typeflag = kTypeRegular;
  return h;
}

TEST(ArchiveWriter, DirectoryMemberBytes) {
  EntryHeader h;
  h.name = "data";
  h.mode = 040755;
  h.uid = 1000;
  h.gid = 1000;
  h.size = 0;
  h.mtime = TimePoint{1400000000, 0};
  h.typeflag = kTypeDirectory;

  StringOutputStream out;
  ArchiveWriter w(out);
  ASSERT_TRUE(w.beginMember(h).ok());
  ASSERT_TRUE(w.finishArchive().ok());

  ASSERT_EQ(out.out.size(), 1536u);
  EXPECT_EQ(out.requests, (std::vector<size_t>{512, 512, 512}));

  struct Field {
    const char* name;
    size_t offset;
    std::string bytes;
  };
  // Together these cover the whole block, in order.
  const Field fields[] = {
      {"name", 0, "data" + zeros(96)}, {"mode", 100, "0040755\0"s},
      {"uid", 108, "0001750\0"s},      {"gid", 116, "0001750\0"s},
      {"size", 124, "00000000000\0"s}, {"mtime", 136, "12334447000\0"s},
      {"chksum", 148, "010131\0 "s},   {"typeflag", 156, "5"},
      {"linkname", 157, zeros(100)},   {"magic+version", 257, kUstar},
      {"uname", 265, zeros(32)},       {"gname", 297, zeros(32)},
      {"devmajor", 329, "0000000\0"s}, {"devminor", 337, "0000000\0"s},
      {"prefix", 345, zeros(155)},     {"tail", 500, zeros(12)},
  };
  size_t next = 0;
  for (const Field& f : fields) {
    ASSERT_EQ(f.offset, next) << f.name;
    EXPECT_EQ(fieldAt(out.out, f.offset, f.bytes.size()), f.bytes) << f.name;
    next = f.offset + f.bytes.size();
  }
  ASSERT_EQ(next, 512u);

  // The stored checksum agrees with the block: its own field as spaces.
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    sum += static_cast<unsigned char>((i >= 148 && i < 156) ? ' ' : out.out[i]);
  }
  EXPECT_EQ(sum, 4185u);
  EXPECT_EQ(out.out.substr(512), zeros(1024));
}

TEST(ArchiveWriter, ContentPaddedToBlock) {
  struct Case {
    int64_t size;
    size_t padding;
  };
  for (const Case& c :
       {Case{5, 507}, Case{512, 0}, Case{513, 511}, Case{1, 511}, Case{1024, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.size);
    StringOutputStream out;
    ArchiveWriter w(out);
    std::string content(static_cast<size_t>(c.size), 'x');
    ASSERT_TRUE(w.beginMember(fileHeader(c.size)).ok());
    ArchiveWriter::WriteResult r = w.writeContent(asBytes(content));
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.written, content.size());
    ASSERT_TRUE(w.finishArchive().ok());

    // Header, content, padding as one request, then the two marker blocks.
    std::vector<size_t> want{512};
    if (c.size > 0) want.push_back(content.size());
    if (c.padding > 0) want.push_back(c.padding);
    want.insert(want.end(), {512, 512});
    EXPECT_EQ(out.requests, want);
    ASSERT_EQ(out.out.size(), 512 + content.size() + c.padding + 1024);
    EXPECT_EQ(out.out.substr(512, content.size()), content);
    EXPECT_EQ(out.out.substr(512 + content.size()), zeros(c.padding + 1024));
  }
}

TEST(ArchiveWriter, ContentInCallersPiecesPaddingWithNextMember) {
  StringOutputStream out;
  ArchiveWriter w(out);
  ASSERT_TRUE(w.beginMember(fileHeader(10)).ok());
  EXPECT_TRUE(w.writeContent(asBytes("abc")).error.ok());
  EXPECT_TRUE(w.writeContent(asBytes("")).error.ok());
  EXPECT_TRUE(w.writeContent(asBytes("defghij")).error.ok());
  // The padding is owed until the member ends.
  EXPECT_EQ(out.requests, (std::vector<size_t>{512, 3, 7}));

  ASSERT_TRUE(w.beginMember(fileHeader(0)).ok());
  EXPECT_EQ(out.requests, (std::vector<size_t>{512, 3, 7, 502, 512}));
  EXPECT_EQ(out.out.substr(512, 10), "abcdefghij");
  ASSERT_TRUE(w.finishArchive().ok());
  EXPECT_EQ(out.out.size(), 512 + 512 + 512 + 1024u);
}

TEST(ArchiveWriter, StringFieldsFilledToWidthHaveNoNul) {
  struct Case {
    const char* field;
    size_t offset;
    size_t width;
    void (*set)(EntryHeader&, const std::string&);
  };
  const Case cases[] = {
      {"name", 0, 100, [](EntryHeader& h, const std::string& v) { h.name = v; }},
      {"linkname", 157, 100, [](EntryHeader& h, const std::string& v) { h.linkname = v; }},
      {"uname", 265, 32, [](EntryHeader& h, const std::string& v) { h.uname = v; }},
      {"gname", 297, 32, [](EntryHeader& h, const std::string& v) { h.gname = v; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    for (size_t len : {c.width, c.width - 1}) {
      StringOutputStream out;
      ArchiveWriter w(out);
      EntryHeader h = fileHeader(0);
      std::string value(len, 'n');
      value.front() = 'a';
      c.set(h, value);
      ASSERT_TRUE(w.beginMember(h).ok());
      ASSERT_EQ(out.out.size(), 512u);
      EXPECT_EQ(fieldAt(out.out, c.offset, c.width), value + zeros(c.width - len));
    }
  }
  // A full 100-byte name runs straight into the mode digits.
  StringOutputStream out;
  ArchiveWriter w(out);
  EntryHeader h = fileHeader(0);
  h.name = std::string(100, 'n');
  ASSERT_TRUE(w.beginMember(h).ok());
  EXPECT_EQ(fieldAt(out.out, 0, 108), std::string(100, 'n') + "0100644\0"s);
}

TEST(ArchiveWriter, NumbersAtTheLargestOctalValue) {
  struct Case {
    const char* field;
    size_t offset;
    std::string bytes;
    void (*set)(EntryHeader&);
  };
  const Case cases[] = {
      {"uid", 108, "7777777\0"s, [](EntryHeader& h) { h.uid = 2097151; }},
      {"gid", 116, "7777777\0"s, [](EntryHeader& h) { h.gid = 2097151; }},
      {"devmajor", 329, "7777777\0"s, [](EntryHeader& h) { h.devmajor = 2097151; }},
      {"devminor", 337, "7777777\0"s, [](EntryHeader& h) { h.devminor = 2097151; }},
      {"size", 124, "77777777777\0"s, [](EntryHeader& h) { h.size = 8589934591; }},
      {"mode 8 digits", 100, "77777777", [](EntryHeader& h) { h.mode = 077777777; }},
      {"mode 7 digits", 100, "7777777\0"s, [](EntryHeader& h) { h.mode = 07777777; }},
      {"mode 0", 100, "0000000\0"s, [](EntryHeader& h) { h.mode = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    StringOutputStream out;
    ArchiveWriter w(out);
    EntryHeader h = fileHeader(0);
    c.set(h);
    ASSERT_TRUE(w.beginMember(h).ok());
    ASSERT_EQ(out.out.size(), 512u);
    EXPECT_EQ(fieldAt(out.out, c.offset, c.bytes.size()), c.bytes);
    // Octal only: the ustar magic, not the one that marks base-256.
    EXPECT_EQ(fieldAt(out.out, 257, 8), kUstar);
  }
}

TEST(ArchiveWriter, ModeTooLongIsRecordedAndWritesNothing) {
  StringOutputStream out;
  CountingOutputStream counted(out);
  ArchiveWriter w(counted);
  ASSERT_TRUE(w.beginMember(fileHeader(5)).ok());
  ASSERT_TRUE(w.writeContent(asBytes("12345")).error.ok());

  EntryHeader bad = fileHeader(0);
  bad.mode = 0100000000;
  Error e = w.beginMember(bad);
  EXPECT_EQ(e.text(), "archive: header field too long");
  // The previous member is ended (its padding), the bad header is not written.
  EXPECT_EQ(out.requests, (std::vector<size_t>{512, 5, 507}));
  int calls = counted.calls;

  EXPECT_EQ(w.beginMember(fileHeader(0)).text(), "archive: header field too long");
  EXPECT_EQ(w.finishArchive().text(), "archive: header field too long");
  EXPECT_EQ(counted.calls, calls);
  EXPECT_EQ(out.out.size(), 1024u);
}

TEST(ArchiveWriter, ModificationTimeClamped) {
  struct Case {
    TimePoint mtime;
    std::string bytes;
  };
  const Case cases[] = {
      {{-1, 0}, "00000000000\0"s},
      {{-1, 999999999}, "00000000000\0"s},
      {{0, 0}, "00000000000\0"s},
      {{1400000000, 999999999}, "12334447000\0"s},  // rounded down
      {{8589934591, 0}, "77777777777\0"s},
      {{8589934591, 1}, "00000000000\0"s},
      {{8589934591, 500000000}, "00000000000\0"s},
      {{8589934592, 0}, "00000000000\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mtime.sec << "s " << c.mtime.nsec << "ns");
    StringOutputStream out;
    ArchiveWriter w(out);
    EntryHeader h = fileHeader(0);
    h.mtime = c.mtime;
    ASSERT_TRUE(w.beginMember(h).ok());
    ASSERT_EQ(out.out.size(), 512u);
    EXPECT_EQ(fieldAt(out.out, 136, 12), c.bytes);
  }
}

TEST(ArchiveWriter, WriteTooLongCutsAndIsNotRecorded) {
  StringOutputStream out;
  ArchiveWriter w(out);
  ASSERT_TRUE(w.beginMember(fileHeader(8)).ok());
  ArchiveWriter::WriteResult r = w.writeContent(asBytes("0123456789"));
  EXPECT_EQ(r.written, 8u);
  EXPECT_EQ(r.error.text(), "archive: write too long");
  EXPECT_EQ(out.out.substr(512), "01234567");

  // Nothing is owed now, so any more content is cut entirely.
  r = w.writeContent(asBytes("x"));
  EXPECT_EQ(r.written, 0u);
  EXPECT_EQ(r.error.text(), "archive: write too long");

  ASSERT_TRUE(w.beginMember(fileHeader(0)).ok());
  EXPECT_EQ(out.requests, (std::vector<size_t>{512, 8, 504, 512}));
  EXPECT_EQ(out.out.substr(520, 504), zeros(504));
  EXPECT_TRUE(w.finishArchive().ok());
  EXPECT_EQ(out.out.size(), 2560u);
}

TEST(ArchiveWriter, MissedContentIsRecorded) {
  StringOutputStream out;
  CountingOutputStream counted(out);
  ArchiveWriter w(counted);
  ASSERT_TRUE(w.beginMember(fileHeader(8)).ok());
  ASSERT_TRUE(w.writeContent(asBytes("abc")).error.ok());
  int calls = counted.calls;

  EXPECT_EQ(w.beginMember(fileHeader(0)).text(), "archive: missed writing 5 bytes");
  EXPECT_EQ(w.beginMember(fileHeader(0)).text(), "archive: missed writing 5 bytes");
  EXPECT_EQ(w.finishArchive().text(), "archive: missed writing 5 bytes");
  // No padding, no header, no end marker.
  EXPECT_EQ(counted.calls, calls);
  EXPECT_EQ(out.out.size(), 515u);
}

TEST(ArchiveWriter, FinishWithMissedContentWritesNoMarker) {
  StringOutputStream out;
  ArchiveWriter w(out);
  ASSERT_TRUE(w.beginMember(fileHeader(8)).ok());
  ASSERT_TRUE(w.writeContent(asBytes("abc")).error.ok());
  EXPECT_EQ(w.finishArchive().text(), "archive: missed writing 5 bytes");
  EXPECT_EQ(w.finishArchive().text(), "archive: missed writing 5 bytes");
  EXPECT_EQ(out.requests, (std::vector<size_t>{512, 3}));
}

TEST(ArchiveWriter, FinishTwiceWritesMarkerOnce) {
  StringOutputStream out;
  ArchiveWriter w(out);
  ASSERT_TRUE(w.beginMember(fileHeader(3)).ok());
  ASSERT_TRUE(w.writeContent(asBytes("abc")).error.ok());
  EXPECT_TRUE(w.finishArchive().ok());
  EXPECT_TRUE(w.finishArchive().ok());
  EXPECT_EQ(out.requests, (std::vector<size_t>{512, 3, 509, 512, 512}));
  EXPECT_EQ(out.out.size(), 2048u);
}

TEST(ArchiveWriter, EmptyArchiveIsTheMarkerAlone) {
  StringOutputStream out;
  ArchiveWriter w(out);
  EXPECT_TRUE(out.out.empty());  // construction writes nothing
  ASSERT_TRUE(w.finishArchive().ok());
  EXPECT_EQ(out.requests, (std::vector<size_t>{512, 512}));
  EXPECT_EQ(out.out, zeros(1024));
}

TEST(ArchiveWriter, CallsAfterFinish) {
  StringOutputStream out;
  CountingOutputStream counted(out);
  ArchiveWriter w(counted);
  ASSERT_TRUE(w.finishArchive().ok());
  int calls = counted.calls;

  EXPECT_EQ(w.beginMember(fileHeader(0)).text(), "archive: write after close");
  ArchiveWriter::WriteResult r = w.writeContent(asBytes("abc"));
  EXPECT_EQ(r.written, 0u);
  EXPECT_EQ(r.error.text(), "archive: write too long");
  // Neither is recorded: finishing again still reports success.
  EXPECT_TRUE(w.finishArchive().ok());
  EXPECT_EQ(w.beginMember(fileHeader(0)).text(), "archive: write after close");
  EXPECT_EQ(counted.calls, calls);
  EXPECT_EQ(out.out.size(), 1024u);
}

TEST(ArchiveWriter, OutputFailureIsRecorded) {
  // One member of 5 bytes, then an empty one, then the end: 2560 bytes. The
  // output runs out of room at `limit`, inside the step `failingStep`.
  enum Step { kBeginA, kContentA, kBeginB, kFinish };
  struct Case {
    size_t limit;
    Step failingStep;
  };
  const Case cases[] = {
      {0, kBeginA},      // header of A
      {100, kBeginA},    // header of A
      {515, kContentA},  // A's content
      {600, kBeginB},    // A's padding
      {1100, kBeginB},   // header of B
      {1600, kFinish},   // first marker block
      {2100, kFinish},   // second marker block
  };
  const std::string noSpace = "write mem: no space left on device";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    StringOutputStream out(c.limit);
    CountingOutputStream counted(out);
    ArchiveWriter w(counted);
    Error e = w.beginMember(fileHeader(5));
    if (c.failingStep == kBeginA) {
      EXPECT_EQ(e.text(), noSpace);
    } else {
      ASSERT_TRUE(e.ok());
      ArchiveWriter::WriteResult r = w.writeContent(asBytes("12345"));
      if (c.failingStep == kContentA) {
        EXPECT_EQ(r.error.text(), noSpace);
      } else {
        ASSERT_TRUE(r.error.ok());
        e = w.beginMember(fileHeader(0));
        if (c.failingStep == kBeginB) {
          EXPECT_EQ(e.text(), noSpace);
        } else {
          ASSERT_TRUE(e.ok());
          EXPECT_EQ(w.finishArchive().text(), noSpace);
        }
      }
    }
    EXPECT_EQ(out.out.size(), c.limit);
    int calls = counted.calls;
    // Every later call returns the recorded failure and writes nothing.
    if (c.failingStep != kFinish) {
      EXPECT_EQ(w.beginMember(fileHeader(0)).text(), noSpace);
    }
    EXPECT_EQ(w.finishArchive().text(), noSpace);
    EXPECT_EQ(w.finishArchive().text(), noSpace);
    EXPECT_EQ(counted.calls, calls);
  }
}

// ---- Long names, extended headers and base-256 numbers --------------------

constexpr int kPid = 4242;

// Magic and version of a block written after a base-256 number.
const std::string kGnu = "ustar  \0"s;

using RecordMap = std::map<std::string, std::string>;

std::string blockAt(const std::string& out, size_t i) { return out.substr(i * 512, 512); }

size_t roundUp(size_t n) { return (n + 511) / 512 * 512; }

// width-1 zero-padded octal digits and a NUL.
std::string octalField(unsigned long long v, size_t width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
  return std::string(buf) + '\0';
}

// The checksum is recomputed here from the block's bytes, its own field
// counted as spaces, and must be stored as six digits, a NUL and a space.
void expectChecksumRight(const std::string& block) {
  ASSERT_EQ(block.size(), 512u);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    sum += static_cast<unsigned char>((i >= 148 && i < 156) ? ' ' : block[i]);
  }
  std::string digits = octalField(sum, 7);
  EXPECT_EQ(block.substr(148, 8), digits.substr(0, 6) + "\0 "s) << "sum " << sum;
}

// Parses a pax body into its records; every record must hold its own length
// and end in a newline, and no keyword may repeat.
RecordMap parseRecords(const std::string& body) {
  RecordMap records;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t space = body.find(' ', pos);
    if (space == std::string::npos) {
      ADD_FAILURE() << "record without a length at " << pos;
      break;
    }
    size_t len = std::stoul(body.substr(pos, space - pos));
    if (len < space - pos + 3 || pos + len > body.size()) {
      ADD_FAILURE() << "record length " << len << " out of range at " << pos;
      break;
    }
    std::string rec = body.substr(pos, len);
    EXPECT_EQ(rec.back(), '\n') << "at " << pos;
    std::string kv = rec.substr(space - pos + 1, len - (space - pos + 1) - 1);
    size_t eq = kv.find('=');
    EXPECT_NE(eq, std::string::npos) << kv;
    std::string key = kv.substr(0, eq);
    EXPECT_EQ(records.count(key), 0u) << "repeated keyword " << key;
    records[key] = kv.substr(eq + 1);
    pos += len;
  }
  return records;
}

// What beginMember wrote for one member: an optional extended header member,
// then the member's own header block.
struct Written {
  bool hasExt = false;
  std::string extBlock;
  std::string body;
  RecordMap records;
  std::string member;
};

Written takeApart(const std::string& out) {
  Written w;
  if (out.size() == 512) {
    w.member = out;
    return w;
  }
  w.hasExt = true;
  w.extBlock = blockAt(out, 0);
  EXPECT_EQ(w.extBlock[156], 'x');
  size_t size = std::stoull(w.extBlock.substr(124, 11), nullptr, 8);
  EXPECT_EQ(out.size(), 512 + roundUp(size) + 512);
  w.body = out.substr(512, size);
  EXPECT_EQ(out.substr(512 + size, roundUp(size) - size), zeros(roundUp(size) - size))
      << "padding after the extended header";
  w.records = parseRecords(w.body);
  w.member = out.substr(out.size() - 512);
  return w;
}

// Everything beginMember writes for `h` as the first member of a writer
// whose process id is 4242.
std::string beginOnly(const EntryHeader& h) {
  StringOutputStream out;
  ArchiveWriter w(out, kPid);
  Error e = w.beginMember(h);
  EXPECT_TRUE(e.ok()) << e.text();
  return out.out;
}

TEST(ArchiveWriterLongNames, SplitOrPathRecord) {
  const std::string p155(155, 'p'), p156(156, 'p'), r99(99, 'r'), r100(100, 'r');
  std::string slashes;
  for (int i = 0; i < 150; ++i) slashes += "d/";
  struct Case {
    const char* what;
    std::string name;
    bool record;  // else split into prefix and name field
    // The prefix and name fields: the split, or beside a record the name
    // that readers ignoring it get.
    std::string prefix;
    std::string field;
  };
  const Case cases[] = {
      {"100 bytes fill the name field", std::string(100, 'n'), false, "", std::string(100, 'n')},
      {"101: a, /, 99", "a/" + r99, false, "a", r99},
      {"157: 155-byte prefix", p155 + "/x", false, p155, "x"},
      {"158: the / lies past the first 156 bytes", p156 + "/x", true, "", "x"},
      {"256: 155, /, 100", p155 + "/" + r100, false, p155, r100},
      {"257: 156, /, 100", p156 + "/" + r100, true, "", r100},
      {"the last / within 156 bytes", "a/" + std::string(150, 'b') + "/" + std::string(10, 'c'),
       false, "a/" + std::string(150, 'b'), std::string(10, 'c')},
      {"a / after the range does not count", "a/" + std::string(160, 'b') + "/c", true, "", "c"},
      {"rest of 101 bytes", "a/" + std::string(101, 'b'), true, "", std::string(100, 'b')},
      {"150 bytes, only / first", "/" + std::string(149, 'b'), true, "", std::string(100, 'b')},
      {"101 bytes, only / first", "/" + std::string(100, 'b'), true, "", std::string(100, 'b')},
      {"104: dir, /, 99, /", "dir/" + r99 + "/", false, "dir", r99 + "/"},
      {"156 bytes ending in /", std::string(55, 'p') + "/" + r99 + "/", false, std::string(55, 'p'),
       r99 + "/"},
      {"trailing / is no place to split", std::string(100, 'd') + "/", true, "",
       std::string(99, 'd') + "/"},
      {"300 bytes of d/: its last 256 split", slashes, true, slashes.substr(44, 155),
       slashes.substr(200)},
      {"4000 bytes", "top/" + std::string(3996, 'x'), true, "", std::string(100, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryHeader h = fileHeader(0);
    h.name = c.name;
    Written got = takeApart(beginOnly(h));
    ASSERT_EQ(got.hasExt, c.record);
    if (c.record) {
      EXPECT_EQ(got.records, (RecordMap{{"path", c.name}}));
      expectChecksumRight(got.extBlock);
      EXPECT_EQ(fieldAt(got.extBlock, 257, 8), kUstar);
      // What the fields show is the end of the name.
      std::string shown = c.prefix.empty() ? c.field : c.prefix + "/" + c.field;
      EXPECT_TRUE(c.name.ends_with(shown)) << shown;
    }
    EXPECT_EQ(fieldAt(got.member, 0, 100), c.field + zeros(100 - c.field.size()));
    EXPECT_EQ(fieldAt(got.member, 345, 155), c.prefix + zeros(155 - c.prefix.size()));
    EXPECT_EQ(fieldAt(got.member, 257, 8), kUstar);
    expectChecksumRight(got.member);
  }
}

TEST(ArchiveWriterLongNames, HeaderNameForARecordedValue) {
  std::string accents;
  for (int i = 0; i < 60; ++i) accents += "\xc3\xa9";
  std::string d300;
  for (int i = 0; i < 150; ++i) d300 += "d/";
  const std::string up = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "../";
    return s;
  }();
  struct Case {
    const char* what;
    std::string value;
    bool splitOk;
    std::string prefix;
    std::string name;
  };
  const Case cases[] = {
      {"fits", "caf\xc3\xa9", true, "", "caf\xc3\xa9"},
      {"not UTF-8, raw", "\xff\xfe/x", false, "", "\xff\xfe/x"},
      {"100 bytes", std::string(100, 'n'), false, "", std::string(100, 'n')},
      {"splits", "\xff/" + std::string(120, 'r') + "/f", true, "\xff/" + std::string(120, 'r'),
       "f"},
      {"no split: the last elements", "a/" + std::string(120, 'b') + "/c/" + std::string(97, 'f'),
       false, "", "c/" + std::string(97, 'f')},
      {"over 256: the longest suffix that splits", d300, true, d300.substr(44, 155),
       d300.substr(200)},
      {"over 256, no split", d300, false, "", d300.substr(200)},
      {"a directory keeps its /", std::string(200, 'x') + "/" + std::string(50, 'y') + "/", false,
       "", std::string(50, 'y') + "/"},
      {"a long last element: its last bytes", "a/" + std::string(150, 'b'), true, "",
       std::string(100, 'b')},
      {"a long directory: its last bytes and its /", "a/" + std::string(150, 'b') + "/", false, "",
       std::string(99, 'b') + "/"},
      {"not from inside a UTF-8 sequence", "a/" + accents + "x", false, "",
       accents.substr(22) + "x"},  // 99 bytes
      {"not absolute after //", std::string(120, 'p') + "//f", false, "", "f"},
      {"link target of ../ and a long element", up + std::string(200, 'z'), false, "",
       std::string(100, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderName got = headerNameFor(c.value, c.splitOk);
    EXPECT_EQ(got.prefix, c.prefix);
    EXPECT_EQ(got.name, c.name);
    EXPECT_LE(got.name.size(), 100u);
    EXPECT_LE(got.prefix.size(), 155u);
  }
}

TEST(ArchiveWriterLongNames, VariedHeaderNames) {
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += "\xc3\xa9";
  const std::string t99(99, 't'), p155(155, 'p'), mark = "~0000beef";
  struct Case {
    const char* what;
    std::string prefix, name;  // as headerNameFor gave them
    bool splitOk;
    std::string wantPrefix, wantName;
  };
  const Case cases[] = {
      {"the extension stays last", "", "x/report.pdf", false, "", "x/report" + mark + ".pdf"},
      {"no extension", "", "x/file", false, "", "x/file" + mark},
      {"a leading dot is no extension", "", ".bashrc", false, "", ".bashrc" + mark},
      {"a directory keeps its /", "", "dir/sub/", false, "", "dir/sub" + mark + "/"},
      {"split", t99, "file.txt", true, t99, "file" + mark + ".txt"},
      {"a full name field: the element gives up its first bytes", "", "c/" + std::string(98, 'f'),
       false, "", "c/" + std::string(89, 'f') + mark},
      {"a long last element", "", std::string(100, 'p'), false, "", std::string(91, 'p') + mark},
      {"not from inside a UTF-8 sequence", "", accents, false, "", accents.substr(10) + mark},
      {"an extension with no room beside the mark", "", "s." + std::string(95, 'e'), false, "",
       std::string(91, 'e') + mark},
      {"no room for all its directories: the nearest that leave it", "",
       std::string(92, 'x') + "/y/f", false, "", "y/f" + mark},
      {"nor from a /", "", std::string(90, 'x') + "//y/f", false, "", "y/f" + mark},
      {"the prefix full: the element gives up bytes", p155, std::string(95, 'n'), true, p155,
       std::string(91, 'n') + mark},
      {"the split moves to a later /", "a/" + std::string(60, 'b'),
       std::string(50, 'c') + "/" + std::string(45, 'd'), true,
       "a/" + std::string(60, 'b') + "/" + std::string(50, 'c'), std::string(45, 'd') + mark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderName got = variedHeaderName({c.prefix, c.name}, 0xbeef, c.splitOk);
    EXPECT_EQ(got.prefix, c.wantPrefix);
    EXPECT_EQ(got.name, c.wantName);
    EXPECT_LE(got.name.size(), 100u);
    EXPECT_LE(got.prefix.size(), 155u);
    HeaderName next = variedHeaderName({c.prefix, c.name}, 0xbef0, c.splitOk);
    EXPECT_NE(next.prefix + "/" + next.name, got.prefix + "/" + got.name);
  }
}

// Each member as a reader that ignores pax records sees it: the prefix and
// name fields, and the "path" record before it, if any.
struct Shown {
  HeaderName fields;
  std::string path;
  std::string name() const {
    return fields.prefix.empty() ? fields.name : fields.prefix + "/" + fields.name;
  }
};

std::vector<Shown> shownMembers(const std::string& out) {
  std::vector<Shown> members;
  std::string path;
  for (size_t at = 0; at + 512 <= out.size();) {
    const std::string block = blockAt(out, at / 512);
    if (block == zeros(512)) break;
    size_t size = std::stoull(block.substr(124, 11), nullptr, 8);
    auto field = [&](size_t offset, size_t width) {
      std::string f = block.substr(offset, width);
      return f.substr(0, f.find('\0'));
    };
    if (block[156] == 'x') {
      RecordMap records = parseRecords(out.substr(at + 512, size));
      path = records["path"];
    } else {
      members.push_back({{field(345, 155), field(0, 100)}, path});
      path.clear();
    }
    at += 512 + roundUp(size);
  }
  return members;
}

// Names shortened alike for readers that ignore pax records are made
// distinct: the first keeps its name, byte for byte, and later ones get a
// mark in their last element and stay in the same directory.
TEST(ArchiveWriterLongNames, FallbackNamesAreDistinct) {
  const std::string tail = "/" + std::string(99, 's') + "/" + std::string(99, 't') + "/file";
  std::vector<std::string> alike;
  for (char c : {'a', 'b', 'c', 'd'}) alike.push_back("src/" + std::string(200, c) + tail);
  const std::string far = std::string(300, 'x');
  struct Case {
    const char* what;
    bool gnu;  // an owner in base-256 first: the name field alone
    std::vector<std::string> names;
    std::vector<bool> varied;
  };
  const Case cases[] = {
      {"four long paths that end alike", false, alike, {false, true, true, true}},
      {"the same under the GNU magic", true, alike, {false, true, true, true}},
      {"a raw name, then a long one that ends in it",
       false,
       {"caf\xc3\xa9", far + "/caf\xc3\xa9", far + "/caf\xc3\xa9/"},
       {false, true, false}},
      {"shortened differently",
       false,
       {far + "/s/f", far + "/t/f", "src/" + far + "/s/f"},
       {false, false, true}},
      {"long last elements alike",
       true,
       {"a/" + std::string(150, 'z'), "b/" + std::string(150, 'z')},
       {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringOutputStream out;
    ArchiveWriter w(out, kPid);
    if (c.gnu) {
      EntryHeader owner = fileHeader(0);
      owner.uid = 3000000;
      ASSERT_TRUE(w.beginMember(owner).ok());
    }
    for (const std::string& name : c.names) {
      EntryHeader h = fileHeader(0);
      h.name = name;
      ASSERT_TRUE(w.beginMember(h).ok());
    }
    ASSERT_TRUE(w.finishArchive().ok());
    std::vector<Shown> shown = shownMembers(out.out);
    if (c.gnu) shown.erase(shown.begin());
    ASSERT_EQ(shown.size(), c.names.size());
    std::set<std::string> names;
    for (size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE(i);
      const Shown& m = shown[i];
      EXPECT_EQ(m.path, c.names[i]);
      EXPECT_TRUE(names.insert(m.name()).second) << m.name();
      HeaderName taken = headerNameFor(c.names[i], !c.gnu);
      if (!c.varied[i]) {
        EXPECT_EQ(m.fields.prefix, taken.prefix);
        EXPECT_EQ(m.fields.name, taken.name);
        continue;
      }
      EXPECT_TRUE(!c.gnu || m.fields.prefix.empty()) << m.fields.prefix;
      std::string was = Shown{taken, ""}.name();
      size_t dir = was.rfind('/', was.size() - 2);
      dir = dir == std::string::npos ? 0 : dir + 1;
      EXPECT_EQ(m.name().substr(0, dir), was.substr(0, dir)) << "the same directory";
      size_t mark = m.name().find('~', dir);
      ASSERT_NE(mark, std::string::npos) << m.name();
      EXPECT_EQ(m.name().substr(mark + 1, 8).find_first_not_of("0123456789abcdef"),
                std::string::npos)
          << m.name();
    }
  }
}

// A member's varied name comes from its own full name, whatever came
// before it, and a varied name is remembered like any other.
TEST(ArchiveWriterLongNames, VariedNamesDependOnTheMemberAlone) {
  const std::string tail = "/" + std::string(99, 's') + "/" + std::string(99, 't') + "/file";
  auto archive = [](const std::vector<std::string>& names) {
    StringOutputStream out;
    ArchiveWriter w(out, kPid);
    for (const std::string& name : names) {
      EntryHeader h = fileHeader(0);
      h.name = name;
      EXPECT_TRUE(w.beginMember(h).ok());
    }
    EXPECT_TRUE(w.finishArchive().ok());
    std::map<std::string, std::string> shown;
    for (const Shown& m : shownMembers(out.out)) shown[m.path] = m.name();
    return shown;
  };
  const std::string a = std::string(200, 'a') + tail, b = std::string(200, 'b') + tail,
                    c = std::string(200, 'c') + tail;
  std::map<std::string, std::string> forward = archive({a, b, c});
  std::map<std::string, std::string> backward = archive({c, b, a});
  EXPECT_EQ(forward[b], backward[b]);
  EXPECT_NE(forward[b], forward[a]);

  // A later name shortened to what b was varied to is varied in turn.
  const std::string late = std::string(300, 'z') + "/" + forward[b];
  std::map<std::string, std::string> all = archive({a, b, late});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[b], forward[b]);
  EXPECT_EQ(headerNameFor(late, true).prefix + "/" + headerNameFor(late, true).name, forward[b]);
  EXPECT_NE(all[late], forward[b]);
  EXPECT_NE(all[late], all[a]);
}

TEST(ArchiveWriterLongNames, ExtendedHeaderMemberLayout) {
  struct Case {
    const char* what;
    EntryHeader h;
    std::string extName;
    std::string mtimeField;
    std::string body;
    std::string memberName;  // the member's own name field, before its zeros
  };
  EntryHeader xattr = fileHeader(5);
  xattr.name = "srv/data/report";
  xattr.xattrs = {{"user.k", "v"}};
  xattr.mtime = {1400000000, 999999999};
  EntryHeader longName = fileHeader(5);
  longName.name = "top/" + std::string(3996, 'x');
  longName.mtime = {-5, 0};
  EntryHeader nonAscii = fileHeader(5);
  nonAscii.name = "caf\xc3\xa9";
  nonAscii.mtime = {8589934591, 0};
  EntryHeader late = nonAscii;
  late.mtime = {8589934591, 1};

  const Case cases[] = {
      {"attribute only", xattr, "srv/data/PaxHeaders.4242/report", "12334447000\0"s,
       "25 SCHILY.xattr.user.k=v\n", "srv/data/report"},
      {"4000-byte name, time before 1970", longName, "top/PaxHeaders.4242/" + std::string(80, 'x'),
       "00000000000\0"s, "4011 path=" + longName.name + "\n", std::string(100, 'x')},
      {"non-ASCII name, last octal second", nonAscii, "PaxHeaders.4242/caf", "77777777777\0"s,
       "14 path=caf\xc3\xa9\n", "caf\xc3\xa9"},
      {"non-ASCII name, past the last octal second", late, "PaxHeaders.4242/caf", "00000000000\0"s,
       "14 path=caf\xc3\xa9\n", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringOutputStream out;
    ArchiveWriter w(out, kPid);
    ASSERT_TRUE(w.beginMember(c.h).ok());
    ASSERT_TRUE(w.writeContent(asBytes("hello")).error.ok());
    ASSERT_TRUE(w.finishArchive().ok());

    size_t pad = roundUp(c.body.size()) - c.body.size();
    std::vector<size_t> want{512, c.body.size()};
    if (pad > 0) want.push_back(pad);
    want.insert(want.end(), {512, 5, 507, 512, 512});
    EXPECT_EQ(out.requests, want);
    ASSERT_EQ(out.out.size(), 512 + roundUp(c.body.size()) + 512 + 512 + 1024);

    const std::string ext = blockAt(out.out, 0);
    struct Field {
      const char* name;
      size_t offset;
      std::string bytes;
    };
    const Field fields[] = {
        {"name", 0, c.extName + zeros(100 - c.extName.size())},
        {"mode", 100, "0000000\0"s},
        {"uid", 108, "0000000\0"s},
        {"gid", 116, "0000000\0"s},
        {"size", 124, octalField(c.body.size(), 12)},
        {"mtime", 136, c.mtimeField},
        {"typeflag", 156, "x"},
        {"linkname", 157, zeros(100)},
        {"magic+version", 257, kUstar},
        {"uname", 265, zeros(32)},
        {"gname", 297, zeros(32)},
        {"devmajor", 329, "0000000\0"s},
        {"devminor", 337, "0000000\0"s},
        {"prefix", 345, zeros(155)},
        {"tail", 500, zeros(12)},
    };
    for (const Field& f : fields) {
      EXPECT_EQ(fieldAt(ext, f.offset, f.bytes.size()), f.bytes) << f.name;
    }
    expectChecksumRight(ext);
    EXPECT_EQ(out.out.substr(512, c.body.size()), c.body);
    EXPECT_EQ(out.out.substr(512 + c.body.size(), pad), zeros(pad));

    // Then the member itself, its content and padding, and the end marker.
    size_t at = 512 + roundUp(c.body.size());
    const std::string member = out.out.substr(at, 512);
    EXPECT_EQ(fieldAt(member, 0, 100), c.memberName + zeros(100 - c.memberName.size()));
    EXPECT_EQ(fieldAt(member, 124, 12), "00000000005\0"s);
    EXPECT_EQ(fieldAt(member, 136, 12), c.mtimeField);
    EXPECT_EQ(member[156], '0');
    expectChecksumRight(member);
    EXPECT_EQ(out.out.substr(at + 512), "hello" + zeros(507 + 1024));
  }
}

TEST(ArchiveWriterLongNames, NonAsciiNames) {
  // A name holding bytes of 0x80 and above always goes into a record; the
  // fields hold its raw bytes too, split where it needs that.
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += "\xc3\xa9";
  const std::string rest = std::string(59, '\xff') + "x";
  struct Case {
    std::string name;
    std::string extName;
    std::string prefix;
    std::string field;
  };
  const Case cases[] = {
      {"caf\xc3\xa9", "PaxHeaders.4242/caf", "", "caf\xc3\xa9"},
      {"\xc3\xa9\xc3\xa9", "PaxHeaders.4242/", "", "\xc3\xa9\xc3\xa9"},  // top level, all non-ASCII
      {"\xff", "PaxHeaders.4242/", "", "\xff"},
      {"d\xff/x", "d/PaxHeaders.4242/x", "", "d\xff/x"},
      {"dir\x80/", "dir/PaxHeaders.4242", "", "dir\x80/"},
      {accents + "/" + rest, "/PaxHeaders.4242/x", accents, rest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extName);
    EntryHeader h = fileHeader(0);
    h.name = c.name;
    Written got = takeApart(beginOnly(h));
    ASSERT_TRUE(got.hasExt);
    EXPECT_EQ(fieldAt(got.extBlock, 0, 100), c.extName + zeros(100 - c.extName.size()));
    EXPECT_EQ(got.records, (RecordMap{{"path", c.name}}));
    EXPECT_EQ(fieldAt(got.member, 0, 100), c.field + zeros(100 - c.field.size()));
    EXPECT_EQ(fieldAt(got.member, 345, 155), c.prefix + zeros(155 - c.prefix.size()));
    expectChecksumRight(got.extBlock);
    expectChecksumRight(got.member);
  }
  // 0x7F is still ASCII.
  EntryHeader h = fileHeader(0);
  h.name = "a\x7f";
  std::string out = beginOnly(h);
  ASSERT_EQ(out.size(), 512u);
  EXPECT_EQ(fieldAt(out, 0, 3), "a\x7f\0"s);
}

TEST(ArchiveWriterLongNames, ExtendedHeaderNames) {
  struct Case {
    std::string member;
    int pid;
    std::string want;
  };
  std::string accented = std::string(90, 'a');
  for (int i = 0; i < 50; ++i) accented += "\xc3\xa9";
  accented += "/f";
  const Case cases[] = {
      {"srv/data/report", 4242, "srv/data/PaxHeaders.4242/report"},
      {"report", 7, "PaxHeaders.7/report"},
      {"dir/./sub/../f", 4242, "dir/PaxHeaders.4242/f"},
      {"a//b///c", 4242, "a/b/PaxHeaders.4242/c"},
      {"/abs/x", 4242, "/abs/PaxHeaders.4242/x"},
      {"../up/x", 4242, "../up/PaxHeaders.4242/x"},
      {"/../x", 4242, "/PaxHeaders.4242/x"},
      {"dir/", 4242, "dir/PaxHeaders.4242"},
      // Non-ASCII bytes go after cleaning, and the cut comes last.
      {"\xe2\x82\xac/x", 4242, "/PaxHeaders.4242/x"},
      {accented, 4242, (std::string(90, 'a') + "/PaxHeaders.4242/f").substr(0, 100)},
      {std::string(200, 'd') + "/f", 4242, std::string(100, 'd')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(extendedHeaderName(c.member, c.pid), c.want);
  }
}

TEST(ArchiveWriterLongNames, PaxRecordLength) {
  struct Case {
    std::string keyword;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"path", "abc", "12 path=abc\n"},
      {"path", "a=b\nc", "14 path=a=b\nc\n"},
      {"k", "v\0w"s, "8 k=v\0w\n"s},
      {"k", "1234", "9 k=1234\n"},                                            // t of 6: 9
      {"k", "12345", "11 k=12345\n"},                                         // t of 7: 11, not 10
      {"k", std::string(93, 'v'), "99 k=" + std::string(93, 'v') + "\n"},     // t of 95
      {"k", std::string(94, 'v'), "101 k=" + std::string(94, 'v') + "\n"},    // t of 96
      {"k", std::string(992, 'v'), "999 k=" + std::string(992, 'v') + "\n"},  // t of 994
      {"k", std::string(993, 'v'), "1001 k=" + std::string(993, 'v') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.size());
    EXPECT_EQ(formatPaxRecord(c.keyword, c.value), c.want);
  }

  // Through the writer: a non-ASCII name with "path=" and the name making 95
  // and 96 bytes.
  struct Sized {
    size_t nameLen;
    size_t recordLen;
  };
  for (Sized s : {Sized{90, 99}, Sized{91, 101}}) {
    SCOPED_TRACE(s.nameLen);
    EntryHeader h = fileHeader(0);
    h.name = "\xc3\xa9" + std::string(s.nameLen - 2, 'a');
    Written got = takeApart(beginOnly(h));
    ASSERT_TRUE(got.hasExt);
    EXPECT_EQ(got.body.size(), s.recordLen);
    EXPECT_EQ(fieldAt(got.extBlock, 124, 12), octalField(s.recordLen, 12));
    EXPECT_EQ(got.records, (RecordMap{{"path", h.name}}));
  }
}

TEST(ArchiveWriterLongNames, StringRecordsAndAttributes) {
  struct Case {
    const char* what;
    void (*set)(EntryHeader&);
    RecordMap records;
    // Fields of the member's own block, before their zero bytes.
    std::string name, prefix, linkname, uname, gname;
  };
  const std::string splittable = "a/" + std::string(99, 'r');
  const Case cases[] = {
      {"100-byte link target fits",
       [](EntryHeader& h) { h.linkname = std::string(100, 'l'); },
       {},
       "f",
       "",
       std::string(100, 'l'),
       "",
       ""},
      {"101-byte link target is never split; its last element stays for bsdtar",
       [](EntryHeader& h) { h.linkname = "l/" + std::string(99, 'l'); },
       {{"linkpath", "l/" + std::string(99, 'l')}},
       "f",
       "",
       std::string(99, 'l'),
       "",
       ""},
      {"non-ASCII link target",
       [](EntryHeader& h) { h.linkname = "t\xc3\xa9"; },
       {{"linkpath", "t\xc3\xa9"}},
       "f",
       "",
       "t\xc3\xa9",
       "",
       ""},
      {"32-byte owner fits",
       [](EntryHeader& h) { h.uname = std::string(32, 'u'); },
       {},
       "f",
       "",
       "",
       std::string(32, 'u'),
       ""},
      {"33-byte owner",
       [](EntryHeader& h) { h.uname = std::string(33, 'u'); },
       {{"uname", std::string(33, 'u')}},
       "f",
       "",
       "",
       "",
       ""},
      {"non-ASCII owner",
       [](EntryHeader& h) { h.uname = "j\xc3\xb6rg"; },
       {{"uname", "j\xc3\xb6rg"}},
       "f",
       "",
       "",
       "",
       ""},
      {"33-byte group",
       [](EntryHeader& h) { h.gname = std::string(33, 'g'); },
       {{"gname", std::string(33, 'g')}},
       "f",
       "",
       "",
       "",
       ""},
      {"non-ASCII group",
       [](EntryHeader& h) { h.gname = "\xff"; },
       {{"gname", "\xff"}},
       "f",
       "",
       "",
       "",
       ""},
      {"long name and long link: the record stays, the fields split the name",
       [](EntryHeader& h) {
         h.name = "a/" + std::string(99, 'r');
         h.linkname = std::string(101, 'l');
       },
       {{"path", splittable}, {"linkpath", std::string(101, 'l')}},
       std::string(99, 'r'),
       "a",
       std::string(100, 'l'),
       "",
       ""},
      {"long name and long owner: the record stays, the fields split the name",
       [](EntryHeader& h) {
         h.name = "a/" + std::string(99, 'r');
         h.uname = std::string(33, 'u');
       },
       {{"path", splittable}, {"uname", std::string(33, 'u')}},
       std::string(99, 'r'),
       "a",
       "",
       "",
       ""},
      {"attributes do not stop the split",
       [](EntryHeader& h) {
         h.name = "a/" + std::string(99, 'r');
         h.xattrs = {{"user.mime", "text/plain"}, {"security.x", "bin\0\n=\xff"s}};
       },
       {{"SCHILY.xattr.user.mime", "text/plain"}, {"SCHILY.xattr.security.x", "bin\0\n=\xff"s}},
       std::string(99, 'r'),
       "a",
       "",
       "",
       ""},
      {"every string at once",
       [](EntryHeader& h) {
         h.name = "caf\xc3\xa9";
         h.linkname = std::string(200, 'l');
         h.uname = "\xc3\xa5";
         h.gname = std::string(40, 'g');
         h.xattrs = {{"user.a", ""}};
       },
       {{"path", "caf\xc3\xa9"},
        {"linkpath", std::string(200, 'l')},
        {"uname", "\xc3\xa5"},
        {"gname", std::string(40, 'g')},
        {"SCHILY.xattr.user.a", ""}},
       "caf\xc3\xa9",
       "",
       std::string(100, 'l'),
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryHeader h = fileHeader(0);
    c.set(h);
    Written got = takeApart(beginOnly(h));
    ASSERT_EQ(got.hasExt, !c.records.empty());
    EXPECT_EQ(got.records, c.records);
    EXPECT_EQ(fieldAt(got.member, 0, 100), c.name + zeros(100 - c.name.size()));
    EXPECT_EQ(fieldAt(got.member, 345, 155), c.prefix + zeros(155 - c.prefix.size()));
    EXPECT_EQ(fieldAt(got.member, 157, 100), c.linkname + zeros(100 - c.linkname.size()));
    EXPECT_EQ(fieldAt(got.member, 265, 32), c.uname + zeros(32 - c.uname.size()));
    EXPECT_EQ(fieldAt(got.member, 297, 32), c.gname + zeros(32 - c.gname.size()));
    expectChecksumRight(got.member);
    if (got.hasExt) expectChecksumRight(got.extBlock);
  }
}

TEST(ArchiveWriterLongNames, Base256Numbers) {
  struct Case {
    const char* what;
    size_t offset;
    std::string bytes;
    bool gnu;
    void (*set)(EntryHeader&);
  };
  const Case cases[] = {
      {"uid 2097151", 108, "7777777\0"s, false, [](EntryHeader& h) { h.uid = 2097151; }},
      {"uid 2097152", 108, "\x80\0\0\0\0\x20\0\0"s, true, [](EntryHeader& h) { h.uid = 2097152; }},
      {"uid 4294967294", 108, "\x80\0\0\0\xff\xff\xff\xfe"s, true,
       [](EntryHeader& h) { h.uid = 4294967294; }},
      {"gid 3000000", 116, "\x80\0\0\0\0\x2d\xc6\xc0"s, true,
       [](EntryHeader& h) { h.gid = 3000000; }},
      {"gid 4294967294", 116, "\x80\0\0\0\xff\xff\xff\xfe"s, true,
       [](EntryHeader& h) { h.gid = 4294967294; }},
      {"size 8589934591", 124, "77777777777\0"s, false,
       [](EntryHeader& h) { h.size = 8589934591; }},
      {"size 8589934592", 124, "\x80\0\0\0\0\0\0\x02\0\0\0\0"s, true,
       [](EntryHeader& h) { h.size = 8589934592; }},
      {"size 0x123456789ab", 124, "\x80\0\0\0\0\0\x01\x23\x45\x67\x89\xab"s, true,
       [](EntryHeader& h) { h.size = 0x123456789ab; }},
      {"devmajor 2097152", 329, "\x80\0\0\0\0\x20\0\0"s, true,
       [](EntryHeader& h) { h.devmajor = 2097152; }},
      {"devminor 4294967295", 337, "\x80\0\0\0\xff\xff\xff\xff"s, true,
       [](EntryHeader& h) { h.devminor = 4294967295; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryHeader h = fileHeader(0);
    c.set(h);
    std::string out = beginOnly(h);
    // Numbers never go into records.
    ASSERT_EQ(out.size(), 512u);
    EXPECT_EQ(fieldAt(out, c.offset, c.bytes.size()), c.bytes);
    EXPECT_EQ(fieldAt(out, 257, 8), c.gnu ? kGnu : kUstar);
    expectChecksumRight(out);
  }
}

TEST(ArchiveWriterLongNames, GnuMagicFromTheFirstBase256Block) {
  StringOutputStream out;
  ArchiveWriter w(out, kPid);
  EntryHeader plain = fileHeader(0);
  EntryHeader owner = fileHeader(0);
  owner.name = "owned";
  owner.uid = 3000000;
  EntryHeader nonAscii = fileHeader(0);
  nonAscii.name = "caf\xc3\xa9";
  EntryHeader split101 = fileHeader(0);
  split101.name = "a/" + std::string(99, 'r');
  EntryHeader split256 = fileHeader(0);
  split256.name = std::string(155, 'p') + "/" + std::string(100, 'r');
  EntryHeader full100 = fileHeader(0);
  full100.name = std::string(100, 'n');

  struct Step {
    const EntryHeader* h;
    bool record;
    std::string magic;
    std::string field;  // beside a record: the name field, never split
  };
  const Step steps[] = {
      {&plain, false, kUstar},
      {&owner, false, kGnu},
      {&plain, false, kGnu},
      {&nonAscii, true, kGnu, "caf\xc3\xa9"},
      {&split101, true, kGnu, std::string(99, 'r')},
      {&split256, true, kGnu, std::string(100, 'r')},
      {&full100, false, kGnu},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.h->name.substr(0, 20));
    size_t before = out.out.size();
    ASSERT_TRUE(w.beginMember(*s.h).ok());
    Written got = takeApart(out.out.substr(before));
    ASSERT_EQ(got.hasExt, s.record);
    if (s.record) {
      // A long name goes into a record rather than a split that tars ignore
      // under this magic; the name field holds its last elements.
      EXPECT_EQ(got.records, (RecordMap{{"path", s.h->name}}));
      EXPECT_EQ(fieldAt(got.extBlock, 257, 8), s.magic);
      expectChecksumRight(got.extBlock);
      EXPECT_EQ(fieldAt(got.member, 0, 100), s.field + zeros(100 - s.field.size()));
      EXPECT_EQ(fieldAt(got.member, 345, 155), zeros(155));
    } else {
      EXPECT_EQ(fieldAt(got.member, 0, s.h->name.size()), s.h->name);
    }
    EXPECT_EQ(fieldAt(got.member, 257, 8), s.magic);
    expectChecksumRight(got.member);
  }
  ASSERT_TRUE(w.finishArchive().ok());
  EXPECT_EQ(out.out.substr(out.out.size() - 1024), zeros(1024));
}

TEST(ArchiveWriterLongNames, Base256InTheSameBlockStopsTheSplit) {
  EntryHeader h = fileHeader(0);
  h.name = "a/" + std::string(99, 'r');
  h.gid = 4294967294;
  Written got = takeApart(beginOnly(h));
  ASSERT_TRUE(got.hasExt);
  EXPECT_EQ(got.records, (RecordMap{{"path", h.name}}));
  EXPECT_EQ(fieldAt(got.extBlock, 257, 8), kGnu);
  EXPECT_EQ(fieldAt(got.extBlock, 116, 8), "0000000\0"s);
  EXPECT_EQ(fieldAt(got.member, 0, 100), std::string(99, 'r') + zeros(1));
  EXPECT_EQ(fieldAt(got.member, 345, 155), zeros(155));
  EXPECT_EQ(fieldAt(got.member, 116, 8), "\x80\0\0\0\xff\xff\xff\xfe"s);
  EXPECT_EQ(fieldAt(got.member, 257, 8), kGnu);
  expectChecksumRight(got.extBlock);
  expectChecksumRight(got.member);
}

TEST(ArchiveWriterLongNames, ExtendedHeaderWriteFailure) {
  // Extended header block 0-511, body 512-525, padding 526-1023, the
  // member's block 1024-1535.
  struct Case {
    size_t limit;
    int calls;  // write requests made, the failing one included
  };
  const std::string noSpace = "write mem: no space left on device";
  for (Case c : {Case{0, 1}, Case{300, 1}, Case{520, 2}, Case{700, 3}, Case{1024, 4}}) {
    SCOPED_TRACE(c.limit);
    StringOutputStream out(c.limit);
    CountingOutputStream counted(out);
    ArchiveWriter w(counted, kPid);
    EntryHeader h = fileHeader(0);
    h.name = "caf\xc3\xa9";
    EXPECT_EQ(w.beginMember(h).text(), noSpace);
    // Nothing is tried after the failing request: the member's own header
    // follows only a complete extended header member.
    EXPECT_EQ(counted.calls, c.calls);
    EXPECT_EQ(out.out.size(), c.limit);
    EXPECT_EQ(w.beginMember(fileHeader(0)).text(), noSpace);
    EXPECT_EQ(w.finishArchive().text(), noSpace);
    EXPECT_EQ(counted.calls, c.calls);
  }
}

}  // namespace
}  // namespace cairn
