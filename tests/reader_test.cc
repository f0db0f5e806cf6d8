/*
 * Runs ArchiveReader over archives built in memory and checks the members, contents and errors it
 * gives and how it uses its input; parseNumeric is also tested by itself. A test lays out blocks
 * in a string and wraps it in a StringInputStream, which can refuse to seek, cap the size of a
 * read or fail at a chosen byte. Either readWholeArchive then walks the archive, or the test calls
 * nextMember, which steps over what is left of the member before, and readContent until a piece of
 * size 0. The header tests go through readOne, which returns just the first header. The round trip
 * at the end feeds the reader what ArchiveWriter produced.
 */
#include "reader_testutil.h"

namespace cairn {
namespace {

using namespace readertest;

TEST(ReaderTest, TruncatedInput) {
  struct Case {
    // Number of bytes kept from the front of the archive.
    size_t cut;
    bool readContents;
    std::vector<std::string> names;
    std::string content;  // of the one member, when read
    std::string error;
  };
  // The archive is a header at 0, "hello" at 512, padding up to 1024 and zero blocks at 1024 and
  // 1536. Input that stops on a block boundary between members ends the archive without error,
  // with two, one or no zero blocks. A stop anywhere else is kEof: at 514 two content bytes are
  // delivered first, at 517 the content is whole and only the step over its padding fails.
  const Case cases[] = {
      {0, true, {}, "", ""},  // empty input
      {100, true, {}, "", kEof},
      {511, true, {}, "", kEof},
      {512, true, {"f"}, "", kEof},   // content being read is missing
      {512, false, {"f"}, "", kEof},  // skipped content is missing
      {514, true, {"f"}, "he", kEof},
      {514, false, {"f"}, "", kEof},
      {517, true, {"f"}, "hello", kEof},  // padding missing
      {517, false, {"f"}, "", kEof},
      {900, true, {"f"}, "hello", kEof},
      {1023, true, {"f"}, "hello", kEof},
      {1023, false, {"f"}, "", kEof},
      {1024, true, {"f"}, "hello", ""},  // no end marker at all
      {1024, false, {"f"}, "", ""},
      {1100, true, {"f"}, "hello", kEof},
      {1536, true, {"f"}, "hello", ""},  // a single zero block
      {1600, true, {"f"}, "hello", kEof},
      {2047, true, {"f"}, "hello", kEof},
      {2048, true, {"f"}, "hello", ""},
  };
  std::string archive = oneFileArchive();
  for (const InputKind& kind : kInputKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.label) + ", cut at " + std::to_string(c.cut) +
                   (c.readContents ? ", reading" : ", skipping"));
      StringInputStream in(archive.substr(0, c.cut), kind.seekable, kind.maxRead);
      ReadResult out = readWholeArchive(in, {.readContents = c.readContents});
      EXPECT_EQ(out.names(), c.names);
      std::vector<std::string> contents;
      // A skipped member still counts as one entry with empty content, so the list is empty only
      // when no member was returned.
      if (!c.names.empty()) contents.push_back(c.readContents ? c.content : "");
      EXPECT_EQ(out.contents(), contents);
      EXPECT_EQ(out.error, c.error);
    }
  }
}

TEST(ReaderTest, NothingReadPastEndMarker) {
  std::string archive = oneFileArchive();
  for (const InputKind& kind : kInputKinds) {
    for (bool readContents : {true, false}) {
      SCOPED_TRACE(kind.label);
      // The trailing text is no valid header, so reading on would show as an error as well as in
      // the position.
      StringInputStream in(archive + "next archive", kind.seekable, kind.maxRead);
      ReadResult out = readWholeArchive(in, {.readContents = readContents});
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.names(), std::vector<std::string>{"f"});
      // The position stops right behind the second zero block, which leaves the rest of the stream
      // to the caller.
      EXPECT_EQ(in.position(), archive.size());
    }
  }
}

