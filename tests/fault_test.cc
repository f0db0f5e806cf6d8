// Faults injected through the byte streams: an output that fails after N
// bytes under the writer, and an input that ends or fails after N bytes
// under the reader, for every N across a real archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "archive/entry.h"
#include "archive/numeric.h"
#include "archive/writer.h"
#include "archive_testutil.h"
#include "memory_stream.h"
#include "tar/archive_output.h"
#include "testutil.h"

namespace cairn {
namespace {

using tartest::BlockBuilder;
using tartest::padded;
using tartest::ReadResult;
using tartest::readWholeArchive;

const std::string kNoSpace = "write mem: no space left on device";
const std::string kIoError = "read mem: input/output error";
const std::string kEof = "unexpected EOF";

// ---- Output faults ----------------------------------------------------------

// Takes bytes until `limit` are in, then fails the request that would pass
// it, after taking what fits. From then on every request fails (a full disk)
// or, when `transient`, is taken whole: a writer that writes after a failure
// then shows in the output.
class FailingOutput final : public OutputStream {
 public:
  FailingOutput(size_t limit, bool transient) : limit_(limit), transient_(transient) {}
  Error write(Bytes data) override {
    if (failed_ && transient_) {
      out.append(reinterpret_cast<const char*>(data.data()), data.size());
      return Error();
    }
    if (failed_ || data.size() > limit_ - out.size()) {
      out.append(reinterpret_cast<const char*>(data.data()), limit_ - std::min(limit_, out.size()));
      failed_ = true;
      return Error::fail(kNoSpace);
    }
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Error();
  }
  std::string out;

