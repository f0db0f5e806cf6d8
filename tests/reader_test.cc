#include "archive/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "archive/numeric.h"
#include "archive/writer.h"
#include "archive_testutil.h"
#include "memory_stream.h"
#include "testutil.h"

namespace cairn {
namespace {

using namespace tarfmt;
using namespace std::string_literals;
using tartest::BlockBuilder;
using tartest::Checksum;
using tartest::describe;
using tartest::endMarker;
using tartest::padded;
using tartest::ReadOptions;
using tartest::ReadResult;
using tartest::readWholeArchive;
using tartest::ustarHeader;
using tartest::zeros;

const char kEof[] = "unexpected EOF";
const char kInvalid[] = "archive: invalid tar header";
const char kReadFailed[] = "read mem: input/output error";

// A member "f" holding "hello", then the end marker: header at 0, content
// at 512, padding from 517, zero blocks at 1024 and 1536, 2048 bytes in all.
std::string oneFileArchive() { return ustarHeader("f", 5).block() + padded("hello") + endMarker(); }

struct InputKind {
  const char* label;
  bool seekable;
  size_t maxRead;
};
const InputKind kInputKinds[] = {
    {"file", true, SIZE_MAX},
    {"pipe", false, SIZE_MAX},
    {"file, 7-byte reads", true, 7},
    {"pipe, 7-byte reads", false, 7},
};

TEST(ReaderTest, TruncatedInput) {
  struct Case {
    size_t cut;
    bool readContents;
    std::vector<std::string> names;
    std::string content;  // of the one member, when read
    std::string error;
  };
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
      StringInputStream in(archive + "next archive", kind.seekable, kind.maxRead);
      ReadResult out = readWholeArchive(in, {.readContents = readContents});
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.names(), std::vector<std::string>{"f"});
      EXPECT_EQ(in.position(), archive.size());
    }
  }
}

TEST(ReaderTest, SkipsWithOneSeekOrByReading) {
  // A large file, a directory with content (as other tars may write) and an
  // empty file; only the first two have anything to skip.
  std::string big(100000, 'b');
  std::string archive = ustarHeader("big", big.size()).block() + padded(big) +
                        ustarHeader("dir", 10, '5').block() + padded("0123456789") +
                        ustarHeader("last", 0).block() + endMarker();
  {
    StringInputStream in(archive);
    ReadResult out = readWholeArchive(in, {.readContents = false});
    EXPECT_EQ(out.names(), (std::vector<std::string>{"big", "dir", "last"}));
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(in.seeks, 2);
    EXPECT_EQ(in.reads, 5);  // three headers and two zero blocks, one read each
    EXPECT_EQ(in.position(), archive.size());
  }
  {
    StringInputStream in(archive, /*seekable=*/false);
    ReadResult out = readWholeArchive(in, {.readContents = false});
    EXPECT_EQ(out.names(), (std::vector<std::string>{"big", "dir", "last"}));
    EXPECT_EQ(out.error, "");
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
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->name, "b");
    EXPECT_EQ(in.seeks, seekable ? 1 : 0);
    ASSERT_EQ(r.readContent(buf).value().size, 3);
    EXPECT_EQ(std::string(buf, buf + 3), "bbb");
  }
}

// Notes every read request: where it was asked to write, and how much.
class RecordingInput final : public InputStream {
 public:
  RecordingInput(std::string data, size_t maxRead) : inner_(std::move(data), true, maxRead) {}
  Result<size_t> read(MutableBytes buf) override {
    requests.emplace_back(buf.data(), buf.size());
    return inner_.read(buf);
  }
  Result<bool> seekForward(int64_t n) override { return inner_.seekForward(n); }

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
    size_t before = in.requests.size();
    std::vector<uint8_t> buf(c.bufSize);
    std::vector<int64_t> got;
    std::string read;
    for (;;) {
      ArchiveReader::Piece p = r.readContent(buf).value();
      if (p.size == 0) break;
      got.push_back(p.size);
      read.append(buf.begin(), buf.begin() + p.size);
    }
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(read, content);
    // The end of content is known from the count: no request for it.
    ASSERT_EQ(in.requests.size() - before, c.asked.size());
    for (size_t i = 0; i < c.asked.size(); ++i) {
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
  EXPECT_EQ(in.reads, 1);
  EXPECT_FALSE(r.nextMember().value().has_value());
  EXPECT_EQ(r.readContent(buf).value().size, 0);  // after the end
}

TEST(ReaderTest, InputFailurePassesThrough) {
  struct Case {
    size_t failAt;
    bool seekable;
    bool readContents;
    std::vector<std::string> names;
  };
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
    EXPECT_EQ(out.error, kReadFailed);
  }
}

TEST(ReaderTest, InvalidHeaders) {
  BlockBuilder good = ustarHeader("f", 0);
  std::string wrongSum = good.block();
  wrongSum[kChksum.offset + 5]++;  // last digit one off
  std::string badSum = good.block();
  std::memcpy(&badSum[kChksum.offset], "0x1234\0 ", 8);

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
  auto gzip = [&](size_t n) { return ("\x1f\x8b\x08"s + filler).substr(0, n); };
  struct Case {
    const char* label;
    std::string input;
    std::string error;
    const char* compression;  // nullptr: none
    size_t failAt = SIZE_MAX;
  };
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
  EXPECT_EQ(out.names(), std::vector<std::string>{"\x1f\x8b\x08name"});
}

Result<EntryHeader> readOne(const std::string& block) {
  StringInputStream in(block + endMarker());
  ArchiveReader r(in);
  Result<std::optional<EntryHeader>> m = r.nextMember();
  if (!m) return failWith(m.error());
  if (!*m) return failWith(Error::fail("no member"));
  return **m;
}

TEST(ReaderTest, ChecksumSummedEitherWay) {
  // Bytes of 0x80 and above make the two sums differ.
  BlockBuilder b = ustarHeader("caf\xc3\xa9", 0);
  std::string spaced = b.block();
  // Some tars pad the checksum digits with spaces instead of zeros.
  std::string digits = spaced.substr(kChksum.offset + 1, 5);
  ASSERT_EQ(spaced[kChksum.offset], '0');
  std::memcpy(&spaced[kChksum.offset], (" " + digits + std::string("\0 ", 2)).data(), 8);

  for (const std::string& block :
       {b.block(Checksum::kUnsigned), b.block(Checksum::kSigned), spaced}) {
    Result<EntryHeader> h = readOne(block);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->name, "caf\xc3\xa9");
  }
  ASSERT_NE(b.block(Checksum::kUnsigned), b.block(Checksum::kSigned));
}

TEST(ReaderTest, DecodesBasicFields) {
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
  EXPECT_EQ(h->mode, 040755);
  EXPECT_EQ(h->uid, 1000);
  EXPECT_EQ(h->gid, 2000);
  EXPECT_EQ(h->size, 7);
  EXPECT_EQ(h->mtime, (TimePoint{1400000000, 0}));
  EXPECT_EQ(h->typeflag, 'Z');
  EXPECT_EQ(h->linkname, link100);
  EXPECT_EQ(h->uname, std::string(32, 'u'));
  EXPECT_EQ(h->gname, "wheel");
  EXPECT_FALSE(h->atime.has_value());
  EXPECT_FALSE(h->ctime.has_value());
}