TEST(ReaderTest, SkipsWithOneSeekOrByReading) {
  // A large file, a directory with content (as other tars may write) and an
  // empty file; only the first two have anything to skip.
  std::string big(100000, 'b');
  // The directory's size of 10 is honoured: its block of content has to be stepped over like a
  // file's, or "0123456789" would be taken for a header.
  std::string archive = ustarHeader("big", big.size()).block() + padded(big) +
                        ustarHeader("dir", 10, '5').block() + padded("0123456789") +
                        ustarHeader("last", 0).block() + endMarker();
  {
    StringInputStream in(archive);
    ReadResult out = readWholeArchive(in, {.readContents = false});
    EXPECT_EQ(out.names(), (std::vector<std::string>{"big", "dir", "last"}));
    EXPECT_EQ(out.error, "");
    // One seek covers content and padding together, 100352 bytes for the big file and 512 for the
    // directory. The empty file causes none.
    EXPECT_EQ(in.seeks, 2);
    EXPECT_EQ(in.reads, 5);  // three headers and two zero blocks, one read each
    EXPECT_EQ(in.position(), archive.size());
  }
  {
    StringInputStream in(archive, /*seekable=*/false);
    ReadResult out = readWholeArchive(in, {.readContents = false});
    EXPECT_EQ(out.names(), (std::vector<std::string>{"big", "dir", "last"}));
    EXPECT_EQ(out.error, "");
    // The input refuses to seek, so the same bytes are passed by reading, and the position ends up
    // where it did with seeks.
    EXPECT_EQ(in.seeks, 0);
    EXPECT_EQ(in.position(), archive.size());
  }
}

TEST(ReaderTest, SkipsRestOfPartlyReadMember) {
  std::string archive = ustarHeader("a", 1000).block() + padded(std::string(1000, 'a')) +
                        ustarHeader("b", 3).block() + padded("bbb") + endMarker();
  for (bool seekable : {true, false}) {
    StringInputStream in(archive, seekable);
    ArchiveReader r(in);
    ASSERT_TRUE(r.nextMember().value().has_value());
    uint8_t buf[300];
    ASSERT_EQ(r.readContent(buf).value().size, 300);
    Result<std::optional<EntryHeader>> b = r.nextMember();
    // Both layers are checked: the call succeeded, and it found a member rather than the end of
    // the archive.
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->name, "b");
    EXPECT_EQ(in.seeks, seekable ? 1 : 0);
    // The count starts afresh for "b": the 300-byte buffer gets its 3 bytes and none of the
    // padding.
    ASSERT_EQ(r.readContent(buf).value().size, 3);
    EXPECT_EQ(std::string(buf, buf + 3), "bbb");
  }
}

// Notes every read request: where it was asked to write, and how much.
class RecordingInput final : public InputStream {
 public:
  // The inner input can seek, so a skipped stretch goes through seekForward and adds nothing to
  // `requests`.
  RecordingInput(std::string data, size_t maxRead) : inner_(std::move(data), true, maxRead) {}
  Result<size_t> read(MutableBytes buf) override {
    // Noted before the read is passed on, so the size is what was asked for, not what came back.
    requests.emplace_back(buf.data(), buf.size());
    return inner_.read(buf);
  }
  Result<bool> seekForward(int64_t n) override { return inner_.seekForward(n); }

  // The pointers are kept for comparing addresses only and are not read through.
  std::vector<std::pair<const uint8_t*, size_t>> requests;

 private:
  StringInputStream inner_;
};