 private:
  size_t limit_;
  bool transient_;
  bool failed_ = false;
};

struct WriterMember {
  EntryHeader header;
  std::vector<std::string> pieces;  // the content, as writeContent gets it
};

EntryHeader header(std::string name, int64_t size, char typeflag = kTypeRegular) {
  EntryHeader h;
  h.name = std::move(name);
  h.mode = typeflag == kTypeDirectory ? 040755 : 0100644;
  h.uid = 1000;
  h.gid = 1000;
  h.size = size;
  h.mtime = TimePoint{1400000000, 0};
  h.typeflag = typeflag;
  return h;
}

// A small archive with what the writer does beyond plain headers: a name
// split into the prefix field, pax extended headers for a long and a
// non-ASCII name, a base-256 owner after which headers carry the GNU magic,
// content ending on and off block boundaries, and content in pieces.
std::vector<WriterMember> writerMembers() {
  std::vector<WriterMember> m;
  m.push_back({header("top", 0, kTypeDirectory), {}});
  std::string a = pattern(700, 1);
  m.push_back({header("top/a", 700), {a.substr(0, 300), a.substr(300, 1), a.substr(301)}});
  m.push_back({header("top/" + std::string(60, 'p') + "/" + std::string(80, 'q'), 5), {"split"}});
  m.push_back({header("top/" + std::string(300, 'n'), 513), {pattern(513, 2)}});
  m.push_back({header("top/caf\xc3\xa9", 512), {pattern(512, 3)}});
  EntryHeader big = header("top/big", 1);
  big.uid = 3000000;
  m.push_back({big, {"!"}});
  m.push_back({header("top/after/" + std::string(120, 'z'), 0), {}});
  return m;
}

// Drives the writer through `members` and finishArchive, stopping at the
// first failure as the tool does. Returns that failure, or success;
// `*finishing` tells whether it came from finishArchive.
Error writeAll(ArchiveWriter& w, const std::vector<WriterMember>& members, bool* finishing) {
  *finishing = false;
  for (const WriterMember& m : members) {
    Error e = w.beginMember(m.header);
    if (e.failed()) return e;
    for (const std::string& piece : m.pieces) {
      ArchiveWriter::WriteResult r = w.writeContent(asBytes(piece));
      if (r.error.failed()) return r.error;
      if (r.written != piece.size()) return Error::fail("short content write");
    }
  }
  *finishing = true;
  return w.finishArchive();
}

// The archive of `members` written to an output that never fails.
std::string goodArchive(const std::vector<WriterMember>& members) {
  StringOutputStream out;
  ArchiveWriter writer(out, 4242);
  bool finishing = false;
  EXPECT_TRUE(writeAll(writer, members, &finishing).ok());
  return out.out;
}

TEST(OutputFault, EveryCutOfTheWriterOutput) {
  const std::vector<WriterMember> members = writerMembers();
  const std::string good = goodArchive(members);
  bool finishing = false;

  for (bool transient : {false, true}) {
    for (size_t limit = 0; limit <= good.size(); ++limit) {
      SCOPED_TRACE(testing::Message() << "limit " << limit << (transient ? " transient" : ""));
      FailingOutput out(limit, transient);
      ArchiveWriter w(out, 4242);
      Error e = writeAll(w, members, &finishing);
      if (limit == good.size()) {
        ASSERT_TRUE(e.ok()) << e.text();
        ASSERT_EQ(out.out, good);
        continue;
      }
      // The first failure is the output's own, and what went out before it
      // is the good archive up to the limit.
      ASSERT_EQ(e.text(), kNoSpace);
      ASSERT_EQ(out.out.size(), limit);
      ASSERT_EQ(out.out, good.substr(0, limit));
      // Every later call returns it, and nothing more is written, even to
      // an output that would take it. A finished writer says so instead.
      const std::string late = finishing ? "archive: write after close" : kNoSpace;
      const std::string lateContent = finishing ? "archive: write too long" : kNoSpace;
      ArchiveWriter::WriteResult r = w.writeContent(asBytes("more"));
      EXPECT_EQ(r.error.text(), lateContent);
      EXPECT_EQ(r.written, 0u);
      EXPECT_EQ(w.beginMember(header("late", 3)).text(), late);
      EXPECT_EQ(w.writeContent(asBytes("abc")).error.text(), lateContent);
      EXPECT_EQ(w.finishArchive().text(), kNoSpace);
      EXPECT_EQ(w.finishArchive().text(), kNoSpace);
      ASSERT_EQ(out.out.size(), limit);
    }
  }
}

// Passes writes on to `inner` until `limit` bytes are out, then fails the
// request that would pass it, after passing what fits: a disk that fills.
class LimitedOutput final : public OutputStream {
 public:
  LimitedOutput(OutputStream& inner, size_t limit) : inner_(inner), limit_(limit) {}
  Error write(Bytes data) override {
    size_t take = std::min(limit_ - passed_, data.size());
    if (take > 0) {
      Error e = inner_.write(data.first(take));
      if (e.failed()) return e;
      passed_ += take;
    }
    return take < data.size() ? Error::fail(kNoSpace) : Error();
  }