TEST(ReaderTest, NumericFieldsInHeader) {
  struct Case {
    Field field;
    std::string raw;
    int64_t want;
  };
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
  struct Want {
    std::string name;
    std::string uname;
    std::string gname;
    int64_t devmajor = 0;
    int64_t devminor = 0;
    std::optional<TimePoint> atime;
    std::optional<TimePoint> ctime;
  };
  auto withOwners = [](BlockBuilder b) { return b.put(kUname, "alice").put(kGname, "staff"); };
  BlockBuilder ustar = withOwners(ustarHeader("f", 0)).put(kPrefix, "a/b");
  BlockBuilder old = withOwners(ustarHeader("f", 0)).put(kPrefix, "a/b").put({257, 8}, zeros(8));
  std::string p131(131, 'p');
  std::string p155(155, 'q');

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
    EXPECT_EQ(h->atime, want.atime);
    EXPECT_EQ(h->ctime, want.ctime);
  }
}

std::string describe(const FileMode& m) {
  char perm[8];
  std::snprintf(perm, sizeof perm, "%04o", m.perm);
  return std::string(perm) + (m.directory ? " dir" : "");
}

TEST(MemberFileMode, Table) {
  struct Case {
    int64_t mode;
    char typeflag;
    const char* want;
  };
  const Case cases[] = {
      {0104755, '0', "4755"},
      {0100644, '1', "0644"},
      {040755, '0', "0755 dir"},
      {0755, '5', "0755 dir"},
      {041777, '0', "1777 dir"},
      {02750, '6', "2750"},
      {0120777, '0', "0777"},
      {0140755, '0', "0755"},
      {0170755, '0', "0755"},                          // no such file type
      {0240755, '5', "0755 dir"},                      // only the typeflag says so
      {0240755, '0', "0755"},                          // type bits beyond 040000
      {(int64_t{1} << 32) | 040700, '0', "0700 dir"},  // bits above 32 ignored
      {07777, 'x', "7777"},
      {0755, 'D', "0755 dir"},  // GNU incremental directory
  };
  for (const Case& c : cases) {
    EntryHeader h;
    h.mode = c.mode;
    h.typeflag = c.typeflag;
    EXPECT_EQ(describe(memberFileMode(h)), c.want)
        << "mode " << std::oct << c.mode << " typeflag " << c.typeflag;
  }
  // A name ending in "/" makes a directory of a regular file only, as tars
  // before POSIX wrote directories.
  const std::tuple<char, const char*, const char*> byName[] = {
      {'0', "d/", "0755 dir"}, {'\0', "a/d/", "0755 dir"}, {'0', "d", "0755"},
      {'\0', "d/.", "0755"},   {'2', "d/", "0755"},        {'7', "d/", "0755"},
  };
  for (const auto& [typeflag, name, want] : byName) {
    EntryHeader h;
    h.mode = 0755;
    h.typeflag = typeflag;
    h.name = name;
    EXPECT_EQ(describe(memberFileMode(h)), want) << name << " typeflag " << int(typeflag);
  }
}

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
  members.emplace_back(member(longName, '0', 0100644, 3), "abc");
  // Too large for octal: base-256, and the GNU magic from here on.
  EntryHeader bigUid = member("srv/data/big-uid", '0', 0100644, 2);
  bigUid.uid = 2097152;
  members.emplace_back(bigUid, "hi");
  members.emplace_back(member("srv/data/after", '0', 0100644, 1), "z");

  StringOutputStream sink;
  ArchiveWriter w(sink, 42);
  for (const auto& [h, content] : members) {
    ASSERT_TRUE(w.beginMember(h).ok());
    ASSERT_TRUE(w.writeContent(asBytes(content)).error.ok());
  }
  ASSERT_TRUE(w.finishArchive().ok());
  // The writer switched to the GNU magic, so both variants are read here.
  size_t after = sink.out.find("srv/data/after");
  ASSERT_EQ(after % kBlockSize, 0u);
  EXPECT_EQ(sink.out.substr(after + 257, 8), kGnuMagic);

  for (const InputKind& kind : kInputKinds) {
    SCOPED_TRACE(kind.label);
    StringInputStream in(sink.out, kind.seekable, kind.maxRead);
    ReadResult got = readWholeArchive(in, {.bufSize = 100});
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.members.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(describe(got.members[i].header), describe(members[i].first));
      EXPECT_EQ(got.members[i].content, members[i].second) << members[i].first.name;
    }
    EXPECT_EQ(in.position(), sink.out.size());
  }
}

// ---- Extended headers, long names and sparse members ----------------------

using tartest::fileMember;
using tartest::memberWith;
using tartest::oldGnuSparseExtension;
using tartest::oldGnuSparseHeader;
using tartest::paxRecord;
using tartest::SparseEntry;

const char kTooLarge[] = "archive: extended header member larger than 1 MiB";

// What ustarHeader(name, size) decodes to.
EntryHeader plainHeader(std::string name, int64_t size) {
  EntryHeader h;
  h.name = std::move(name);
  h.mode = 0644;
  h.uid = 1000;
  h.gid = 1000;
  h.size = size;
  h.mtime = {1400000000, 0};
  return h;
}

// Reads all of `archive` through the input `kind`.
ReadResult readAll(const std::string& archive, const InputKind& kind, bool readContents = true,
                   size_t bufSize = 4096) {
  StringInputStream in(archive, kind.seekable, kind.maxRead);
  return readWholeArchive(in, {.readContents = readContents, .bufSize = bufSize});
}

std::string traceOf(const InputKind& kind, bool reading) {
  return std::string(kind.label) + (reading ? ", reading" : ", skipping");
}

