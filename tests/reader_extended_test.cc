// The reader on extended headers, long names and base-256 numbers.
#include "reader_testutil.h"

namespace cairn {
namespace {

using namespace readertest;

// The records travel in an 'x' member placed ahead of "f". Each case starts from the header "f"
// would have without them and changes just the fields its records name. Since whole headers are
// compared through describe(), a record that leaks into another field fails as well. The second
// member, "after", shows that the reader drops the records once they have been used.
TEST(ReaderPaxTest, RecordsApplyToTheNextMember) {
  struct Case {
    const char* what;
    std::string records;
    void (*change)(EntryHeader&);  // from plainHeader("f", 5)
  };
  // Several cases pin how a record is split and matched. A newline inside a value does not end the
  // record, because the leading length does. The value "path=no" of a comment is not taken for a
  // record of its own. Keywords are matched by case, so "PATH" changes nothing, and "mode" is
  // ignored although the header has such a field.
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
         // The record sets linkname even though "f" is a regular file: the reader does not tie
         // linkpath to link types.
         h.linkname = std::string(200, 'l');
         h.uname = "a-very-long-user-name-beyond-32";
         h.gname = "gr\xc3\xbcppe";
       }},
      {"uid and gid beyond octal, negative",
       paxRecord("uid", "4294967296") + paxRecord("gid", "-7"),
       [](EntryHeader& h) {
         // 4294967296 is 2^32, so an id cut to 32 bits would come out as 0. The gid of -7 shows
         // that the decimal values are signed.
         h.uid = 4294967296;
         h.gid = -7;
       }},
      {"times with fractions",
       paxRecord("mtime", "1500000000.25") + paxRecord("atime", "7.0000000019") +
           paxRecord("ctime", "5."),
       [](EntryHeader& h) {
         h.mtime = {1500000000, 250000000};
         // The fraction is cut to nine digits, not rounded: ".0000000019" keeps 000000001 and
         // drops the 9, giving 1 nanosecond where rounding would give 2. A bare point, as in "5.",
         // counts as a zero fraction.
         h.atime = TimePoint{7, 1};
         h.ctime = TimePoint{5, 0};
       }},
      {"times before 1970 and beyond 2^33",
       paxRecord("mtime", "-1.5") + paxRecord("atime", "99999999999"),
       [](EntryHeader& h) {
         // Nanoseconds count forward from the second, also before 1970, so -1.5 becomes -2 seconds
         // plus 500000000 nanoseconds, not -1 with a negative fraction.
         h.mtime = {-2, 500000000};
         h.atime = TimePoint{99999999999, 0};
       }},
      {"xattrs",
       paxRecord("SCHILY.xattr.user.comment", "hi there") +
           paxRecord("SCHILY.xattr.user.eq", "a=b") + paxRecord("SCHILY.xattr.user.empty", ""),
       [](EntryHeader& h) {
         // The map key is the keyword without its "SCHILY.xattr." prefix. The keyword ends at the
         // first '=', so "a=b" survives as a value, and an empty value still makes an attribute
         // instead of removing one.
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
    // The extended header has a name of its own, "PaxHeaders/f", which must not show up among the
    // members.
    std::string archive = memberWith('x', c.records, "PaxHeaders/f") + fileMember("f", "hello") +
                          fileMember("after", "z") + endMarker();
    EntryHeader want = plainHeader("f", 5);
    c.change(want);
    for (const InputKind& kind : kInputKinds) {
      SCOPED_TRACE(std::string(c.what) + ", " + kind.label);
      ReadResult got = readAll(archive, kind);
      EXPECT_EQ(got.error, "");
      // A fatal check, because the lines below index both members and would read past the vector
      // if one were missing.
      ASSERT_EQ(got.members.size(), 2u);
      EXPECT_EQ(describe(got.members[0].header), describe(want));
      EXPECT_EQ(got.members[0].content, "hello");
      // The records applied to one member only.
      EXPECT_EQ(describe(got.members[1].header), describe(plainHeader("after", 1)));
    }
  }
}

// The header alone would give "from/the/prefix/f". A path record stands for the whole name, so the
// prefix must not be joined to it; applying the record before the join would give
// "from/the/prefix/whole".
TEST(ReaderPaxTest, PathReplacesANameBuiltFromThePrefix) {
  std::string member = ustarHeader("f", 0).put(kPrefix, "from/the/prefix").block();
  std::string archive = memberWith('x', paxRecord("path", "whole")) + member + endMarker();
  ReadResult got = readAll(archive, kInputKinds[0]);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.names(), std::vector<std::string>{"whole"});
}