TEST(ReaderTest, ReadContentIsOneRequestIntoCallerBuffer) {
  std::string content(1000, 'c');
  std::string archive = ustarHeader("f", content.size()).block() + padded(content) + endMarker();
  struct Case {
    size_t bufSize;
    size_t maxRead;
    std::vector<size_t> asked;  // content requests, in order
    std::vector<int64_t> got;
  };
  // Each request is the smaller of the buffer and the content left: with 400 bytes of buffer, 1000
  // goes as 400, 400 and 200, so the padding never reaches the caller. In the last case the input
  // returns 600 of 1000, and the next request asks for the 400 outstanding.
  const Case cases[] = {
      {4096, SIZE_MAX, {1000}, {1000}},
      {400, SIZE_MAX, {400, 400, 200}, {400, 400, 200}},
      {4096, 600, {1000, 400}, {600, 400}},  // a short read is not the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("buffer " + std::to_string(c.bufSize));
    RecordingInput in(archive, c.maxRead);
    ArchiveReader r(in);
    ASSERT_TRUE(r.nextMember().value().has_value());
    // Leaves out the requests that nextMember made for the header.
    size_t before = in.requests.size();
    std::vector<uint8_t> buf(c.bufSize);
    std::vector<int64_t> got;
    std::string read;
    for (;;) {
      ArchiveReader::Piece p = r.readContent(buf).value();
      // Size 0 is the only sign of the end; a piece shorter than the buffer is not one.
      if (p.size == 0) break;
      got.push_back(p.size);
      read.append(buf.begin(), buf.begin() + p.size);
    }
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(read, content);
    // The end of content is known from the count: no request for it.
    ASSERT_EQ(in.requests.size() - before, c.asked.size());
    for (size_t i = 0; i < c.asked.size(); ++i) {
      // Each request must point at the start of the caller's buffer, so content read through an
      // intermediate buffer would fail here.
      EXPECT_EQ(in.requests[before + i].first, buf.data());
      EXPECT_EQ(in.requests[before + i].second, c.asked[i]);
    }
  }
}

TEST(ReaderTest, ReadContentWithoutMember) {
  std::string archive = ustarHeader("empty", 0).block() + endMarker();
  StringInputStream in(archive);
  ArchiveReader r(in);
  uint8_t buf[16];
  EXPECT_EQ(r.readContent(buf).value().size, 0);  // before the first member
  ASSERT_TRUE(r.nextMember().value().has_value());
  EXPECT_EQ(r.readContent(buf).value().size, 0);
  // The single read was the header. Neither readContent call so far touched the input.
  EXPECT_EQ(in.reads, 1);
  // The end of the archive is a successful result holding no member, not an error.
  EXPECT_FALSE(r.nextMember().value().has_value());
  EXPECT_EQ(r.readContent(buf).value().size, 0);  // after the end
}

TEST(ReaderTest, InputFailurePassesThrough) {
  struct Case {
    // Offset in the input at which reading fails.
    size_t failAt;
    bool seekable;
    bool readContents;
    std::vector<std::string> names;
  };
  // With "f" at 0 to 1024, failing at 0 or 100 hits the header, so no name is expected. 514 is
  // inside "hello" and 1000 inside the padding, which an input without seeking has to read
  // through. Seeking goes from 512 straight to 1024, so there the failure appears only when the
  // first zero block is read.
  const Case cases[] = {
      {0, true, true, {}},
      {100, true, true, {}},
      {514, true, true, {"f"}},    // content being read
      {514, false, false, {"f"}},  // content skipped by reading
      {1000, false, false, {"f"}},
      {1024, true, false, {"f"}},  // seeking past it, then the zero block
      {1600, true, true, {"f"}},   // second zero block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fail at " + std::to_string(c.failAt));
    StringInputStream in(oneFileArchive(), c.seekable);
    in.failAt = c.failAt;
    ReadResult out = readWholeArchive(in, {.readContents = c.readContents});
    EXPECT_EQ(out.names(), c.names);
    // The input's own error comes through unchanged and is not turned into kEof or kInvalid.
    EXPECT_EQ(out.error, kReadFailed);
  }
}

