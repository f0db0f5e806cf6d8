#include <atomic>
#include <cstdio>
#include <cstring>

#include "archive/numeric.h"
#include "writer_testutil.h"

namespace cairn {
namespace {

using namespace writertest;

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

// The low digits of any value, as printf gives them, at every width a field
// or a caller may ask for, and not a byte beside them: the digits are made
// eight at a time and stored in overlapping pieces.
TEST(FormatOctal, LowDigitsOfAnyValueAtAnyWidth) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{8}, uint64_t{0644},
                     uint64_t{01234567}, uint64_t{077777777}, uint64_t{0100000000},
                     uint64_t{8589934591}, uint64_t{0x123456789abcdef0}, UINT64_MAX}) {
    char full[32];
    std::snprintf(full, sizeof full, "%022llo", static_cast<unsigned long long>(v));
    for (size_t digits = 1; digits <= 22; ++digits) {
      uint8_t out[24];
      std::memset(out, 'x', sizeof out);
      formatOctal(out + 1, digits, v);
      std::string want = std::string("x") + (full + 22 - digits) + "x";
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), digits + 2), want)
          << v << " in " << digits << " digits";
    }
  }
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

// Lent content counts as content written: the next member ends it without
// "missed writing", with its padding; content past the member's size is cut
// and reported as writeContent does, and handed back at once.
TEST(ArchiveWriter, LentContentCountsAsWritten) {
  StringOutputStream out;  // writes lent bytes at once and hands them back
  ArchiveWriter w(out);
  std::atomic<bool> returned{false};
  ASSERT_TRUE(w.beginMember(fileHeader(10)).ok());
  ASSERT_TRUE(w.lendContent(asBytes("abcdefghij"), returned).ok());
  EXPECT_TRUE(returned.load());
  ASSERT_TRUE(w.beginMember(fileHeader(4)).ok());
  returned = false;
  EXPECT_EQ(w.lendContent(asBytes("0123456"), returned).text(), "archive: write too long");
  EXPECT_TRUE(returned.load());
  ASSERT_TRUE(w.finishArchive().ok());
  EXPECT_EQ(out.requests, (std::vector<size_t>{512, 10, 502, 512, 4, 508, 512, 512}));
  EXPECT_EQ(out.out.substr(512, 10), "abcdefghij");
  EXPECT_EQ(out.out.substr(1536, 4), "0123");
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

TEST(StoreChecksum, SumsEveryByteUnsignedTheFieldAsSpaces) {
  // Blocks whose bytes reach every lane's and the sum's extremes: bytes of
  // 0xff everywhere (a sum past 16 bits), whatever the field held before.
  struct Case {
    const char* what;
    std::string block;
  };
  std::string high(512, '\xff');
  std::string field = zeros(512);
  field.replace(148, 8, "\xff\xff\xff\xff\xff\xff\xff\xff");
  const Case cases[] = {
      {"zeros", zeros(512)},
      {"all 0xff", high},
      {"only the field set", field},
      {"a pattern", pattern(512, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string block = c.block;
    tarfmt::storeChecksum(reinterpret_cast<uint8_t*>(block.data()));
    expectChecksumRight(block);
    EXPECT_EQ(block.substr(0, 148), c.block.substr(0, 148));
    EXPECT_EQ(block.substr(156), c.block.substr(156));
  }
}

TEST(ArchiveWriter, ContentReadIntoTheOutputsRoom) {
  // Members whose content goes in through contentRoom and commitContent,
  // beside ones written, give the bytes writeContent gives; the room never
  // reaches past the content owed, so the padding and the next header stay
  // the writer's.
  const std::string big = pattern(BufferedOutputStream::kCapacity + 3000, 1);
  const std::string small = pattern(700, 2);
  auto build = [&](bool direct) {
    StringOutputStream inner;
    BufferedOutputStream buffered(inner);
    ArchiveWriter w(buffered, kPid);
    for (const std::string* content : {&big, &small, &big}) {
      EXPECT_TRUE(w.beginMember(fileHeader(static_cast<int64_t>(content->size()))).ok());
      size_t at = 0;
      while (direct && at < content->size()) {
        MutableBytes room = w.contentRoom();
        EXPECT_FALSE(room.empty());
        EXPECT_LE(room.size(), content->size() - at);
        // Less than the room at times, as a short read gives.
        size_t n = std::min(room.size(), at % 2 == 0 ? room.size() : 1000);
        std::memcpy(room.data(), content->data() + at, n);
        EXPECT_TRUE(w.commitContent(n).ok());
        at += n;
      }
      if (direct) {
        EXPECT_TRUE(w.contentRoom().empty());  // nothing owed
      } else {
        EXPECT_TRUE(w.writeContent(asBytes(*content)).error.ok());
      }
    }
    EXPECT_TRUE(w.finishArchive().ok());
    EXPECT_TRUE(buffered.flush().ok());
    return inner.out;
  };
  std::string written = build(false);
  EXPECT_EQ(written.size(), 512 * 3 + roundUp(big.size()) * 2 + roundUp(small.size()) + 1024);
  EXPECT_TRUE(build(true) == written) << "bytes differ from those written";
}

TEST(ArchiveWriter, NoContentRoomWithoutABufferOrAfterAFailure) {
  // An output that keeps no buffer has no room: content is written.
  StringOutputStream plain;
  ArchiveWriter unbuffered(plain);
  ASSERT_TRUE(unbuffered.beginMember(fileHeader(10)).ok());
  EXPECT_TRUE(unbuffered.contentRoom().empty());

  // Once the output failed, the failure is recorded and there is no room.
  StringOutputStream inner(100);
  BufferedOutputStream buffered(inner);
  ArchiveWriter w(buffered);
  const size_t size = 2 * BufferedOutputStream::kCapacity;
  ASSERT_TRUE(w.beginMember(fileHeader(static_cast<int64_t>(size))).ok());
  MutableBytes room = w.contentRoom();
  ASSERT_EQ(room.size(), BufferedOutputStream::kCapacity - 512);
  std::memset(room.data(), 'x', room.size());
  const std::string noSpace = "write mem: no space left on device";
  EXPECT_EQ(w.commitContent(room.size()).text(), noSpace);
  EXPECT_TRUE(w.contentRoom().empty());
  EXPECT_EQ(w.writeContent(asBytes("x")).error.text(), noSpace);
  EXPECT_EQ(w.finishArchive().text(), noSpace);
}

}  // namespace
}  // namespace cairn
