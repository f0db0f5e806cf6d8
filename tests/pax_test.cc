/*
 * Checks the path from the body of a pax header to a finished entry header. parsePaxRecords turns
 * the body into a keyword map, applyPaxRecords copies the plain keywords into the header and sets
 * the stored size, and readPaxSparse then takes the same map and that stored size to work out a
 * sparse member's form, map, name and full size. The number and time readers are tested alone and
 * again through the records that carry their values. Tables of small cases pin both the results
 * and the exact error texts.
 */
#include "archive/pax.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/numeric.h"
#include "archive_testutil.h"

namespace cairn {
namespace {

using namespace std::string_literals;

// Expected for malformed bodies, negative sizes and every bad sparse description below. A plain
// keyword whose number does not parse gives the number's own error text instead.
const char kInvalid[] = "archive: invalid tar header";

using tartest::describe;

// The baseline header: tests change a copy and compare it with a fresh one. The attribute
// "user.kept" is named by no record, so it must survive when records add others.
EntryHeader sampleHeader() {
  EntryHeader h;
  h.name = "dir/file";
  h.mode = 0100644;
  h.uid = 1000;
  h.gid = 100;
  h.size = 1024;
  h.mtime = {1400000000, 0};
  h.linkname = "target";
  h.uname = "alice";
  h.gname = "staff";
  h.xattrs["user.kept"] = "k";
  return h;
}

// For bodies that should parse. A failure is noted with EXPECT, since ASSERT cannot be used in a
// function that returns a value, and the test goes on with an empty map.
PaxRecords parsed(const std::string& body) {
  Result<PaxRecords> r = parsePaxRecords(body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : PaxRecords{};
}

// A record's length counts its own digits, the space, the text and one last byte: "12 path=abc\n"
// is 2 + 1 + 8 + 1 = 12. With 11, "11 pathabc=\n" ends at the "=", which is then the dropped byte,
// so no "=" is left to split on. A length of 2 in "2 path=abc\n" covers only the digit and the
// space.
TEST(ParsePaxRecords, MalformedBodies) {
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"no space", "12path=abc\n"},
      {"nothing before the space", " path=abc\n"},
      {"length not a number", "1x path=abc\n"},
      {"length with a blank", "+ 12 path=abc\n"},
      {"negative length", "-12 path=abc\n"},
      {"length past the end", "13 path=abc\n"},
      {"length beyond 64 bits", "99999999999999999999 path=abc\n"},
      {"length leaving nothing after the space", "2 path=abc\n"},
      {"length of the digits alone", "1 path=abc\n"},
      {"no = in the record", "12 pathabc\n"},
      {"= only in the dropped last byte", "11 pathabc=\n"},
      {"only the dropped byte after the space", "3 x"},
      {"a good record, then junk", "12 path=abc\njunk"},
      {"a good record, then one past the end", "12 path=abc\n20 uid=5\n"},
  };
  for (const Case& c : cases) {
    // One bad record fails the whole body: a good record before it is not handed back.
    Result<PaxRecords> r = parsePaxRecords(c.body);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), kInvalid) << c.what;
  }
}

// The length is taken at its word, so a value may hold newlines, NULs or further "=" signs; the
// first "=" ends the keyword. A leading plus counts towards the length too: "+13 path=abc\n" is 3
// + 1 + 8 + 1 = 13.
TEST(ParsePaxRecords, Records) {
  struct Case {
    const char* what;
    std::string body;
    PaxRecords want;
  };
  const Case cases[] = {
      {"empty body", "", {}},
      {"one record", "12 path=abc\n", {{"path", "abc"}}},
      {"two records", "12 path=abc\n15 uname=alice\n", {{"path", "abc"}, {"uname", "alice"}}},
      {"value holding = and newlines",
       formatPaxRecord("path", "a=b\nc=\n"),
       {{"path", "a=b\nc=\n"}}},
      {"value holding NULs",
       formatPaxRecord("SCHILY.xattr.user.x", "\0\1\0"s),
       {{"SCHILY.xattr.user.x", "\0\1\0"s}}},
      {"last byte dropped whatever it is", "12 path=abcX", {{"path", "abc"}}},
      {"empty value", "9 gname=\n", {{"gname", ""}}},
      {"empty keyword", "7 =abc\n", {{"", "abc"}}},
      {"leading plus on the length", "+13 path=abc\n", {{"path", "abc"}}},
      {"later record wins",
       "10 path=a\n10 path=b\n15 uname=alice\n10 path=c\n",
       {{"path", "c"}, {"uname", "alice"}}},
  };
  for (const Case& c : cases) {
    Result<PaxRecords> r = parsePaxRecords(c.body);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.what;
  }
}