// The record's size has to decide where the next header is looked for, not just what is reported.
// With a header size of 0 and a record of 700, content and padding fill 1024 bytes; a reader
// trusting the header would parse that content as a header. In the opposite case, 2000 against 5,
// it would skip 2048 bytes instead of 512 and run past "next".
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
      // Without reading, the reader has to step over the content by itself, so the size record is
      // tested on the skipping path too, where no content can be compared.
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
  // Twelve 0xff bytes fill the size field. As a base-256 number, with every bit set, they mean -1
  // in two's complement.
  std::string negativeSize = std::string("\xff", 1) + std::string(11, '\xff');
  // Each pair holds the bytes ahead of "f" and the exact error text. The malformed bodies fail in
  // different ways: no length, a length that is not a number, a length of 30 on a 10-byte record,
  // a correct length of 8 but no '=', and stray bytes after a good record. The two out-of-range
  // values lie beyond what 64 signed bits hold; -9223372036854775809 is just one below the
  // minimum.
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
      // Shows the start of the extension's body, which follows its 512-byte header. The last case
      // is a header alone; substr() at exactly the string's length is allowed and gives an empty
      // string.
      SCOPED_TRACE(::testing::PrintToString(ext.substr(512, 40)) + ", " + kind.label);
      ReadResult got = readAll(archive, kind);
      // The error comes in place of "f": the reader does not fall back to handing the member over
      // with its plain header.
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
    // The path record renames the inner member from "inner" to "named", so the names checked below
    // also prove that the records reached it.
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
      // For 'K' this shows that the body was not also taken as a link target, while the content
      // check below shows it was left for the caller to read.
      EXPECT_EQ(got.members[0].header.linkname, "");
      EXPECT_EQ(got.members[0].content, bodies[i]);
      EXPECT_EQ(describe(got.members[1].header), describe(plainHeader("after", 1)));
    }
  }
}

// Long names and link targets are collected from 'L' and 'K' members, in either order, and put on
// the next real member. A name given by 'L' also beats a path record in an 'x' that follows it,
// and 'K' beats linkpath likewise. The reverse order is different: a header right after an 'x' is
// the member itself, as the test above shows.
TEST(ReaderLongNameTest, LongNamesAndLinkTargets) {
  std::string name300 = std::string(150, 'd') + "/" + std::string(149, 'f');
  std::string link = "../" + std::string(250, 't');
  // Its own name and target are short and distinct, so a result shows which of the two was
  // replaced and which was kept.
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
      // The link and the directory carry no data, so their content must be empty; text from the
      // long name's body showing up here would mean that body was handed on.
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
    // These members are transparent: a pending 'L' or 'x' stays pending across them. The 'g' body
    // carries a path and an mtime, so the unchanged names and header of "g" show that global
    // records are not applied. An archive that ends after a complete dropped member, with no end
    // marker, is still a normal end.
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
          // The "alone" case yields no members, so the second one is looked at just where it
          // exists.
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
      // One byte short is enough for an error. For 'V', whose body is empty, that byte belongs to
      // the header block itself; for 'g' and 'A' it is the last byte of padding.
      cut.resize(cut.size() - 1);
      EXPECT_EQ(readAll(cut, kind).error, kEof);
      // No body follows this header, so a reader that tried to consume it would report the end of
      // input. Getting the size error instead proves the limit is checked first.
      ReadResult big = readAll(
          ustarHeader("big", ArchiveReader::kMaxExtensionSize + 1, flag).block() + endMarker(),
          kind);
      EXPECT_EQ(big.error, kTooLarge);
    }
  }
}

