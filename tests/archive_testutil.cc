/*
 * Turns an archive into plain values that tests can compare. One loop asks the reader for a
 * member, then drains its content piece by piece before asking for the next, since both calls
 * advance the same input. An error from either call, or the end of the archive, leaves through one
 * closing step that also asks the reader once more.
 */
#include "archive_testutil.h"

#include <gtest/gtest.h>

#include <optional>

#include "archive/reader.h"

namespace cairn::tartest {

std::string describe(const EntryHeader& h) {
  // Seconds and nanoseconds as a pair, not a decimal: 1 s and 5 ns gives "1.5".
  auto time = [](const TimePoint& t) {
    return std::to_string(t.sec) + "." + std::to_string(t.nsec);
  };
  std::string s = "name=" + h.name + " mode=" + std::to_string(h.mode) +
                  " uid=" + std::to_string(h.uid) + " gid=" + std::to_string(h.gid) +
                  " size=" + std::to_string(h.size) + " mtime=" + time(h.mtime) +
                  " type=" + std::string(1, h.typeflag) + " link=" + h.linkname +
                  " uname=" + h.uname + " gname=" + h.gname + " dev=" + std::to_string(h.devmajor) +
                  "," + std::to_string(h.devminor) + " atime=" + (h.atime ? time(*h.atime) : "-") +
                  " ctime=" + (h.ctime ? time(*h.ctime) : "-");
  for (const auto& [k, v] : h.xattrs) s += " xattr:" + k + "=" + v;
  return s;
}

std::vector<std::string> ReadResult::names() const {
  std::vector<std::string> out;
  for (const ReadMember& m : members) out.push_back(m.header.name);
  return out;
}

std::vector<std::string> ReadResult::contents() const {
  std::vector<std::string> out;
  for (const ReadMember& m : members) out.push_back(m.content);
  return out;
}

ReadResult readWholeArchive(StringInputStream& in, const ReadOptions& options) {
  ArchiveReader r(in);
  ReadResult out;
  std::vector<uint8_t> buf(options.bufSize);
  // The input's counters are taken before the repeated call, so a reader that goes back to the
  // input shows up as a difference.
  auto finish = [&](std::string error) {
    out.error = std::move(error);
    int reads = in.reads;
    size_t pos = in.position();
    Result<std::optional<EntryHeader>> again = r.nextMember();
    EXPECT_EQ(again ? std::string() : again.error().text(), out.error) << "outcome not kept";
    EXPECT_TRUE(!again || !again->has_value());
    EXPECT_EQ(in.reads, reads) << "read after the outcome";
    EXPECT_EQ(in.position(), pos);
    return out;
  };
  for (;;) {
    Result<std::optional<EntryHeader>> m = r.nextMember();
    if (!m) return finish(m.error().text());
    if (!*m) return finish("");
    // Added before its content is read, so a member cut short by an error stays in the result with
    // what arrived.
    ReadMember& rm = out.members.emplace_back();
    rm.header = **m;
    while (options.readContents) {
      // Refilled for each piece, or bytes left by an earlier stored piece would fail the hole
      // check below.
      std::fill(buf.begin(), buf.end(), 0xa5);
      Result<ArchiveReader::Piece> p = r.readContent(buf);
      if (!p) return finish(p.error().text());
      if (p->size == 0) break;
      EXPECT_GT(p->size, 0);
      if (p->hole) {
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t c) { return c == 0xa5; }))
            << "a hole's bytes went into the buffer";
        if (options.holesAsZeros) rm.content.append(static_cast<size_t>(p->size), '\0');
      } else {
        EXPECT_LE(p->size, static_cast<int64_t>(options.bufSize));
        rm.content.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(p->size));
      }
      // Stored pieces of 4096, 4096 and 1808 bytes become one run {false, 10000}, so `runs`
      // doesn't depend on the buffer size.
      if (!rm.runs.empty() && rm.runs.back().first == p->hole) {
        rm.runs.back().second += p->size;
      } else {
        rm.runs.emplace_back(p->hole, p->size);
      }
    }
  }
}

}  // namespace cairn::tartest