// Offset and numbytes repeat once per fragment, and a map keyed by keyword would keep just the
// last of each. The parser therefore joins their values with commas under GNU.sparse.map. That
// joined value beats a literal map record whether it comes before the offsets, as "9,9" does, or
// after them, as "7,7" does.
TEST(ParsePaxRecords, SparseOffsetsFoldIntoMapInBodyOrder) {
  std::string body =
      formatPaxRecord("GNU.sparse.map", "9,9") + formatPaxRecord("GNU.sparse.offset", "0") +
      formatPaxRecord("GNU.sparse.numbytes", "512") + formatPaxRecord("GNU.sparse.size", "8192") +
      formatPaxRecord("GNU.sparse.offset", "4096") + formatPaxRecord("GNU.sparse.numbytes", "512") +
      formatPaxRecord("GNU.sparse.map", "7,7");
  PaxRecords want = {{"GNU.sparse.map", "0,512,4096,512"}, {"GNU.sparse.size", "8192"}};
  EXPECT_EQ(parsed(body), want);

  // A map record alone is kept as it is.
  EXPECT_EQ(parsed(formatPaxRecord("GNU.sparse.map", "1,2")),
            (PaxRecords{{"GNU.sparse.map", "1,2"}}));
  // An empty offset still makes a map record, empty.
  EXPECT_EQ(parsed(formatPaxRecord("GNU.sparse.offset", "") + formatPaxRecord("x", "y")),
            (PaxRecords{{"GNU.sparse.map", ""}, {"x", "y"}}));
}