TEST(ReaderPaxTest, RecordsApplyToTheNextMember) {
  struct Case {
    const char* what;
    std::string records;
    void (*change)(EntryHeader&);  // from plainHeader("f", 5)
  };
  const Case cases[] = {
      {"path", paxRecord("path", std::string(300, 'p') + "/file"),
       [](EntryHeader& h) { h.name = std::string(300, 'p') + "/file"; }},
      {"path with a newline inside", paxRecord("path", "two\nlines"),
       [](EntryHeader& h) { h.name = "two\nlines"; }},
      {"linkpath, uname, gname",
       paxRecord("linkpath", std::string(200, 'l')) +
           paxRecord("uname", "a-very-long-user-name-beyond-32") +
           paxRecord("gname", "gr\xc3\xbcppe"),
       [](EntryHeader& h) {
         h.linkname = std::string(200, 'l');
         h.uname = "a-very-long-user-name-beyond-32";
         h.gname = "gr\xc3\xbcppe";
       }},
      {"uid and gid beyond octal, negative",
       paxRecord("uid", "4294967296") + paxRecord("gid", "-7"),
       [](EntryHeader& h) {
         h.uid = 4294967296;
         h.gid = -7;
       }},
      {"times with fractions",
       paxRecord("mtime", "1500000000.25") + paxRecord("atime", "7.0000000019") +
           paxRecord("ctime", "5."),
       [](EntryHeader& h) {
         h.mtime = {1500000000, 250000000};
         h.atime = TimePoint{7, 1};
         h.ctime = TimePoint{5, 0};
       }},
      {"times before 1970 and beyond 2^33",
       paxRecord("mtime", "-1.5") + paxRecord("atime", "99999999999"),
       [](EntryHeader& h) {
         h.mtime = {-2, 500000000};
         h.atime = TimePoint{99999999999, 0};
       }},
      {"xattrs",
       paxRecord("SCHILY.xattr.user.comment", "hi there") +
           paxRecord("SCHILY.xattr.user.eq", "a=b") + paxRecord("SCHILY.xattr.user.empty", ""),
       [](EntryHeader& h) {
         h.xattrs = {{"user.comment", "hi there"}, {"user.eq", "a=b"}, {"user.empty", ""}};
       }},
      {"a later record replaces an earlier one",
       paxRecord("path", "first") + paxRecord("uid", "1") + paxRecord("path", "second") +
           paxRecord("uid", "2"),
       [](EntryHeader& h) {
         h.name = "second";
         h.uid = 2;
       }},
      {"keywords outside the table are ignored",
       paxRecord("comment", "path=no") + paxRecord("charset", "ISO-IR 10646 2000 UTF-8") +
           paxRecord("hdrcharset", "BINARY") + paxRecord("SCHILY.dev", "64769") +
           paxRecord("LIBARCHIVE.creationtime", "1400000000") + paxRecord("GNU.sparse.foo", "1") +
           paxRecord("PATH", "upper") + paxRecord("mode", "0777"),
       [](EntryHeader&) {}},
      {"an empty body", "", [](EntryHeader&) {}},
  };
  for (const Case& c : cases) {
    std::string archive = memberWith('x', c.records, "PaxHeaders/f") + fileMember("f", "hello") +
                          fileMember("after", "z") + endMarker();
    EntryHeader want = plainHeader("f", 5);
    c.change(want);
    for (const InputKind& kind : kInputKinds) {
      SCOPED_TRACE(std::string(c.what) + ", " + kind.label);
      ReadResult got = readAll(archive, kind);
      EXPECT_EQ(got.error, "");
      ASSERT_EQ(got.members.size(), 2u);
      EXPECT_EQ(describe(got.members[0].header), describe(want));
      EXPECT_EQ(got.members[0].content, "hello");
      // The records applied to one member only.
      EXPECT_EQ(describe(got.members[1].header), describe(plainHeader("after", 1)));
    }
  }
}

TEST(ReaderPaxTest, PathReplacesANameBuiltFromThePrefix) {
  std::string member = ustarHeader("f", 0).put(kPrefix, "from/the/prefix").block();
  std::string archive = memberWith('x', paxRecord("path", "whole")) + member + endMarker();
  ReadResult got = readAll(archive, kInputKinds[0]);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.names(), std::vector<std::string>{"whole"});
}

TEST(ReaderPaxTest, SizeRecordGovernsContentAndPadding) {
  struct Case {
    uint64_t headerSize;
    size_t recordSize;
  };
  const Case cases[] = {
      {0, 700},     // content and padding beyond what the header says
      {2000, 5},    // the header would skip four blocks, the record one
      {512, 0},     // no content at all: the next header follows at once
      {0, 100000},  // several of the reader's chunks
  };
  for (const Case& c : cases) {
    std::string content = pattern(c.recordSize, 1);
    std::string archive = memberWith('x', paxRecord("size", std::to_string(c.recordSize))) +
                          ustarHeader("f", c.headerSize).block() + padded(content) +
                          fileMember("next", "next content") + endMarker();
    for (const InputKind& kind : kInputKinds) {
      for (bool reading : {true, false}) {
        SCOPED_TRACE("record " + std::to_string(c.recordSize) + ", " + traceOf(kind, reading));
        ReadResult got = readAll(archive, kind, reading);
        EXPECT_EQ(got.error, "");
        ASSERT_EQ(got.names(), (std::vector<std::string>{"f", "next"}));
        EXPECT_EQ(got.members[0].header.size, static_cast<int64_t>(c.recordSize));
        if (reading) {
          EXPECT_EQ(got.members[0].content, content);
          EXPECT_EQ(got.members[1].content, "next content");
        }
      }
    }
  }
}

TEST(ReaderPaxTest, BadExtendedHeaders) {
  std::string negativeSize = std::string("\xff", 1) + std::string(11, '\xff');
  const std::pair<std::string, std::string> cases[] = {
      // Malformed bodies.
      {memberWith('x', "path=x\n"), kInvalid},
      {memberWith('x', "1x path=x\n"), kInvalid},
      {memberWith('x', "30 path=x\n"), kInvalid},
      {memberWith('x', "8 pathx\n"), kInvalid},
      {memberWith('x', paxRecord("path", "ok") + "garbage"), kInvalid},
      // Values that are not numbers: the parser's text, no prefix.
      {memberWith('x', paxRecord("uid", "12x")), "invalid number \"12x\": invalid syntax"},
      {memberWith('x', paxRecord("gid", "")), "invalid number \"\": invalid syntax"},
      {memberWith('x', paxRecord("mtime", "1.5x")), "invalid number \"1.5x\": invalid syntax"},
      {memberWith('x', paxRecord("atime", ".5")), "invalid number \".5\": invalid syntax"},
      {memberWith('x', paxRecord("ctime", "1\n2")), "invalid number \"1\\n2\": invalid syntax"},
      {memberWith('x', paxRecord("size", "99999999999999999999")),
       "invalid number \"99999999999999999999\": value out of range"},
      {memberWith('x', paxRecord("uid", "-9223372036854775809")),
       "invalid number \"-9223372036854775809\": value out of range"},
      // Sizes that come out negative.
      {memberWith('x', paxRecord("size", "-1")), kInvalid},
      {ustarHeader("ext", 0, 'x').put(kSize, negativeSize).block(), kInvalid},
  };
  for (const auto& [ext, error] : cases) {
    std::string archive = ext + fileMember("f", "hello") + endMarker();
    for (const InputKind& kind : kInputKinds) {
      SCOPED_TRACE(::testing::PrintToString(ext.substr(512, 40)) + ", " + kind.label);
      ReadResult got = readAll(archive, kind);
      EXPECT_EQ(got.names(), std::vector<std::string>{});
      EXPECT_EQ(got.error, error);
    }
  }
}