TEST(ReaderTest, InvalidHeaders) {
  BlockBuilder good = ustarHeader("f", 0);
  std::string wrongSum = good.block();
  // The field has six digits, so offset + 5 is the last. Should the header change so that this
  // digit is 7, it would become '8' and test parsing instead of the sum.
  wrongSum[kChksum.offset + 5]++;  // last digit one off
  std::string badSum = good.block();
  std::memcpy(&badSum[kChksum.offset], "0x1234\0 ", 8);

  // Each case works on a copy of `good`, and block() computes the checksum after the field is
  // changed, so the bad field is the only reason left to refuse the header. The low eight bytes of
  // the base-256 size are all ones, which is -1. The device numbers are garbage in headers of type
  // '3' and '4', where they are read; HeaderVariants accepts the same garbage in a regular file. A
  // lone zero block is an error only because another header follows it.
  const std::pair<const char*, std::string> cases[] = {
      {"zero block then header", zeros(512) + good.block()},
      {"checksum matches neither sum", wrongSum},
      {"checksum does not parse", badSum},
      {"digit 8 in mode", BlockBuilder(good).put(kMode, "0000648").block()},
      {"sign in uid", BlockBuilder(good).put(kUid, "-000001").block()},
      {"space inside size", BlockBuilder(good).put(kSize, "0000 000001").block()},
      {"garbage devmajor of a character device",
       BlockBuilder(good).typeflag('3').put(kDevmajor, "garbage!").block()},
      {"garbage devminor of a block device",
       BlockBuilder(good).typeflag('4').put(kDevminor, "12x").block()},
      {"garbage star atime", BlockBuilder(good).starMagic().put(kStarAtime, "yesterday").block()},
      {"negative base-256 size",
       BlockBuilder(good)
           .put(kSize, std::string("\x80\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 12))
           .block()},
  };
  for (const auto& [label, archive] : cases) {
    SCOPED_TRACE(label);
    // With an end marker behind each header, a failure cannot come from the input running out.
    StringInputStream in(archive + endMarker());
    ReadResult out = readWholeArchive(in);
    EXPECT_EQ(out.members.size(), 0u);
    EXPECT_EQ(out.error, kInvalid);
  }
}

TEST(ReaderTest, CompressedInputIsNamed) {
  // Compressed bytes fail as any bad first block does; the reader also says
  // which compressor they came from.
  const std::string filler(700, '\x5a');
  // The signature is three bytes and the filler 700, so `n` may go up to 703 before the result
  // stops growing.
  auto gzip = [&](size_t n) { return ("\x1f\x8b\x08"s + filler).substr(0, n); };
  struct Case {
    const char* label;
    std::string input;
    std::string error;
    const char* compression;  // nullptr: none
    // The default lies beyond the end of each input, so only a case that names an offset fails
    // there.
    size_t failAt = SIZE_MAX;
  };
  // Length decides the error and the signature decides the name, independently: 600 bytes make a
  // whole block that is no header, kInvalid, while 40 bytes end inside the first block, kEof. The
  // s suffix on the xz literal keeps its NUL, which a plain C string would end at. "BZh9" is also
  // how ordinary text may begin, so it takes the bytes after it to count as bzip2. When the input
  // itself fails, no compressor is named.
  const Case cases[] = {
      {"gzip, a whole block", gzip(600), kInvalid, "gzip"},
      {"gzip, less than a block", gzip(40), kEof, "gzip"},
      {"gzip, the signature alone", gzip(3), kEof, "gzip"},
      {"xz", "\xfd\x37\x7a\x58\x5a\0"s + filler, kInvalid, "xz"},
      {"zstd, less than a block", "\x28\xb5\x2f\xfd"s + filler.substr(0, 30), kEof, "zstd"},
      {"bzip2", "BZh91AY&SY" + filler, kInvalid, "bzip2"},
      {"no signature", filler, kInvalid, nullptr},
      {"bzip2 text alone", "BZh9" + filler, kInvalid, nullptr},
      {"gzip after a member: only the first block counts", ustarHeader("f", 0).block() + gzip(600),
       kInvalid, nullptr},
      {"gzip after a zero block", zeros(512) + gzip(600), kInvalid, nullptr},
      {"a failing input keeps its own text", gzip(600), kReadFailed, nullptr, 100},
  };
  for (const InputKind& kind : kInputKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.label) + ": " + c.label);
      StringInputStream in(c.input, kind.seekable, kind.maxRead);
      in.failAt = c.failAt;
      ArchiveReader r(in);
      Result<std::optional<EntryHeader>> m = r.nextMember();
      // Only the case that opens with a valid header gets here with a member; the second call then
      // meets the gzip bytes.
      if (m && *m) m = r.nextMember();  // past the one member
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().text(), c.error);
      if (c.compression == nullptr) {
        EXPECT_FALSE(r.compression().has_value());
      } else {
        ASSERT_TRUE(r.compression().has_value());
        EXPECT_EQ(r.compression()->name, c.compression);
      }
    }
  }
  // A valid header whose name opens like gzip is a member like any other.
  StringInputStream in(ustarHeader("\x1f\x8b\x08name", 0).block() + endMarker());
  ReadResult out = readWholeArchive(in);
  EXPECT_EQ(out.error, "");
  // A header with a good checksum is accepted first, so the signature matters only for a block
  // that failed.
  EXPECT_EQ(out.names(), std::vector<std::string>{"\x1f\x8b\x08name"});
}

