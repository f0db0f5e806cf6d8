// What the writer's tests share: the fields they look at, the archives
// they take apart and the records they parse.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/writer.h"
#include "memory_stream.h"
#include "testutil.h"

namespace cairn {
namespace writertest {

using namespace std::string_literals;

// The bytes of `width` bytes at `offset` of `out`.
inline std::string fieldAt(const std::string& out, size_t offset, size_t width) {
  return out.substr(offset, width);
}

inline std::string zeros(size_t n) { return std::string(n, '\0'); }

// Magic and version of a ustar block: "ustar", a NUL, "00".
inline const std::string kUstar = std::string("ustar\0", 6) + "00";

inline EntryHeader fileHeader(int64_t size) {
  EntryHeader h;
  h.name = "f";
  h.mode = 0100644;
  h.size = size;
  h.typeflag = kTypeRegular;
  return h;
}

constexpr int kPid = 4242;

// Magic and version of a block written after a base-256 number.
inline const std::string kGnu = "ustar  \0"s;

using RecordMap = std::map<std::string, std::string>;

inline std::string blockAt(const std::string& out, size_t i) { return out.substr(i * 512, 512); }

inline size_t roundUp(size_t n) { return (n + 511) / 512 * 512; }

// width-1 zero-padded octal digits and a NUL.
inline std::string octalField(unsigned long long v, size_t width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
  return std::string(buf) + '\0';
}

// The checksum is recomputed here from the block's bytes, its own field
// counted as spaces, and must be stored as six digits, a NUL and a space.
inline void expectChecksumRight(const std::string& block) {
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
inline RecordMap parseRecords(const std::string& body) {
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

inline Written takeApart(const std::string& out) {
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
inline std::string beginOnly(const EntryHeader& h) {
  StringOutputStream out;
  ArchiveWriter w(out, kPid);
  Error e = w.beginMember(h);
  EXPECT_TRUE(e.ok()) << e.text();
  return out.out;
}

}  // namespace writertest
}  // namespace cairn