TEST(ReaderTest, DirectoriesOfOtherTars) {
  const char kListing[] = "Nnew-file\0Ykept-file\0Dsub\0";  // and its final NUL
  // The explicit length keeps the embedded NULs; built from the pointer alone, the string would
  // stop after "Nnew-file". sizeof counts the literal's own final NUL too, which gives 10 + 11 + 5
  // + 1 = 27 bytes, the size expected below.
  std::string listing(kListing, sizeof kListing);
  std::string after = fileMember("after", "z") + endMarker();
  // Zeroes the eight bytes at offset 257, where ustar keeps its magic and version, and uses a NUL
  // type flag. That makes a header as written before POSIX.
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
  // The slash is judged on the final name, after 'L' or a path record has been applied, and then
  // the size becomes 0 whatever the header or a size record says. "after" follows at once in those
  // cases: honouring the 700 would skip 1024 bytes, beyond both its header and its content.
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
        // None of these members has type '5', so being a directory has to be derived from 'D' or
        // from the trailing slash.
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
      // The stream is driven directly here instead of through readAll(), since the test needs its
      // position and seek count afterwards.
      StringInputStream in(archive, kind.seekable, kind.maxRead);
      ArchiveReader r(in);
      Result<std::optional<EntryHeader>> m = r.nextMember();
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), kTooLarge);
      // Just the header block was consumed. The seek count below closes the other way round the
      // limit, where a seekable input might be moved over the body.
      EXPECT_EQ(in.position(), kBlockSize);
      EXPECT_EQ(in.seeks, 0);
      // The failure stays: a second call repeats the error instead of taking the bytes after the
      // header for a new member.
      m = r.nextMember();
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), kTooLarge);
    }
  }
}

// The counterpart of the test above: a body of exactly the limit is accepted, so the comparison
// must refuse just sizes greater than it.
TEST(ReaderLongNameTest, ExtensionMembersOfExactlyTheLimit) {
  const int64_t limit = ArchiveReader::kMaxExtensionSize;
  std::string name(limit, 'n');
  std::string path = paxRecord("path", "big-x");
  // The 17 bytes are what the record adds to its value: seven digits of length, " comment=" with
  // nine characters, and the newline. This fits just while the record's length has seven digits;
  // if the limit changes to give another digit count, the assertion on the body's size below fails
  // and this number must be adapted.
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
      // Compared inside EXPECT_TRUE so that a mismatch prints the length, not two names of a
      // million characters or more.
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
  // An input that stops after a complete extension ends on a block boundary, yet is an error,
  // because the extension promised a member. A zero block there is accepted as the end, even a
  // single one, but not if a header follows it. The cut at 515 leaves 3 bytes of the body after
  // the 512-byte header, and the cut at 600 falls within the padding that runs to 1024.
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
      // An extension is never handed over in place of the member it was meant for, even when the
      // archive ends without an error.
      EXPECT_EQ(got.names(), std::vector<std::string>{});
      EXPECT_EQ(got.error, c.error);
    }
  }
}

TEST(ReaderBase256Test, NumericFieldsAndPrefix) {
  // Writes v big-endian into the end of the field and sets the top bit of the first byte, which
  // marks base-256. For example, 3000000 is 0x2dc6c0, so a width of 8 gives 80 00 00 00 00 2d c6
  // c0. The loop stops at eight bytes because shifting a 64-bit value further is undefined; a
  // 12-byte field keeps zeros in front. With a width of 8, v must leave the top bits free for the
  // marker and sign.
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
  // The values lie past what octal digits can hold: seven digits end at 2097151, one below the uid
  // in the last case, and eleven end at 2^33 - 1, below the mtime of 2^34. In that last case the
  // prefix bytes are filled in, but the expected name stays "f", since under the GNU magic they
  // are not a name prefix.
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
  // The field says 700, so the next header lies 1024 bytes after this one's block. Both ways of
  // getting there are tried, reading the content and skipping it.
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

}  // namespace
}  // namespace cairn