TEST(ReaderPaxTest, HeaderAfterExtendedHeaderIsTheMemberItself) {
  // Each kind that would be consumed elsewhere is returned as it stands,
  // with the records applied and its body as content; the member after it
  // keeps its own name.
  const std::string bodies[] = {
      "this would be a long name",
      "this would be a link target",
      paxRecord("path", "from-the-second-x"),
  };
  const char flags[] = {'L', 'K', 'x'};
  for (size_t i = 0; i < 3; ++i) {
    std::string archive = memberWith('x', paxRecord("path", "named") + paxRecord("uid", "77")) +
                          memberWith(flags[i], bodies[i], "inner") + fileMember("after", "z") +
                          endMarker();
    for (const InputKind& kind : kInputKinds) {
      SCOPED_TRACE(std::string(1, flags[i]) + ", " + kind.label);
      ReadResult got = readAll(archive, kind);
      EXPECT_EQ(got.error, "");
      ASSERT_EQ(got.names(), (std::vector<std::string>{"named", "after"}));
      EXPECT_EQ(got.members[0].header.typeflag, flags[i]);
      EXPECT_EQ(got.members[0].header.uid, 77);
      EXPECT_EQ(got.members[0].header.linkname, "");
      EXPECT_EQ(got.members[0].content, bodies[i]);
      EXPECT_EQ(describe(got.members[1].header), describe(plainHeader("after", 1)));
    }
  }
}

TEST(ReaderLongNameTest, LongNamesAndLinkTargets) {
  std::string name300 = std::string(150, 'd') + "/" + std::string(149, 'f');
  std::string link = "../" + std::string(250, 't');
  std::string symlink = ustarHeader("short-link", 0, '2').put(kLinkname, "short-target").block();
  struct Case {
    const char* what;
    std::string archive;  // before the plain member "after"
    std::string name;
    std::string linkname;
    char typeflag;
  };
  const Case cases[] = {
      {"'L' with its NUL",
       memberWith('L', name300 + '\0', "././@LongLink") + fileMember("f", "hello"), name300, "",
       '0'},
      {"'L' without a NUL", memberWith('L', name300) + fileMember("f", "hello"), name300, "", '0'},
      {"'L' cut at its first NUL",
       memberWith('L', std::string("abc\0def", 7)) + fileMember("f", "hello"), "abc", "", '0'},
      {"'K'", memberWith('K', link + '\0') + symlink, "short-link", link, '2'},
      {"'L' and 'K'", memberWith('L', name300) + memberWith('K', link) + symlink, name300, link,
       '2'},
      {"'K' and 'L'", memberWith('K', link) + memberWith('L', name300) + symlink, name300, link,
       '2'},
      {"'L', then 'x' with path",
       memberWith('L', name300) + memberWith('x', paxRecord("path", "pax")) +
           fileMember("f", "hello"),
       name300, "", '0'},
      {"'x' with linkpath after 'K'",
       memberWith('K', link) + memberWith('x', paxRecord("linkpath", "pax")) + symlink,
       "short-link", link, '2'},
      // The last one read wins.
      {"two 'L' in a row",
       memberWith('L', "first") + memberWith('L', "second") + fileMember("f", "hello"), "second",
       "", '0'},
      {"three 'L' in a row",
       memberWith('L', "first") + memberWith('L', name300) + memberWith('L', "third") +
           fileMember("f", "hello"),
       "third", "", '0'},
      {"two 'K' in a row", memberWith('K', "first") + memberWith('K', "second") + symlink,
       "short-link", "second", '2'},
      {"'L', 'K', 'L'",
       memberWith('L', "first") + memberWith('K', link) + memberWith('L', "second") + symlink,
       "second", link, '2'},
      {"'L' of a directory", memberWith('L', name300 + "/") + ustarHeader("d/", 0, '5').block(),
       name300 + "/", "", '5'},
  };
  for (const Case& c : cases) {
    std::string archive = c.archive + fileMember("after", "z") + endMarker();
    for (const InputKind& kind : kInputKinds) {
      SCOPED_TRACE(std::string(c.what) + ", " + kind.label);
      ReadResult got = readAll(archive, kind);
      EXPECT_EQ(got.error, "");
      ASSERT_EQ(got.members.size(), 2u);
      EXPECT_EQ(got.members[0].header.name, c.name);
      EXPECT_EQ(got.members[0].header.linkname, c.linkname);
      EXPECT_EQ(got.members[0].header.typeflag, c.typeflag);
      // The long name's own header fields are not used.
      EXPECT_EQ(got.members[0].header.uid, 1000);
      EXPECT_EQ(got.members[0].content, c.typeflag == '0' ? "hello" : "");
      EXPECT_EQ(describe(got.members[1].header), describe(plainHeader("after", 1)));
    }
  }
}

TEST(ReaderLongNameTest, MembersThatDescribeNoFileAreDropped) {
  // A pax global header, a GNU volume label and a Solaris ACL: read and
  // never handed over, wherever they stand; what they precede is unchanged.
  const std::pair<char, std::string> kinds[] = {
      {'g', paxRecord("path", "not-applied") + paxRecord("mtime", "1.5")},
      {'V', ""},
      {'A', std::string(600, 'a')},  // content beyond one block
  };
  for (const auto& [flag, body] : kinds) {
    std::string ext = memberWith(flag, body, "label");
    std::string f = fileMember("f", "hello");
    std::string g = fileMember("g", "other");
    struct Case {
      const char* where;
      std::string archive;
      std::vector<std::string> names;
    };
    const Case cases[] = {
        {"first", ext + f + g + endMarker(), {"f", "g"}},
        {"in the middle", f + ext + g + endMarker(), {"f", "g"}},
        {"last", f + g + ext + endMarker(), {"f", "g"}},
        {"last, without an end marker", f + g + ext, {"f", "g"}},
        {"alone", ext + endMarker(), {}},
        {"two in a row", f + ext + ext + g + endMarker(), {"f", "g"}},
        // They do not stand between an extension and its member.
        {"after 'L'", memberWith('L', "long") + ext + f + g + endMarker(), {"long", "g"}},
        {"after 'x'",
         memberWith('x', paxRecord("path", "pax")) + ext + f + g + endMarker(),
         {"pax", "g"}},
    };
    for (const Case& c : cases) {
      for (const InputKind& kind : kInputKinds) {
        for (bool reading : {true, false}) {
          SCOPED_TRACE(std::string(1, flag) + " " + c.where + ", " + traceOf(kind, reading));
          ReadResult got = readAll(c.archive, kind, reading);
          EXPECT_EQ(got.error, "");
          EXPECT_EQ(got.names(), c.names);
          if (reading && got.members.size() == 2) {
            EXPECT_EQ(got.members[1].content, "other");
            EXPECT_EQ(describe(got.members[1].header), describe(plainHeader("g", 5)));
          }
        }
      }
    }
    // Cut inside one, it is a cut archive; past the cap, refused unread.
    for (const InputKind& kind : kInputKinds) {
      SCOPED_TRACE(std::string(1, flag) + " cut, " + kind.label);
      std::string cut = f + ext;
      cut.resize(cut.size() - 1);
      EXPECT_EQ(readAll(cut, kind).error, kEof);
      ReadResult big = readAll(
          ustarHeader("big", ArchiveReader::kMaxExtensionSize + 1, flag).block() + endMarker(),
          kind);
      EXPECT_EQ(big.error, kTooLarge);
    }
  }
}