// Gives the first header of an archive made of `block` alone. The header may state a size without
// content following, since nothing is read or skipped after it. A reader's error is passed on, and
// an archive without members becomes the error "no member", so callers need check one result only.
Result<EntryHeader> readOne(const std::string& block) {
  StringInputStream in(block + endMarker());
  ArchiveReader r(in);
  Result<std::optional<EntryHeader>> m = r.nextMember();
  if (!m) return failWith(m.error());
  if (!*m) return failWith(Error::fail("no member"));
  // Returned by value, so the header outlives the input and reader, which are local.
  return **m;
}

TEST(ReaderTest, ChecksumSummedEitherWay) {
  // Bytes of 0x80 and above make the two sums differ.
  BlockBuilder b = ustarHeader("caf\xc3\xa9", 0);
  std::string spaced = b.block();
  // Some tars pad the checksum digits with spaces instead of zeros.
  std::string digits = spaced.substr(kChksum.offset + 1, 5);
  // The space may replace the first digit only if that digit is 0; otherwise the stored number
  // would change.
  ASSERT_EQ(spaced[kChksum.offset], '0');
  // A space, five digits, a NUL and a space fill the eight bytes. The sum takes its own field as
  // spaces, so rewriting the field does not change the sum it has to match.
  std::memcpy(&spaced[kChksum.offset], (" " + digits + std::string("\0 ", 2)).data(), 8);

  for (const std::string& block :
       {b.block(Checksum::kUnsigned), b.block(Checksum::kSigned), spaced}) {
    Result<EntryHeader> h = readOne(block);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->name, "caf\xc3\xa9");
  }
  // Guards the test itself. A byte from 0x80 up counts 256 less when signed, so the two in this
  // name put the sums 512 apart; with a plain ASCII name both blocks would be the same and prove
  // nothing.
  ASSERT_NE(b.block(Checksum::kUnsigned), b.block(Checksum::kSigned));
}

TEST(ReaderTest, DecodesBasicFields) {
  // A hundred bytes fill the name field with no room for a NUL, so the reader must stop at the
  // field's width. The link name and the 32-byte user name below do the same.
  std::string name100(100, 'n');
  std::string link100(100, 'l');
  std::string block = BlockBuilder()
                          .put(kName, name100)
                          .octal(kMode, 040755)
                          .octal(kUid, 1000)
                          .octal(kGid, 2000)
                          .octal(kSize, 7)
                          .octal(kMtime, 1400000000)
                          .typeflag('Z')  // unknown flags are returned as found
                          .put(kLinkname, link100)
                          .ustarMagic()
                          .put(kUname, std::string(32, 'u'))
                          .put(kGname, "wheel")
                          .block();
  Result<EntryHeader> h = readOne(block);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->name, name100);
  // The mode keeps its file type bits, 040000 here, as stored.
  EXPECT_EQ(h->mode, 040755);
  EXPECT_EQ(h->uid, 1000);
  EXPECT_EQ(h->gid, 2000);
  EXPECT_EQ(h->size, 7);
  EXPECT_EQ(h->mtime, (TimePoint{1400000000, 0}));
  EXPECT_EQ(h->typeflag, 'Z');
  EXPECT_EQ(h->linkname, link100);
  EXPECT_EQ(h->uname, std::string(32, 'u'));
  EXPECT_EQ(h->gname, "wheel");
  // The ustar layout has no times besides mtime, so these are absent rather than zero.
  EXPECT_FALSE(h->atime.has_value());
  EXPECT_FALSE(h->ctime.has_value());
}