// Decimal only, with an optional sign and leading zeros allowed; both ends of the 64-bit range are
// accepted.
TEST(ParsePaxNumber, Values) {
  struct Case {
    std::string text;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-12", -12},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = parsePaxNumber(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// Bad syntax outranks overflow: "99999999999999999999x" is reported as a syntax error though its
// digits alone are already too large. A reader that stopped at the overflow would give the other
// text.
TEST(ParsePaxNumber, FailureTexts) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"12x", R"(invalid number "12x": invalid syntax)"},
      {"", R"(invalid number "": invalid syntax)"},
      {"-", R"(invalid number "-": invalid syntax)"},
      {" 12", R"(invalid number " 12": invalid syntax)"},
      {"1.5", R"(invalid number "1.5": invalid syntax)"},
      {"0x10", R"(invalid number "0x10": invalid syntax)"},
      {"--1", R"(invalid number "--1": invalid syntax)"},
      {"9223372036854775808", R"(invalid number "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(invalid number "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", R"(invalid number "99999999999999999999x": invalid syntax)"},
      // The text stays one line, whatever the value holds.
      {"1\n\"\\\x01", R"(invalid number "1\n\"\\\x01": invalid syntax)"},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = parsePaxNumber(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// nsec counts forward from sec and stays within 0 to 999999999, so a negative time with a fraction
// moves to the second below: -1.5 becomes -2 s + 500000000 ns. The sign must be kept even when the
// whole part is zero, as in -0.25, which becomes -1 s + 750000000 ns. Digits after the ninth are
// cut off, not rounded: 7.0000000019 gives 1 ns.
TEST(ReadPaxTime, Values) {
  struct Case {
    std::string text;
    TimePoint want;
  };
  const Case cases[] = {
      {"7", {7, 0}},
      {"7.5", {7, 500000000}},
      {"7.0000000019", {7, 1}},
      {"7.123456789999", {7, 123456789}},
      {"5.", {5, 0}},
      {"1400000000.000000001", {1400000000, 1}},
      {"-1", {-1, 0}},
      {"-1.0", {-1, 0}},
      {"-1.5", {-2, 500000000}},
      {"-0.25", {-1, 750000000}},
      {"-3.000000001", {-4, 999999999}},
      {"+2.5", {2, 500000000}},
      {"-9223372036854775808.0", {INT64_MIN, 0}},
      {"9223372036854775807.999999999", {INT64_MAX, 999999999}},
  };
  for (const Case& c : cases) {
    Result<TimePoint> r = readPaxTime(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->sec, c.want.sec) << c.text;
    EXPECT_EQ(r->nsec, c.want.nsec) << c.text;
  }
}

// A time needs a digit before the point, though "5." may end at it. -9223372036854775808.5 is out
// of range because its fraction would need the second below INT64_MIN, while the same number with
// ".0" is accepted above.
TEST(ReadPaxTime, Failures) {
  struct Case {
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {".5", "invalid syntax"},
      {"", "invalid syntax"},
      {"x", "invalid syntax"},
      {"7.5x", "invalid syntax"},
      {"7.-5", "invalid syntax"},
      {"7.5.1", "invalid syntax"},
      {"7.00000000x", "invalid syntax"},  // bad even past the ninth digit
      {"-.5", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"9223372036854775808.5", "value out of range"},
      {"-9223372036854775808.5", "value out of range"},
  };
  for (const Case& c : cases) {
    Result<TimePoint> r = readPaxTime(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // The message quotes the whole text, fraction included, even if only the seconds are at fault.
    EXPECT_EQ(r.error().text(), "invalid number \"" + c.text + "\": " + std::string(c.reason));
  }
}

TEST(ApplyPaxRecords, EachKeyword) {
  EntryHeader h = sampleHeader();
  h.name = "prefix/part";  // as built from a prefix field; "path" replaces all of it
  PaxRecords records = {
      {"path", "a/very/long/name"},
      {"linkpath", "elsewhere"},
      {"uname", "bob"},
      {"gname", "wheel"},
      {"uid", "4294967294"},
      {"gid", "-5"},
      {"size", "9000"},
      {"mtime", "1500000000.25"},
      {"atime", "1500000001"},
      {"ctime", "-1.5"},
      {"SCHILY.xattr.user.comment", "hello"},
      {"SCHILY.xattr.security.selinux", "ctx\0x"s},
  };
  // Starts at the header's old size, so the 9000 checked at the end can only come from the "size"
  // record, which must reach both h.size and the stored size.
  int64_t stored = 1024;
  Error e = applyPaxRecords(h, records, &stored);
  ASSERT_TRUE(e.ok()) << e.text();

  EntryHeader want = sampleHeader();
  want.name = "a/very/long/name";
  want.linkname = "elsewhere";
  want.uname = "bob";
  want.gname = "wheel";
  // 2^32 - 2 does not fit a signed 32-bit integer, so ids must be carried in a wider type.
  want.uid = 4294967294;
  want.gid = -5;
  want.size = 9000;
  want.mtime = {1500000000, 250000000};
  want.atime = TimePoint{1500000001, 0};
  want.ctime = TimePoint{-2, 500000000};
  want.xattrs["user.comment"] = "hello";
  want.xattrs["security.selinux"] = "ctx\0x"s;
  EXPECT_EQ(describe(h), describe(want));
  EXPECT_EQ(stored, 9000);
}

// Keywords match exactly and by case: "PATH" and "mtime." are not "path" and "mtime", and
// "SCHILY.xattr" without a dot and a name sets no attribute. The GNU.sparse records are passed
// over here because readPaxSparse handles them.
TEST(ApplyPaxRecords, OtherKeywordsChangeNothing) {
  EntryHeader h = sampleHeader();
  PaxRecords records = {
      {"comment", "x"},
      {"charset", "ISO-IR 10646 2000 UTF-8"},
      {"hdrcharset", "BINARY"},
      {"LIBARCHIVE.creationtime", "5"},
      {"SCHILY.dev", "12"},
      {"SCHILY.xattr", "no dot, no attribute"},
      {"GNU.sparse.size", "99999"},
      {"GNU.sparse.name", "other"},
      {"PATH", "upper case is another keyword"},
      {"mtime.", "1"},
  };
  int64_t stored = 1024;
  ASSERT_TRUE(applyPaxRecords(h, records, &stored).ok());
  EXPECT_EQ(describe(h), describe(sampleHeader()));
  EXPECT_EQ(stored, 1024);
}

// "-1" is a valid number but not a valid size, so it gets the general header error, not the
// number's.
TEST(ApplyPaxRecords, BadValues) {
  struct Case {
    std::string keyword;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"uid", "12x", R"(invalid number "12x": invalid syntax)"},
      {"gid", "", R"(invalid number "": invalid syntax)"},
      {"size", "99999999999999999999",
       R"(invalid number "99999999999999999999": value out of range)"},
      {"mtime", ".5", R"(invalid number ".5": invalid syntax)"},
      {"atime", "1.x", R"(invalid number "1.x": invalid syntax)"},
      {"ctime", "-9223372036854775809",
       R"(invalid number "-9223372036854775809": value out of range)"},
      {"size", "-1", kInvalid},
      {"size", "-9223372036854775808", kInvalid},
  };
  for (const Case& c : cases) {
    EntryHeader h = sampleHeader();
    int64_t stored = 1024;
    Error e = applyPaxRecords(h, {{c.keyword, c.value}}, &stored);
    ASSERT_TRUE(e.failed()) << c.keyword << "=" << c.value;
    EXPECT_EQ(e.text(), c.want);
    // The stored size must stay as it was on failure, including when "size" itself is the bad
    // record.
    EXPECT_EQ(stored, 1024) << c.keyword << "=" << c.value;
  }
}

// The records of a pax sparse member as GNU tar writes them, on top of
// `extra`.
PaxRecords sparseRecords(std::string version, PaxRecords extra = {}) {
  PaxRecords r;
  // The versions differ in what they record: 0.0 has no name, 0.1 adds one, and 1.0 has neither a
  // map nor a block count here, since its map is at the start of the member's content. A version
  // text other than "0.0" or "0.1" gets the 1.0 set.
  if (version == "0.0") {
    r = {{"GNU.sparse.size", "8192"},
         {"GNU.sparse.numblocks", "2"},
         {"GNU.sparse.map", "0,512,4096,512"}};
  } else if (version == "0.1") {
    r = {{"GNU.sparse.size", "8192"},
         {"GNU.sparse.numblocks", "2"},
         {"GNU.sparse.name", "real/name"},
         {"GNU.sparse.map", "0,512,4096,512"}};
  } else {
    r = {{"GNU.sparse.major", "1"},
         {"GNU.sparse.minor", "0"},
         {"GNU.sparse.name", "real/name"},
         {"GNU.sparse.realsize", "8192"}};
  }
  // A record in `extra` replaces the one with the same keyword and leaves the rest alone.
  // Overriding just numblocks with "3" thus keeps the map of four numbers and makes the two
  // disagree.
  for (auto& [k, v] : extra) r[k] = v;
  return r;
}

// Records that are present change the header, and absent ones leave it: 0.0 keeps the name
// "GNUSparseFile.0/f", and without a size record the size stays 1536. The 1.0 form returns an
// empty map, as the fragments have yet to be read from the content. A fragment may be empty, even
// at the very end of the file (8192,0), and fragments may add up to exactly the stored bytes.
TEST(ReadPaxSparse, Forms) {
  const SparseMap example = {{0, 512}, {4096, 512}};
  struct Case {
    const char* what;
    PaxRecords records;
    PaxSparse::Form form;
    SparseMap map;
    std::string name;
    int64_t size;
  };
  const Case cases[] = {
      {"0.0", sparseRecords("0.0"), PaxSparse::kRecordMap, example, "GNUSparseFile.0/f", 8192},
      {"0.1", sparseRecords("0.1"), PaxSparse::kRecordMap, example, "real/name", 8192},
      {"1.0", sparseRecords("1.0"), PaxSparse::kContentMap, {}, "real/name", 8192},
      {"0.1 by major and minor",
       sparseRecords("0.1", {{"GNU.sparse.major", "0"}, {"GNU.sparse.minor", "1"}}),
       PaxSparse::kRecordMap, example, "real/name", 8192},
      {"size wins over realsize",
       sparseRecords("1.0", {{"GNU.sparse.size", "100"}}),
       PaxSparse::kContentMap,
       {},
       "real/name",
       100},
      {"no size keeps the size",
       {{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}},
       PaxSparse::kContentMap,
       {},
       "GNUSparseFile.0/f",
       1536},
      {"zero-length fragments",
       sparseRecords("0.0", {{"GNU.sparse.numblocks", "3"}, {"GNU.sparse.map", "0,0,5,0,8192,0"}}),
       PaxSparse::kRecordMap, SparseMap{{0, 0}, {5, 0}, {8192, 0}}, "GNUSparseFile.0/f", 8192},
      {"map filling the stored bytes",
       sparseRecords("0.0", {{"GNU.sparse.numblocks", "1"}, {"GNU.sparse.map", "100,1536"}}),
       PaxSparse::kRecordMap, SparseMap{{100, 1536}}, "GNUSparseFile.0/f", 8192},
  };
  for (const Case& c : cases) {
    EntryHeader h = sampleHeader();
    h.name = "GNUSparseFile.0/f";
    h.size = 1536;
    // The last argument is the number of bytes stored in the archive, which limits the fragments'
    // total length; h.size becomes the size with holes.
    Result<PaxSparse> r = readPaxSparse(h, c.records, 1536);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->form, c.form) << c.what;
    EXPECT_EQ(r->map, c.map) << c.what;
    EXPECT_EQ(h.name, c.name) << c.what;
    EXPECT_EQ(h.size, c.size) << c.what;
  }
}

// Not being sparse is a success with kNone, not an error. A map and block count with neither size
// nor name are not enough to make a member sparse. Major and minor are compared as text, so "01"
// is not "1", and an unknown version ends the matter before other records are parsed: a realsize
// of "x" then does no harm.
TEST(ReadPaxSparse, NotSparseLeavesHeaderAlone) {
  struct Case {
    const char* what;
    PaxRecords records;
  };
  const Case cases[] = {
      {"no sparse records", {{"path", "x"}, {"size", "5"}}},
      {"map without name", {{"GNU.sparse.map", "0,1"}, {"GNU.sparse.numblocks", "1"}}},
      {"unknown version 2.0", sparseRecords("1.0", {{"GNU.sparse.major", "2"}})},
      {"unknown version 01.0", sparseRecords("1.0", {{"GNU.sparse.major", "01"}})},
      // Major and minor decide the version before the other records do.
      {"unknown version over a 0.1 map",
       sparseRecords("0.1", {{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "1"}})},
      {"unknown version with a bad size",
       sparseRecords("1.0", {{"GNU.sparse.minor", "9"}, {"GNU.sparse.realsize", "x"}})},
  };
  for (const Case& c : cases) {
    EntryHeader h = sampleHeader();
    Result<PaxSparse> r = readPaxSparse(h, c.records, 1024);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->form, PaxSparse::kNone) << c.what;
    EXPECT_TRUE(r->map.empty()) << c.what;
    EXPECT_EQ(describe(h), describe(sampleHeader())) << c.what;
  }
}