TEST(ReaderTest, DirectoriesOfOtherTars) {
  const char kListing[] = "Nnew-file\0Ykept-file\0Dsub\0";  // and its final NUL
  std::string listing(kListing, sizeof kListing);
  std::string after = fileMember("after", "z") + endMarker();
  auto v7 = [](std::string_view name, uint64_t size) {
    return ustarHeader(name, size, '\0').put({257, 8}, zeros(8)).block();
  };
  struct Case {
    const char* what;
    std::string archive;  // before "after"
    std::string name;
    int64_t size;
    std::string content;  // when read
  };
  const Case cases[] = {
      // A GNU incremental directory: its listing is content, to be skipped.
      {"'D' with a listing",
       ustarHeader("d/", listing.size(), 'D').gnuMagic().block() + padded(listing), "d/", 27,
       listing},
      // Before POSIX: a regular file whose name ends in "/", whose size is
      // not a length of content.
      {"'0', trailing slash", ustarHeader("d/", 0).block(), "d/", 0, ""},
      {"NUL, trailing slash, size 1 and no data", v7("d/", 1), "d/", 0, ""},
      {"NUL, trailing slash, size 700", v7("d/", 700), "d/", 0, ""},
      {"'L' ending in a slash, '0', size 3",
       memberWith('L', "long/dir/") + ustarHeader("short", 3).block(), "long/dir/", 0, ""},
      {"pax path ending in a slash, size record",
       memberWith('x', paxRecord("path", "pax/") + paxRecord("size", "700")) +
           ustarHeader("f", 0).block(),
       "pax/", 0, ""},
  };
  for (const Case& c : cases) {
    for (const InputKind& kind : kInputKinds) {
      for (bool reading : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + ", " + traceOf(kind, reading));
        ReadResult got = readAll(c.archive + after, kind, reading);
        EXPECT_EQ(got.error, "");
        ASSERT_EQ(got.names(), (std::vector<std::string>{c.name, "after"}));
        EXPECT_TRUE(memberFileMode(got.members[0].header).directory);
        EXPECT_EQ(got.members[0].header.size, c.size);
        if (reading) {
          EXPECT_EQ(got.members[0].content, c.content);
          EXPECT_EQ(got.members[1].content, "z");
        }
      }
    }
  }
}

TEST(ReaderLongNameTest, OversizedExtensionMembersAreRefusedUnread) {
  // 1 TiB, in base-256.
  std::string tib("\x80\0\0\0\0\0\0\x01\0\0\0\0", 12);
  const std::string blocks[] = {
      ustarHeader("ext", ArchiveReader::kMaxExtensionSize + 1, 'x').block(),
      ustarHeader("ext", ArchiveReader::kMaxExtensionSize + 1, 'L').block(),
      ustarHeader("ext", ArchiveReader::kMaxExtensionSize + 1, 'K').block(),
      ustarHeader("ext", 0, 'x').put(kSize, tib).block(),
      ustarHeader("ext", 0, 'L').put(kSize, tib).block(),
      ustarHeader("ext", 077777777777, 'K').block(),  // the octal maximum
  };
  for (const std::string& block : blocks) {
    // Some content follows; none of it may be read.
    std::string archive = block + padded(paxRecord("path", "x")) + endMarker();
    for (const InputKind& kind : kInputKinds) {
      SCOPED_TRACE(std::string(1, block[kTypeflag.offset]) + ", " + kind.label);
      StringInputStream in(archive, kind.seekable, kind.maxRead);
      ArchiveReader r(in);
      Result<std::optional<EntryHeader>> m = r.nextMember();
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), kTooLarge);
      EXPECT_EQ(in.position(), kBlockSize);
      EXPECT_EQ(in.seeks, 0);
      m = r.nextMember();
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), kTooLarge);
    }
  }
}

TEST(ReaderLongNameTest, ExtensionMembersOfExactlyTheLimit) {
  const int64_t limit = ArchiveReader::kMaxExtensionSize;
  std::string name(limit, 'n');
  std::string path = paxRecord("path", "big-x");
  std::string filler = paxRecord("comment", std::string(limit - path.size() - 17, 'c'));
  std::string body = path + filler;
  ASSERT_EQ(static_cast<int64_t>(body.size()), limit);
  const std::pair<std::string, std::string> cases[] = {
      {memberWith('L', name), name},
      {memberWith('x', body), "big-x"},
  };
  for (const auto& [ext, want] : cases) {
    std::string archive = ext + fileMember("f", "hello") + endMarker();
    for (const InputKind& kind : {kInputKinds[0], kInputKinds[1]}) {
      SCOPED_TRACE(kind.label);
      ReadResult got = readAll(archive, kind);
      EXPECT_EQ(got.error, "");
      ASSERT_EQ(got.members.size(), 1u);
      EXPECT_TRUE(got.members[0].header.name == want) << got.members[0].header.name.size();
      EXPECT_EQ(got.members[0].content, "hello");
    }
  }
}

TEST(ReaderLongNameTest, InputEndingAroundExtensionMembers) {
  std::string x = memberWith('x', paxRecord("path", "p"));  // 12-byte body
  std::string l = memberWith('L', std::string(600, 'l'));
  std::string file = fileMember("f", "hello");
  struct Case {
    const char* what;
    std::string archive;
    std::string error;
  };
  const Case cases[] = {
      // The member an extension describes is missing: the archive is cut.
      {"'x' and nothing after it", x, kEof},
      {"'x' with its padding cut", x.substr(0, 600), kEof},
      {"'L' and nothing after it", l, kEof},
      {"'L' with its padding cut", l.substr(0, 1100), kEof},
      {"'L', 'x' and nothing after", l + x, kEof},
      // An end marker is still the end.
      {"'x' and one zero block", x + zeros(512), ""},
      {"'x' and both zero blocks", x + endMarker(), ""},
      {"'x' and a zero block before a header", x + zeros(512) + file + endMarker(), kInvalid},
      {"'x' with its body cut", x.substr(0, 515), kEof},
      {"'x' and half a header", x + file.substr(0, 100), kEof},
      {"'L' with its body cut", l.substr(0, 1000), kEof},
      {"'L' and half a header", l + file.substr(0, 511), kEof},
  };
  for (const Case& c : cases) {
    for (const InputKind& kind : kInputKinds) {
      SCOPED_TRACE(std::string(c.what) + ", " + kind.label);
      ReadResult got = readAll(c.archive, kind);
      EXPECT_EQ(got.names(), std::vector<std::string>{});
      EXPECT_EQ(got.error, c.error);
    }
  }
}