TEST(ReaderTest, NumericFieldsInHeader) {
  struct Case {
    Field field;
    std::string raw;
    int64_t want;
  };
  // Numbers are octal, with spaces allowed before and a space or NUL ending them: "12" NUL "34" is
  // 012, or 10. A field of blanks or NULs is 0. A first byte of 0x80 marks base-256, where the
  // 0x01 two places from the end is worth 0x10000.
  const Case cases[] = {
      {kMode, std::string("   644 \0", 8), 0644},
      {kMode, "        ", 0},
      {kMode, zeros(8), 0},
      {kMode,
       std::string("12\0"
                   "34\0\0\0",
                   8),
       012},
      {kMode, "00000755", 0755},  // all eight digits, no NUL
      {kUid, std::string("\x80\0\0\0\0\x01\0\0", 8), 0x10000},
      {kSize, std::string(" 17 \0\0\0\0\0\0\0\0", 12), 017},
      {kMtime, "17777777777 ", 017777777777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("field at " + std::to_string(c.field.offset));
    BlockBuilder b = ustarHeader("f", 0);
    Result<EntryHeader> h = readOne(b.put(c.field, c.raw).block());
    ASSERT_TRUE(h) << h.error().text();
    // Picks the header member by the field's offset. The last branch takes whatever is left as
    // mtime, so a row with a new field needs its own branch here.
    int64_t got = c.field.offset == kMode.offset   ? h->mode
                  : c.field.offset == kUid.offset  ? h->uid
                  : c.field.offset == kSize.offset ? h->size
                                                   : h->mtime.sec;
    EXPECT_EQ(got, c.want);
  }
}

TEST(ReaderNumeric, ParseTable) {
  struct Case {
    std::string raw;
    std::optional<int64_t> want;
  };
  // 644 octal is 6 * 64 + 4 * 8 + 4 = 420. 21 sevens are 63 one bits, the largest int64; a leading
  // 1 adds the 64th bit and wraps to -1; a leading 2 would need 65 bits and is refused. In an
  // eight-byte base-256 field the marker is the top bit and is dropped, which turns all 0xff into
  // INT64_MAX. In twelve bytes the marker lies above the low 64 bits, so these stay all ones, -1,
  // and the 0x01 in the last row is ignored for the same reason.
  const Case cases[] = {
      {std::string("   644 \0", 8), 420},
      {"        ", 0},
      {zeros(8), 0},
      {std::string("12\0"
                   "34",
                   5),
       10},
      {std::string("\0\0 7", 4), 7},
      {"0000008", std::nullopt},
      {"+644", std::nullopt},
      {"6 44", std::nullopt},
      {"0x1f", std::nullopt},
      {"777777777777777777777", INT64_MAX},  // 21 digits, 63 bits
      {"1777777777777777777777", -1},        // all 64 bits
      {"2000000000000000000000", std::nullopt},
      {std::string("\x80\0\0\0\0\0\0\x01", 8), 1},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8), INT64_MAX},
      {std::string(12, '\xff'), -1},  // only the low 64 bits count
      {std::string("\x80\x01\0\0\0\0\0\0\0\0\0\x02", 12), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.raw));
    EXPECT_EQ(parseNumeric(asBytes(c.raw)), c.want);
  }
}