 private:
  OutputStream& inner_;
  size_t limit_;
  size_t passed_ = 0;
};

// Cuts through the archive output of a real file that holds a previous
// archive (each block edge and the bytes beside it, and a stride through the
// rest: each cut costs a temporary on disk): abandoned after the failure,
// the output leaves that archive byte for byte and nothing beside it;
// whole, the new archive replaces it. With each kind of temporary.
TEST(OutputFault, CutsKeepThePreviousArchive) {
  const std::vector<WriterMember> members = writerMembers();
  const std::string good = goodArchive(members);
  bool finishing = false;
  const std::string previous = pattern(3000, 9);

  for (bool unnamed : {true, false}) {
    TempDir dir;
    const std::string name = dir.file("a.tar");
    ASSERT_TRUE(putFile(name, previous));
    for (size_t limit = 0; limit <= good.size(); ++limit) {
      size_t inBlock = limit % 512;
      if (inBlock > 1 && inBlock < 511 && limit % 37 != 0 && limit != good.size()) continue;
      SCOPED_TRACE(testing::Message() << "limit " << limit << (unnamed ? "" : " named"));
      Result<ArchiveOutput> out = openArchiveOutput(name, {.unnamedTemporary = unnamed});
      ASSERT_TRUE(out.has_value()) << out.error().text();
      FdOutputStream file(out->fd.get(), name);
      LimitedOutput limited(file, limit);
      ArchiveWriter w(limited, 4242);
      Error e = writeAll(w, members, &finishing);
      if (limit == good.size()) {
        ASSERT_TRUE(e.ok()) << e.text();
        ASSERT_TRUE(commitArchiveOutput(*out).ok());
        ASSERT_EQ(fileContent(name), good);
      } else {
        ASSERT_EQ(e.text(), kNoSpace);
        abandonArchiveOutput(*out);
        ASSERT_EQ(fileContent(name), previous);
      }
      ASSERT_EQ(directoryNames(dir.path()), std::vector<std::string>{"a.tar"});
    }
  }
}

// ---- Input faults -----------------------------------------------------------

// What matters of a reading here: each member's name and content (holes
// expanded into zeros, which the archives here keep small).
struct ReadMember {
  std::string name;
  std::string content;
  bool operator==(const ReadMember&) const = default;
};

struct Reading {
  std::vector<ReadMember> members;
  std::string error;  // empty when the archive ended normally
};

// With `skip`, no content is read: every member is left to the skip.
Reading readAll(StringInputStream& in, bool skip = false) {
  ReadResult r = readWholeArchive(in, {.readContents = !skip});
  Reading out{{}, r.error};
  for (const tartest::ReadMember& m : r.members) out.members.push_back({m.header.name, m.content});
  return out;
}

// Where an archive may be cut. A cut at a header's first byte or before
// either end-of-archive block is a normal end, except after an 'x', 'L' or
// 'K' member, which promises the member it describes; anywhere else, padding
// included, the bytes the header promised are missing.
struct Layout {
  std::vector<bool> mayEnd;  // by cut position, 0 to size
  // For each member the reader delivers: where the bytes nextMember needs
  // for it end (its header, old GNU extension blocks, a 1.0 map), and where
  // its stored content ends.
  std::vector<size_t> deliveredAt;
  std::vector<size_t> contentEnds;
  int extensions = 0;  // 'x', 'L' and 'K' members
};

// Walks a well-formed archive: its headers, the old GNU extension blocks
// after 'S' headers, the map blocks of a pax 1.0 sparse member, content and
// padding.
Layout layoutOf(const std::string& archive) {
  Layout l;
  l.mayEnd.assign(archive.size() + 1, false);
  const auto* bytes = reinterpret_cast<const uint8_t*>(archive.data());
  bool contentMap = false;  // the last 'x' described a 1.0 sparse member
  size_t off = 0;
  bool promised = false;  // an extension member promised the next header
  while (true) {
    const uint8_t* block = bytes + off;
    l.mayEnd[off] = !promised;
    if (std::all_of(block, block + 512, [](uint8_t c) { return c == 0; })) {
      // The marker: a cut before its second block ends the archive too.
      l.mayEnd[off + 512] = true;
      EXPECT_EQ(off + 1024, archive.size());
      l.mayEnd[archive.size()] = true;
      return l;
    }
    char type = static_cast<char>(block[156]);
    size_t size = static_cast<size_t>(parseNumeric(Bytes(block + 124, 12)).value());
    off += 512;
    if (type == kTypeGnuSparse) {
      // Extension blocks follow while the flag says so: the header's at
      // 482, each extension block's at 504.
      bool more = block[482] != 0;
      while (more) {
        more = bytes[off + 504] != 0;
        off += 512;
      }
    }
    size_t contentEnd = off + size;
    size_t paddedEnd = off + (size + 511) / 512 * 512;
    promised = type == kTypePaxHeader || type == kTypeGnuLongName || type == kTypeGnuLongLink;
    if (promised) {
      ++l.extensions;
      std::string_view body(archive.data() + off, size);
      contentMap = type == kTypePaxHeader && body.find("GNU.sparse.major=1\n") != body.npos &&
                   body.find("GNU.sparse.minor=0\n") != body.npos;
    } else {
      size_t delivered = off;
      if (contentMap) {
        // The count line, then two lines per fragment, in whole blocks.
        size_t lines = 1 + 2 * std::stoul(archive.substr(off, 32));
        size_t at = off;
        for (size_t i = 0; i < lines; ++i) at = archive.find('\n', at) + 1;
        delivered = off + (at - off + 511) / 512 * 512;
      }
      l.deliveredAt.push_back(delivered);
      l.contentEnds.push_back(contentEnd);
      contentMap = false;
    }
    off = paddedEnd;
  }
}

size_t countUpTo(const std::vector<size_t>& ends, size_t n) {
  return static_cast<size_t>(
      std::count_if(ends.begin(), ends.end(), [n](size_t e) { return e <= n; }));
}

// Reads every cut and every failure point of `archive`, from an input that
// seeks and serves whole reads and from one that cannot seek and serves
// short ones, and checks each outcome against the full reading: which
// members come, which of them are whole, and that the last one, when cut
// short, holds the start of its content.
void checkEveryFault(const std::string& archive, const Reading& full) {
  ASSERT_EQ(full.error, "");
  Layout layout = layoutOf(archive);
  ASSERT_EQ(layout.contentEnds.size(), full.members.size());
  struct Input {
    bool seekable;
    size_t maxRead;
  };
  auto checkMembers = [&](const Reading& r, size_t delivered, size_t complete) {
    ASSERT_EQ(r.members.size(), delivered);
    for (size_t i = 0; i < r.members.size(); ++i) {
      ASSERT_EQ(r.members[i].name, full.members[i].name);
      if (i < complete) {
        ASSERT_EQ(r.members[i].content, full.members[i].content);
      } else {
        ASSERT_TRUE(full.members[i].content.starts_with(r.members[i].content));
        ASSERT_LT(r.members[i].content.size(), full.members[i].content.size());
      }
    }
  };
  for (Input input : {Input{true, std::numeric_limits<size_t>::max()}, Input{false, 61}}) {
    for (size_t n = 0; n <= archive.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "n " << n << (input.seekable ? " seekable" : " pipe"));
      size_t delivered = countUpTo(layout.deliveredAt, n);
      size_t complete = countUpTo(layout.contentEnds, n);

      // The input ends after n bytes: a normal end where the archive may
      // end, with every member before it whole; otherwise "unexpected EOF".
      StringInputStream cut(archive.substr(0, n), input.seekable, input.maxRead);
      Reading r = readAll(cut);
      ASSERT_EQ(r.error, layout.mayEnd[n] ? "" : kEof);
      if (layout.mayEnd[n]) {
        ASSERT_EQ(delivered, complete);
      }
      checkMembers(r, delivered, complete);

      // Skipped content is promised all the same, whether sought or read.
      StringInputStream skipped(archive.substr(0, n), input.seekable, input.maxRead);
      r = readAll(skipped, /*skip=*/true);
      ASSERT_EQ(r.error, layout.mayEnd[n] ? "" : kEof);
      ASSERT_EQ(r.members.size(), delivered);

      // The input fails at byte n: the reader always reaches the marker's
      // last byte, so every n short of the end is the input's error.
      StringInputStream failing(archive, input.seekable, input.maxRead);
      failing.failAt = n;
      r = readAll(failing);
      ASSERT_EQ(r.error, n == archive.size() ? "" : kIoError);
      checkMembers(r, delivered, complete);
    }
  }
}

TEST(InputFault, EveryCutAndFailureOfAWriterArchive) {
  const std::vector<WriterMember> members = writerMembers();
  StringOutputStream out;
  ArchiveWriter w(out, 4242);
  bool finishing = false;
  ASSERT_TRUE(writeAll(w, members, &finishing).ok());

  // The full reading is the members as written.
  StringInputStream in(out.out);
  Reading full = readAll(in);
  ASSERT_EQ(full.error, "");
  ASSERT_EQ(full.members.size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    std::string content;
    for (const std::string& piece : members[i].pieces) content += piece;
    EXPECT_EQ(full.members[i], (ReadMember{members[i].header.name, content})) << i;
  }
  // The long, the non-ASCII and the post-base-256 names.
  EXPECT_EQ(layoutOf(out.out).extensions, 3);
  checkEveryFault(out.out, full);
}

// GNU extensions built by hand: a long name ('L'), an old GNU sparse member
// ('S') with one extension block, and a pax sparse member of version 1.0.
TEST(InputFault, EveryCutAndFailureOfAGnuSparseArchive) {
  const std::string longName = "dir/" + std::string(200, 'l');
  std::string archive;
  archive += BlockBuilder()
                 .put(tarfmt::kName, "././@LongLink")
                 .octal(tarfmt::kMode, 0644)
                 .octal(tarfmt::kSize, longName.size() + 1)
                 .typeflag(kTypeGnuLongName)
                 .gnuMagic()
                 .block();
  archive += padded(longName + '\0');
  archive += tartest::ustarHeader("ignored", 3).block() + padded("abc");

  // Six fragments of 1 to 6 bytes: four in the header, two in the
  // extension block. 21 stored bytes expand to 600.
  const SparseMap map = {{0, 1}, {100, 2}, {200, 3}, {300, 4}, {400, 5}, {500, 6}};
  const std::string stored = pattern(21, 4);
  auto entries = [&](size_t from, size_t to) {
    std::vector<tartest::SparseEntry> e;
    for (size_t i = from; i < to; ++i)
      e.push_back({static_cast<uint64_t>(map[i].offset), static_cast<uint64_t>(map[i].length)});
    return e;
  };
  archive +=
      tartest::oldGnuSparseHeader("sparse-old", stored.size(), 600, entries(0, 4), true).block();
  archive += tartest::oldGnuSparseExtension(entries(4, 6), false) + padded(stored);

  std::string records = formatPaxRecord("GNU.sparse.major", "1") +
                        formatPaxRecord("GNU.sparse.minor", "0") +
                        formatPaxRecord("GNU.sparse.name", "sparse-new") +
                        formatPaxRecord("GNU.sparse.realsize", "9000");
  archive += tartest::ustarHeader("PaxHeaders/sparse-new", records.size(), kTypePaxHeader).block() +
             padded(records);
  std::string content10 = padded("2\n0\n4\n8000\n6\n") + "ABCDEFGHIJ";
  archive += tartest::ustarHeader("GNUSparseFile/sparse-new", content10.size()).block() +
             padded(content10) + tartest::endMarker();

  std::string oldExpanded(600, '\0');
  size_t used = 0;
  for (const SparseFragment& f : map) {
    size_t length = static_cast<size_t>(f.length);
    oldExpanded.replace(static_cast<size_t>(f.offset), length, stored.substr(used, length));
    used += length;
  }
  std::string newExpanded(9000, '\0');
  newExpanded.replace(0, 4, "ABCD");
  newExpanded.replace(8000, 6, "EFGHIJ");
  const Reading expected{
      {{longName, "abc"}, {"sparse-old", oldExpanded}, {"sparse-new", newExpanded}}, ""};

  StringInputStream in(archive);
  Reading full = readAll(in);
  ASSERT_EQ(full.error, "");
  ASSERT_EQ(full.members, expected.members);
  checkEveryFault(archive, full);
}

}  // namespace
}  // namespace cairn