// numblocks must be positive and the map must hold exactly twice as many numbers: 3 blocks need 6
// and the map has 4. The huge count is 2^62, whose double overflows int64_t. Fragments must not
// overlap: 0 + 512 passes the next offset 511. Nor may they hold more than is stored: 1024 + 1
// exceeds the 1024 passed below.
TEST(ReadPaxSparse, MalformedDescriptions) {
  struct Case {
    const char* what;
    PaxRecords records;
  };
  const Case cases[] = {
      {"size not a number", sparseRecords("0.1", {{"GNU.sparse.size", "8k"}})},
      {"realsize not a number", sparseRecords("1.0", {{"GNU.sparse.realsize", ""}})},
      {"negative size", sparseRecords("1.0", {{"GNU.sparse.realsize", "-1"}})},
      {"numblocks missing",
       {{"GNU.sparse.size", "8192"}, {"GNU.sparse.map", "0,512"}, {"GNU.sparse.name", "n"}}},
      {"numblocks not a number", sparseRecords("0.1", {{"GNU.sparse.numblocks", "two"}})},
      {"numblocks 0 with an empty map",
       sparseRecords("0.1", {{"GNU.sparse.numblocks", "0"}, {"GNU.sparse.map", ""}})},
      {"numblocks 0 without a map", {{"GNU.sparse.size", "10"}, {"GNU.sparse.numblocks", "0"}}},
      {"numblocks negative", sparseRecords("0.1", {{"GNU.sparse.numblocks", "-1"}})},
      {"numblocks huge", sparseRecords("0.1", {{"GNU.sparse.numblocks", "4611686018427387904"}})},
      {"too few pieces", sparseRecords("0.1", {{"GNU.sparse.numblocks", "3"}})},
      {"too many pieces", sparseRecords("0.1", {{"GNU.sparse.numblocks", "1"}})},
      {"odd pieces", sparseRecords("0.1", {{"GNU.sparse.map", "0,512,4096"}})},
      {"empty piece", sparseRecords("0.1", {{"GNU.sparse.map", "0,512,,512"}})},
      {"piece not a number", sparseRecords("0.1", {{"GNU.sparse.map", "0,512,4096,5x"}})},
      {"trailing comma", sparseRecords("0.1", {{"GNU.sparse.map", "0,512,4096,512,"}})},
      {"negative offset", sparseRecords("0.1", {{"GNU.sparse.map", "-1,512,4096,512"}})},
      {"overlapping fragments", sparseRecords("0.1", {{"GNU.sparse.map", "0,512,511,512"}})},
      {"more data than stored", sparseRecords("0.1", {{"GNU.sparse.map", "0,1024,4096,1"}})},
  };
  for (const Case& c : cases) {
    EntryHeader h = sampleHeader();
    Result<PaxSparse> r = readPaxSparse(h, c.records, 1024);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), kInvalid) << c.what;
    // Name and size may be written only once the whole description has been accepted, so a failure
    // leaves the header untouched.
    EXPECT_EQ(describe(h), describe(sampleHeader())) << c.what;
  }
}