TEST(ReaderTest, HeaderVariants) {
  // Fields a case leaves out expect an empty string, device number 0 or no time at all.
  struct Want {
    std::string name;
    std::string uname;
    std::string gname;
    int64_t devmajor = 0;
    int64_t devminor = 0;
    std::optional<TimePoint> atime;
    std::optional<TimePoint> ctime;
  };
  // Takes the builder by value, so the header passed in is left as it was.
  auto withOwners = [](BlockBuilder b) { return b.put(kUname, "alice").put(kGname, "staff"); };
  BlockBuilder ustar = withOwners(ustarHeader("f", 0)).put(kPrefix, "a/b");
  // Clearing the eight bytes at 257 removes the magic and leaves a header of the old kind, whose
  // owner and prefix bytes are present but must not be used.
  BlockBuilder old = withOwners(ustarHeader("f", 0)).put(kPrefix, "a/b").put({257, 8}, zeros(8));
  std::string p131(131, 'p');
  std::string p155(155, 'q');

  // The magic decides how the same bytes are read. Under the GNU magic the 23 bytes put at the
  // prefix are two octal times, twelve bytes with the NUL for atime and eleven for ctime. A GNU
  // time that is zero or garbage counts as absent, whereas star's zero times are real values,
  // TimePoint{}, and a garbage star atime fails the header in InvalidHeaders. The full 131 and 155
  // byte prefixes have no NUL and are still joined to the name with one slash.
  const std::tuple<const char*, std::string, Want> cases[] = {
      {"ustar prefix", ustar.block(), {"a/b/f", "alice", "staff"}},
      {"old ignores owners and prefix", old.block(), {.name = "f"}},
      {"old ignores device numbers",
       BlockBuilder(old).typeflag('3').octal(kDevmajor, 8).block(),
       {.name = "f"}},
      {"ustar 155-byte prefix",
       withOwners(ustarHeader("f", 0)).put(kPrefix, p155).block(),
       {p155 + "/f", "alice", "staff"}},
      // GNU tar keeps times where ustar has its prefix, so there is none.
      {"GNU magic, octal times",
       withOwners(ustarHeader("f", 0))
           .gnuMagic()
           .put(kPrefix, std::string("14371527341\0"
                                     "14371527342",
                                     23))
           .block(),
       {"f", "alice", "staff", 0, 0, TimePoint{1676062433, 0}, TimePoint{1676062434, 0}}},
      {"GNU magic, base-256 atime, no ctime",
       ustarHeader("f", 0)
           .gnuMagic()
           .put(kGnuAtime, std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x00", 12))
           .block(),
       {"f", "", "", 0, 0, TimePoint{256, 0}}},
      {"GNU magic, garbage times are no times",
       ustarHeader("f", 0).gnuMagic().put(kGnuAtime, "yesterday").put(kGnuCtime, "88").block(),
       {"f", "", ""}},
      {"GNU magic, a prefix-like text is not joined",
       ustarHeader("f", 0).gnuMagic().put(kPrefix, "a/b").block(),
       {"f", "", ""}},
      {"GNU magic, times and old sparse fields of a regular file",
       ustarHeader("f", 0)
           .gnuMagic()
           .octal(kGnuAtime, 1)
           .octal({386, 12}, 4096)
           .octal({483, 12}, 99999)
           .block(),
       {"f", "", "", 0, 0, TimePoint{1, 0}}},
      {"star 131-byte prefix and times",
       withOwners(ustarHeader("f", 0))
           .starMagic()
           .put(kStarPrefix, p131)
           .octal(kStarAtime, 1500000000)
           .octal(kStarCtime, 1600000000)
           .block(),
       {.name = p131 + "/f",
        .uname = "alice",
        .gname = "staff",
        .atime = TimePoint{1500000000, 0},
        .ctime = TimePoint{1600000000, 0}}},
      {"star without prefix",
       ustarHeader("f", 0).starMagic().block(),
       {.name = "f", .atime = TimePoint{}, .ctime = TimePoint{}}},
      {"character device numbers",
       ustarHeader("tty", 0, '3').octal(kDevmajor, 4).octal(kDevminor, 64).block(),
       {.name = "tty", .devmajor = 4, .devminor = 64}},
      {"block device numbers, GNU magic",
       ustarHeader("sda", 0, '4').gnuMagic().octal(kDevmajor, 8).octal(kDevminor, 1).block(),
       {.name = "sda", .devmajor = 8, .devminor = 1}},
      {"device numbers of a file are not read",
       ustarHeader("f", 0).put(kDevmajor, "garbage!").octal(kDevminor, 5).block(),
       {.name = "f"}},
  };
  for (const auto& [label, block, want] : cases) {
    SCOPED_TRACE(label);
    Result<EntryHeader> h = readOne(block);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->name, want.name);
    EXPECT_EQ(h->uname, want.uname);
    EXPECT_EQ(h->gname, want.gname);
    EXPECT_EQ(h->devmajor, want.devmajor);
    EXPECT_EQ(h->devminor, want.devminor);
    // Comparing optionals checks presence as well as value, so an absent time differs from time 0.
    EXPECT_EQ(h->atime, want.atime);
    EXPECT_EQ(h->ctime, want.ctime);
  }
}