TEST(ReaderBase256Test, NumericFieldsAndPrefix) {
  auto b256 = [](size_t width, uint64_t v) {
    std::string s(width, '\0');
    for (size_t i = 0; i < 8 && i < width; ++i) s[width - 1 - i] = static_cast<char>(v >> (8 * i));
    s[0] = static_cast<char>(s[0] | 0x80);
    return s;
  };
  std::string content = pattern(700, 2);
  struct Case {
    const char* what;
    std::string block;
    void (*change)(EntryHeader&);  // from plainHeader("f", 5)
  };
  const Case cases[] = {
      {"mode", ustarHeader("f", 5).put(kMode, b256(8, 0104755)).block(),
       [](EntryHeader& h) { h.mode = 0104755; }},
      {"uid and gid",
       ustarHeader("f", 5).put(kUid, b256(8, 1ull << 40)).put(kGid, b256(8, 3000000)).block(),
       [](EntryHeader& h) {
         h.uid = int64_t{1} << 40;
         h.gid = 3000000;
       }},
      {"mtime beyond octal", ustarHeader("f", 5).put(kMtime, b256(12, 1ull << 34)).block(),
       [](EntryHeader& h) {
         h.mtime = {int64_t{1} << 34, 0};
       }},
      {"negative mtime", ustarHeader("f", 5).put(kMtime, std::string(12, '\xff')).block(),
       [](EntryHeader& h) {
         h.mtime = {-1, 0};
       }},
      {"GNU magic: no prefix",
       ustarHeader("f", 5).gnuMagic().put(kUid, b256(8, 2097152)).put(kPrefix, "dir/sub").block(),
       [](EntryHeader& h) { h.uid = 2097152; }},
  };
  for (const Case& c : cases) {
    std::string archive = c.block + padded("hello") + fileMember("after", "z") + endMarker();
    EntryHeader want = plainHeader("f", 5);
    c.change(want);
    SCOPED_TRACE(c.what);
    ReadResult got = readAll(archive, kInputKinds[0]);
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.members.size(), 2u);
    EXPECT_EQ(describe(got.members[0].header), describe(want));
    EXPECT_EQ(got.members[0].content, "hello");
  }
  // A base-256 size decides the content and the padding.
  std::string archive = ustarHeader("f", 0).put(kSize, b256(12, content.size())).block() +
                        padded(content) + fileMember("after", "z") + endMarker();
  for (const InputKind& kind : kInputKinds) {
    for (bool reading : {true, false}) {
      SCOPED_TRACE("base-256 size, " + traceOf(kind, reading));
      ReadResult got = readAll(archive, kind, reading);
      EXPECT_EQ(got.error, "");
      ASSERT_EQ(got.names(), (std::vector<std::string>{"f", "after"}));
      EXPECT_EQ(got.members[0].header.size, 700);
      if (reading) {
        EXPECT_EQ(got.members[0].content, content);
      }
    }
  }
}

// ---- Sparse members ----

// The example file: data at 0 and 4096, 512 bytes each, in 8192 bytes.
const std::string kFragA = pattern(512, 3);
const std::string kFragB = pattern(512, 4);
const std::string kExampleData = kFragA + kFragB;
const std::string kExampleExpanded = kFragA + zeros(3584) + kFragB + zeros(3584);
const std::vector<std::pair<bool, int64_t>> kExampleRuns = {
    {false, 512}, {true, 3584}, {false, 512}, {true, 3584}};

// A pax sparse member: the extended header with `records`, then a member
// named `name` whose stored content is `stored`.
std::string paxSparse(const std::string& records, const std::string& stored,
                      std::string_view name = "GNUSparseFile.0/f") {
  return memberWith('x', records, "PaxHeaders/f") + ustarHeader(name, stored.size()).block() +
         padded(stored);
}

std::string records01(const std::string& map, const std::string& numblocks, int64_t size = 8192) {
  return paxRecord("GNU.sparse.size", std::to_string(size)) +
         paxRecord("GNU.sparse.numblocks", numblocks) + paxRecord("GNU.sparse.name", "sparse") +
         paxRecord("GNU.sparse.map", map);
}

std::string records10(int64_t realSize) {
  return paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "0") +
         paxRecord("GNU.sparse.name", "sparse") +
         paxRecord("GNU.sparse.realsize", std::to_string(realSize));
}

// A "1.0" member: the map text, padded to whole blocks, opens the content.
std::string sparse10(const std::string& mapText, const std::string& data, int64_t realSize = 8192) {
  return paxSparse(records10(realSize), padded(mapText) + data);
}

TEST(ReaderSparseTest, ExampleInEveryForm) {
  const std::pair<const char*, std::string> cases[] = {
      {"0.1", paxSparse(records01("0,512,4096,512", "2"), kExampleData)},
      {"0.0",
       paxSparse(paxRecord("GNU.sparse.size", "8192") + paxRecord("GNU.sparse.numblocks", "2") +
                     paxRecord("GNU.sparse.offset", "0") + paxRecord("GNU.sparse.numbytes", "512") +
                     paxRecord("GNU.sparse.offset", "4096") +
                     paxRecord("GNU.sparse.numbytes", "512"),
                 kExampleData, "sparse")},
      {"1.0", sparse10("2\n0\n512\n4096\n512\n", kExampleData)},
      {"1.0 with major and minor beside a 0.1 map",
       paxSparse(records10(8192) + paxRecord("GNU.sparse.map", "0,1") +
                     paxRecord("GNU.sparse.numblocks", "1"),
                 padded("2\n0\n512\n4096\n512\n") + kExampleData)},
      {"old GNU", oldGnuSparseHeader("sparse", 1024, 8192, {{0, 512}, {4096, 512}}, false).block() +
                      padded(kExampleData)},
  };
  for (const auto& [form, member] : cases) {
    std::string archive = member + fileMember("next", "next content") + endMarker();
    for (const InputKind& kind : kInputKinds) {
      for (size_t bufSize : {size_t{4096}, size_t{100}}) {
        SCOPED_TRACE(std::string(form) + ", " + kind.label + ", buffer " + std::to_string(bufSize));
        ReadResult got = readAll(archive, kind, true, bufSize);
        EXPECT_EQ(got.error, "");
        ASSERT_EQ(got.names(), (std::vector<std::string>{"sparse", "next"}));
        EXPECT_EQ(got.members[0].header.size, 8192);
        EXPECT_EQ(got.members[0].runs, kExampleRuns);
        EXPECT_TRUE(got.members[0].content == kExampleExpanded);
        EXPECT_EQ(got.members[1].content, "next content");
      }
      SCOPED_TRACE(std::string(form) + ", " + traceOf(kind, false));
      ReadResult skipped = readAll(archive, kind, false);
      EXPECT_EQ(skipped.error, "");
      EXPECT_EQ(skipped.names(), (std::vector<std::string>{"sparse", "next"}));
    }
  }
}