// The road of a 0.0 member: its offset and numbytes records, folded by the
// parser, become the map.
TEST(ReadPaxSparse, OffsetRecordsMakeTheMap) {
  std::string body =
      formatPaxRecord("GNU.sparse.size", "8192") + formatPaxRecord("GNU.sparse.numblocks", "2") +
      formatPaxRecord("GNU.sparse.offset", "0") + formatPaxRecord("GNU.sparse.numbytes", "512") +
      formatPaxRecord("GNU.sparse.offset", "4096") + formatPaxRecord("GNU.sparse.numbytes", "512") +
      formatPaxRecord("size", "1024");
  PaxRecords records = parsed(body);
  EntryHeader h = sampleHeader();
  int64_t stored = 0;
  // This must come before readPaxSparse. It supplies the stored size that the map is checked
  // against, here 512 + 512 = 1024, and it sets h.size to 1024, which would overwrite the full
  // size if done afterwards.
  ASSERT_TRUE(applyPaxRecords(h, records, &stored).ok());
  EXPECT_EQ(stored, 1024);
  Result<PaxSparse> r = readPaxSparse(h, records, stored);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->map, (SparseMap{{0, 512}, {4096, 512}}));
  // The sparse size replaces the 1024 that the "size" record had put there.
  EXPECT_EQ(h.size, 8192);
}

}  // namespace
}  // namespace cairn