// A header with fixed owner and time, so that each member below states only what sets it apart.
EntryHeader member(std::string name, char typeflag, int64_t mode, int64_t size) {
  EntryHeader h;
  h.name = std::move(name);
  h.typeflag = typeflag;
  h.mode = mode;
  h.size = size;
  h.uid = 1000;
  h.gid = 100;
  h.mtime = TimePoint{1400000000, 0};
  h.uname = "alice";
  h.gname = "users";
  return h;
}

TEST(ReaderTest, RoundTripsWriterArchives) {
  std::vector<std::pair<EntryHeader, std::string>> members;
  members.emplace_back(member("srv/data", '5', 040755, 0), "");
  members.emplace_back(member("srv/data/x", '0', 0100644, 5), "hello");
  // 512 bytes need no padding and 513 need 511, the two sides of the block boundary.
  members.emplace_back(member("srv/data/block", '0', 0100600, 512), std::string(512, 'B'));
  members.emplace_back(member("srv/data/odd", '0', 0100600, 513), std::string(513, 'O'));
  EntryHeader link = member("srv/data/link", '2', 0120777, 0);
  link.linkname = "x";
  members.emplace_back(link, "");
  EntryHeader tty = member("dev/tty0", '3', 020620, 0);
  tty.devmajor = 4;
  tty.devminor = 1;
  members.emplace_back(tty, "");
  // Long enough to be split into prefix and name.
  std::string longName = std::string(120, 'd') + "/" + std::string(60, 'f');
  // The name is 120 + 1 + 60 = 181 bytes, over the 100 of the name field, but split at the slash
  // both parts fit.
  members.emplace_back(member(longName, '0', 0100644, 3), "abc");
  // Too large for octal: base-256, and the GNU magic from here on.
  EntryHeader bigUid = member("srv/data/big-uid", '0', 0100644, 2);
  // Seven octal digits reach 2097151; this is one more. Members before this one test the ustar
  // layout and those after it the GNU one, so its place in the list matters.
  bigUid.uid = 2097152;
  members.emplace_back(bigUid, "hi");
  members.emplace_back(member("srv/data/after", '0', 0100644, 1), "z");

  StringOutputStream sink;
  ArchiveWriter w(sink, 42);
  for (const auto& [h, content] : members) {
    ASSERT_TRUE(w.beginMember(h).ok());
    // Called for members without content too, with an empty span, and before the next beginMember.
    ASSERT_TRUE(w.writeContent(asBytes(content)).error.ok());
  }
  ASSERT_TRUE(w.finishArchive().ok());
  // The writer switched to the GNU magic, so both variants are read here.
  size_t after = sink.out.find("srv/data/after");
  // The name is the first field of a header, so the match must fall on a block boundary; elsewhere
  // it would be some other bytes, and the magic check below would look in the wrong place.
  ASSERT_EQ(after % kBlockSize, 0u);
  EXPECT_EQ(sink.out.substr(after + 257, 8), kGnuMagic);

  for (const InputKind& kind : kInputKinds) {
    SCOPED_TRACE(kind.label);
    StringInputStream in(sink.out, kind.seekable, kind.maxRead);
    // A buffer of 100 bytes splits the 512 and 513 byte contents over six pieces or more, so
    // joining them is tested as well.
    ReadResult got = readWholeArchive(in, {.bufSize = 100});
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.members.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(describe(got.members[i].header), describe(members[i].first));
      EXPECT_EQ(got.members[i].content, members[i].second) << members[i].first.name;
    }
    // The reader consumes exactly what the writer produced, end marker included.
    EXPECT_EQ(in.position(), sink.out.size());
  }
}

}  // namespace
}  // namespace cairn