TEST(ReaderSparseTest, ContentMaps) {
  std::string data = pattern(300, 5);
  struct Case {
    const char* what;
    std::string mapText;
    std::string data;
    int64_t realSize;
    std::vector<std::pair<bool, int64_t>> runs;
  };
  const Case cases[] = {
      {"count line filling the first block", std::string(510, '0') + "2\n" + "0\n512\n4096\n512\n",
       kExampleData, 8192, kExampleRuns},
      {"offset line crossing into the second block",
       "2\n" + std::string(514, '0') + "\n512\n4096\n512\n", kExampleData, 8192, kExampleRuns},
      {"a line crossing into the third block",
       "2\n" + std::string(600, '0') + "\n512\n" + std::string(500, '0') + "4096\n512\n",
       kExampleData, 8192, kExampleRuns},
      {"newline as the first byte of the next block",
       "1\n" + std::string(510, '0') + "\n300\n",
       data,
       1000,
       {{false, 300}, {true, 700}}},
      {"count 0: all hole", "0\n", "", 10000, {{true, 10000}}},
      {"count 0 in a file of nothing", "0\n", "", 0, {}},
      {"a fragment past the expanded size is delivered whole",
       "1\n900\n300\n",
       data,
       1000,
       {{true, 900}, {false, 300}}},
  };
  for (const Case& c : cases) {
    std::string archive =
        sparse10(c.mapText, c.data, c.realSize) + fileMember("next", "n") + endMarker();
    for (const InputKind& kind : kInputKinds) {
      for (bool reading : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + ", " + traceOf(kind, reading));
        ReadResult got = readAll(archive, kind, reading);
        EXPECT_EQ(got.error, "");
        ASSERT_EQ(got.names(), (std::vector<std::string>{"sparse", "next"}));
        EXPECT_EQ(got.members[0].header.size, c.realSize);
        if (!reading) continue;
        EXPECT_EQ(got.members[0].runs, c.runs);
        std::string expanded;
        size_t stored = 0;
        for (const auto& [hole, runSize] : c.runs) {
          size_t n = static_cast<size_t>(runSize);
          expanded += hole ? zeros(n) : c.data.substr(stored, n);
          if (!hole) stored += n;
        }
        EXPECT_TRUE(got.members[0].content == expanded);
        EXPECT_EQ(got.members[1].content, "n");
      }
    }
  }
}

