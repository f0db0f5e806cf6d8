#include "archive/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "archive/numeric.h"
#include "archive/writer.h"
#include "archive_testutil.h"
#include "util/memory_stream.h"

namespace cairn {
namespace {

using namespace tarfmt;
using tartest::BlockBuilder;
using tartest::Checksum;
using tartest::endMarker;
using tartest::padded;
using tartest::ustarHeader;
using tartest::zeros;

const char kEof[] = "unexpected EOF";
const char kInvalid[] = "archive: invalid tar header";
const char kReadFailed[] = "read mem: input/output error";

// What a reader made of a whole archive.
struct Outcome {
  std::vector<std::string> names;
  std::vector<std::string> contents;  // one per member; empty when skipped
  std::string error;                  // empty when the archive ended normally
};

// Reads `in` to its end or first error. With `readContents`, every member's
// content is read with a buffer of `bufSize` bytes. Also checks that a
// recorded outcome is returned again without touching the input.
Outcome readArchive(StringInputStream& in, bool readContents, size_t bufSize = 4096) {
  ArchiveReader r(in);
  Outcome out;
  std::vector<uint8_t> buf(bufSize);
  auto finish = [&](const std::string& error) {
    out.error = error;
    int reads = in.reads;
    size_t pos = in.position();
    Result<std::optional<EntryHeader>> again = r.nextMember();
    EXPECT_EQ(again ? std::string() : again.error().text(), error) << "outcome not kept";
    EXPECT_TRUE(!again || !again->has_value());
    EXPECT_EQ(in.reads, reads) << "read after the outcome";
    EXPECT_EQ(in.position(), pos);
    return out;
  };
  for (;;) {
    Result<std::optional<EntryHeader>> m = r.nextMember();
    if (!m) return finish(m.error().text());
    if (!*m) return finish("");
    out.names.push_back((*m)->name);
    out.contents.emplace_back();
    while (readContents) {
      Result<ArchiveReader::Piece> p = r.readContent(buf);
      if (!p) return finish(p.error().text());
      EXPECT_FALSE(p->hole);
      if (p->size == 0) break;
      out.contents.back().append(reinterpret_cast<const char*>(buf.data()), p->size);
    }
  }
}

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
      {512, true, {"f"}, "", kEof},  // content being read is missing
      {512, false, {"f"}, "", ""},   // skipped content is missing
      {514, true, {"f"}, "he", kEof},
      {514, false, {"f"}, "", ""},
      {517, true, {"f"}, "hello", ""},  // padding missing
      {900, true, {"f"}, "hello", ""},
      {1024, true, {"f"}, "hello", ""},  // no end marker at all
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
      Outcome out = readArchive(in, c.readContents);
      EXPECT_EQ(out.names, c.names);
      std::vector<std::string> contents;
      if (!c.names.empty()) contents.push_back(c.readContents ? c.content : "");
      EXPECT_EQ(out.contents, contents);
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
      Outcome out = readArchive(in, readContents);
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.names, std::vector<std::string>{"f"});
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
    Outcome out = readArchive(in, false);
    EXPECT_EQ(out.names, (std::vector<std::string>{"big", "dir", "last"}));
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(in.seeks, 2);
    EXPECT_EQ(in.reads, 5);  // three headers and two zero blocks, one read each
    EXPECT_EQ(in.position(), archive.size());
  }
  {
    StringInputStream in(archive, /*seekable=*/false);
    Outcome out = readArchive(in, false);
    EXPECT_EQ(out.names, (std::vector<std::string>{"big", "dir", "last"}));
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
  bool seekForward(int64_t n) override { return inner_.seekForward(n); }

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
    Outcome out = readArchive(in, c.readContents);
    EXPECT_EQ(out.names, c.names);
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
    Outcome out = readArchive(in, true);
    EXPECT_EQ(out.names.size(), 0u);
    EXPECT_EQ(out.error, kInvalid);
  }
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
      {"old ignores owners and prefix", old.block(), {"f", "", ""}},
      {"old ignores device numbers",
       BlockBuilder(old).typeflag('3').octal(kDevmajor, 8).block(),
       {"f", "", ""}},
      {"ustar 155-byte prefix",
       withOwners(ustarHeader("f", 0)).put(kPrefix, p155).block(),
       {p155 + "/f", "alice", "staff"}},
      {"GNU magic, octal times read as a prefix",
       withOwners(ustarHeader("f", 0))
           .gnuMagic()
           .put(kPrefix, std::string("14371527341\0"
                                     "14371527342",
                                     23))
           .block(),
       {"14371527341/f", "alice", "staff"}},
      {"star 131-byte prefix and times",
       withOwners(ustarHeader("f", 0))
           .starMagic()
           .put(kStarPrefix, p131)
           .octal(kStarAtime, 1500000000)
           .octal(kStarCtime, 1600000000)
           .block(),
       {p131 + "/f", "alice", "staff", 0, 0, TimePoint{1500000000, 0}, TimePoint{1600000000, 0}}},
      {"star without prefix",
       ustarHeader("f", 0).starMagic().block(),
       {"f", "", "", 0, 0, TimePoint{}, TimePoint{}}},
      {"character device numbers",
       ustarHeader("tty", 0, '3').octal(kDevmajor, 4).octal(kDevminor, 64).block(),
       {"tty", "", "", 4, 64}},
      {"block device numbers, GNU magic",
       ustarHeader("sda", 0, '4').gnuMagic().octal(kDevmajor, 8).octal(kDevminor, 1).block(),
       {"sda", "", "", 8, 1}},
      {"device numbers of a file are not read",
       ustarHeader("f", 0).put(kDevmajor, "garbage!").octal(kDevminor, 5).block(),
       {"f", "", ""}},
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
  std::string s = perm;
  const std::pair<bool, const char*> flags[] = {
      {m.setuid, "setuid"}, {m.setgid, "setgid"},   {m.sticky, "sticky"},
      {m.directory, "dir"}, {m.fifo, "fifo"},       {m.symlink, "symlink"},
      {m.device, "device"}, {m.charDevice, "char"}, {m.socket, "socket"},
  };
  for (const auto& [set, name] : flags) {
    if (set) s += std::string(" ") + name;
  }
  return s;
}