TEST(ReaderSparseTest, OldGnuExtensionBlocks) {
  // 27 fragments of 100 bytes, one every 1000: four in the header, 21 in a
  // first extension block, two in a second.
  std::vector<SparseEntry> all;
  for (uint64_t i = 0; i < 27; ++i) all.push_back({i * 1000 + 50, 100});
  std::string data = pattern(2700, 6);
  std::string expanded(30000, '\0');
  for (size_t i = 0; i < 27; ++i) expanded.replace(i * 1000 + 50, 100, data.substr(i * 100, 100));

  std::vector<SparseEntry> head(all.begin(), all.begin() + 4);
  std::vector<SparseEntry> ext1(all.begin() + 4, all.begin() + 25);
  std::vector<SparseEntry> ext2(all.begin() + 25, all.end());
  // An empty entry ends its own block only; the flag still asks for more.
  std::string shortExt1 = oldGnuSparseExtension({all[4]}, true);
  std::vector<SparseEntry> rest(all.begin() + 5, all.end());
  std::string shortExt2 =
      oldGnuSparseExtension(std::vector<SparseEntry>(rest.begin(), rest.begin() + 21), true);
  std::string shortExt3 = oldGnuSparseExtension({rest[21]}, false);
  // Base-256 numbers in the sparse fields.
  std::string b256Head = oldGnuSparseHeader("sparse", 2700, 0, head, true)
                             .put({386, 12}, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x32", 12))
                             .put({483, 12}, std::string("\x80\0\0\0\0\0\0\0\0\0\x75\x30", 12))
                             .block();
  const std::pair<const char*, std::string> cases[] = {
      {"two extension blocks", oldGnuSparseHeader("sparse", 2700, 30000, head, true).block() +
                                   oldGnuSparseExtension(ext1, true) +
                                   oldGnuSparseExtension(ext2, false)},
      {"an empty entry ends only its block",
       oldGnuSparseHeader("sparse", 2700, 30000, head, true).block() + shortExt1 + shortExt2 +
           shortExt3},
      {"base-256 sparse numbers",
       b256Head + oldGnuSparseExtension(ext1, true) + oldGnuSparseExtension(ext2, false)},
  };
  for (const auto& [what, headers] : cases) {
    std::string archive = headers + padded(data) + fileMember("next", "n") + endMarker();
    for (const InputKind& kind : kInputKinds) {
      for (bool reading : {true, false}) {
        SCOPED_TRACE(std::string(what) + ", " + traceOf(kind, reading));
        ReadResult got = readAll(archive, kind, reading);
        EXPECT_EQ(got.error, "");
        ASSERT_EQ(got.names(), (std::vector<std::string>{"sparse", "next"}));
        EXPECT_EQ(got.members[0].header.size, 30000);
        EXPECT_EQ(got.members[0].header.typeflag, 'S');
        if (!reading) continue;
        EXPECT_TRUE(got.members[0].content == expanded);
        EXPECT_EQ(got.members[0].runs.front(), (std::pair<bool, int64_t>{true, 50}));
        EXPECT_EQ(got.members[1].content, "n");
      }
    }
  }
}

TEST(ReaderSparseTest, ExtendedHeaderBeforeOldGnuMember) {
  // The pax description disagrees with the old map, and one is malformed;
  // the old map wins and nothing fails. Other records still apply.
  const std::string descriptions[] = {
      records01("0,1024", "1", 2048),
      records01("0,512", "0"),
      paxRecord("GNU.sparse.size", "garbage") + paxRecord("GNU.sparse.numblocks", "x"),
      records10(99),
  };
  for (const std::string& description : descriptions) {
    std::string archive =
        memberWith('x', description + paxRecord("path", "from-path") + paxRecord("uid", "5")) +
        oldGnuSparseHeader("sparse", 1024, 8192, {{0, 512}, {4096, 512}}, false).block() +
        padded(kExampleData) + fileMember("next", "n") + endMarker();
    for (const InputKind& kind : kInputKinds) {
      SCOPED_TRACE(::testing::PrintToString(description.substr(0, 40)) + ", " + kind.label);
      ReadResult got = readAll(archive, kind);
      EXPECT_EQ(got.error, "");
      ASSERT_EQ(got.names(), (std::vector<std::string>{"from-path", "next"}));
      EXPECT_EQ(got.members[0].header.size, 8192);
      EXPECT_EQ(got.members[0].header.uid, 5);
      EXPECT_EQ(got.members[0].runs, kExampleRuns);
      EXPECT_TRUE(got.members[0].content == kExampleExpanded);
    }
  }
}

TEST(ReaderSparseTest, RejectedMaps) {
  std::string twoBlocks = kExampleData;
  const std::pair<const char*, std::string> cases[] = {
      // Record maps.
      {"0.1 numblocks 0", paxSparse(records01("", "0"), "")},
      {"0.1 negative offset", paxSparse(records01("-1,512", "1"), padded(kFragA))},
      {"0.1 negative length", paxSparse(records01("0,-512", "1"), padded(kFragA))},
      {"0.1 offset plus length overflows",
       paxSparse(records01("9223372036854775807,1", "1"), padded(kFragA))},
      {"0.1 overlapping", paxSparse(records01("0,512,256,512", "2"), twoBlocks)},
      {"0.1 running backwards", paxSparse(records01("4096,512,0,512", "2"), twoBlocks)},
      {"0.1 needing more than stored", paxSparse(records01("0,512,4096,513", "2"), twoBlocks)},
      {"0.0 needing more than stored",
       paxSparse(paxRecord("GNU.sparse.size", "8192") + paxRecord("GNU.sparse.numblocks", "1") +
                     paxRecord("GNU.sparse.offset", "0") + paxRecord("GNU.sparse.numbytes", "2000"),
                 twoBlocks)},
      // Content maps.
      {"1.0 negative count", sparse10("-1\n", twoBlocks)},
      {"1.0 count beyond what the content could hold", sparse10("300\n", twoBlocks)},
      {"1.0 huge count", sparse10("9223372036854775807\n", twoBlocks)},
      {"1.0 negative offset", sparse10("1\n-1\n512\n", twoBlocks)},
      {"1.0 negative length", sparse10("1\n0\n-1\n", twoBlocks)},
      {"1.0 offset plus length overflows", sparse10("1\n9223372036854775807\n1\n", twoBlocks)},
      {"1.0 overlapping", sparse10("2\n0\n512\n511\n512\n", twoBlocks)},
      {"1.0 running backwards", sparse10("2\n4096\n512\n0\n512\n", twoBlocks)},
      {"1.0 needing more than follows the map", sparse10("2\n0\n512\n4096\n513\n", twoBlocks)},
      // Old GNU maps.
      {"old GNU overlapping",
       oldGnuSparseHeader("s", 1024, 8192, {{0, 512}, {100, 512}}, false).block() + twoBlocks},
      {"old GNU needing more than stored",
       oldGnuSparseHeader("s", 1024, 8192, {{0, 512}, {4096, 1024}}, false).block() + twoBlocks},
      {"old GNU negative offset", oldGnuSparseHeader("s", 1024, 8192, {{0, 512}}, false)
                                          .put({386, 12}, std::string(12, '\xff'))
                                          .block() +
                                      twoBlocks},
      {"old GNU negative real size", oldGnuSparseHeader("s", 1024, 0, {{0, 512}}, false)
                                             .put({483, 12}, std::string(12, '\xff'))
                                             .block() +
                                         twoBlocks},
      {"old GNU extension running backwards",
       oldGnuSparseHeader("s", 1024, 8192, {{4096, 512}}, true).block() +
           oldGnuSparseExtension({{0, 512}}, false) + twoBlocks},
      {"old GNU entry that does not parse",
       oldGnuSparseHeader("s", 1024, 8192, {{0, 512}}, false).put({398, 12}, "garbage").block() +
           twoBlocks},
  };
  for (const auto& [what, member] : cases) {
    std::string archive = member + fileMember("next", "n") + endMarker();
    for (const InputKind& kind : kInputKinds) {
      SCOPED_TRACE(std::string(what) + ", " + kind.label);
      ReadResult got = readAll(archive, kind);
      EXPECT_EQ(got.names(), std::vector<std::string>{});
      EXPECT_EQ(got.error, kInvalid);
    }
  }
}

TEST(ReaderSparseTest, MalformedContentMapLines) {
  const std::pair<const char*, std::string> cases[] = {
      {"count line not ending in the first block", std::string(512, '1')},
      {"count line not ending in the first block, more follows", std::string(700, '0') + "\n"},
      {"later line not ending in the block after it starts",
       "1\n" + std::string(1100, '0') + "\n512\n"},
      {"empty count line", "\n0\n512\n"},
      {"count line of letters", "two\n"},
      {"offset with a space", "1\n0 \n512\n"},
      {"length in hex", "1\n0\n0x200\n"},
  };
  for (const auto& [what, mapText] : cases) {
    // Stored content large enough that the map's size is never the fault.
    std::string archive = sparse10(mapText, std::string(4096, 'd')) + endMarker();
    for (const InputKind& kind : kInputKinds) {
      SCOPED_TRACE(std::string(what) + ", " + kind.label);
      ReadResult got = readAll(archive, kind);
      EXPECT_EQ(got.names(), std::vector<std::string>{});
      EXPECT_EQ(got.error, kInvalid);
    }
  }
}

TEST(ReaderSparseTest, ContentMapLongerThanTheMember) {
  // The member holds one block, but its offset line runs on past it: the
  // block after the member is the next header, not more of the map.
  std::string map = "1\n" + std::string(510, '0');
  std::string archive = paxSparse(records10(8192), map) + fileMember("next", "n") + endMarker();
  for (const InputKind& kind : kInputKinds) {
    SCOPED_TRACE(kind.label);
    ReadResult got = readAll(archive, kind);
    EXPECT_EQ(got.names(), std::vector<std::string>{});
    EXPECT_EQ(got.error, kInvalid);
  }
}

TEST(ReaderSparseTest, InputEndingInsideSparseMembers) {
  std::string old = oldGnuSparseHeader("sparse", 1024, 8192, {{0, 512}}, true).block();
  std::string ext1 = oldGnuSparseExtension({{4096, 512}}, true);
  std::string ext2 = oldGnuSparseExtension({}, false);
  std::string map2 = sparse10("2\n" + std::string(600, '0') + "\n512\n4096\n512\n", kExampleData);
  size_t map2Start = 1024 + 512;  // the 'x' member, then the member's header
  std::string ex01 = paxSparse(records01("0,512,4096,512", "2"), kExampleData);
  size_t ex01Data = 1024 + 512;
  struct Case {
    const char* what;
    std::string archive;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"old GNU: extension block missing", old, {}},
      {"old GNU: extension block cut", old + ext1.substr(0, 100), {}},
      {"old GNU: second extension block missing", old + ext1, {}},
      {"old GNU: second extension block cut", old + ext1 + ext2.substr(0, 511), {}},
      {"1.0: map block missing", map2.substr(0, map2Start), {}},
      {"1.0: map block cut", map2.substr(0, map2Start + 300), {}},
      {"1.0: second map block missing", map2.substr(0, map2Start + 512), {}},
      {"1.0: second map block cut", map2.substr(0, map2Start + 1000), {}},
      // Stored data ending early is a cut content, read or skipped, as for
      // any member.
      {"0.1: data missing", ex01.substr(0, ex01Data), {"sparse"}},
      {"0.1: second fragment cut", ex01.substr(0, ex01Data + 700), {"sparse"}},
      {"1.0: data cut", map2.substr(0, map2Start + 1024 + 600), {"sparse"}},
      {"old GNU: data cut", old + ext1 + ext2 + kFragA, {"sparse"}},
  };
  for (const Case& c : cases) {
    for (const InputKind& kind : kInputKinds) {
      for (bool reading : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + ", " + traceOf(kind, reading));
        ReadResult got = readAll(c.archive, kind, reading);
        EXPECT_EQ(got.names(), c.names);
        EXPECT_EQ(got.error, kEof);
      }
    }
  }
}

TEST(ReaderSparseTest, CutContentStopsAfterTheDataItHas) {
  // The first fragment is whole: it and the hole after it are delivered
  // before the missing bytes of the second fragment are noticed.
  std::string archive =
      paxSparse(records01("0,512,4096,512", "2"), kExampleData).substr(0, 1536 + 600);
  ReadResult got = readAll(archive, kInputKinds[0]);
  EXPECT_EQ(got.error, kEof);
  ASSERT_EQ(got.members.size(), 1u);
  EXPECT_EQ(got.members[0].runs,
            (std::vector<std::pair<bool, int64_t>>{{false, 512}, {true, 3584}, {false, 88}}));
  EXPECT_TRUE(got.members[0].content == kExampleExpanded.substr(0, 4096 + 88));
}

}  // namespace
}  // namespace cairn