TEST(MemberFileMode, Table) {
  struct Case {
    int64_t mode;
    char typeflag;
    const char* want;
  };
  const Case cases[] = {
      {0104755, '0', "0755 setuid"},
      {0100644, '1', "0644 symlink"},  // a hard link reads as a symlink
      {0777, '2', "0777 symlink"},
      {040755, '0', "0755 dir"},
      {0755, '5', "0755 dir"},
      {041777, '0', "0777 sticky dir"},
      {02750, '6', "0750 setgid fifo"},
      {010644, '0', "0644 fifo"},
      {0120777, '0', "0777 symlink"},
      {020620, '0', "0620 device char"},
      {060660, '0', "0660 device"},
      {0660, '3', "0660 device char"},
      {0660, '4', "0660 device"},
      {0140755, '0', "0755 socket"},
      {0170755, '0', "0755"},                          // no such file type
      {0240755, '5', "0755 dir"},                      // only the typeflag says so
      {(int64_t{1} << 32) | 040700, '0', "0700 dir"},  // bits above 32 ignored
      {07777, 'x', "0777 setuid setgid sticky"},
  };
  for (const Case& c : cases) {
    EntryHeader h;
    h.mode = c.mode;
    h.typeflag = c.typeflag;
    EXPECT_EQ(describe(memberFileMode(h)), c.want)
        << "mode " << std::oct << c.mode << " typeflag " << c.typeflag;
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
    ArchiveReader r(in);
    for (const auto& [want, content] : members) {
      SCOPED_TRACE(want.name);
      Result<std::optional<EntryHeader>> m = r.nextMember();
      ASSERT_TRUE(m && *m) << (m ? "end" : m.error().text());
      const EntryHeader& h = **m;
      EXPECT_EQ(h.name, want.name);
      EXPECT_EQ(h.mode, want.mode);
      EXPECT_EQ(h.uid, want.uid);
      EXPECT_EQ(h.gid, want.gid);
      EXPECT_EQ(h.size, want.size);
      EXPECT_EQ(h.mtime, want.mtime);
      EXPECT_EQ(h.typeflag, want.typeflag);
      EXPECT_EQ(h.linkname, want.linkname);
      EXPECT_EQ(h.uname, want.uname);
      EXPECT_EQ(h.gname, want.gname);
      EXPECT_EQ(h.devmajor, want.devmajor);
      EXPECT_EQ(h.devminor, want.devminor);
      std::string got;
      uint8_t buf[100];
      for (;;) {
        Result<ArchiveReader::Piece> p = r.readContent(buf);
        ASSERT_TRUE(p) << p.error().text();
        if (p->size == 0) break;
        got.append(buf, buf + p->size);
      }
      EXPECT_EQ(got, content);
    }
    Result<std::optional<EntryHeader>> end = r.nextMember();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
    EXPECT_EQ(in.position(), sink.out.size());
  }
}

}  // namespace
}  // namespace cairn
